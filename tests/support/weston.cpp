// SPDX-License-Identifier: Apache-2.0
#include "support/weston.hpp"

#include "support/unprivileged.hpp"
#include "util/process.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tolvex::testing {

namespace {

// Whether something accepts connections on the Unix socket at path.
bool listening(const std::string& path) {
  // A successful connect means a server is bound and accepting; the probe socket is closed
  // straight away either way.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path, so a longer path counts as not
  // listening.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}


}  // namespace

Weston::Weston() {
  auto runtime = MakeCompositorRuntimeDir(dir_.path(), {"weston"}, "weston");
  if (!runtime.ok()) {
    reason_ = runtime.error().text();
    return;
  }
  runtimeDir_ = *runtime;
  std::string log = dir_.path() + "/weston.log";
  // Removing WAYLAND_DISPLAY and DISPLAY keeps weston from seeing the test process's own display.
  std::vector<std::string> argv = AsUnprivileged({"env", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY"});
  argv.insert(argv.end(), {"weston", "--backend=headless-backend.so", "--shell=fullscreen-shell.so", "--no-config",
                           "--idle-time=0", "--socket=wayland-weston", "--width=1280", "--height=720"});
  Child::Options co;
  co.env = {{"XDG_RUNTIME_DIR", runtimeDir_}, {"HOME", dir_.path()}};
  co.stdoutPath = log;
  co.stderrPath = log;
  server_ = Child(argv, co);

  // The name matches --socket= above, under weston's XDG_RUNTIME_DIR.
  std::string path = runtimeDir_ + "/wayland-weston";
  bool up = WaitUntil(
      [&] {
        // An early exit ends the wait at once instead of after 20 s.
        if (server_.Wait(std::chrono::milliseconds(0))) return true;  // it ended
        return listening(path);
      },
      std::chrono::seconds(20));
  // up is also true when weston ended, so listening is checked again to tell an exit from a start.
  if (!up || !listening(path)) {
    reason_ = "weston did not start: " + Tail(ReadFile(log));
    server_.Stop(std::chrono::milliseconds(1000));
    return;
  }
  // socket_ is set only here, which is what ok() tests.
  socket_ = path;
}

Weston::~Weston() {
  // When the runtime folder could not be made, the server was never started.
  if (server_.started()) server_.Stop(std::chrono::milliseconds(2000));
}

std::map<std::string, std::string> Weston::ClientEnv() const {
  return {{"XDG_RUNTIME_DIR", runtimeDir_}, {"WAYLAND_DISPLAY", socket_}};
}

}  // namespace tolvex::testing
