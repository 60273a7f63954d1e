// SPDX-License-Identifier: Apache-2.0
// Socket plumbing shared by the stream and the dial code of the protocol library. Not part of
// the public API.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "protocol/stream.hpp"

namespace tolvex::net {

using TimePoint = std::chrono::steady_clock::time_point;

// Waits until fd is ready for events (POLLIN/POLLOUT) or the deadline passes (ErrIOTimeout).
// A default deadline waits forever. Hang-up and error states count as ready.
Error waitFd(int fd, short events, TimePoint deadline);

// "ip:port" ("[v6]:port") of a socket address; "unix" for local sockets.
std::string localAddr(int fd);
std::string remoteAddr(int fd);

// A stream over a connected non-blocking socket with a finished TLS handshake; takes
// ownership of both.
std::unique_ptr<Stream> newTLSStream(int fd, SSL* ssl);

// The text of the newest OpenSSL error in this thread's queue (emptied), or fallback.
std::string takeSSLError(const std::string& fallback);

}  // namespace tolvex::net
