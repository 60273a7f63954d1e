// SPDX-License-Identifier: Apache-2.0
#include "server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cluster/shared_admission.hpp"
#include "state_file.hpp"
#include "util/log.hpp"

namespace tolvex::gateway {

// The last colon splits host from port, so "[::1]:7070" gives host "::1" and port 7070. At most
// five digits reach stoul, so it cannot throw on long text, and "99999" is refused by the 65535
// check; host names other than localhost are refused.
Result<tcp::endpoint> ParseListenAddress(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen address {}: missing port", addr);
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = std::stoul(portText)) > 65535) {
    return Errorf("listen address {}: invalid port", addr);
  }
  // ":7070" binds the IPv6 any address; Start then clears v6-only so IPv4 links arrive on the same
  // socket.
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Errorf("listen address {}: {} is not an IP address", addr, host);
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

// Lifts the soft descriptor limit to the hard one when allowed and returns the limit in force:
// 1024 when it cannot be read, 1 << 20 when it is unlimited.
size_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<size_t>(rl.rlim_cur);
}

Server::Server(ServerOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : RealClock()),
      hub_(opts_.hub, clock_),
      control_(asio::make_strand(io_)),
      acceptor_(control_),
      sweepTimer_(control_),
      preHello_(std::make_shared<PreHelloLimiter>(opts_.preHello)) {
  // Example: with a limit of 1024 and an fdReserve of 256, the reserve is min(256, 128) + 16 = 144
  // and at most 880 links are admitted; the limit / 8 cap keeps a large reserve from eating a
  // small limit.
  size_t limit = RaiseDescriptorLimit();
  // Besides the reserve, a few descriptors are the process's own (standard streams, the
  // acceptor, epoll, the spare).
  size_t reserve = std::min(opts_.fdReserve, limit / 8) + 16;
  maxLinks_ = limit > reserve ? limit - reserve : 1;
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The listen address and state folder are checked before the server exists; TLS and the bound
// acceptor come before the cluster and web parts, so those see the real port. The accept and sweep
// coroutines are queued on the control strand before any I/O thread runs io_.
Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  auto ep = ParseListenAddress(opts.listen);
  if (!ep.ok()) return ep.error();
  if (!opts.hub.stateDir.empty()) {
    if (Error e = PrepareStateDir(opts.hub.stateDir); !e.ok()) return e;
  }
  std::unique_ptr<Server> s(new Server(std::move(opts)));

  if (s->opts_.tls) {
    try {
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      // Only TLS 1.2 and later are offered.
      ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
      ctx->use_certificate_chain(asio::buffer(s->opts_.tls->certPem));
      ctx->use_private_key(asio::buffer(s->opts_.tls->keyPem), asio::ssl::context::pem);
      s->tlsCtx_ = std::move(ctx);
    } catch (const boost::system::system_error& e) {
      return Errorf("TLS setup: {}", e.code().message());
    }
  }

  boost::system::error_code ec;
  s->acceptor_.open(ep->protocol(), ec);
  if (!ec) s->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep->protocol() == tcp::v6() && ep->address().is_unspecified()) {
    s->acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) s->acceptor_.bind(*ep, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}: {}", s->opts_.listen, ec.message());
  // Read back so that a listen port of 0 yields the port the system chose.
  s->port_ = s->acceptor_.local_endpoint().port();

  if (s->opts_.cluster) {
    if (!s->opts_.tls) return Error::New("cluster mode needs TLS");
    ClusterOptions c = *s->opts_.cluster;
    // Port 0 (tests) is known only now.
    if (c.advertise.empty() || c.advertise.ends_with(":0")) c.advertise = s->address();
    ClusterNode::Context ctx{s->io_, s->hub_, s->opts_.link, s->clock_, s->opts_.tls->fingerprint,
                             s->opts_.link.proxyProtocol};
    s->cluster_ = std::make_unique<ClusterNode>(std::move(c), std::move(ctx));
    s->hub_.EnableCluster(s->cluster_.get(),
                          std::make_unique<SharedAdmission>(s->cluster_->Store(), s->opts_.hub.guessing,
                                                            s->opts_.hub.reservations, s->clock_));
    s->cluster_->Start();
  }
  if (s->opts_.web) {
    WebOptions w = *s->opts_.web;
    w.helloTimeout = s->opts_.helloTimeout;
    if (s->opts_.tls) {
      for (auto& n : CertificateNames(s->opts_.tls->certPem)) w.serverNames.push_back(std::move(n));
    }
    s->web_ = std::make_shared<WebServer>(s->io_, s->hub_, s->opts_.link, std::move(w), s->clock_);
    s->web_->Start();
    // The link options hold only a weak pointer, so a connection handed off after the web server
    // is gone is dropped with the handoff.
    s->opts_.link.web = [web = std::weak_ptr<WebServer>(s->web_)](HandedOff h) {
      if (auto w = web.lock()) w->Accept(std::move(h));
    };
  }
  asio::co_spawn(s->control_, s->acceptLoop(), asio::detached);
  asio::co_spawn(s->control_, s->sweepLoop(), asio::detached);
  int n = std::max(1, s->opts_.threads);
  // At least one thread; all of them run the single io_, which the links, the cluster node and the
  // web server share.
  for (int i = 0; i < n; ++i) s->threads_.emplace_back([srv = s.get()] { srv->io_.run(); });
  return s;
}

Server::~Server() {
  Stop();
  if (spareFd_ >= 0) ::close(spareFd_);
}

std::string Server::address() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (ec || ep.address().is_unspecified()) return fmt::format("127.0.0.1:{}", port_);
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), port_);
  return fmt::format("{}:{}", ep.address().to_string(), port_);
}

size_t Server::links() {
  // Read before mu_ is taken, so the web server's count is not gathered under this lock.
  size_t web = web_ ? web_->connections() : 0;
  MutexLock lock(mu_);
  // A link handed to the web side is counted there.
  return web + std::count_if(links_.begin(), links_.end(), [](const auto& w) {
           auto l = w.lock();
           return l && !l->Closed();
         });
}

// At most one accept line a second: lines within that second only bump a counter, which the next
// line to go out reports. The first call always logs, as lastAcceptLog_ starts at the zero time
// point.
void Server::logAccept(const std::string& what) {
  auto now = clock_.Now();
  if (lastAcceptLog_ != Clock::TimePoint{} && now - lastAcceptLog_ < std::chrono::seconds(1)) {
    ++acceptLogsHeld_;
    return;
  }
  if (acceptLogsHeld_ > 0) {
    log::Printf("accept: {} ({} similar lines held back)", what, acceptLogsHeld_);
  } else {
    log::Printf("accept: {}", what);
  }
  lastAcceptLog_ = now;
  acceptLogsHeld_ = 0;
}

// Freeing one descriptor lets the waiting connection be accepted and closed at once instead of
// staying in the backlog, where it would make the next accept fail the same way. If reopening the
// spare fails, spareFd_ stays -1 and later calls skip the close.
void Server::shedOne() {
  if (spareFd_ >= 0) {
    ::close(spareFd_);
    spareFd_ = -1;
  }
  boost::system::error_code ec;
  tcp::socket s(io_);
  acceptor_.non_blocking(true, ec);
  acceptor_.accept(s, ec);  // the acceptor is non-blocking under Asio's reactor: no wait here
  s.close(ec);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

asio::awaitable<void> Server::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor_.async_accept(io_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: the spare descriptor lets one waiting connection
      // be taken and closed, then wait a little longer each time instead of spinning.
      logAccept(ec.message());
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) shedOne();
      // 0 becomes 10 ms, then 20, 40 and so on to 640, then 1000 ms, where it stays; one
      // successful accept resets it to 0.
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      asio::steady_timer t(io_, backoff);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    std::string remote;
    {
      auto ep = sock.remote_endpoint(ec);
      if (ec) continue;  // gone already
      remote = AddressKey(ep.address().to_string());
    }
    if (links() >= maxLinks_) {
      logAccept(fmt::format("{} links open, the most the descriptor limit allows: {} refused", maxLinks_, remote));
      sock.close(ec);
      continue;
    }
    auto slot = preHello_->TryAcquire(remote);
    // When TryAcquire fails while this address is still under its per-address bound, one
    // connection without hello is evicted and this one takes a place over the total, so a new
    // address can still get in.
    if (!slot && preHello_->from(remote) < opts_.preHello.perAddress && evictOnePreHello()) {
      slot = preHello_->AcquireOverTotal(remote);
    }
    if (!slot) {
      logAccept(fmt::format("too many links without hello ({} from {}, {} in total): refused",
                            preHello_->from(remote), remote, preHello_->total()));
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto link = std::make_shared<Link>(std::move(sock), tlsCtx_.get(), hub_, opts_.link, clock_);
    link->HoldPreHelloSlot(std::move(*slot));
    {
      MutexLock lock(mu_);
      // After Stop the new link is dropped unstarted, and its socket closes with it.
      if (stopped_) co_return;
      // Expired entries are pruned here only once the list passes 64; sweep prunes them every
      // round.
      if (links_.size() > 64) {
        links_.erase(std::remove_if(links_.begin(), links_.end(), [](const auto& w) { return w.expired(); }),
                     links_.end());
      }
      links_.push_back(link);
    }
    link->Start();
  }
}

// Picks, among plain links and the web server's connections without hello, the one whose address
// has the most such connections, ties going to the earliest accept; false when there is none. The
// evicted flag keeps one whose close is still under way from being picked again.
bool Server::evictOnePreHello() {
  std::shared_ptr<Link> victim;
  std::shared_ptr<WebConn> webVictim;
  size_t victimCount = 0;
  Clock::TimePoint victimAt{};
  auto better = [&](size_t n, Clock::TimePoint at) {
    return (!victim && !webVictim) || n > victimCount || (n == victimCount && at < victimAt);
  };
  // Page connections and WebSockets without hello compete for the same places.
  std::vector<std::shared_ptr<WebConn>> web = web_ ? web_->PreHelloConns() : std::vector<std::shared_ptr<WebConn>>{};
  MutexLock lock(mu_);
  for (auto& w : links_) {
    auto l = w.lock();
    if (!l || l->Closed() || l->HelloAccepted() || l->evicted) continue;
    size_t n = preHello_->from(AddressKey(l->remote()));
    if (better(n, l->AcceptedAt())) {
      victimCount = n;
      victimAt = l->AcceptedAt();
      victim = std::move(l);
    }
  }
  for (auto& c : web) {
    if (c->evicted.load()) continue;
    size_t n = preHello_->from(AddressKey(c->Remote()));
    if (better(n, c->AcceptedAt())) {
      victimCount = n;
      victimAt = c->AcceptedAt();
      // A web connection that wins replaces the plain-link candidate, so exactly one connection is
      // closed.
      victim.reset();
      webVictim = c;
    }
  }
  if (webVictim) {
    webVictim->evicted.store(true);
    webVictim->Close("no hello yet, and its place is needed");
    return true;
  }
  if (!victim) return false;
  victim->evicted = true;
  victim->Disconnect("no hello yet, and its place is needed");
  return true;
}

// Live links are copied under mu_ and checked outside it, so Disconnect is never called with the
// lock held.
void Server::sweep() {
  auto now = clock_.Now();
  std::vector<std::shared_ptr<Link>> live;
  {
    MutexLock lock(mu_);
    links_.erase(std::remove_if(links_.begin(), links_.end(), [](const auto& w) { return w.expired(); }),
                 links_.end());
    for (auto& w : links_) {
      if (auto l = w.lock()) live.push_back(std::move(l));
    }
  }
  for (auto& l : live) {
    if (l->Closed()) continue;
    if (!l->HelloAccepted() && now - l->AcceptedAt() > opts_.helloTimeout) {
      l->Disconnect(fmt::format("no hello within {}s", std::chrono::duration_cast<std::chrono::seconds>(opts_.helloTimeout).count()));
      continue;
    }
    if (now - l->LastRead() > opts_.idleTimeout) {
      l->Disconnect(fmt::format("no frame for more than {}s", std::chrono::duration_cast<std::chrono::seconds>(opts_.idleTimeout).count()));
      continue;
    }
    // A write counts as stuck from when the sweep first saw it, so a clock that jumps
    // (tests) cannot make a write that just started look old.
    uint64_t w = l->WriteInProgress();
    // A changed value counts as a new write and 0 as none under way. Example: with a writeTimeout
    // of 10 s, a write first seen at t=0 and unchanged at t=11 is cut, while a link that starts a
    // new write before each sweep is never cut.
    if (w != l->sweepSeenWrite) {
      l->sweepSeenWrite = w;
      l->sweepSeenAt = now;
    } else if (w != 0 && now - l->sweepSeenAt > opts_.writeTimeout) {
      l->Disconnect("a write took longer than the write time limit");
    }
  }
}

asio::awaitable<void> Server::sweepLoop() {
  for (;;) {
    sweepTimer_.expires_after(opts_.sweepInterval);
    boost::system::error_code ec;
    co_await sweepTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_.load()) co_return;
    sweep();
    if (cluster_) hub_.ExpireForwards();
    hub_.FlushState();
    sweeps_.fetch_add(1);
  }
}

// A second call, such as the destructor's after an explicit Stop, returns at once.
void Server::Stop() {
  std::vector<std::shared_ptr<Link>> live;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    for (auto& w : links_) {
      if (auto l = w.lock()) live.push_back(std::move(l));
    }
  }
  if (cluster_) cluster_->Stop();
  // The acceptor and sweep timer are used from the control strand, so they are closed and
  // cancelled there; this ends acceptLoop and sweepLoop.
  asio::post(control_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    sweepTimer_.cancel();
  });
  for (auto& l : live) l->Disconnect("gateway stopping");
  // Drops this function's references so each link can be freed as it finishes.
  live.clear();
  if (web_) web_->Stop();
  // Links finish on their own once closed; run() returns when no work is left.
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (cluster_) cluster_->Finish();  // the claims the closed links let go
}

}  // namespace tolvex::gateway
