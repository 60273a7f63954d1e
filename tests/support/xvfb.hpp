// SPDX-License-Identifier: Apache-2.0
// A private Xvfb for integration tests. Started with -noreset (so the pointer position and
// RandR monitors survive clients leaving) on the first free display number; stopped on
// destruction. Several monitors are made with `xrandr --setmonitor`.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace tolvex::testing {

struct MonitorSpec {
  int width, height, x, y;
};

class Xvfb {
 public:
  // Starts a server with one screen of width x height at 24-bit depth. ok() tells whether
  // it came up (tests GTEST_SKIP when Xvfb is not installed).
  Xvfb(int width = 1920, int height = 1080);
  ~Xvfb();

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return server_.pid(); }
  // Replaces the server's monitors with the given ones (first takes output "screen").
  bool SetMonitors(const std::vector<MonitorSpec>& monitors);
  // Runs a program with DISPLAY set to this server; returns its exit status.
  int Run(const std::vector<std::string>& argv, std::string* out = nullptr);
  // The pointer's position as xdotool reports it ("x:.. y:.."), empty when it cannot ask.
  std::string PointerLocation();
  // Waits (up to `timeout`) until the pointer rests at (x, y); the last location it saw goes
  // to `seen`. XTEST requests are flushed, not waited for: the server may take a moment.
  bool WaitPointerAt(int x, int y, std::chrono::milliseconds timeout, std::string* seen = nullptr);
  // Makes this server the process's DISPLAY (setenv).
  void Export() const;

 private:
  Child server_;
  std::string display_;
};

}  // namespace tolvex::testing
