// SPDX-License-Identifier: Apache-2.0
#include "support/portal.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/unprivileged.hpp"
#include "util/process.hpp"

namespace tolvex::testing {

namespace {

// Per-stage start timeout, as in the other sessions.
constexpr auto kStartWait = std::chrono::seconds(20);
constexpr const char* kBackend = "/usr/libexec/xdg-desktop-portal-wlr";
constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kStore = "/usr/libexec/xdg-permission-store";

bool exists(const std::string& p) {
  struct stat s;
  return ::stat(p.c_str(), &s) == 0;
}

// The search resumes one past each match, so overlapping matches count: "aaa" with "aa" gives 2.
// An empty needle gives text.size()+1.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// Stops at the first failure through fail(). The order is tools, configs, sway, clock, relays,
// then the back end, permission store and portal, each started once its predecessor is ready.
WlrPortal::WlrPortal(const Options& opts) {
  if (!ok()) return;
  for (const char* p : {kBackend, kPortal, kStore}) {
    if (!exists(p)) {
      fail(std::string(p) + " is not installed (Debian packages xdg-desktop-portal, xdg-desktop-portal-wlr)");
      return;
    }
  }
  if (!LookPath("sway") || !LookPath("foot") || !LookPath("dbus-send")) {
    fail("sway, foot or dbus-send is not installed (Debian packages sway, foot, dbus-bin)");
    return;
  }
  std::string config = dir_.path() + "/sway.conf";
  std::string backendConfig = dir_.path() + "/xdpw.conf";
  {
    std::ofstream f(config);
    f << "xwayland disable\n"
      << "output * bg " << opts.background << " solid_color\n"
      << "output HEADLESS-1 mode " << opts.width << "x" << opts.height << " pos 0 0\n"
      << "default_border none\n"
      << "for_window [app_id=\"tolvex-clock\"] floating enable, resize set 160 60, move position 0 0\n";
    std::ofstream b(backendConfig);
    b << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
  }
  // Made world-readable because sway and the back end read these files as the session's user.
  chmod(config.c_str(), 0644);
  chmod(backendConfig.c_str(), 0644);

  std::string swayLog = dir_.path() + "/sway.log";
  // Headless wlroots with software rendering, no input devices and one output, which the config
  // addresses as HEADLESS-1.
  sway_ = Start({"sway", "-c", config}, swayLog,
                {{"WLR_BACKENDS", "headless"},
                 {"WLR_RENDERER", "pixman"},
                 {"WLR_LIBINPUT_NO_DEVICES", "1"},
                 {"WLR_HEADLESS_OUTPUTS", "1"}});
  // regex_match must match the whole name, so lock files such as wayland-1.lock are left out.
  const std::regex socketName("wayland-[0-9]+");
  bool up = WaitUntil(
      [&] {
        if (sway_.Wait(std::chrono::milliseconds(0))) return true;  // it ended
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(runtimeDir_, ec)) {
          std::string name = e.path().filename().string();
          if (std::regex_match(name, socketName)) swaySocket_ = e.path().string();
          if (name.rfind("sway-ipc.", 0) == 0) swayIpc_ = e.path().string();
        }
        // Ready only when both sockets exist and sway's log contains "Found config". If sway
        // exits, the loop stops at once and the test below decides.
        return !swaySocket_.empty() && !swayIpc_.empty() && count(ReadFile(swayLog), "Found config") > 0;
      },
      kStartWait);
  if (!up || swaySocket_.empty()) {
    swaySocket_.clear();
    fail("sway did not start: " + Tail(ReadFile(swayLog)));
    return;
  }

  // The clock: a small foot window in the top-left corner that redraws every 200 ms.
  if (opts.clock) {
    clock_ = Start({"foot", "--app-id", "tolvex-clock", "sh", "-c", "while :; do date +%T.%N; sleep 0.2; done"},
                   dir_.path() + "/clock.log", {{"WAYLAND_DISPLAY", swaySocket_}});
  }

  // The relay script runs from the source tree named by TOLVEX_SOURCE_DIR.
  const std::string relay = std::string(TOLVEX_SOURCE_DIR) + "/tests/support/wayland_relay.py";
  const std::string backendSocket = runtimeDir_ + "/wayland-portal-backend";
  agentSocket_ = runtimeDir_ + "/wayland-agent";
  std::string relayLog = dir_.path() + "/relay.log", agentRelayLog = dir_.path() + "/agent-relay.log";
  relay_ = Start({"/usr/bin/python3", relay, "--listen", backendSocket, "--upstream", swaySocket_, "--dmabuf-line"},
                 relayLog);
  agentRelay_ = Start({"/usr/bin/python3", relay, "--listen", agentSocket_, "--upstream", swaySocket_, "--hide",
                       "zwlr_screencopy_manager_v1"},
                      agentRelayLog);
  // Each relay's log must hold exactly "ready\n". Any other content, such as an error message,
  // keeps the wait going until the timeout.
  if (!WaitUntil([&] { return ReadFile(relayLog) == "ready\n" && ReadFile(agentRelayLog) == "ready\n"; },
                 kStartWait)) {
    fail("the Wayland relays did not start: " + Tail(ReadFile(relayLog) + ReadFile(agentRelayLog)));
    return;
  }

  backend_ = Start({kBackend, "-l", "DEBUG", "-c", backendConfig}, dir_.path() + "/xdpw.log",
                   {{"WAYLAND_DISPLAY", backendSocket}, {"XDG_CURRENT_DESKTOP", "sway"}});
  // The back end, the permission store and then the portal, each started only after the previous
  // one owns its bus name.
  if (!waitForName("org.freedesktop.impl.portal.desktop.wlr", backend_, dir_.path() + "/xdpw.log")) return;
  store_ = Start({kStore}, dir_.path() + "/store.log");
  if (!waitForName("org.freedesktop.impl.portal.PermissionStore", store_, dir_.path() + "/store.log")) return;
  portal_ = Start({kPortal, "-v"}, dir_.path() + "/portal.log", {{"XDG_CURRENT_DESKTOP", "sway"}});
  // The result is not checked here, because a failure has already set reason_ through fail().
  waitForName("org.freedesktop.portal.Desktop", portal_, dir_.path() + "/portal.log");
}

// Each poll runs dbus-send NameHasOwner and looks for "boolean true" in name.out, which each query
// overwrites. If owner exits, the loop ends early, and the check below then fails unless the last
// reply said true.
bool WlrPortal::waitForName(const std::string& name, Child& owner, const std::string& log) {
  std::string out = dir_.path() + "/name.out";
  bool owned = WaitUntil(
      [&] {
        if (owner.Wait(std::chrono::milliseconds(0))) return true;  // it ended
        Child::Options co;
        co.stdoutPath = out;
        co.stderrPath = "/dev/null";
        Child q({"dbus-send", "--bus=" + bus_, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                co);
        // If dbus-send is still running after 5 s, q's destructor stops it when the lambda
        // returns.
        q.Wait(std::chrono::seconds(5));
        return ReadFile(out).find("boolean true") != std::string::npos;
      },
      kStartWait);
  if (!owned || ReadFile(out).find("boolean true") == std::string::npos) {
    fail(name + " did not come up: " + Tail(ReadFile(log)));
    return false;
  }
  return true;
}

WlrPortal::~WlrPortal() {
  // Stopped in the reverse of start order: the portal first, sway last.
  for (Child* c : {&portal_, &store_, &backend_, &agentRelay_, &relay_, &clock_, &sway_}) {
    if (c->started()) c->Stop(std::chrono::milliseconds(2000));
  }
}

std::map<std::string, std::string> WlrPortal::AgentEnv() const {
  auto env = ClientEnv();
  env["WAYLAND_DISPLAY"] = agentSocket_;
  env["XDG_CURRENT_DESKTOP"] = "sway";
  return env;
}

std::string WlrPortal::backendLog() const { return ReadFile(dir_.path() + "/xdpw.log"); }
std::string WlrPortal::portalLog() const { return ReadFile(dir_.path() + "/portal.log"); }

// Output is discarded. The result is -1 if swaymsg runs longer than 15 s, after which c's
// destructor stops it.
int WlrPortal::SwayMsg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"swaymsg", "-s", swayIpc_};
  argv.insert(argv.end(), args.begin(), args.end());
  Child::Options co;
  co.stdoutPath = "/dev/null";
  co.stderrPath = "/dev/null";
  Child c(argv, co);
  auto st = c.Wait(std::chrono::seconds(15));
  return st ? *st : -1;
}

// Scans the whole back-end log on each call, so over a session's life the count only grows.
int WlrPortal::Restores() const { return static_cast<int>(count(backendLog(), "dbus: restore data available")); }

}  // namespace tolvex::testing
