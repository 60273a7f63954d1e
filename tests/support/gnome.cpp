// SPDX-License-Identifier: Apache-2.0
#include "support/gnome.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/unprivileged.hpp"

namespace tolvex::testing {

namespace {

// How long each daemon gets to make its socket appear before the session gives up.
constexpr auto kStartWait = std::chrono::seconds(20);

// True for any file type, sockets included. Any stat error counts as absent.
bool exists(const std::string& p) {
  struct stat s;
  return ::stat(p.c_str(), &s) == 0;
}

}  // namespace

// Each step sets reason_ and returns on failure, so later daemons stay unstarted and ok() is
// false. The bus and pipewire are each started only after the previous socket exists, so the next
// daemon finds it through ClientEnv.
PipeWireSession::PipeWireSession() {
  auto runtime = MakeCompositorRuntimeDir(dir_.path(), {"dbus-daemon", "pipewire", "wireplumber"}, "pipewire");
  if (!runtime.ok()) {
    reason_ = runtime.error().text();
    return;
  }
  runtimeDir_ = *runtime;
  home_ = dir_.path() + "/home";
  std::filesystem::create_directory(home_);
  // The daemons run as uid 65534 through Start, so when the test runs as root the home folder has
  // to be owned by that uid for them to write to it.
  if (getuid() == 0 && chown(home_.c_str(), 65534, 65534) != 0) {
    reason_ = "cannot hand the home folder to uid 65534";
    return;
  }
  // The session bus lets root in too: the test process is a client of it.
  std::string conf = dir_.path() + "/bus.conf";
  {
    std::ofstream f(conf);
    f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
         "  <listen>unix:path=" << runtimeDir_ << "/bus</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n    <allow user=\"root\"/>\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
         "  <include if_selinux_enabled=\"yes\" selinux_root_relative=\"yes\">contexts/dbus_contexts</include>\n"
         "</busconfig>\n";
  }
  // Made readable by all so the unprivileged dbus-daemon can read it whatever the umask was.
  chmod(conf.c_str(), 0644);
  bus_ = "unix:path=" + runtimeDir_ + "/bus";
  // --nofork keeps dbus-daemon as the Child's own process, so Stop signals the daemon itself.
  dbus_ = Start({"dbus-daemon", "--nofork", "--config-file=" + conf}, dir_.path() + "/dbus.log");
  // The bus socket appearing at runtimeDir_/bus is the sign of readiness. On failure the tail of
  // the daemon's log becomes the reason.
  if (!WaitUntil([&] { return exists(runtimeDir_ + "/bus"); }, kStartWait)) {
    fail("dbus-daemon did not start: " + Tail(ReadFile(dir_.path() + "/dbus.log")));
    return;
  }
  pipewire_ = Start({"pipewire"}, dir_.path() + "/pipewire.log");
  if (!WaitUntil([&] { return exists(pipeWireSocket()); }, kStartWait)) {
    fail("pipewire did not start: " + Tail(ReadFile(dir_.path() + "/pipewire.log")));
    return;
  }
  // No readiness check follows, so wireplumber may still be starting when the constructor returns.
  wireplumber_ = Start({"wireplumber"}, dir_.path() + "/wireplumber.log");
}

PipeWireSession::~PipeWireSession() {
  // Stopped in the reverse of start order, so the bus goes last. Children that never started are
  // skipped.
  for (Child* c : {&wireplumber_, &pipewire_, &dbus_}) {
    if (c->started()) c->Stop(std::chrono::milliseconds(2000));
  }
}

void PipeWireSession::fail(const std::string& why) { reason_ = why; }

// Both runtime variables point at the private folder, so a client finds this session's bus and
// pipewire sockets rather than the host's.
std::map<std::string, std::string> PipeWireSession::ClientEnv() const {
  return {{"XDG_RUNTIME_DIR", runtimeDir_},
          {"HOME", home_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"GSETTINGS_BACKEND", "memory"},
          {"PIPEWIRE_RUNTIME_DIR", runtimeDir_}};
}

// Builds an env command line: -u strips the display variables, NAME=VALUE pairs follow in key
// order, then argv, and the whole line is handed to AsUnprivileged. Example: Start({"pipewire"})
// runs env -u WAYLAND_DISPLAY -u DISPLAY DBUS_SESSION_BUS_ADDRESS=… pipewire.
Child PipeWireSession::Start(const std::vector<std::string>& argv, const std::string& log,
                             std::map<std::string, std::string> env) const {
  // The test's own display variables stay out; the session's and env's go in.
  std::vector<std::string> full = {"env", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY"};
  auto all = ClientEnv();
  // all is a map, so a key in env replaces ClientEnv's value instead of adding a second entry.
  for (auto& [k, v] : env) all[k] = v;
  for (auto& [k, v] : all) full.push_back(k + "=" + v);
  full.insert(full.end(), argv.begin(), argv.end());
  Child::Options co;
  co.stdoutPath = log;
  co.stderrPath = log;
  return Child(AsUnprivileged(full), co);
}

// Does nothing unless the base session came up. The wait also ends early if mutter exits, and the
// socket check afterwards tells the two outcomes apart.
Mutter::Mutter(std::vector<std::pair<int, int>> monitors) {
  if (!ok()) return;
  if (!exists("/usr/bin/mutter")) {
    reason_ = "mutter is not installed (Debian package mutter)";
    return;
  }
  std::vector<std::string> argv = {"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display",
                                   "tolvex-mutter"};
  // Each pair adds one flag. Example: {{1280,720},{800,600}} gives --virtual-monitor 1280x720
  // --virtual-monitor 800x600.
  for (auto [w, h] : monitors) {
    argv.push_back("--virtual-monitor");
    argv.push_back(std::to_string(w) + "x" + std::to_string(h));
  }
  mutter_ = Start(argv, dir_.path() + "/mutter.log");
  wayland_ = runtimeDir_ + "/tolvex-mutter";
  bool up = WaitUntil(
      [&] {
        if (mutter_.Wait(std::chrono::milliseconds(0))) return true;  // it ended
        return exists(wayland_);
      },
      kStartWait);
  // wayland_ is cleared so that waylandSocket() and ClientEnv() give no path to a socket that does
  // not exist.
  if (!up || !exists(wayland_)) {
    wayland_.clear();
    mutter_.Stop(std::chrono::milliseconds(1000));
    reason_ = "mutter did not start: " + Tail(log());
  }
}

Mutter::~Mutter() {
  if (mutter_.started()) mutter_.Stop(std::chrono::milliseconds(3000));
}

std::map<std::string, std::string> Mutter::ClientEnv() const {
  auto env = PipeWireSession::ClientEnv();
  env["WAYLAND_DISPLAY"] = wayland_;
  return env;
}

std::string Mutter::log() const { return ReadFile(dir_.path() + "/mutter.log"); }

// Same start-up pattern as Mutter, but the binary runs as a copy in dir_/bin under its original
// file name.
KWin::KWin(bool checks, int width, int height) {
  if (!ok()) return;
  if (!exists("/usr/bin/kwin_wayland")) {
    reason_ = "kwin_wayland is not installed (Debian package kwin-wayland)";
    return;
  }
  std::string exe = dir_.path() + "/bin/kwin_wayland";
  std::error_code ec;
  std::filesystem::create_directory(dir_.path() + "/bin", ec);
  // The copy keeps only contents and permission bits. The folder and the file are then made 0755
  // so uid 65534 can reach and execute it.
  std::filesystem::copy_file("/usr/bin/kwin_wayland", exe, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    reason_ = "cannot copy kwin_wayland: " + ec.message();
    return;
  }
  chmod((dir_.path() + "/bin").c_str(), 0755);
  chmod(exe.c_str(), 0755);
  std::map<std::string, std::string> env;
  // Set only when checks is false; with checks true the variable stays out of the environment.
  if (!checks) env["KWIN_WAYLAND_NO_PERMISSION_CHECKS"] = "1";
  kwin_ = Start({exe, "--virtual", "--width", std::to_string(width), "--height", std::to_string(height),
                 "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities", "--socket", "tolvex-kwin"},
                dir_.path() + "/kwin.log", env);
  wayland_ = runtimeDir_ + "/tolvex-kwin";
  bool up = WaitUntil(
      [&] {
        if (kwin_.Wait(std::chrono::milliseconds(0))) return true;  // it ended
        return exists(wayland_);
      },
      kStartWait);
  if (!up || !exists(wayland_)) {
    wayland_.clear();
    kwin_.Stop(std::chrono::milliseconds(1000));
    reason_ = "kwin_wayland did not start: " + Tail(log());
  }
}

KWin::~KWin() {
  if (kwin_.started()) kwin_.Stop(std::chrono::milliseconds(3000));
}

std::map<std::string, std::string> KWin::ClientEnv() const {
  auto env = PipeWireSession::ClientEnv();
  env["WAYLAND_DISPLAY"] = wayland_;
  return env;
}

std::string KWin::log() const { return ReadFile(dir_.path() + "/kwin.log"); }

// The forked child shares a copy of the caller's memory, so body can use objects the test built
// before the call.
int RunAsSessionUser(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // Groups go first, then gid, then uid, because after setuid the process could no longer change
    // them. Exit status 100 reports that the switch failed.
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    // A changed uid makes the process undumpable, which hides /proc/PID/exe from KWin.
    prctl(PR_SET_DUMPABLE, 1);
    _exit(body());
  }
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 3000 polls of 10 ms give about 30 s. The hung child is then killed and reaped with a blocking
  // waitpid so no zombie is left.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace tolvex::testing
