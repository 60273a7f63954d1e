// SPDX-License-Identifier: Apache-2.0
// The program's entry: command-line options, the banner, the mode question, the signal
// worker and the host reconnect loop. The three mode runners are passed in (Runners), so
// main.cpp wires the real ones and tests wire fakes.
//
// Lifecycle: Main parses the options; with -gui (or no argument at all) it runs the console
// and returns. Otherwise it prints the banner, asks for a missing mode, starts the signal
// worker (the first SIGINT or SIGTERM fires the shutdown signal) and runs the chosen mode.
// Thread-safety: Main runs on the main thread; runHostWithReconnect only reads `ctx`.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.hpp"
#include "util/flags.hpp"
#include "util/signal_watcher.hpp"

namespace tolvex {

inline constexpr const char* version = "1.2.0";

// What one host session gets from the command line.
struct HostOptions {
  std::string hostID;
  std::string gatewayAddr;
  int64_t fps = 10;
  int64_t quality = 50;
  double scale = 1.0;
  bool useDelta = false;
  // Set by the reconnect loop from the second session on: a session came up before, so a
  // failed dial or a refused hello goes back to the loop instead of ending the process.
  bool laterSession = false;
};

struct Runners {
  // One host session; returns when its gateway link has ended. The token is the shutdown
  // signal (a session is not required to end on it).
  std::function<void(std::stop_token, const HostOptions&)> runHost;
  // The test client; returns when the user leaves its menu.
  std::function<void(const std::string& clientID, const std::string& gatewayAddr)> runClient;
  // The console; returns when it ends. Started by -gui or with no argument, it gets an empty
  // token and handles SIGINT and SIGTERM itself. Started by -mode gui, the signal worker
  // already owns both signals (they are blocked in every thread): the token is the shutdown
  // signal, and the console reacts to its firing as it would to the signal.
  std::function<void(std::stop_token shutdown)> runGUI;
};

// Runners that end the process with a fatal line saying the mode is not part of this build.
Runners UnavailableRunners();

// The parsed command line.
struct CommandLine {
  std::string mode;
  std::string name;
  std::string gateway;
  int64_t fps = 0;
  int64_t quality = 0;
  double scale = 0;
  bool delta = false;
  bool gui = false;
  std::string lang;  // operator texts: tr (default) or en
};
void defineOptions(FlagSet& fs, CommandLine& cl);

void printBanner(std::ostream& out);
// Asks for the mode (msg::kModeQuestion) and reads one line; "host"/"client" for a valid answer, nullopt otherwise.
std::optional<std::string> askMode(std::istream& in, std::ostream& out);

// Runs sessions until the shutdown signal fires, waiting 1 s, 2 s, 4 s ... at most 30 s
// (on `clock`) between them. A running session is never interrupted.
void runHostWithReconnect(std::stop_token ctx, const HostOptions& opts, const Runners& runners,
                          Clock& clock = RealClock());
// Runs the test client once unless the shutdown signal has already fired.
void runClientWithReconnect(std::stop_token ctx, const std::string& clientID, const std::string& gatewayAddr,
                            const Runners& runners);

// Turns the first SIGINT or SIGTERM into shutdown.request_stop() and a log line. It blocks
// both signals in the calling thread (and so in every thread it starts later); later
// signals are absorbed. Construct it on the main thread before other threads exist.
class SignalWorker {
 public:
  explicit SignalWorker(std::stop_source shutdown);

 private:
  SignalWatcher watcher_;
};

// The whole program; args[0] is the program name. Returns the exit status of a normal end
// (0); command-line errors and fatal lines end the process from inside (2 and 1).
int Main(const std::vector<std::string>& args, const Runners& runners, Clock& clock, std::istream& in,
         std::ostream& out);

}  // namespace tolvex
