// SPDX-License-Identifier: Apache-2.0
// A private desktop session for the GNOME, KDE and PipeWire tests, run as uid/gid 65534 (as
// root) with its own runtime folder: a session bus (dbus-daemon, which also lets root in so
// that the test process itself can use it), pipewire and wireplumber on it, and, for
// Mutter, a headless mutter with virtual monitors. Stopped on destruction.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/child.hpp"

namespace tolvex::testing {

class PipeWireSession {
 public:
  PipeWireSession();
  ~PipeWireSession();
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  bool ok() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  // "unix:path=RUNDIR/bus"
  const std::string& busAddress() const { return bus_; }
  // Absolute path of pipewire's socket.
  std::string pipeWireSocket() const { return runtimeDir_ + "/pipewire-0"; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  const std::string& dir() const { return dir_.path(); }
  // A folder the session's user may write to (its HOME).
  const std::string& home() const { return home_; }
  // The environment of a client of this session.
  std::map<std::string, std::string> ClientEnv() const;
  // Starts argv as the session's user with ClientEnv(); output to log (or /dev/null).
  Child Start(const std::vector<std::string>& argv, const std::string& log = "/dev/null",
              std::map<std::string, std::string> env = {}) const;

 protected:
  void fail(const std::string& why);
  TempDir dir_;
  std::string runtimeDir_, home_, bus_, reason_;
  Child dbus_, pipewire_, wireplumber_;
};

class Mutter : public PipeWireSession {
 public:
  // Virtual monitors (width, height), laid out by mutter left to right.
  explicit Mutter(std::vector<std::pair<int, int>> monitors = {{1280, 720}});
  ~Mutter();

  // Absolute path of mutter's Wayland socket.
  const std::string& waylandSocket() const { return wayland_; }
  std::map<std::string, std::string> ClientEnv() const;
  std::string log() const;
  pid_t pid() const { return mutter_.pid(); }

 private:
  std::string wayland_;
  Child mutter_;
};

// A headless KWin (KDE Plasma's compositor): a copy of kwin_wayland still named so (the
// installed file carries a file capability this container refuses) with one virtual output.
// checks=false lets every client use KWin's restricted protocols (fake input, screencast),
// as an installed .desktop file would for our executable.
class KWin : public PipeWireSession {
 public:
  explicit KWin(bool checks = false, int width = 1280, int height = 720);
  ~KWin();

  const std::string& waylandSocket() const { return wayland_; }
  std::map<std::string, std::string> ClientEnv() const;
  std::string log() const;

 private:
  std::string wayland_;
  Child kwin_;
};

// KWin hands its restricted protocols only to clients whose executable it can read, which
// excludes a root process next to a KWin of uid 65534: runs body in a child process as
// 65534 (when this one is root) and returns its exit status (-1: it hung and was killed
// after 30 s).
int RunAsSessionUser(const std::function<int()>& body);

}  // namespace tolvex::testing
