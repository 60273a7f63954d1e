// SPDX-License-Identifier: Apache-2.0
#include "link.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "frame_reader.hpp"
#include "link_limits.hpp"
#include "log_limit.hpp"
#include "send_backlog.hpp"
#include "protocol/frame.hpp"
#include "util/log.hpp"

namespace tolvex::gateway {

namespace {

std::string remoteText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// PROXY protocol v2: the signature, then version/command, family, and the length of the
// addresses that follow (bounded here: addresses and a few TLVs, no more).
constexpr uint8_t kProxySignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kMaxProxyBody = 512;

constexpr size_t kMaxBatchFrames = 64;
// Small messages go out together; a picture mostly alone, so that few bytes sit in a
// write the newest picture cannot overtake.
constexpr size_t kMaxBatchBytes = 256u << 10;
// Read buffer: small for a link that sends little (an idle crowd must cost little), growing
// while reads fill it, up to its most once the link's hello is accepted.
constexpr size_t kReadChunkSmall = 2u << 10;
constexpr size_t kReadChunkMax = 64u << 10;

}  // namespace

bool CanStartLink(std::string_view start, bool http) {
  static constexpr std::string_view kMagic = "TOLV";
  // What an HTTP request the page's side serves or refuses politely starts with.
  static constexpr std::string_view kMethods[] = {"GET ", "HEAD", "POST", "PUT ", "DELE", "OPTI", "PATC", "CONN", "TRAC"};
  auto prefixOf = [&](std::string_view whole) { return whole.substr(0, start.size()) == start.substr(0, whole.size()); };
  if (prefixOf(kMagic)) return true;
  if (!http) return false;
  for (auto m : kMethods) {
    if (prefixOf(m)) return true;
  }
  return false;
}

Link::Link(tcp::socket socket, asio::ssl::context* tls, Hub& hub, Settings settings, Clock& clock)
    : strand_(asio::make_strand(static_cast<asio::io_context&>(socket.get_executor().context()))),
      socket_(std::move(socket)),
      tls_(tls),
      hub_(hub),
      settings_(settings),
      clock_(clock),
      remote_(remoteText(socket_)),
      acceptedAt_(clock.Now()),
      queue_(settings.queue),
      wake_(strand_),
      resume_(strand_) {
  touchRead();
}

Link::~Link() = default;

void Link::touchRead() { lastReadNs_.store(clock_.Now().time_since_epoch().count()); }

std::string Link::remote() const {
  MutexLock lock(remoteMu_);
  return remote_;
}

void Link::Start() {
  node_ = std::make_shared<Node>(std::static_pointer_cast<Peer>(shared_from_this()), remote());
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void Link::StartOutgoing(std::shared_ptr<Node> node, Outgoing out) {
  {
    MutexLock lock(remoteMu_);
    remote_ = fmt::format("node {} at {}:{}", out.peerNode, out.to.address().to_string(), out.to.port());
  }
  outgoing_ = std::move(out);
  node_ = std::move(node);
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

asio::awaitable<void> Link::readProxyHeader() {
  std::array<uint8_t, 16> head{};
  co_await asio::async_read(socket_, asio::buffer(head), asio::use_awaitable);
  if (std::memcmp(head.data(), kProxySignature, sizeof kProxySignature) != 0) {
    throw std::runtime_error("no PROXY protocol header, and -proxy-protocol asks for one");
  }
  const uint8_t version = head[12] >> 4, command = head[12] & 0x0F, family = head[13];
  const size_t len = (size_t{head[14]} << 8) | head[15];
  if (version != 2 || command > 1) throw std::runtime_error("PROXY header of an unknown version or command");
  if (len > kMaxProxyBody) throw std::runtime_error(fmt::format("PROXY header of {} bytes", len));
  std::vector<uint8_t> body(len);
  if (len > 0) co_await asio::async_read(socket_, asio::buffer(body), asio::use_awaitable);
  if (command == 0) co_return;  // LOCAL: the balancer's own check, or another node: the real address holds
  std::string real;
  if (family == 0x11 && len >= 12) {  // TCP over IPv4
    asio::ip::address_v4::bytes_type a{};
    std::memcpy(a.data(), body.data(), 4);
    real = fmt::format("{}:{}", asio::ip::address_v4(a).to_string(), (body[8] << 8) | body[9]);
  } else if (family == 0x21 && len >= 36) {  // TCP over IPv6
    asio::ip::address_v6::bytes_type a{};
    std::memcpy(a.data(), body.data(), 16);
    auto v6 = asio::ip::address_v6(a);
    real = v6.is_v4_mapped() ? fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(),
                                           (body[32] << 8) | body[33])
                             : fmt::format("[{}]:{}", v6.to_string(), (body[32] << 8) | body[33]);
  } else {
    co_return;  // another family (UNSPEC, UDP, a local socket): the connection's address holds
  }
  {
    MutexLock lock(remoteMu_);
    remote_ = real;
  }
  node_ = std::make_shared<Node>(std::static_pointer_cast<Peer>(shared_from_this()), real);
  if (preHelloSlot_.held() && !preHelloSlot_.MoveTo(AddressKey(real))) {
    throw std::runtime_error(fmt::format("too many links without hello from {}", AddressKey(real)));
  }
}

asio::awaitable<Msg> Link::readHandshakeMsg(FrameReader& reader) {
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    if (auto f = reader.Next()) {
      if (f->type != FrameTypeJSON) throw std::runtime_error("node link: unexpected frame in the handshake");
      auto m = DecodeMsgJSON(*f->payload);
      if (!m.ok()) throw std::runtime_error("node link: " + m.error().text());
      co_return *m;
    }
    size_t n = co_await readSome(buf.data(), buf.size());
    (void)reader.Feed(buf.data(), n);
    if (!reader.error().ok()) throw std::runtime_error("node link: " + reader.error().text());
  }
}

asio::awaitable<void> Link::openOutgoing() {
  const Outgoing& o = *outgoing_;
  asio::steady_timer deadline(strand_);
  deadline.expires_after(o.handshakeTimeout);
  deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && !self->helloAccepted_.load()) self->closeNow("node link: no answer in time");
  });
  co_await socket_.async_connect(o.to, asio::use_awaitable);
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  if (o.proxyHeader) {
    std::array<uint8_t, 16> local{};
    std::memcpy(local.data(), kProxySignature, sizeof kProxySignature);
    local[12] = 0x20;  // version 2, LOCAL
    co_await asio::async_write(socket_, asio::buffer(local), asio::use_awaitable);
  }
  if (o.tls == nullptr) throw std::runtime_error("node link: TLS is not set up");
  tlsStream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket_), *o.tls);
  co_await tlsStream_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  Msg hello;
  hello.Type = "hello";
  hello.Role = "node";
  hello.ID = o.selfNode;
  co_await asio::async_write(*tlsStream_, asio::buffer(EncodeMsgFrame(hello)), asio::use_awaitable);
  FrameReader reader(FrameReader::kPreHelloMax);
  Msg challenge = co_await readHandshakeMsg(reader);
  if (challenge.Type == "err") throw std::runtime_error("node link refused: " + challenge.Error);
  if (challenge.Type != "challenge" || challenge.PayloadB64.empty() || challenge.PayloadB64.size() > 256) {
    throw std::runtime_error("node link: no challenge");
  }
  Msg auth;
  auth.Type = "auth";
  auth.PasswordHash = o.proof(challenge.PayloadB64);
  co_await asio::async_write(*tlsStream_, asio::buffer(EncodeMsgFrame(auth)), asio::use_awaitable);
  Msg answer = co_await readHandshakeMsg(reader);
  if (answer.Type == "err") throw std::runtime_error("node link refused: " + answer.Error);
  if (answer.Type != "hello") throw std::runtime_error("node link: unexpected answer " + answer.Type);
  if (reader.Buffered() > 0) throw std::runtime_error("node link: frames before the link was up");
  helloAccepted_.store(true);
  deadline.cancel();
}

void Link::Send(OutFrame f) {
  asio::post(strand_, [self = shared_from_this(), f = std::move(f)]() mutable {
    if (self->closed_) return;
    const std::string session = f.screen ? std::string() : f.session;  // pictures are not counted per session
    auto r = self->queue_.Push(std::move(f));
    self->published();
    if (!session.empty()) {
      MutexLock lock(self->backlogMu_);
      self->publishBacklog(session);
    }
    if (r == OutQueue::PushResult::kOverflow) {
      self->closeNow(fmt::format("more than {} bytes of messages waiting", self->settings_.queue.maxControlBytes));
      return;
    }
    self->wake_.cancel();
  });
}

void Link::published() {
  controlBacklog_.store(queue_.controlBytes());
  droppedScreens_.store(queue_.droppedScreens());
}

void Link::publishBacklog(const std::string& session) {
  if (size_t b = queue_.sessionBytes(session); b > 0) {
    sessionBacklog_[session] = b;
  } else {
    sessionBacklog_.erase(session);
  }
}

size_t Link::SessionBacklog(const std::string& session) const {
  MutexLock lock(backlogMu_);
  auto it = sessionBacklog_.find(session);
  return it == sessionBacklog_.end() ? 0 : it->second;
}

void Link::PauseSession(const std::string& session, bool pause) {
  asio::post(strand_, [self = shared_from_this(), session, pause] {
    if (pause) {
      self->queue_.Pause(session);
    } else {
      self->queue_.Resume(session);
      self->wake_.cancel();
    }
  });
}

void Link::holdSession(const std::string& session, std::shared_ptr<Peer> to) {
  if (held_.count(session) != 0 || to->ControlBacklog() <= settings_.softBacklog) return;
  held_[session] = std::move(to);
  Send(Hub::MsgFrame(TypedMsg("pause", session)));
  if (!watching_) {
    watching_ = true;
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->watchHeld(); }, asio::detached);
  }
}

asio::awaitable<void> Link::watchHeld() {
  asio::steady_timer t(strand_);
  while (!closed_ && !held_.empty()) {
    t.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    for (auto it = held_.begin(); it != held_.end();) {
      if (!it->second->Closed() && it->second->ControlBacklog() > settings_.softBacklog / 2) {
        ++it;
        continue;
      }
      Send(Hub::MsgFrame(TypedMsg("resume", it->first)));
      it = held_.erase(it);
    }
  }
  if (closed_) held_.clear();
  watching_ = false;
}

void Link::Disconnect(const std::string& why) {
  asio::post(strand_, [self = shared_from_this(), why] { self->closeNow(why); });
}

void Link::Resume(Error close, bool helloAccepted) {
  asio::post(strand_, [self = shared_from_this(), close = std::move(close), helloAccepted]() mutable {
    if (!self->waiting_) return;
    self->waiting_ = false;
    self->resumeClose_ = std::move(close);
    self->resumeAccepted_ = helloAccepted;
    self->resume_.cancel();
  });
}

void Link::closeNow(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  closedFlag_.store(true);
  closeReason_ = why;
  boost::system::error_code ec;
  if (tlsStream_) {
    tlsStream_->lowest_layer().close(ec);
  } else {
    socket_.close(ec);
  }
  wake_.cancel();
  resume_.cancel();
}

void Link::closeAfterFlush(const std::string& why) {
  if (closed_ || closing_) return;
  if (!writerStarted_) return closeNow(why);
  // The refusal the hub just queued reaches the queue through a post to this strand; the
  // close must come behind it, or a writer finishing an earlier write could close first.
  asio::post(strand_, [self = shared_from_this(), why] {
    if (self->closed_ || self->closing_) return;
    self->closing_ = true;
    self->closeReason_ = why;
    self->wake_.cancel();
  });
}

asio::awaitable<size_t> Link::readSome(void* data, size_t n) {
  if (tlsStream_) co_return co_await tlsStream_->async_read_some(asio::buffer(data, n), asio::use_awaitable);
  co_return co_await socket_.async_read_some(asio::buffer(data, n), asio::use_awaitable);
}

asio::awaitable<bool> Link::openAccepted(std::array<uint8_t, HeaderSize>& head, size_t* prefilled) {
  if (settings_.proxyProtocol) co_await readProxyHeader();
  uint8_t first = 0;
  co_await socket_.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, asio::use_awaitable);
  if (first == kProxySignature[0]) {
    throw std::runtime_error(settings_.proxyProtocol ? "a second PROXY header"
                                                      : "opens with a PROXY protocol header, and -proxy-protocol is off");
  }
  if (first == 0x16) {
    if (tls_ == nullptr) throw std::runtime_error("TLS link, but TLS is not set up");
    tlsStream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket_), *tls_);
    co_await tlsStream_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  }
  // The first bytes must be able to start a frame or (with the web side) an HTTP request;
  // anything else is refused as soon as it shows, not when a deadline passes.
  for (size_t got = 0; got < 4;) {
    got += co_await readSome(head.data() + got, 4 - got);
    std::string_view start(reinterpret_cast<const char*>(head.data()), got);
    if (!CanStartLink(start, settings_.web != nullptr)) {
      throw std::runtime_error(fmt::format("opens with {}: neither a frame nor {}", PeerText(start),
                                           settings_.web ? "an HTTP request" : "TLS"));
    }
  }
  if (settings_.web) {
    // Anything that does not open with the frame magic goes to the web side (HTTP).
    if (std::memcmp(head.data(), "TOLV", 4) != 0) {
      closed_ = true;
      closedFlag_.store(true);
      hub_.Detach(node_);
      node_.reset();
      // The web side keeps the link's place among links without hello, and its deadline.
      settings_.web(HandedOff{std::move(socket_), std::move(tlsStream_),
                              std::string(reinterpret_cast<const char*>(head.data()), 4),
                              settings_.proxyProtocol ? remote() : std::string(), std::move(preHelloSlot_),
                              acceptedAt_});
      co_return false;
    }
  }
  *prefilled = 4;
  co_return true;
}

asio::awaitable<void> Link::run() {
  std::string reason;
  bool quiet = false;   // a plain end of the link needs no line of its own
  bool refused = false;  // the hub refused the node: its answer goes out before the close
  try {
    std::array<uint8_t, HeaderSize> head{};
    size_t prefilled = 0;
    if (outgoing_) {
      co_await openOutgoing();
    } else if (!co_await openAccepted(head, &prefilled)) {
      co_return;  // handed to the web side
    }
    writerStarted_ = true;
    // The kernel keeps little of what waits for the other end; the queue keeps the rest.
    limitUnsent_ = LimitUnsent((tlsStream_ ? tlsStream_->lowest_layer() : socket_).native_handle(), kMaxUnsentBytes);
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->writer(); }, asio::detached);

    FrameReader reader(outgoing_ ? MaxFrameSize : FrameReader::kPreHelloMax);
    if (prefilled > 0) (void)reader.Feed(head.data(), prefilled);
    std::vector<uint8_t> chunk(kReadChunkSmall);
    size_t chunkMax = outgoing_ ? kReadChunkMax : kReadChunkSmall;
    asio::steady_timer pause(strand_);
    bool done = false;
    while (!done) {
      size_t n = co_await readSome(chunk.data(), chunk.size());
      (void)reader.Feed(chunk.data(), n);
      if (n == chunk.size() && chunk.size() < chunkMax) {
        chunk.resize(std::min(chunk.size() * 2, chunkMax));
      } else if (n < kReadChunkSmall && chunk.size() > kReadChunkSmall) {
        chunk = std::vector<uint8_t>(kReadChunkSmall);
      }
      while (auto frame = reader.Next()) {
        touchRead();
        if (closed_) {
          done = true;
          break;
        }
        waiting_ = false;
        Hub::Outcome out = hub_.HandleFrame(node_, frame->type, frame->payload);
        if (out.wait) {
          // The answer needs the cluster's store: nothing more is read from this link until
          // it is out (the coroutine waits; no thread does).
          waiting_ = true;
          while (waiting_ && !closed_) {
            resume_.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await resume_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          touchRead();
          if (closed_) {
            done = true;
            break;
          }
          out.close = std::move(resumeClose_);
          resumeClose_ = Error();
          out.helloAccepted = resumeAccepted_;
        }
        if (!out.close.ok()) {
          reason = out.close.text();
          refused = true;
          done = true;
          break;
        }
        if (out.helloAccepted) {
          helloAccepted_.store(true);
          preHelloSlot_.Release();
          reader.SetMaxPayload(MaxFrameSize);
          chunkMax = kReadChunkMax;
        }
        // Back-pressure: let the receiving link drain before reading more; onto a link
        // between gateways, only this session's messages count. A link between gateways
        // holds back the one session instead of every session it carries.
        if (out.relayedTo && out.fromNode) {
          holdSession(out.session, std::move(out.relayedTo));
        } else if (out.relayedTo) {
          auto backlog = [&] {
            return out.toNode ? out.relayedTo->SessionBacklog(out.session) : out.relayedTo->ControlBacklog();
          };
          while (!closed_ && !out.relayedTo->Closed() && backlog() > settings_.softBacklog) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
            touchRead();  // waiting on the other side is not silence of this one
          }
        }
      }
      if (done) break;
      if (!reader.error().ok()) {
        // Before hello, anything larger than a hello is no node of ours.
        throw std::runtime_error(reader.error().text());
      }
      // The link's own replies: a peer that sends and never reads waits here. Messages
      // the peer asked to hold back do not count: it reads, and its "resume" must get in.
      while (!closed_ && queue_.controlBytes() - queue_.pausedBytes() > settings_.softBacklog) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
        touchRead();
      }
    }
  } catch (const boost::system::system_error& e) {
    reason = e.code().message();
    quiet = e.code() == asio::error::eof || e.code() == asio::error::operation_aborted ||
            e.code() == asio::error::connection_reset;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (closed_) {
    reason = closeReason_;
    quiet = false;
  }
  if (!quiet && !reason.empty()) {
    if (helloAccepted_.load()) {
      log::Printf("link {} closed: {}", remote(), reason);
    } else {
      // Unknown peers, possibly a crowd of them: limited, so they cannot flood the log.
      hub_.UnknownPeerLog().Printf("link {} closed: {}", remote(), reason);
    }
  }
  if (refused) {
    closeAfterFlush(reason);
  } else {
    closeNow(reason);
  }
  hub_.Detach(node_);
  preHelloSlot_.Release();
  node_.reset();  // breaks the Node -> Peer -> Link cycle
}

asio::awaitable<void> Link::writer() {
  std::vector<std::array<uint8_t, HeaderSize>> heads;
  std::vector<std::shared_ptr<const std::string>> payloads;
  std::vector<asio::const_buffer> buffers;
  try {
    while (!closed_) {
      queue_.DropStaleAudio(clock_.Now());
      if (!queue_.Ready() && closing_) {
        boost::system::error_code ec;
        (tlsStream_ ? tlsStream_->lowest_layer() : socket_).shutdown(tcp::socket::shutdown_send, ec);
        closeNow(closeReason_);
        break;
      }
      if (!queue_.Ready()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (limitUnsent_ && UnsentBytes((tlsStream_ ? tlsStream_->lowest_layer() : socket_).native_handle()) >
                              kMaxUnsentBytes) {
        // The other end reads slower than frames come: what goes next is chosen once the
        // kernel has sent most of what it holds, so sound and messages that come meanwhile
        // pass the pictures. Waiting counts as writing for the stuck-write sweep.
        writeSeq_.fetch_add(1);
        writing_.store(true);
        boost::system::error_code ec;
        co_await (tlsStream_ ? tlsStream_->lowest_layer() : socket_)
            .async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        writing_.store(false);
        if (ec && !closed_) {  // a socket that fails its wait would fail its write too
          closeNow(fmt::format("write: {}", ec.message()));
          break;
        }
        continue;
      }
      heads.clear();
      payloads.clear();
      buffers.clear();
      size_t bytes = 0;
      std::set<std::string> drained;
      while (queue_.Ready() && heads.size() < kMaxBatchFrames &&
             (heads.empty() || bytes + queue_.FrontSize() <= kMaxBatchBytes)) {
        OutFrame f = queue_.Pop();
        if (!f.session.empty() && !f.screen && !f.audio) drained.insert(f.session);
        bytes += f.json->size();
        heads.push_back(EncodeHeader(f.frameType, static_cast<uint32_t>(f.json->size())));
        payloads.push_back(std::move(f.json));
      }
      published();
      if (!drained.empty()) {
        MutexLock lock(backlogMu_);
        for (const auto& sid : drained) publishBacklog(sid);
      }
      for (size_t i = 0; i < heads.size(); ++i) {
        buffers.push_back(asio::buffer(heads[i]));
        buffers.push_back(asio::buffer(*payloads[i]));
      }
      writeSeq_.fetch_add(1);
      writing_.store(true);
      if (tlsStream_) {
        co_await asio::async_write(*tlsStream_, buffers, asio::use_awaitable);
      } else {
        co_await asio::async_write(socket_, buffers, asio::use_awaitable);
      }
      writing_.store(false);
    }
  } catch (const boost::system::system_error& e) {
    closeNow(fmt::format("write: {}", e.code().message()));
  }
  writing_.store(false);
}

}  // namespace tolvex::gateway
