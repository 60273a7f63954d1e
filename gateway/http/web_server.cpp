// SPDX-License-Identifier: Apache-2.0
// Every use of Boost.Beast in the gateway is in this file: HTTP serving of the page and the
// WebSocket link. Both run on one strand per connection, as coroutines, over a plain socket
// or a TLS stream (the templates below are instantiated for both).
#include "web_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "assets.hpp"
#include "gateway/frame_reader.hpp"
#include "gateway/send_backlog.hpp"
#include "protocol/frame.hpp"
#include "protocol/stream.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"

namespace tolvex::gateway {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// No inline script or style, nothing from elsewhere, never inside a frame.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Lowercases byte by byte through unsigned char, so bytes above 127 never reach std::tolower as
// negative values; host names and origins are compared through it without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The page's assets with their ETags, built once.
struct AssetTable {
  // One served asset: a pointer into the WebAssets() list and its quoted ETag, both fixed for the
  // life of the table.
  struct Entry {
    const WebAsset* asset;
    std::string etag;
  };
  // std::less<> makes lookup transparent, so find() can search with a string_view without building
  // a std::string for each request.
  std::map<std::string, Entry, std::less<>> byPath;

  // Keys each asset by its path. The ETag is the first 20 hex digits of the body's SHA-256,
  // wrapped in double quotes: the exact form an If-None-Match header carries, which answer()
  // compares byte for byte. A later asset with the same path replaces an earlier one.
  AssetTable() {
    for (const WebAsset& a : WebAssets()) {
      byPath[std::string(a.path)] = Entry{&a, "\"" + Sha256Hex(a.body).substr(0, 20) + "\""};
    }
  }
  // Only "/" is rewritten, to "/index.html"; any other path must match a key exactly, so the
  // caller strips the query first (target() does), and a miss returns nullptr.
  const Entry* find(std::string_view path) const {
    if (path == "/") path = "/index.html";
    auto it = byPath.find(path);
    return it == byPath.end() ? nullptr : &it->second;
  }
};

// The function-local static is built on the first call, and C++ guarantees concurrent first calls
// initialize it once; the WebServer constructor calls this so the hashing is done at startup, not
// on the first request.
const AssetTable& assets() {
  static const AssetTable table;
  return table;
}

// Every response this file builds by hand gets these headers, whatever its body type; the
// WebSocket handshake response only gets the server name, through its decorator in WsLink::Run.
template <class Body>
void secureHeaders(http::response<Body>& res) {
  res.set(http::field::server, "tolvex-gateway");
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

// A complete short text reply: no-store keeps error pages out of caches, and prepare_payload sets
// Content-Length from the body so the connection can stay open after it.
http::response<http::string_body> plainResponse(http::status status, unsigned version, std::string text) {
  http::response<http::string_body> res{status, version};
  secureHeaders(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

// Reaches the bare TCP socket beneath any TLS or WebSocket layers, for closing it, raw write waits
// and native handle queries.
template <class Stream>
auto& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// The WebSocket link: a Peer of the Hub like a TCP Link, with the same OutQueue rules.
template <class Stream>
class WsLink : public Peer, public WebConn, public std::enable_shared_from_this<WsLink<Stream>> {
 public:
  // touchRead() at construction gives Check() a real last-read time; with lastReadNs_ still 0 the
  // idle test would measure from the clock's epoch and close the link at once.
  WsLink(Stream stream, asio::strand<asio::io_context::executor_type> strand, Hub& hub, Link::Settings settings,
         const WebOptions& opts, Clock& clock, std::string remote, PreHelloLimiter::Slot slot,
         Clock::TimePoint acceptedAt, WebServer::Logs& logs)
      : ws_(std::move(stream)),
        strand_(strand),
        hub_(hub),
        settings_(std::move(settings)),
        opts_(opts),
        clock_(clock),
        remote_(std::move(remote)),
        acceptedAt_(acceptedAt),
        logs_(logs),
        slot_(std::move(slot)),
        queue_(settings_.queue),
        wake_(strand_),
        resume_(strand_) {
    touchRead();
  }

  // Completes the upgrade and runs the link. On the strand.
  asio::awaitable<void> Run(http::request<http::string_body> req) {
    // self keeps the link alive for the whole coroutine; node_ wraps it as a Peer with its remote
    // text, is what every HandleFrame and Detach call passes to the Hub, and is reset at the end.
    auto self = this->shared_from_this();
    node_ = std::make_shared<Node>(std::static_pointer_cast<Peer>(self), remote_);
    // reason collects the log text; refused marks a close the Hub asked for, which goes out after
    // the queued frames instead of cutting the socket.
    std::string reason;
    bool refused = false;
    try {
      // Before its hello a link gets no more room than a hello needs.
      ws_.read_message_max(HeaderSize + FrameReader::kPreHelloMax);
      // With auto-fragmenting off, each frame written leaves as one WebSocket message, the same
      // one-frame-per-message rule the read loop below enforces on incoming data.
      ws_.auto_fragment(false);
      ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::server, "tolvex-gateway");
      }));
      // The handshake answers the upgrade request HttpConn already parsed.
      co_await ws_.async_accept(req, asio::use_awaitable);
      ws_.binary(true);
      // The kernel keeps little of what waits for the viewer; the queue keeps the rest.
      limitUnsent_ = LimitUnsent(lowest(ws_).native_handle(), kMaxUnsentBytes);
      touchRead();
      // writerStarted_ tells closeAfterFlush whether a writer exists to drain the queue; without
      // one a refusal can only close at once.
      writerStarted_ = true;
      // The writer is a second coroutine on the same strand, so it shares queue_, closed_ and
      // closing_ with this read loop without locks; it holds its own reference to the link.
      asio::co_spawn(strand_, [self] { return self->writer(); }, asio::detached);

      beast::flat_buffer buf;
      for (;;) {
        // Cleared before each read, so the buffer holds exactly one message.
        buf.clear();
        co_await ws_.async_read(buf, asio::use_awaitable);
        touchRead();
        // closeNow can run while this read was pending (from Close, a Send overflow or the
        // writer); a message that still completes after that is dropped.
        if (closed_) break;
        // Each message must be binary and hold exactly one frame: a valid header plus exactly the
        // payload length it names. A header claiming 10 payload bytes in a message of HeaderSize +
        // 9 bytes throws, and any throw ends the link with its text as the reason.
        if (!ws_.got_binary()) throw std::runtime_error("text message on the frame link");
        auto data = static_cast<const uint8_t*>(buf.data().data());
        size_t n = buf.size();
        if (n < HeaderSize) throw std::runtime_error("message shorter than a frame header");
        auto h = ParseHeader(data);
        if (!h.ok()) throw std::runtime_error(h.error().text());
        if (h->length != n - HeaderSize) throw std::runtime_error("frame length differs from the message size");
        // The payload is copied into a shared string so it outlives buf, which the next read
        // clears.
        auto payload = std::make_shared<std::string>(reinterpret_cast<const char*>(data) + HeaderSize, h->length);
        // Resume posts to the strand, so even when the Hub calls it from inside HandleFrame it
        // runs only after waiting_ is set below and the loop suspends; clearing waiting_ here
        // drops any late Resume meant for an earlier frame.
        waiting_ = false;
        Hub::Outcome out = hub_.HandleFrame(node_, h->type, payload);
        if (out.wait) {
          // The answer needs the cluster's store: nothing more is read from this link until
          // it is out, as on a TCP link (one store request per link at a time).
          waiting_ = true;
          // resume_ never expires on its own, so only a cancel ends the wait: Resume() after
          // clearing waiting_, or closeNow(). The loop re-waits on any other wake, and
          // redirect_error keeps the cancel from throwing.
          while (waiting_ && !closed_) {
            resume_.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await resume_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          touchRead();
          if (closed_) break;
          // The Hub's later answer replaces the close and hello fields of the outcome;
          // resumeClose_ is reset so an old error cannot carry into the next wait.
          out.close = std::move(resumeClose_);
          resumeClose_ = Error();
          out.helloAccepted = resumeAccepted_;
        }
        // A close the Hub asks for is a refusal: the reason goes out after what is queued, through
        // closeAfterFlush, instead of dropping the socket.
        if (!out.close.ok()) {
          reason = out.close.text();
          refused = true;
          break;
        }
        // Once the hello is accepted, the pre-hello slot is given back and the message cap grows
        // from a hello's size to a full frame's.
        if (out.helloAccepted) {
          helloAccepted_.store(true);
          slot_.Release();
          ws_.read_message_max(HeaderSize + MaxFrameSize);
        }
        // Back pressure: while the peer this frame was relayed to holds more control bytes than
        // softBacklog, the loop pauses in 5 ms steps and reads nothing more. touchRead keeps the
        // idle check from closing this link during the pause.
        if (out.relayedTo) {
          asio::steady_timer pause(strand_);
          while (!closed_ && !out.relayedTo->Closed() && out.relayedTo->ControlBacklog() > settings_.softBacklog) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
            touchRead();
          }
        }
      }
    } catch (const boost::system::system_error& e) {
      // Ordinary ends of a connection (close frame, EOF, a cancel from closeNow, a reset) leave
      // reason empty, so nothing is logged for them.
      auto c = e.code();
      if (c != websocket::error::closed && c != asio::error::eof && c != asio::error::operation_aborted &&
          c != asio::error::connection_reset) {
        reason = c.message();
      }
    } catch (const std::exception& e) {
      reason = e.what();
    }
    // After closeNow the reason it was given wins over any socket error its close caused.
    if (closed_) reason = closeReason_;
    // Links that never finished their hello log to the separate closed log rather than the main
    // log.
    if (!reason.empty()) {
      if (helloAccepted_.load()) {
        log::Printf("web link {} closed: {}", remote_, reason);
      } else {
        logs_.closed.Printf("web link {} closed: {}", remote_, reason);
      }
    }
    if (refused) {
      closeAfterFlush(reason);
    } else {
      closeNow(reason);
    }
    // Detach comes after the close so the Hub stops routing to this node; the slot is released
    // here too when no hello was ever accepted.
    hub_.Detach(node_);
    slot_.Release();
    node_.reset();
  }

  // Callable from any thread: the frame moves onto the strand, is pushed, the backlog mirror is
  // refreshed for ControlBacklog(), and the writer is woken by cancelling its timer. A push that
  // overflows maxControlBytes closes the link instead.
  void Send(OutFrame f) override {
    asio::post(strand_, [self = this->shared_from_this(), f = std::move(f)]() mutable {
      if (self->closed_) return;
      auto r = self->queue_.Push(std::move(f));
      self->backlog_.store(self->queue_.controlBytes());
      if (r == OutQueue::PushResult::kOverflow) {
        self->closeNow(fmt::format("more than {} bytes of messages waiting", self->settings_.queue.maxControlBytes));
        return;
      }
      self->wake_.cancel();
    });
  }
  void Disconnect(const std::string& why) override { Close(why); }
  size_t ControlBacklog() const override { return backlog_.load(); }
  bool Closed() const override { return closedFlag_.load(); }
  bool BinaryScreens() const override { return true; }
  // Delivers the Hub's delayed answer; it does nothing unless the reader is waiting, so a
  // duplicate or late Resume has no effect.
  void Resume(Error close, bool helloAccepted) override {
    asio::post(strand_, [self = this->shared_from_this(), close = std::move(close), helloAccepted]() mutable {
      if (!self->waiting_) return;
      self->waiting_ = false;
      self->resumeClose_ = std::move(close);
      self->resumeAccepted_ = helloAccepted;
      self->resume_.cancel();
    });
  }

  // These getters may run off the strand, so they read the atomic mirrors, never closed_.
  bool PreHello() const override { return !helloAccepted_.load() && !closedFlag_.load(); }
  Clock::TimePoint AcceptedAt() const override { return acceptedAt_; }
  std::string Remote() const override { return remote_; }

  // Runs from the server's sweep, off this strand, so it reads only atomics and const fields and
  // closes through the posted Close. Three limits in turn: a hello within helloTimeout of accept,
  // a message within idleTimeout of the last read, and no write pending longer than writeTimeout
  // (writeSinceNs_ is 0 when none is). With helloTimeout of 10s, a link accepted at t=0 without a
  // hello is closed by the first sweep after t=10s.
  void Check(Clock::TimePoint now) override {
    if (!helloAccepted_.load() && now - acceptedAt_ > opts_.helloTimeout) {
      Close(fmt::format("no hello within {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(opts_.helloTimeout).count()));
      return;
    }
    auto last = Clock::TimePoint(Clock::Duration(lastReadNs_.load()));
    if (now - last > opts_.idleTimeout) {
      Close(fmt::format("no frame for more than {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(opts_.idleTimeout).count()));
      return;
    }
    int64_t since = writeSinceNs_.load();
    if (since != 0 && now - Clock::TimePoint(Clock::Duration(since)) > opts_.writeTimeout) {
      Close("a write took longer than the write time limit");
    }
  }
  void Close(const std::string& why) override {
    asio::post(strand_, [self = this->shared_from_this(), why] { self->closeNow(why); });
  }

 private:
  // Kept as a count of Clock ticks in an atomic so Check can read it from another thread.
  void touchRead() { lastReadNs_.store(clock_.Now().time_since_epoch().count()); }

  // Idempotent. Closing the bottom socket fails any pending read or write, and cancelling both
  // timers wakes a sleeping writer and a waiting reader, so each coroutine sees closed_ and ends.
  void closeNow(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    closedFlag_.store(true);
    closeReason_ = why;
    boost::system::error_code ec;
    lowest(ws_).close(ec);
    wake_.cancel();
    resume_.cancel();
  }

  // Leaves the socket open and wakes the writer, which sends what is queued, then a WebSocket
  // close with policy_error, then calls closeNow. A second call while closing is ignored.
  void closeAfterFlush(const std::string& why) {
    if (closed_ || closing_) return;
    if (!writerStarted_) return closeNow(why);
    closing_ = true;
    closeReason_ = why;
    wake_.cancel();
  }

  // The writer's own reference keeps the link alive if it runs on after Run has returned.
  asio::awaitable<void> writer() {
    auto self = this->shared_from_this();
    try {
      while (!closed_) {
        // Audio the queue counts as stale by now is dropped before anything is chosen to send.
        queue_.DropStaleAudio(clock_.Now());
        if (queue_.Empty() && closing_) {
          // The refusal went out; end the WebSocket politely, bounded by the write sweep.
          writeSinceNs_.store(clock_.Now().time_since_epoch().count());
          boost::system::error_code ec;
          co_await ws_.async_close(websocket::close_code::policy_error,
                                   asio::redirect_error(asio::use_awaitable, ec));
          writeSinceNs_.store(0);
          closeNow(closeReason_);
          break;
        }
        // Sleeps until Send or a close cancels the timer; the cancel's error is swallowed and the
        // loop re-checks closed_.
        if (queue_.Empty()) {
          wake_.expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ec;
          co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        if (limitUnsent_ && UnsentBytes(lowest(ws_).native_handle()) > kMaxUnsentBytes) {
          // The viewer reads slower than frames come: what goes next is chosen once the
          // kernel has sent most of what it holds, so a sound frame or a message that comes
          // meanwhile passes the pictures. Waiting counts as writing for the write limit.
          writeSinceNs_.store(clock_.Now().time_since_epoch().count());
          boost::system::error_code ec;
          co_await lowest(ws_).async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          writeSinceNs_.store(0);
          if (ec && !closed_) {  // a socket that fails its wait would fail its write too
            closeNow(fmt::format("write: {}", ec.message()));
            break;
          }
          continue;
        }
        // The backlog mirror follows each pop; an entry with no json is skipped without a write.
        OutFrame f = queue_.Pop();
        backlog_.store(queue_.controlBytes());
        if (!f.json) continue;
        // Header and payload leave as one binary message from two buffers, without joining them. A
        // write that throws, including one failed by closeNow, ends the writer through closeNow,
        // which ignores a repeat.
        auto head = EncodeHeader(f.frameType, static_cast<uint32_t>(f.json->size()));
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(*f.json)};
        writeSinceNs_.store(clock_.Now().time_since_epoch().count());
        co_await ws_.async_write(bufs, asio::use_awaitable);
        writeSinceNs_.store(0);
      }
    } catch (const boost::system::system_error& e) {
      closeNow(fmt::format("write: {}", e.code().message()));
    }
    // Cleared on every exit so Check never sees a write that is no longer running.
    writeSinceNs_.store(0);
  }

  websocket::stream<Stream> ws_;
  asio::strand<asio::io_context::executor_type> strand_;
  Hub& hub_;
  const Link::Settings settings_;
  const WebOptions opts_;
  Clock& clock_;
  const std::string remote_;
  const Clock::TimePoint acceptedAt_;
  WebServer::Logs& logs_;
  std::shared_ptr<Node> node_;

  // On the strand only.
  PreHelloLimiter::Slot slot_;  // given back at the hello
  OutQueue queue_;
  asio::steady_timer wake_;
  asio::steady_timer resume_;  // the reader waits on it for the hub's later answer
  // True only while the read loop waits for Resume, which checks it so it acts once per wait.
  bool waiting_ = false;
  Error resumeClose_;
  bool resumeAccepted_ = false;
  // closed_ is the strand's own view of the close, closedFlag_ its copy for other threads;
  // closing_ means a refusal is draining the queue.
  bool closed_ = false;
  bool closing_ = false;
  bool writerStarted_ = false;
  bool limitUnsent_ = false;  // the socket keeps its unsent bytes under kMaxUnsentBytes
  std::string closeReason_;

  // Written on the strand, read from other threads by Check, PreHello, Closed and ControlBacklog.
  std::atomic<bool> closedFlag_{false};
  std::atomic<bool> helloAccepted_{false};
  std::atomic<size_t> backlog_{0};
  std::atomic<int64_t> lastReadNs_{0};
  std::atomic<int64_t> writeSinceNs_{0};
};

// One HTTP connection: reads requests one after another, answers them, and hands the
// stream to a WsLink on an upgrade.
template <class Stream>
class HttpConn : public WebConn, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  // Bytes read before the stream came here go into buf_, so the first parse starts with them. A
  // given remote text wins; otherwise it is the peer's ip:port, or "?" when that is unknown. The
  // request deadline starts at construction.
  HttpConn(Stream stream, std::string firstBytes, std::string remote, PreHelloLimiter::Slot slot,
           Clock::TimePoint acceptedAt, asio::strand<asio::io_context::executor_type> strand,
           std::shared_ptr<WebServer> server, Hub& hub, Link::Settings link, const WebOptions& opts, Clock& clock,
           WebServer::Logs& logs, std::function<void(std::shared_ptr<WebConn>)> track)
      : stream_(std::move(stream)),
        strand_(strand),
        server_(std::move(server)),
        hub_(hub),
        link_(std::move(link)),
        opts_(opts),
        clock_(clock),
        logs_(logs),
        track_(std::move(track)),
        slot_(std::move(slot)),
        acceptedAt_(acceptedAt) {
    buf_.commit(asio::buffer_copy(buf_.prepare(firstBytes.size()), asio::buffer(firstBytes)));
    boost::system::error_code ec;
    auto ep = lowest(stream_).remote_endpoint(ec);
    remote_ = !remote.empty() ? std::move(remote) : ec ? "?" : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    setDeadline(opts_.requestTimeout);
  }

  asio::awaitable<void> Run() {
    auto self = this->shared_from_this();
    try {
      for (;;) {
        // A fresh parser per request, since a Beast parser reads one message; the head and body
        // limits come from the options.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<uint32_t>(opts_.maxHeaderBytes));
        parser.body_limit(opts_.maxBodyBytes);
        // Each request read gets requestTimeout; when Check sees the deadline pass it closes the
        // socket, and the read fails.
        setDeadline(opts_.requestTimeout);
        boost::system::error_code ec;
        co_await http::async_read(stream_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
        // end_of_stream and eof mean the client closed between requests; closed_ means a Close or
        // a deadline ended the read.
        if (ec == http::error::end_of_stream || ec == asio::error::eof || closed_) break;
        // Oversized heads and bodies get their status and the connection closes, since the parser
        // stopped inside the message and what follows on the stream is not the start of a request.
        if (ec == http::error::header_limit) {
          co_await write(plainResponse(http::status::request_header_fields_too_large, 11, "request head too large\n"),
                         false);
          break;
        }
        if (ec == http::error::body_limit) {
          co_await write(plainResponse(http::status::payload_too_large, 11, "request body too large\n"), false);
          break;
        }
        // Other parse errors get 400, except after a cancel or reset, when no reply could arrive.
        if (ec) {
          if (ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
            co_await write(plainResponse(http::status::bad_request, 11, "bad request\n"), false);
          }
          break;
        }
        auto req = parser.release();
        // Only a WebSocket upgrade to /ws (query ignored) leaves the loop for good; an upgrade to
        // any other path is answered as a plain request.
        if (websocket::is_upgrade(req) && target(req) == "/ws") {
          co_await upgrade(std::move(req));
          co_return;  // the stream belongs to the WebSocket link now (or is closed)
        }
        // False when the client asked to close after this reply.
        bool keep = co_await answer(req);
        if (!keep || closed_) break;
      }
    } catch (const boost::system::system_error& e) {
      auto c = e.code();
      if (c != asio::error::eof && c != asio::error::operation_aborted && c != asio::error::connection_reset &&
          c != asio::error::broken_pipe) {
        logs_.http.Printf("http {}: {}", remote_, c.message());
      }
    } catch (const std::exception& e) {
      logs_.http.Printf("http {}: {}", remote_, e.what());
    }
    closeNow();
    // After a move the slot went to the WsLink, which releases it.
    if (!moved_.load()) slot_.Release();
  }

  // Both turn false once the stream moves, so from then on the server counts and checks the
  // WsLink, which it tracks on its own, instead of this object.
  bool PreHello() const override { return !moved_.load() && !closedFlag_.load(); }
  bool Counted() const override { return !moved_.load(); }
  Clock::TimePoint AcceptedAt() const override { return acceptedAt_; }
  std::string Remote() const override { return remote_; }

  // A deadline of 0 means none is set; deadlineNs_ covers both reading (requestTimeout) and
  // writing (writeTimeout).
  void Check(Clock::TimePoint now) override {
    if (moved_.load()) return;
    int64_t d = deadlineNs_.load();
    if (d != 0 && now.time_since_epoch().count() > d) Close("deadline");
  }
  void Close(const std::string&) override {
    asio::post(strand_, [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  // Strips the query: "/ws?x=1" gives "/ws".
  static std::string_view target(const http::request<http::string_body>& req) {
    std::string_view t(req.target().data(), req.target().size());
    return t.substr(0, t.find('?'));
  }

  void setDeadline(Clock::Duration d) {
    deadlineNs_.store((clock_.Now() + d).time_since_epoch().count());
  }

  // Does nothing once the stream has moved to a WsLink, which then closes it itself.
  void closeNow() {
    if (closed_ || moved_.load()) return;
    closed_ = true;
    closedFlag_.store(true);
    boost::system::error_code ec;
    lowest(stream_).close(ec);
  }

  // Each response write moves the deadline to writeTimeout from now; keep sets the Connection
  // header.
  template <class Body>
  asio::awaitable<void> write(http::response<Body> res, bool keep) {
    res.keep_alive(keep);
    setDeadline(opts_.writeTimeout);
    co_await http::async_write(stream_, res, asio::use_awaitable);
  }

  // Serves one request that is not an upgrade; returns whether the connection stays open.
  asio::awaitable<bool> answer(const http::request<http::string_body>& req) {
    // keep follows the request's own keep-alive, and v echoes its HTTP version in every reply.
    bool keep = req.keep_alive();
    unsigned v = req.version();
    // Everything but GET and HEAD gets 405 with an Allow header.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = plainResponse(http::status::method_not_allowed, v, "method not allowed\n");
      res.set(http::field::allow, "GET, HEAD");
      co_await write(std::move(res), keep);
      co_return keep;
    }
    std::string_view path = target(req);
    // A request for /ws without upgrade headers gets 426.
    if (path == "/ws") {
      co_await write(plainResponse(http::status::upgrade_required, v, "WebSocket upgrade expected\n"), keep);
      co_return keep;
    }
    const AssetTable::Entry* e = assets().find(path);
    if (e == nullptr) {
      co_await write(plainResponse(http::status::not_found, v, "not found\n"), keep);
      co_return keep;
    }
    // An If-None-Match equal to this asset's ETag gets a bodiless 304. Only one exact value
    // matches; a list or a weak W/ form gets the full asset.
    auto inm = req[http::field::if_none_match];
    if (!inm.empty() && std::string_view(inm.data(), inm.size()) == e->etag) {
      http::response<http::empty_body> res{http::status::not_modified, v};
      secureHeaders(res);
      res.set(http::field::etag, e->etag);
      res.set(http::field::cache_control, "no-cache");
      co_await write(std::move(res), keep);
      co_return keep;
    }
    // span_body points at the embedded bytes without copying them; prepare_payload sets their
    // Content-Length.
    http::response<http::span_body<const char>> res{http::status::ok, v};
    secureHeaders(res);
    res.set(http::field::content_type, std::string(e->asset->type));
    res.set(http::field::etag, e->etag);
    // Embedded assets change only with the binary: revalidate by ETag each time.
    res.set(http::field::cache_control, "no-cache");
    res.body() = http::span_body<const char>::value_type(e->asset->body.data(), e->asset->body.size());
    res.prepare_payload();
    // HEAD copies the headers onto an empty body and sets the length a GET would carry, so no body
    // bytes are sent.
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> head{res.base()};
      head.content_length(e->asset->body.size());
      co_await write(std::move(head), keep);
    } else {
      co_await write(std::move(res), keep);
    }
    co_return keep;
  }

  // Two checks before the handshake, each ending in a logged reason, an error status and a closed
  // connection: the Host must be a name served here, and the Origin, if sent, must name that same
  // host.
  asio::awaitable<void> upgrade(http::request<http::string_body> req) {
    auto originField = req[http::field::origin];
    auto hostField = req[http::field::host];
    std::string_view origin(originField.data(), originField.size());
    std::string_view host(hostField.data(), hostField.size());
    if (!ServedHost(host, opts_.serverNames)) {
      // A foreign site's name that leads here (DNS rebinding): its page is not ours.
      logs_.refused.Printf("http {}: WebSocket for a name this gateway does not serve refused (host {})", remote_,
                           PeerText(host));
      co_await write(plainResponse(http::status::misdirected_request, req.version(), "unknown host name\n"), false);
      closeNow();
      co_return;
    }
    if (!SameOrigin(origin, host)) {
      logs_.refused.Printf("http {}: WebSocket from another site refused (origin {})", remote_, PeerText(origin));
      co_await write(plainResponse(http::status::forbidden, req.version(), "cross-origin WebSocket refused\n"), false);
      closeNow();
      co_return;
    }
    // moved_ is set before the stream moves, so Check, PreHello and closeNow leave this object
    // alone from then on; the WsLink runs on this same strand.
    moved_.store(true);
    auto link = std::make_shared<WsLink<Stream>>(std::move(stream_), strand_, hub_, link_, opts_, clock_, remote_,
                                                 std::move(slot_), acceptedAt_, logs_);
    // Tracking lets the sweep check the link's hello, idle and write limits; this coroutine then
    // awaits the link's Run to its end.
    track_(link);
    co_await link->Run(std::move(req));
  }

  Stream stream_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<WebServer> server_;  // kept alive while a connection runs
  Hub& hub_;
  const Link::Settings link_;
  const WebOptions& opts_;
  Clock& clock_;
  WebServer::Logs& logs_;
  std::function<void(std::shared_ptr<WebConn>)> track_;
  PreHelloLimiter::Slot slot_;  // handed to the WebSocket at an upgrade
  const Clock::TimePoint acceptedAt_;
  beast::flat_buffer buf_;
  std::string remote_;
  bool closed_ = false;  // on the strand
  std::atomic<bool> closedFlag_{false};
  std::atomic<bool> moved_{false};
  std::atomic<int64_t> deadlineNs_{0};
};

std::string_view authorityOf(std::string_view origin) {
  auto p = origin.find("://");
  if (p == std::string_view::npos) return {};
  return origin.substr(p + 3);
}

}  // namespace

// Strips the port and one trailing dot, then accepts IP literals, localhost and its subdomains,
// and listed names, all case-insensitively. "[::1]:8080" gives "::1", an address, so true;
// "Example.LAN.:80" gives "example.lan", true only if names holds it with or without a trailing
// dot. A "[" with no "]" or an empty name is refused.
bool ServedHost(std::string_view host, const std::vector<std::string>& names) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    auto end = name.find(']');
    if (end == std::string_view::npos) return false;
    name = name.substr(1, end - 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::string n = lower(name);
  boost::system::error_code ec;
  (void)asio::ip::make_address(n, ec);
  if (!ec) return true;  // an address cannot be rebound to another machine
  if (n == "localhost" || n.ends_with(".localhost")) return true;
  for (const auto& s : names) {
    std::string_view want = s;
    if (!want.empty() && want.back() == '.') want.remove_suffix(1);
    if (lower(want) == n) return true;
  }
  return false;
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  std::string_view auth = authorityOf(origin);
  while (!auth.empty() && auth.back() == '/') auth.remove_suffix(1);
  return !auth.empty() && !host.empty() && lower(auth) == lower(host);
}

WebServer::WebServer(asio::io_context& io, Hub& hub, Link::Settings link, WebOptions opts, Clock& clock)
    : io_(io), hub_(hub), link_(std::move(link)), opts_(std::move(opts)), clock_(clock), logs_(clock), timer_(io) {
  link_.web = nullptr;  // the WebSocket side never hands connections on
  (void)assets();
}

// Must be called once the server is owned by a shared_ptr, since it uses shared_from_this; the
// sweep loop holds the server until Stop ends it.
void WebServer::Start() {
  asio::co_spawn(io_, [self = shared_from_this()] { return self->sweepLoop(); }, asio::detached);
}

// track holds only a weak reference: a connection arriving after Stop, or after the server is
// gone, is closed instead of listed. Dead entries are pruned only once the list passes 64, so
// adding stays cheap between sweeps.
void WebServer::Accept(HandedOff h) {
  std::weak_ptr<WebServer> weak = weak_from_this();
  auto track = [weak](std::shared_ptr<WebConn> c) {
    auto s = weak.lock();
    if (!s) return c->Close("gateway stopping");
    MutexLock lock(s->mu_);
    if (s->stopped_) return c->Close("gateway stopping");
    if (s->conns_.size() > 64) {
      s->conns_.erase(std::remove_if(s->conns_.begin(), s->conns_.end(), [](const auto& w) { return w.expired(); }),
                      s->conns_.end());
    }
    s->conns_.push_back(c);
  };
  // Each connection gets its own strand, kept by the WsLink if it upgrades.
  auto strand = asio::make_strand(io_);
  // The branches differ only in stream type; each connection is tracked before its coroutine
  // starts, so a Stop in between still reaches it.
  if (h.tls) {
    using S = asio::ssl::stream<tcp::socket>;
    auto c = std::make_shared<HttpConn<S>>(std::move(*h.tls), std::move(h.firstBytes), std::move(h.remote),
                                           std::move(h.slot), h.acceptedAt, strand, shared_from_this(), hub_, link_,
                                           opts_, clock_, logs_, track);
    track(c);
    asio::co_spawn(strand, [c] { return c->Run(); }, asio::detached);
  } else {
    auto c = std::make_shared<HttpConn<tcp::socket>>(std::move(h.plain), std::move(h.firstBytes),
                                                     std::move(h.remote), std::move(h.slot), h.acceptedAt, strand,
                                                     shared_from_this(), hub_, link_, opts_, clock_, logs_, track);
    track(c);
    asio::co_spawn(strand, [c] { return c->Run(); }, asio::detached);
  }
}

// Counts live entries whose Counted() is true; an HttpConn stops counting once its stream moves to
// a WsLink.
size_t WebServer::connections() {
  MutexLock lock(mu_);
  return std::count_if(conns_.begin(), conns_.end(), [](const auto& w) {
    auto c = w.lock();
    return c && c->Counted();
  });
}

// Strong references, so callers can act on them after the lock is released.
std::vector<std::shared_ptr<WebConn>> WebServer::PreHelloConns() {
  std::vector<std::shared_ptr<WebConn>> out;
  MutexLock lock(mu_);
  for (auto& w : conns_) {
    if (auto c = w.lock(); c && c->PreHello()) out.push_back(std::move(c));
  }
  return out;
}

// Live entries are copied under the lock and checked after releasing it, so no connection code
// runs while mu_ is held.
void WebServer::sweep() {
  auto now = clock_.Now();
  std::vector<std::shared_ptr<WebConn>> live;
  {
    MutexLock lock(mu_);
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& w) { return w.expired(); }),
                 conns_.end());
    for (auto& w : conns_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->Check(now);
}

// Wakes every sweepInterval; Stop cancels timer_ on io_, and the stopped_ test after each wait
// ends the loop whether or not the wait was cancelled. sweeps_ counts finished passes.
asio::awaitable<void> WebServer::sweepLoop() {
  auto self = shared_from_this();
  for (;;) {
    timer_.expires_after(opts_.sweepInterval);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      MutexLock lock(mu_);
      if (stopped_) co_return;
    }
    sweep();
    sweeps_.fetch_add(1);
  }
}

// A second call returns at once. Connections are gathered under the lock and closed after it, and
// track refuses any that arrive later; the timer cancel is posted to io_, where sweepLoop runs.
void WebServer::Stop() {
  std::vector<std::shared_ptr<WebConn>> live;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& w : conns_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(io_, [self = shared_from_this()] { self->timer_.cancel(); });
  for (auto& c : live) c->Close("gateway stopping");
}

}  // namespace tolvex::gateway
