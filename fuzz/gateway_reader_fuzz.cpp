// SPDX-License-Identifier: Apache-2.0
// Fuzzes the gateway's frame reader as a link drives it: bytes arrive in pieces of varying
// size, the limit is the small one until the first frame (the "hello") and the protocol's
// after it when the input asks for it. Checks that the reader never holds more than what
// arrived and never hands out a frame over the limit in force when its header was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../gateway/frame_reader.cpp"

using namespace tolvex;
using namespace tolvex::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool helloOpens = data[0] & 1;
  const size_t piece = 1 + data[1] % 97;
  data += 2;
  size -= 2;
  FrameReader reader;
  size_t fed = 0, taken = 0;
  for (size_t pos = 0; pos < size;) {
    size_t n = std::min(piece, size - pos);
    uint32_t limit = reader.maxPayload();
    Error e = reader.Feed(data + pos, n);
    pos += n;
    fed += n;
    while (auto f = reader.Next()) {
      if (f->payload->size() > MaxFrameSize || f->payload->size() == 0) std::abort();
      if (f->payload->size() > limit && limit == FrameReader::kPreHelloMax) std::abort();
      taken += HeaderSize + f->payload->size();
      if (helloOpens) reader.SetMaxPayload(MaxFrameSize);
      limit = reader.maxPayload();
    }
    if (reader.Buffered() > fed - taken) std::abort();
    if (!e.ok() || !reader.error().ok()) break;
  }
  return 0;
}
