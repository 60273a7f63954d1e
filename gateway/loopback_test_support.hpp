// SPDX-License-Identifier: Apache-2.0
// Raw loopback sockets for the gateway's socket tests: a connection from a chosen loopback
// address, a viewer's hello over it, and waiting for the gateway to close it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/gateway_conn.hpp"
#include "protocol/msg.hpp"
#include "protocol/stream.hpp"

namespace tolvex::gateway::testing {

// A TCP connection to 127.0.0.1:port from the loopback address `from` (127.0.0.2, ...), with
// `prefix` written first; -1 when it cannot be made.
inline int LoopbackConnect(uint16_t port, const std::string& from = "127.0.0.1", const std::string& prefix = {}) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      (!prefix.empty() && write(fd, prefix.data(), prefix.size()) != static_cast<ssize_t>(prefix.size()))) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Says hello as viewer `id` over the connected socket fd (taken over); null when the gateway
// does not answer "hello", with its answer or the error in `why`.
inline std::shared_ptr<GatewayConn> HelloAsViewer(int fd, const std::string& id, std::chrono::nanoseconds readTimeout,
                                                  std::string* why = nullptr) {
  auto c = std::make_shared<GatewayConn>(NewSocketStream(fd), "client", id);
  c->SetReadTimeout(readTimeout);
  Msg hello = TypedMsg("hello");
  hello.Role = "client";
  hello.ID = id;
  if (Error e = c->WriteMsg(hello); !e.ok()) {
    if (why != nullptr) *why = e.text();
    return nullptr;
  }
  auto r = c->ReadMsg();
  if (r.ok() && r->Type == "hello") return c;
  if (why != nullptr) *why = r.ok() ? r->Type + ": " + r->Error : r.error().text();
  return nullptr;
}

// Reads until the gateway closes the link; true when it did, false after `timeout` without.
inline bool ClosedByGateway(int fd, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace tolvex::gateway::testing
