// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the region-update reader and painter. Neither may crash, hang or
// leak; whatever parses must encode to the same bytes, and painting it either succeeds or
// leaves the canvas untouched.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "capture/region_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex::updates;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto u = ParseUpdate(body);
  if (!u.ok()) return 0;
  auto again = EncodeUpdate(*u);
  if (!again.ok()) __builtin_trap();
  // Flag bits other than the keyframe bit are ignored by readers and not written back.
  std::vector<uint8_t> want(data, data + size);
  want[5] &= kFlagKeyframe;
  if (*again != want) __builtin_trap();
  // Keep the canvas small: the fuzzer's sizes could ask for a gigabyte.
  if (static_cast<long long>(u->width) * u->height > (1 << 20)) return 0;
  tolvex::Image canvas;
  canvas.Allocate(u->width, u->height);
  std::memset(canvas.data(), 0x5a, canvas.size());
  std::vector<uint8_t> before(canvas.data(), canvas.data() + canvas.size());
  u->keyframe = false;
  tolvex::Error err = PaintUpdate(*u, canvas);
  if (!err.ok() && std::memcmp(before.data(), canvas.data(), before.size()) != 0) __builtin_trap();
  return 0;
}
