// SPDX-License-Identifier: Apache-2.0
// The byte stream a gateway link runs on: a connected socket, plain or TLS, with deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/error.hpp"

namespace tolvex {

// Stream errors. A read or write error wraps one of these with the operation and the
// addresses, e.g. "read tcp 127.0.0.1:40000->127.0.0.1:7070: i/o timeout".
inline const Error ErrEOF = Error::New("EOF");                        // clean end before any byte
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");   // end in the middle of a frame
inline const Error ErrIOTimeout = Error::New("i/o timeout");            // a deadline passed
inline const Error ErrClosed = Error::New("use of closed network connection");


// A byte stream with Go-style deadlines. Deadlines are steady-clock time points; a default
// (zero) time point means none. Read and Write return errors wrapping ErrEOF,
// ErrUnexpectedEOF, ErrIOTimeout or ErrClosed, or an errno/TLS error.
// Thread-safety: one reader and one writer may run at once; Close() may be called from any
// thread at any time and makes pending and later operations fail.
class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Stream() = default;
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // Reads 1..n bytes. End of stream: an error wrapping ErrEOF.
  virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  // Writes all n bytes or fails.
  virtual Error Write(const uint8_t* buf, size_t n) = 0;
  virtual Error Close() = 0;
};

// A stream over a connected socket (TCP or a socketpair end); takes ownership of fd and
// switches it to non-blocking mode.
std::unique_ptr<Stream> NewSocketStream(int fd);

}  // namespace tolvex
