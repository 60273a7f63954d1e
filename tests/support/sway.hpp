// SPDX-License-Identifier: Apache-2.0
// A private headless sway for Wayland integration tests: pixman renderer, no input
// devices, a private XDG_RUNTIME_DIR, one output HEADLESS-1 of the given size filled with a
// solid background colour. sway refuses to run as root, so a root test process starts it
// under uid/gid 65534 (setpriv); the test process itself stays what it is and reaches the
// compositor through the socket's path. Stopped on destruction.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace tolvex::testing {

class Sway {
 public:
  struct Options {
    int width = 1280, height = 720;
    std::string background = "#336699";  // of every output
  };
  Sway() : Sway(Options{}) {}
  explicit Sway(const Options& opts);
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // Whether sway came up; when not, reason() says why (tests GTEST_SKIP with it).
  bool ok() const { return !socket_.empty(); }
  const std::string& reason() const { return reason_; }
  // Absolute path of the compositor's socket (usable as WAYLAND_DISPLAY).
  const std::string& socket() const { return socket_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  pid_t pid() const { return server_.pid(); }
  // Runs swaymsg with these arguments against this sway; returns its exit status.
  int Msg(const std::vector<std::string>& args, std::string* out = nullptr);
  // The environment a Wayland client of this sway needs.
  std::map<std::string, std::string> ClientEnv() const;
  // Starts foot running `sh -c command` and waits (up to 15 s) until sway shows its window;
  // sway focuses new windows. *shown tells whether it did.
  Child StartFoot(const std::string& command, bool* shown = nullptr);

 private:
  TempDir dir_;
  std::string runtimeDir_, socket_, ipc_, reason_;
  Child server_;
};

}  // namespace tolvex::testing
