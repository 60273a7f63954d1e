// SPDX-License-Identifier: Apache-2.0
// The terminal test client (-mode client): registers at the gateway as a "client", keeps the
// link alive, and offers a menu to list the hosts online and to open a session with one.
// In a session it reports what the host sends (screen frames by count, the screen size,
// files) and sends the files whose paths the user types; "q" ends the session.
//
// Ownership: the menu owns standard input and the link; a session borrows both through its
// typed-line worker and link reader worker, and stops them before it returns, so the menu is
// again their only reader.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "protocol/gateway_conn.hpp"
#include "transfer/file_transfer.hpp"
#include "util/clock.hpp"

namespace tolvex::app {

// Buffered line reading on a file descriptor that a stop request can interrupt, so a
// session's typed-line worker can hand standard input back to the menu. Bytes read past a
// line stay buffered for the next reader. One reader at a time.
class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed. At end of input the unterminated rest, if any, is
  // returned once. nullopt at end of input, on a read error, or when st is stopped.
  std::optional<std::string> ReadLine(std::stop_token st = {});
  // Puts lines back in front of what is buffered, so the next reader gets them first (a
  // session hands back the lines it read but did not handle).
  void Unread(const std::vector<std::string>& lines);

 private:
  int fd_;
  int wake_;  // eventfd a stop request writes to
  std::string buf_;
  bool eof_ = false;
};

// The platform parts of the client; every empty field takes the real one.
struct ClientEnv {
  int stdinFd = 0;
  std::ostream* out = nullptr;  // menus and lists; default std::cout
  Clock* clock = nullptr;
  std::function<Result<std::shared_ptr<GatewayConn>>(const std::string& addr, const std::string& role,
                                                     const std::string& id)>
      dial;
  std::function<Result<Config>()> loadConfig;  // default LoadConfig
  std::chrono::nanoseconds keepAliveInterval = HeartbeatInterval;
  // How long the end of a session waits for the gateway to answer its closing ping before
  // it gives the link up.
  std::chrono::nanoseconds drainTimeout = std::chrono::seconds(5);
};

// Client mode until the user leaves the menu. Ends the process (status 1) when the gateway
// cannot be joined.
void runClient(const std::string& clientID, const std::string& gatewayAddr);
void runClientWithEnv(const std::string& clientID, const std::string& gatewayAddr, ClientEnv env);

// Asks the gateway for the hosts online and prints them to out.
void listHosts(GatewayConn& gc, std::ostream& out);

// One session with hostID; returns when it is over, with both session workers ended.
void connectToHost(const std::shared_ptr<GatewayConn>& gc, const std::string& hostID,
                   FileTransferManager& fileMgr, LineReader& in,
                   std::chrono::nanoseconds drainTimeout = std::chrono::seconds(5));

}  // namespace tolvex::app
