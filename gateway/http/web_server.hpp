// SPDX-License-Identifier: Apache-2.0
// The gateway's web side: the viewer page over HTTP and its WebSocket transport, on the
// node port. The Link hands over every connection whose first bytes are not a frame; here it
// is read as HTTP/1.1. `GET /` and the page's assets (compiled in) are served with strict
// security headers; `GET /ws` upgrades to a WebSocket that is a node link to the Hub: each
// binary message carries exactly one frame (11-byte header and payload), and screen pictures
// reach it as binary screen frames, unchanged.
// Bounds: request head, one message, the per-link send queue (OutQueue), and deadlines for a
// request, an idle WebSocket and a write, enforced by a sweep on the Clock.
// Lifecycle: the Server creates one WebServer, calls Start(), hands it connections through
// Accept(), and calls Stop() before its I/O threads are joined.
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gateway/asio.hpp"
#include "gateway/hub.hpp"
#include "gateway/link.hpp"
#include "gateway/log_limit.hpp"
#include "util/clock.hpp"
#include "util/mutex.hpp"

namespace tolvex::gateway {

struct WebOptions {
  size_t maxHeaderBytes = 8 * 1024;  // request line and headers
  size_t maxBodyBytes = 4 * 1024;    // the page takes no uploads over HTTP
  Clock::Duration requestTimeout = std::chrono::seconds(10);  // a whole request head, also between requests
  Clock::Duration helloTimeout = std::chrono::seconds(10);    // accept to a WebSocket's accepted hello
  Clock::Duration idleTimeout = std::chrono::seconds(120);    // a WebSocket without a frame
  Clock::Duration writeTimeout = std::chrono::seconds(30);    // one response or message
  std::chrono::milliseconds sweepInterval = std::chrono::seconds(1);
  // Names a page may reach the gateway by (the Host of a WebSocket upgrade), besides IP
  // addresses and loopback names: the names in the gateway's certificate and those given
  // by -web-host. Any other name is a foreign site's (DNS rebinding) and is refused.
  std::vector<std::string> serverNames;
};

// One connection on the web side, as the sweep and the accept loop see it.
class WebConn {
 public:
  virtual ~WebConn() = default;
  // Closes the connection when one of its deadlines passed at `now`.
  virtual void Check(Clock::TimePoint now) = 0;
  virtual void Close(const std::string& why) = 0;
  // True while the connection holds a place among links without hello (a page connection,
  // a WebSocket before its hello).
  virtual bool PreHello() const = 0;
  // False for an HTTP connection that became a WebSocket (the WebSocket is counted).
  virtual bool Counted() const { return true; }
  virtual Clock::TimePoint AcceptedAt() const = 0;
  virtual std::string Remote() const = 0;
  // Set by the accept loop (under its lock) when it closed this connection to make room.
  std::atomic<bool> evicted{false};
};

class WebServer : public std::enable_shared_from_this<WebServer> {
 public:
  WebServer(asio::io_context& io, Hub& hub, Link::Settings link, WebOptions opts, Clock& clock);

  void Start();
  // Serves a connection the Link handed over.
  void Accept(HandedOff conn);
  // Closes every connection and stops the sweep.
  void Stop() EXCLUDES(mu_);

  // Connections open (each counts as one link).
  size_t connections() EXCLUDES(mu_);
  // Those that hold a place among links without hello.
  std::vector<std::shared_ptr<WebConn>> PreHelloConns() EXCLUDES(mu_);
  uint64_t sweeps() const { return sweeps_.load(); }
  // Lines about unknown peers, one kind each (refused upgrades, links ended before hello,
  // HTTP errors).
  struct Logs {
    explicit Logs(Clock& c) : refused(c), closed(c), http(c) {}
    LogLimiter refused, closed, http;
  };

 private:
  asio::awaitable<void> sweepLoop();
  void sweep();

  asio::io_context& io_;
  Hub& hub_;
  Link::Settings link_;
  const WebOptions opts_;
  Clock& clock_;
  Logs logs_;
  asio::steady_timer timer_;
  Mutex mu_;
  std::vector<std::weak_ptr<WebConn>> conns_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> sweeps_{0};
};

// Origin check of a WebSocket upgrade: true when `origin` is absent (not a browser page) or
// names the same host and port as `host`.
bool SameOrigin(std::string_view origin, std::string_view host);
// Host check of a WebSocket upgrade: true when `host` (a Host header, with or without port)
// is an IP address, a loopback name, or one of `names` (any letter case).
bool ServedHost(std::string_view host, const std::vector<std::string>& names);

}  // namespace tolvex::gateway
