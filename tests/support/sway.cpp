// SPDX-License-Identifier: Apache-2.0
#include "support/sway.hpp"

#include "support/unprivileged.hpp"
#include "util/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvex::testing {

namespace {

}  // namespace

// Only a runtime folder, a config and the sway process; no bus or pipewire. socket_ is set last,
// after sway answers on IPC, so on failure ClientEnv gives an empty WAYLAND_DISPLAY.
Sway::Sway(const Options& opts) {
  auto runtime = MakeCompositorRuntimeDir(dir_.path(), {"sway", "swaymsg"}, "sway");
  if (!runtime.ok()) {
    reason_ = runtime.error().text();
    return;
  }
  runtimeDir_ = *runtime;
  std::string config = dir_.path() + "/config";
  std::string log = dir_.path() + "/sway.log";
  {
    std::ofstream f(config);
    f << "xwayland disable\n"
      << "output * bg " << opts.background << " solid_color\n"
      << "output HEADLESS-1 mode " << opts.width << "x" << opts.height << " pos 0 0\n"
      << "default_border none\n";
  }
  chmod(config.c_str(), 0644);

  // env -u keeps the test's WAYLAND_DISPLAY, DISPLAY and SWAYSOCK away from sway.
  std::vector<std::string> argv =
      AsUnprivileged({"env", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY", "-u", "SWAYSOCK", "sway", "-c", config});
  Child::Options co;
  // Merged into the inherited environment by Child. HOME is the temporary folder.
  co.env = {{"XDG_RUNTIME_DIR", runtimeDir_},
            {"WLR_BACKENDS", "headless"},
            {"WLR_RENDERER", "pixman"},
            {"WLR_LIBINPUT_NO_DEVICES", "1"},
            {"WLR_HEADLESS_OUTPUTS", "1"},
            {"HOME", dir_.path()}};
  co.stdoutPath = log;
  co.stderrPath = log;
  server_ = Child(argv, co);

  // Ready when both the Wayland socket and the IPC socket exist.
  std::error_code ec;
  std::string wl, ipc;
  bool up = WaitUntil(
      [&] {
        if (server_.Wait(std::chrono::milliseconds(0))) return true;  // it ended
        for (const auto& e : std::filesystem::directory_iterator(runtimeDir_, ec)) {
          std::string name = e.path().filename().string();
          // Any wayland- entry that is not a lock file; if several match, the last one the
          // directory yields wins.
          if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) wl = e.path().string();
          if (name.rfind("sway-ipc.", 0) == 0) ipc = e.path().string();
        }
        return !wl.empty() && !ipc.empty();
      },
      std::chrono::seconds(20));
  if (!up || wl.empty() || ipc.empty()) {
    reason_ = "sway did not start: " + Tail(ReadFile(log));
    server_.Stop(std::chrono::milliseconds(1000));
    return;
  }
  ipc_ = ipc;
  // The IPC answers once the configuration has been applied.
  std::string out;
  // get_outputs serves only as a probe; only the exit status counts, not the reply.
  if (Msg({"-t", "get_outputs"}, &out) != 0) {
    reason_ = "sway does not answer on its IPC socket: " + Tail(ReadFile(log));
    server_.Stop(std::chrono::milliseconds(1000));
    return;
  }
  socket_ = wl;
}

Sway::~Sway() {
  if (server_.started()) server_.Stop(std::chrono::milliseconds(2000));
}

// The reply passes through a fixed file in dir_ that each call overwrites. out receives whatever
// it holds, even after a timeout.
int Sway::Msg(const std::vector<std::string>& args, std::string* out) {
  std::string path = dir_.path() + "/swaymsg.out";
  std::vector<std::string> argv = {"swaymsg", "-s", ipc_};
  argv.insert(argv.end(), args.begin(), args.end());
  Child::Options co;
  co.stdoutPath = path;
  co.stderrPath = "/dev/null";
  Child c(argv, co);
  auto st = c.Wait(std::chrono::seconds(15));
  if (out) *out = ReadFile(path);
  return st ? *st : -1;
}

std::map<std::string, std::string> Sway::ClientEnv() const {
  return {{"XDG_RUNTIME_DIR", runtimeDir_}, {"WAYLAND_DISPLAY", socket_}};
}

// Polls sway's get_tree for up to 15 s for any window whose app_id is foot. The Child is returned
// either way, so the caller owns it and its stop.
Child Sway::StartFoot(const std::string& command, bool* shown) {
  Child::Options co = {};
  co.env = ClientEnv();
  co.stdoutPath = "/dev/null";
  co.stderrPath = "/dev/null";
  Child foot({"foot", "sh", "-c", command}, co);
  bool up = WaitUntil(
      [&] {
        std::string tree;
        Msg({"-t", "get_tree"}, &tree);
        return tree.find("\"app_id\": \"foot\"") != std::string::npos;
      },
      std::chrono::seconds(15));
  if (shown) *shown = up;
  return foot;
}

}  // namespace tolvex::testing
