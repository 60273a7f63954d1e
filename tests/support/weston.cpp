#include "weston.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tolvex::testing {

namespace {

constexpr uid_t kNobody = 65534;

bool onPath(const std::string& prog) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (access((p.substr(start, end - start) + "/" + prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Whether something accepts connections on the Unix socket at path.
bool listening(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string tail(const std::string& text, size_t n = 600) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

Weston::Weston() {
  if (!onPath("weston")) {
    reason_ = "weston is not installed (Debian package weston)";
    return;
  }
  bool root = getuid() == 0;
  if (root && !onPath("setpriv")) {
    reason_ = "setpriv is missing; the compositor is not run as root";
    return;
  }
  runtime_dir_ = dir_.path() + "/run";
  std::string log = dir_.path() + "/weston.log";
  std::error_code ec;
  std::filesystem::create_directory(runtime_dir_, ec);
  chmod(runtime_dir_.c_str(), 0700);
  if (root) {
    chmod(dir_.path().c_str(), 0711);
    if (chown(runtime_dir_.c_str(), kNobody, kNobody) != 0) {
      reason_ = "cannot hand the runtime directory to uid 65534";
      return;
    }
  }
  std::vector<std::string> argv = {"env", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY"};
  if (root) {
    for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) argv.push_back(a);
  }
  argv.insert(argv.end(), {"weston", "--backend=headless-backend.so", "--shell=fullscreen-shell.so", "--no-config",
                           "--idle-time=0", "--socket=wayland-weston", "--width=1280", "--height=720"});
  Child::Options co;
  co.env = {{"XDG_RUNTIME_DIR", runtime_dir_}, {"HOME", dir_.path()}};
  co.stdout_path = log;
  co.stderr_path = log;
  server_ = Child(argv, co);

  std::string path = runtime_dir_ + "/wayland-weston";
  bool up = WaitUntil(
      [&] {
        if (server_.Wait(std::chrono::milliseconds(0))) return true;  // it ended
        return listening(path);
      },
      std::chrono::seconds(20));
  if (!up || !listening(path)) {
    reason_ = "weston did not start: " + tail(ReadFile(log));
    server_.Stop(std::chrono::milliseconds(1000));
    return;
  }
  socket_ = path;
}

Weston::~Weston() {
  if (server_.started()) server_.Stop(std::chrono::milliseconds(2000));
}

std::map<std::string, std::string> Weston::ClientEnv() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir_}, {"WAYLAND_DISPLAY", socket_}};
}

}  // namespace tolvex::testing
