// SPDX-License-Identifier: Apache-2.0
// Whole frames on a stream.
#include "protocol/frame_io.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tolvex {

Error readFull(Stream& s, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(buf + got, n - got);
    if (!r.ok()) {
      if (got > 0 && Is(r.error(), ErrEOF)) return ErrUnexpectedEOF;
      return r.error();
    }
    got += *r;
  }
  return {};
}

Error writeHeader(Stream& w, uint8_t frameType, uint32_t length) {
  auto h = EncodeHeader(frameType, length);
  return w.Write(h.data(), h.size());
}

Result<FrameHeader> readHeader(Stream& r) {
  uint8_t b[HeaderSize];
  if (Error err = readFull(r, b, sizeof b); !err.ok()) return err;
  return ParseHeader(b);
}

Error writeMsg(Stream& conn, const Msg& m, std::chrono::nanoseconds timeout) {
  std::string body = EncodeMsgJSON(m);
  if (body.size() > std::numeric_limits<uint32_t>::max()) return Error::New("message too large");
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
  // Header and JSON leave in one write: the same bytes, one system call (one TLS record).
  auto h = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(body.size()));
  body.insert(body.begin(), h.begin(), h.end());
  return conn.Write(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

Result<Msg> readMsg(Stream& conn, std::chrono::nanoseconds timeout) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  auto h = readHeader(conn);
  if (!h.ok()) return h.error();
  if (h->type != FrameTypeJSON) return ErrInvalidJSON;
  // The buffer grows with the bytes that actually arrive, so a header alone cannot make the
  // reader hold megabytes.
  constexpr size_t kPiece = 64 * 1024;
  std::string payload;
  while (payload.size() < h->length) {
    size_t old = payload.size();
    payload.resize(old + std::min<size_t>(kPiece, h->length - old));
    if (Error err = readFull(conn, reinterpret_cast<uint8_t*>(payload.data()) + old, payload.size() - old); !err.ok()) {
      return Is(err, ErrEOF) && old > 0 ? ErrUnexpectedEOF : err;
    }
  }
  return DecodeMsgJSON(payload);
}

}  // namespace tolvex
