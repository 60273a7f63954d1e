// SPDX-License-Identifier: Apache-2.0
// A private headless weston for tests of a Wayland compositor that speaks none of the wlroots
// protocols (as GNOME and KDE do not): headless backend, fullscreen shell, no configuration
// file, a private XDG_RUNTIME_DIR. Like sway it is started under uid/gid 65534 when the test
// process is root. Stopped on destruction.
#pragma once

#include <map>
#include <string>

#include "support/child.hpp"

namespace tolvex::testing {

class Weston {
 public:
  Weston();
  ~Weston();
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  // Whether weston came up; when not, reason() says why (tests GTEST_SKIP with it).
  bool ok() const { return !socket_.empty(); }
  const std::string& reason() const { return reason_; }
  // Absolute path of the compositor's socket (usable as WAYLAND_DISPLAY).
  const std::string& socket() const { return socket_; }
  std::map<std::string, std::string> ClientEnv() const;

 private:
  TempDir dir_;
  std::string runtimeDir_, socket_, reason_;
  Child server_;
};

}  // namespace tolvex::testing
