// SPDX-License-Identifier: Apache-2.0
// The gateway relay server: one listening TCP port for plain and TLS links, a Hub, and a
// sweep that closes links silent for longer than the idle limit or stuck in one write.
// Start() binds and starts the I/O threads; Stop() (or the destructor) closes every link
// and joins them. Tests run it in-process on port 0.
// Thread-safety: the public methods may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asio.hpp"
#include "cluster/cluster_node.hpp"
#include "http/web_server.hpp"
#include "hub.hpp"
#include "link.hpp"
#include "link_limits.hpp"
#include "tls_identity.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace tolvex::gateway {

struct ServerOptions {
  std::string listen = "127.0.0.1:7070";  // "host:port", "[v6]:port" or ":port" (every address)
  std::optional<TlsIdentity> tls;         // absent: TLS links are refused
  Hub::Options hub;
  Link::Settings link;
  int threads = 1;
  Clock::Duration idleTimeout = std::chrono::seconds(120);   // no frame for longer: closed
  Clock::Duration writeTimeout = std::chrono::seconds(30);   // one write for longer: closed
  Clock::Duration helloTimeout = std::chrono::seconds(10);   // accept to accepted hello, TLS included
  PreHelloLimiter::Limits preHello;
  // Descriptors kept free for the gateway itself (its files, its state, the accept of a
  // link that is then refused); links beyond the limit minus this are closed at once.
  // At most an eighth of the limit.
  size_t fdReserve = 64;
  std::chrono::milliseconds sweepInterval = std::chrono::seconds(1);
  Clock* clock = nullptr;  // null: RealClock()
  // Set: the port also serves the viewer page and its WebSocket (connections that open
  // with HTTP instead of a frame).
  std::optional<WebOptions> web;
  // Set: this gateway is one node of a cluster (shared state in Redis). Needs `tls`.
  std::optional<ClusterOptions> cluster;
};

// Raises the soft descriptor limit to the hard one; returns the limit now in force.
size_t RaiseDescriptorLimit();

// Splits "host:port" / "[v6]:port" / ":port"; an empty host means every address.
Result<tcp::endpoint> ParseListenAddress(const std::string& addr);

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT" style address a node can dial.
  std::string address() const;
  Hub& hub() { return hub_; }
  // The web side; null when the page is off.
  WebServer* web() { return web_.get(); }
  // The cluster side; null in single-node mode.
  ClusterNode* cluster() { return cluster_.get(); }
  size_t links();
  // Links accepted but without an accepted hello yet.
  size_t preHelloLinks() { return preHello_->total(); }
  // Number of sweeps run so far (tests wait for one after moving their clock).
  uint64_t sweeps() const { return sweeps_.load(); }
  void Stop() EXCLUDES(mu_);

 private:
  explicit Server(ServerOptions opts);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> sweepLoop();
  void sweep();
  // Accepts one connection with the spare descriptor freed and closes it at once, so a
  // full descriptor table does not leave it waiting in the backlog for ever.
  void shedOne();
  // All places for links without hello are taken: closes the one from the address that
  // holds most of them (the oldest of its links), so a crowd of idle links cannot keep a
  // real node, which says hello at once, from coming in. False when there is none.
  bool evictOnePreHello();
  // Logs an accept problem at most once a second, with the number of lines held back.
  void logAccept(const std::string& what);

  ServerOptions opts_;
  Clock& clock_;
  Hub hub_;
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> tlsCtx_;
  // The accept loop, the sweep and Stop's closing of both run on this strand, so the
  // acceptor and the sweep timer are never touched from two threads at once.
  asio::strand<asio::io_context::executor_type> control_;
  tcp::acceptor acceptor_;
  std::shared_ptr<WebServer> web_;
  std::unique_ptr<ClusterNode> cluster_;
  asio::steady_timer sweepTimer_;
  uint16_t port_ = 0;
  std::vector<std::jthread> threads_;
  Mutex mu_;
  std::vector<std::weak_ptr<Link>> links_ GUARDED_BY(mu_);
  std::shared_ptr<PreHelloLimiter> preHello_;
  size_t maxLinks_ = 0;                    // from the descriptor limit and the reserve
  int spareFd_ = -1;                       // accept loop only
  Clock::TimePoint lastAcceptLog_{};      // accept loop only
  size_t acceptLogsHeld_ = 0;             // accept loop only
  bool stopped_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sweeps_{0};
};

}  // namespace tolvex::gateway
