// SPDX-License-Identifier: Apache-2.0
// tolvex-remote: host agent, terminal test client and console in one program.
#include <algorithm>
#include <climits>
#include <iostream>

#include "app/entry.hpp"
#include "app/host_session.hpp"
#include "app/test_client.hpp"
#include "console/gui_linux.hpp"
#include "util/memory.hpp"

int main(int argc, char** argv) {
  tolvex::TuneAllocator();
  std::vector<std::string> args(argv, argv + argc);
  tolvex::Runners runners = tolvex::UnavailableRunners();
  // Runs the host agent. A failed dial ends the process only when this is not a later session; the
  // shutdown token is moved into the host environment.
  runners.runHost = [](std::stop_token shutdown, const tolvex::HostOptions& o) {
    // Clamps the 64-bit options into int range instead of letting them wrap, so an fps of
    // 5000000000 becomes INT_MAX.
    auto toInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); };
    tolvex::app::HostEnv env;
    env.dialFailureFatal = !o.laterSession;
    env.shutdown = std::move(shutdown);
    tolvex::app::runHostWithEnv(o.hostID, o.gatewayAddr, toInt(o.fps), toInt(o.quality), o.scale, o.useDelta,
                                std::move(env));
  };
  runners.runClient = [](const std::string& clientID, const std::string& gatewayAddr) {
    tolvex::app::runClient(clientID, gatewayAddr);
  };
  runners.runGUI = [](std::stop_token shutdown) { tolvex::console::RunGUI(std::move(shutdown)); };
  // The real clock and the process's standard input and output go to the shared entry point, which
  // picks one of the three runners.
  return tolvex::Main(args, runners, tolvex::RealClock(), std::cin, std::cout);
}
