// SPDX-License-Identifier: Apache-2.0
// A private redis-server for tests: a free loopback port, its own folder, no persistence;
// stopped (and restartable on the same port) by the test.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/child.hpp"
#include "cluster/redis_client.hpp"

namespace tolvex::gateway::testing {

inline uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

inline std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

class RedisServer {
 public:
  RedisServer() : exe_(FindProgram("redis-server")), port_(FreeLoopbackPort()) {}
  bool available() const { return !exe_.empty(); }
  uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  RedisAddress address() const { return RedisAddress{"127.0.0.1", port_}; }

  // Starts it and waits until it answers.
  bool Start() {
    child_ = ::tolvex::testing::Child(
        {exe_, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
         dir_.path(), "--protected-mode", "no", "--daemonize", "no", "--loglevel", "warning"},
        {.stdoutPath = dir_.path() + "/redis.log", .stderrPath = dir_.path() + "/redis.log"});
    RedisClient c(RedisClient::Options{address(), std::chrono::milliseconds(200), std::chrono::milliseconds(0)});
    return ::tolvex::testing::WaitUntil([&] { return c.Command({"PING"}).ok(); }, std::chrono::seconds(10));
  }
  void Stop() { child_.Stop(); }
  // SIGSTOP: a Redis that hangs (connections accepted, nothing answered); SIGCONT ends it.
  void Signal(int sig) { child_.Signal(sig); }
  std::string log() const { return ::tolvex::testing::ReadFile(dir_.path() + "/redis.log"); }

 private:
  std::string exe_;
  uint16_t port_;
  ::tolvex::testing::TempDir dir_;
  ::tolvex::testing::Child child_;
};

}  // namespace tolvex::gateway::testing
