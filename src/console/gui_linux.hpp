// SPDX-License-Identifier: Apache-2.0
// The console for the person at the host machine: the access password in big digits, one-line
// commands on standard input, and the host role in the background (gateway link, viewers,
// clipboard, files, reconnection).
//
// Lifecycle: RunGUI asks for the gateway on the first start, shows the status and help
// screens, connects on a worker and runs the command loop until SIGINT/SIGTERM (or the
// shutdown token, when the entry point's signal worker owns the signals) or "q"; then it
// disconnects, joins its workers and returns.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>

#include "capture/display.hpp"
#include "input/input_linux.hpp"
#include "protocol/gateway_conn.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace tolvex::console {

using DialFunc = std::function<Result<DialResult>(const std::string& addr, const std::string& role,
                                                  const std::string& id, const std::string& hostname,
                                                  const std::string& passwordHash, TLSOptions tls)>;

// The platform parts of the console; every empty field takes the real one.
struct ConsoleEnv {
  Clock* clock = nullptr;
  // A new desktop for each connection attempt; default: the X server named by $DISPLAY.
  std::function<std::shared_ptr<DisplayBackend>()> newDisplay;
  InputEnv input;                       // `displays` is set to each attempt's desktop
  DialFunc dial;                        // default NewGatewayConnTLSWithResult
  ProcessRunner* clipboardRunner = nullptr;
  int inFd = 0;                         // standard input
  std::ostream* out = nullptr;          // default std::cout
  // How long disconnect waits for a link's workers.
  std::chrono::nanoseconds disconnectWait = std::chrono::seconds(5);
};

// Runs the console on the real terminal, desktop and network.
void RunGUI(std::stop_token shutdown);
void RunGUIWithEnv(std::stop_token shutdown, ConsoleEnv env);

}  // namespace tolvex::console
