// SPDX-License-Identifier: Apache-2.0
// One node's link on the gateway's side: plain TCP or TLS on the same port (a TLS record
// starts with 0x16, a frame with "T"), a reader that hands whole frames to the Hub, and a
// writer that drains the link's OutQueue. Everything of one link runs on its own strand.
// Lifecycle: the Server creates a Link per accepted socket and calls Start(); the link
// ends when the peer goes, on bad input, on Disconnect(), or when the Server's sweep finds
// it silent or stuck in a write; at its end it detaches from the Hub.
// Thread-safety: Send, Disconnect, ControlBacklog, Closed and the time getters may be
// called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asio.hpp"
#include "frame_reader.hpp"
#include "hub.hpp"
#include "link_limits.hpp"
#include "out_queue.hpp"
#include "util/clock.hpp"
#include "util/mutex.hpp"

namespace tolvex::gateway {

// A connection whose first bytes are not a frame, handed to the web side (HTTP): its
// stream, plain or TLS (then `plain` is unused), and the bytes already read from it.
struct HandedOff {
  tcp::socket plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  std::string firstBytes;
  std::string remote;  // the client's address (from a PROXY header), "ADDR:PORT"
  // The link's place among links without hello, kept until the web side's hello, and
  // when the socket was accepted (the hello deadline counts from then).
  PreHelloLimiter::Slot slot;
  Clock::TimePoint acceptedAt{};
};

// True when `start`, the first bytes of an accepted link (after TLS), can begin a frame,
// or, when `http` is set, an HTTP request.
bool CanStartLink(std::string_view start, bool http);

class Link : public Peer, public std::enable_shared_from_this<Link> {
 public:
  struct Settings {
    OutQueue::Limits queue;
    // A reader whose last message went to a link with more control bytes waiting than
    // this stops reading until that backlog drains, so a fast sender slows down instead
    // of filling the gateway's memory. The same bound holds for the link's own replies
    // ("pong", "err", "list_hosts"): a peer that does not read them is no longer read
    // until they drain, and the write time limit closes it if they never do.
    size_t softBacklog = 4u << 20;
    // Takes connections that open with something other than a frame (the viewer page);
    // empty: those are refused like any bad frame.
    std::function<void(HandedOff)> web;
    // Every link opens with a PROXY protocol v2 header (the load balancer's), whose client
    // address then counts as the link's. Off: a link that opens with one is refused.
    bool proxyProtocol = false;
  };

  // A link this gateway opens to another node of its cluster: TCP, TLS whose certificate
  // must be the cluster's own (every node serves one certificate), then the node's hello
  // and its answer to the other node's challenge. The frames then flow as on any link.
  struct Outgoing {
    tcp::endpoint to;
    std::string selfNode;
    std::string peerNode;
    std::function<std::string(const std::string& nonce)> proof;
    asio::ssl::context* tls = nullptr;  // checks the other node's certificate
    bool proxyHeader = false;           // open with a PROXY v2 LOCAL header
    Clock::Duration handshakeTimeout = std::chrono::seconds(10);
  };

  // tls may be null: TLS links are then refused.
  Link(tcp::socket socket, asio::ssl::context* tls, Hub& hub, Settings settings, Clock& clock);
  ~Link() override;

  // Before Start(): the link's place among links that have not said hello; it is given
  // back when the hello is accepted or the link ends.
  void HoldPreHelloSlot(PreHelloLimiter::Slot slot) { preHelloSlot_ = std::move(slot); }
  void Start();
  // Instead of Start(), for a link to another node; `node` is the hub's record of it.
  void StartOutgoing(std::shared_ptr<Node> node, Outgoing out) EXCLUDES(remoteMu_);

  void Send(OutFrame f) override;
  void Disconnect(const std::string& why) override;
  void Resume(Error close, bool helloAccepted) override;
  size_t ControlBacklog() const override { return controlBacklog_.load(); }
  size_t SessionBacklog(const std::string& session) const override EXCLUDES(backlogMu_);
  void PauseSession(const std::string& session, bool pause) override;
  bool Closed() const override { return closedFlag_.load(); }

  // When a frame last arrived (the link's start before the first one).
  Clock::TimePoint LastRead() const { return Clock::TimePoint(Clock::Duration(lastReadNs_.load())); }
  // A number for the write in progress (each write gets a new one); 0 when none is.
  uint64_t WriteInProgress() const { return writing_.load() ? writeSeq_.load() : 0; }
  std::string remote() const EXCLUDES(remoteMu_);
  // When the socket was accepted; whether a "hello" has been accepted since.
  Clock::TimePoint AcceptedAt() const { return acceptedAt_; }
  bool HelloAccepted() const { return helloAccepted_.load(); }
  size_t droppedScreens() const { return droppedScreens_.load(); }

 private:
  asio::awaitable<void> run();
  asio::awaitable<void> writer();
  asio::awaitable<size_t> readSome(void* data, size_t n);
  // Reads and applies a PROXY v2 header; throws when there is none or it is malformed.
  asio::awaitable<void> readProxyHeader();
  // Connects, checks the other node and proves this one; throws on failure.
  asio::awaitable<void> openOutgoing();
  asio::awaitable<Msg> readHandshakeMsg(FrameReader& reader);
  // An accepted link's opening: PROXY header, TLS, and the first bytes (a frame, or HTTP for
  // the web side, which then takes the connection: false).
  asio::awaitable<bool> openAccepted(std::array<uint8_t, HeaderSize>& head, size_t* prefilled);
  void closeNow(const std::string& why);  // on the strand
  // On the strand: stop taking frames, let the writer send what is queued (a refusal the
  // peer should read), then close.
  void closeAfterFlush(const std::string& why);
  void touchRead();
  // On the strand: publishes what the queue holds (backlogs, drops).
  void published();
  // Copies the session's queued bytes where other threads read them (SessionBacklog).
  void publishBacklog(const std::string& session) REQUIRES(backlogMu_);
  // A link between gateways is never paused for one slow session: that session is paused
  // at the other gateway instead ("pause"), and resumed once `to` has drained ("resume").
  void holdSession(const std::string& session, std::shared_ptr<Peer> to);
  asio::awaitable<void> watchHeld();

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tlsStream_;
  asio::ssl::context* tls_;
  Hub& hub_;
  const Settings settings_;
  Clock& clock_;
  mutable Mutex remoteMu_;
  std::string remote_ GUARDED_BY(remoteMu_);  // a PROXY header changes it
  const Clock::TimePoint acceptedAt_;
  std::optional<Outgoing> outgoing_;
  std::shared_ptr<Node> node_;
  PreHelloLimiter::Slot preHelloSlot_;  // on the strand after Start()

  // On the strand only.
  OutQueue queue_;
  asio::steady_timer wake_;
  asio::steady_timer resume_;  // the reader waits on it for the hub's later answer
  bool waiting_ = false;       // for that answer
  Error resumeClose_;
  bool resumeAccepted_ = false;
  std::map<std::string, std::shared_ptr<Peer>> held_;  // sessions paused at the other gateway
  bool watching_ = false;                               // watchHeld() runs
  bool closed_ = false;
  bool closing_ = false;
  bool writerStarted_ = false;
  bool limitUnsent_ = false;  // the socket keeps its unsent bytes under kMaxUnsentBytes
  std::string closeReason_;

  std::atomic<bool> closedFlag_{false};
  std::atomic<bool> helloAccepted_{false};
  std::atomic<size_t> controlBacklog_{0};
  std::atomic<size_t> droppedScreens_{0};
  mutable Mutex backlogMu_;
  std::map<std::string, size_t> sessionBacklog_ GUARDED_BY(backlogMu_);  // sessions with bytes queued
  std::atomic<int64_t> lastReadNs_{0};
  std::atomic<bool> writing_{false};
  std::atomic<uint64_t> writeSeq_{0};

 public:
  // The Server's sweep keeps its notes here (only the sweep touches them): which write it
  // saw in progress, and since when by its clock.
  uint64_t sweepSeenWrite = 0;
  Clock::TimePoint sweepSeenAt{};
  // Set (by the accept loop, under the Server's lock) when it closed this link to make room.
  bool evicted = false;
};

}  // namespace tolvex::gateway
