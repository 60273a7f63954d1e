// SPDX-License-Identifier: Apache-2.0
#include "app/entry.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <ostream>
#include <string_view>

#include "config/config.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"
#include "util/text.hpp"

namespace tolvex {

// The build's version (the packages carry it) and the one the program shows must agree.
static_assert(std::string_view(version) == TOLVEX_VERSION, "version differs from the project version");

namespace {
constexpr std::chrono::seconds ReconnectInitialBackoff{1};
constexpr std::chrono::seconds maxBackoff{30};
}  // namespace

Runners UnavailableRunners() {
  Runners r;
  r.runHost = [](std::stop_token, const HostOptions&) { log::Fatal("host mode is not available in this build"); };
  r.runClient = [](const std::string&, const std::string&) {
    log::Fatal("client mode is not available in this build");
  };
  r.runGUI = [](std::stop_token) { log::Fatal("the console is not available in this build"); };
  return r;
}

void defineOptions(FlagSet& fs, CommandLine& cl) {
  fs.StringVar(&cl.mode, "mode", "", "host | client | gui (asked when missing)");
  fs.StringVar(&cl.name, "name", "", "the host ID in host mode, the client ID in client mode (default: the machine's name)");
  fs.StringVar(&cl.gateway, "gateway", "127.0.0.1:7070", "the gateway relay, host:port");
  fs.IntVar(&cl.fps, "fps", 10, "screen capture FPS (host mode)");
  fs.IntVar(&cl.quality, "quality", 50, "JPEG quality 1-100 (host mode)");
  fs.FloatVar(&cl.scale, "scale", 1.0, "resolution scale 0.25-1.0 (0.5 = half size, smaller = faster; host mode)");
  fs.BoolVar(&cl.delta, "delta", false, "tile-change mode: send only changed regions (host mode)");
  fs.BoolVar(&cl.gui, "gui", false, "start the console (also with no arguments)");
  fs.StringVar(&cl.lang, "lang", "",
               "language of the operator texts: tr (default) or en; else TOLVEX_LANG or \"language\" in config.json");
}

void printBanner(std::ostream& out) {
  out << "╔═══════════════════════════════════════════╗\n"
      << "║         Tolvex Remote Desktop             ║\n"
      << "║            Version " << version << "                   ║\n"
      << "╚═══════════════════════════════════════════╝\n"
      << "\n";
  out.flush();
}

std::optional<std::string> askMode(std::istream& in, std::ostream& out) {
  out << msg::Get(msg::kModeQuestion);
  out.flush();
  std::string line;
  std::getline(in, line);
  std::string answer = TrimSpace(line);
  if (answer == "1" || answer == "host") return std::string("host");
  if (answer == "2" || answer == "client") return std::string("client");
  return std::nullopt;
}

void runHostWithReconnect(std::stop_token ctx, const HostOptions& opts, const Runners& runners, Clock& clock) {
  Clock::Duration backoff = ReconnectInitialBackoff;
  HostOptions session = opts;
  for (;;) {
    if (ctx.stop_requested()) return;
    runners.runHost(ctx, session);
    // The first session ends the process on a failed dial (a wrong address shows at
    // once); every later one is retried: a restarted gateway must not lose its hosts.
    session.laterSession = true;
    if (ctx.stop_requested()) return;
    msg::Log(msg::kReconnectingIn, FormatDuration(backoff));
    if (!clock.SleepFor(backoff, ctx)) return;
    // Never reset: after a long healthy session the next wait continues from here.
    backoff = std::min<Clock::Duration>(backoff * 2, maxBackoff);
  }
}

void runClientWithReconnect(std::stop_token ctx, const std::string& clientID, const std::string& gatewayAddr,
                            const Runners& runners) {
  if (ctx.stop_requested()) return;
  runners.runClient(clientID, gatewayAddr);
}

SignalWorker::SignalWorker(std::stop_source shutdown)
    : watcher_([shutdown]() mutable {
        msg::Log(msg::kShutdownSignal);
        shutdown.request_stop();
      }) {}

int Main(const std::vector<std::string>& args, const Runners& runners, Clock& clock, std::istream& in,
         std::ostream& out) {
  // A peer that closes its end must show up as a write error on that link, not end the
  // process: TLS writes go through plain write() on the socket.
  ::signal(SIGPIPE, SIG_IGN);
  CommandLine cl;
  FlagSet fs("tolvex-remote");
  defineOptions(fs, cl);
  bool showVersion = false;
  fs.BoolVar(&showVersion, "version", false, "print the program name and version, then end");
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  fs.ParseOrExit(rest);
  if (showVersion) {
    out << "tolvex-remote " << version << "\n";
    out.flush();
    return 0;
  }

  // The operator texts' language, before anything is said.
  const char* envLang = std::getenv("TOLVEX_LANG");
  msg::LanguageChoice lang = msg::ChooseLanguage(cl.lang, envLang ? envLang : "", ConfiguredLanguage());
  if (!lang.error.empty()) {
    std::cerr << lang.error << "\n" << fs.Usage();
    std::exit(2);
  }
  msg::SetLanguage(lang.lang);

  // No arguments, or only the language: the console.
  bool onlyLanguage = fs.Args().empty();
  for (const char* name : {"mode", "name", "gateway", "fps", "quality", "scale", "delta", "gui"}) {
    if (fs.IsSet(name)) onlyLanguage = false;
  }
  if (cl.gui || args.size() <= 1 || onlyLanguage) {
    runners.runGUI(std::stop_token());
    return 0;
  }
  printBanner(out);
  if (cl.name.empty()) cl.name = HostName();
  if (cl.mode.empty()) {
    auto mode = askMode(in, out);
    if (!mode) msg::Fatal(msg::kInvalidChoice);
    cl.mode = *mode;
  }
  // A host session divides one second by the rate: a rate below 1 is a command-line error,
  // reported before the session starts.
  if (cl.mode == "host" && cl.fps < 1) {
    std::cerr << "invalid value \"" << cl.fps << "\" for flag -fps: must be at least 1\n" << fs.Usage();
    std::exit(2);
  }
  // The scale is the fraction of the display's size that is sent: outside its range (or
  // not a number) the encoders would get an empty or oversized picture, so it is refused
  // before the session starts, as the rate is.
  if (cl.mode == "host" && !(cl.scale >= 0.25 && cl.scale <= 1.0)) {
    std::cerr << "invalid value \"" << fmt::format("{}", cl.scale)
              << "\" for flag -scale: must be between 0.25 and 1.0\n" << fs.Usage();
    std::exit(2);
  }

  std::stop_source shutdown;
  SignalWorker worker(shutdown);
  if (cl.mode == "host") {
    HostOptions opts{cl.name, cl.gateway, cl.fps, cl.quality, cl.scale, cl.delta};
    // Where the password lives, never the password itself.
    msg::Log(msg::kHostConfigFile, getConfigPath());
    runHostWithReconnect(shutdown.get_token(), opts, runners, clock);
  } else if (cl.mode == "client") {
    runClientWithReconnect(shutdown.get_token(), cl.name, cl.gateway, runners);
  } else if (cl.mode == "gui") {
    runners.runGUI(shutdown.get_token());
  } else {
    msg::Fatal(msg::kInvalidMode, cl.mode);
  }
  return 0;
}

}  // namespace tolvex
