// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the link's reader (readMsg over an in-memory stream, with reads cut
// into pieces of fuzzer-chosen sizes) and to DecodeDataFrame. Neither may crash, hang or leak;
// whatever decodes must encode and decode again to the same record.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "protocol/data_frame.hpp"
#include "protocol/frame_io.hpp"

namespace {

using tolvex::Error;
using tolvex::Result;

// Serves the input bytes in pieces of 1..16 bytes; writes are discarded.
class MemoryStream : public tolvex::Stream {
 public:
  MemoryStream(const uint8_t* data, size_t size, uint8_t seed) : data_(data), size_(size), seed_(seed) {}
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (pos_ >= size_) return tolvex::ErrEOF;
    seed_ = static_cast<uint8_t>(seed_ * 73 + 41);
    size_t piece = std::min({n, size_ - pos_, size_t(1 + seed_ % 16 + (seed_ & 0x80 ? 4096 : 0))});
    std::copy(data_ + pos_, data_ + pos_ + piece, buf);
    pos_ += piece;
    return piece;
  }
  Error Write(const uint8_t*, size_t) override { return {}; }
  Error Close() override { return {}; }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t seed_;
};

void checkMsgRoundTrip(const tolvex::Msg& m) {
  auto again = tolvex::DecodeMsgJSON(tolvex::EncodeMsgJSON(m));
  // Texts with invalid UTF-8 cannot come out of the strict decoder, so the round trip is exact.
  if (!again.ok() || !(*again == m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    // A stream of frames, read until the first error, as the message loop does.
    MemoryStream s(data, size, mode);
    for (int i = 0; i < 64; ++i) {
      auto m = tolvex::readMsg(s);
      if (!m.ok()) break;
      checkMsgRoundTrip(*m);
    }
  } else {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto df = tolvex::DecodeDataFrame(text);
    if (df.ok()) {
      auto b64 = tolvex::EncodeDataFrame(*df);
      auto again = tolvex::DecodeDataFrame(b64.value());
      if (!again.ok() || !(*again == *df)) std::abort();
    }
    // The same bytes as a JSON payload and as a header.
    auto m = tolvex::DecodeMsgJSON(text);
    if (m.ok()) checkMsgRoundTrip(*m);
    if (size >= tolvex::HeaderSize) (void)tolvex::ParseHeader(data);
  }
  return 0;
}
