// SPDX-License-Identifier: Apache-2.0
// A settings file of any content: decoding never crashes, and whatever decodes survives
// an encode/decode round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto cfg = tolvex::DecodeConfig(text);
  if (!cfg.ok()) return 0;
  auto encoded = tolvex::EncodeConfig(*cfg);
  if (!encoded.ok()) std::abort();
  auto again = tolvex::DecodeConfig(*encoded);
  if (!again.ok()) std::abort();
  // Invalid UTF-8 cannot reach here (the reader refuses it), so texts come back as they were.
  if (!(*again == *cfg)) std::abort();
  return 0;
}
