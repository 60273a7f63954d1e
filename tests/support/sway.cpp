#include "sway.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
    std::string f = p.substr(start, end - start) + "/" + prog;
    if (access(f.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string tail(const std::string& text, size_t n = 600) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

Sway::Sway(const Options& opts) {
  if (!onPath("sway") || !onPath("swaymsg")) {
    reason_ = "sway is not installed (Debian package sway)";
    return;
  }
  bool root = getuid() == 0;
  if (root && !onPath("setpriv")) {
    reason_ = "setpriv is missing; sway does not run as root";
    return;
  }
  runtime_dir_ = dir_.path() + "/run";
  std::string config = dir_.path() + "/config";
  std::string log = dir_.path() + "/sway.log";
  std::error_code ec;
  std::filesystem::create_directory(runtime_dir_, ec);
  chmod(runtime_dir_.c_str(), 0700);
  if (root) {
    // The directories above must let the unprivileged user through.
    chmod(dir_.path().c_str(), 0711);
    if (chown(runtime_dir_.c_str(), kNobody, kNobody) != 0) {
      reason_ = "cannot hand the runtime directory to uid 65534";
      return;
    }
  }
  {
    std::ofstream f(config);
    f << "xwayland disable\n"
      << "output * bg " << opts.background << " solid_color\n"
      << "output HEADLESS-1 mode " << opts.width << "x" << opts.height << " pos 0 0\n"
      << "default_border none\n";
  }
  chmod(config.c_str(), 0644);

  std::vector<std::string> argv = {"env", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY", "-u", "SWAYSOCK"};
  if (root) {
    for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) argv.push_back(a);
  }
  argv.insert(argv.end(), {"sway", "-c", config});
  Child::Options co;
  co.env = {{"XDG_RUNTIME_DIR", runtime_dir_},
            {"WLR_BACKENDS", "headless"},
            {"WLR_RENDERER", "pixman"},
            {"WLR_LIBINPUT_NO_DEVICES", "1"},
            {"WLR_HEADLESS_OUTPUTS", "1"},
            {"HOME", dir_.path()}};
  co.stdout_path = log;
  co.stderr_path = log;
  server_ = Child(argv, co);

  // Ready when both the Wayland socket and the IPC socket exist.
  std::string wl, ipc;
  bool up = WaitUntil(
      [&] {
        if (server_.Wait(std::chrono::milliseconds(0))) return true;  // it ended
        for (const auto& e : std::filesystem::directory_iterator(runtime_dir_, ec)) {
          std::string name = e.path().filename().string();
          if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) wl = e.path().string();
          if (name.rfind("sway-ipc.", 0) == 0) ipc = e.path().string();
        }
        return !wl.empty() && !ipc.empty();
      },
      std::chrono::seconds(20));
  if (!up || wl.empty() || ipc.empty()) {
    reason_ = "sway did not start: " + tail(ReadFile(log));
    server_.Stop(std::chrono::milliseconds(1000));
    return;
  }
  ipc_ = ipc;
  // The IPC answers once the configuration has been applied.
  std::string out;
  if (Msg({"-t", "get_outputs"}, &out) != 0) {
    reason_ = "sway does not answer on its IPC socket: " + tail(ReadFile(log));
    server_.Stop(std::chrono::milliseconds(1000));
    return;
  }
  socket_ = wl;
}

Sway::~Sway() {
  if (server_.started()) server_.Stop(std::chrono::milliseconds(2000));
}

int Sway::Msg(const std::vector<std::string>& args, std::string* out) {
  std::string path = dir_.path() + "/swaymsg.out";
  std::vector<std::string> argv = {"swaymsg", "-s", ipc_};
  argv.insert(argv.end(), args.begin(), args.end());
  Child::Options co;
  co.stdout_path = path;
  co.stderr_path = "/dev/null";
  Child c(argv, co);
  auto st = c.Wait(std::chrono::seconds(15));
  if (out) *out = ReadFile(path);
  return st ? *st : -1;
}

std::map<std::string, std::string> Sway::ClientEnv() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir_}, {"WAYLAND_DISPLAY", socket_}};
}

}  // namespace tolvex::testing
