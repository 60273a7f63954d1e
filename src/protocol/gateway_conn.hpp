// SPDX-License-Identifier: Apache-2.0
// The node's side of a gateway link.
//
// `GatewayConn` is one link: TCP, optionally TLS pinned by the SHA-256 of the gateway's leaf
// certificate, opened with a "hello" exchange. Thread-safety: any number of threads may write
// on one link at once (frames never interleave); exactly one thread reads; Close() may be
// called from any thread and unblocks the reader and any blocked writer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>

#include "protocol/data_frame.hpp"
#include "protocol/frame.hpp"
#include "protocol/msg.hpp"
#include "protocol/stream.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace tolvex {

struct TLSOptions {
  bool Enabled = false;
  std::string Fingerprint;  // pinned; any case, ':' '-' ' ' allowed; empty: none pinned
  bool SkipVerify = false;  // do not report the certificate as new when none is pinned
};

struct TLSResult {
  std::string ActualFingerprint;  // 64 lower-case hex digits
  bool IsNewFingerprint = false;  // no pin given and SkipVerify false: the caller decides trust
};

// Time limits of one dial. The connect and handshake limits are ours (the gateway may be
// unreachable); the read/write timeouts also become the link's per-message deadlines.
struct DialOptions {
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds readTimeout = ReadTimeout;
  std::chrono::nanoseconds writeTimeout = WriteTimeout;
  // Ends the dial within 100 ms of firing (connect, handshake or hello), with "dial cancelled".
  std::stop_token cancel;
};

class GatewayConn;

struct DialResult {
  std::shared_ptr<GatewayConn> conn;
  std::optional<TLSResult> tls;  // absent for a plain TCP link
};

// Lower-cases fp and removes every ':', '-' and ' '.
std::string normalizeFingerprint(std::string_view fp);

// Dial addr ("host:port", "[v6]:port"), optional TLS with pin check, then "hello" with role,
// id, hostname and passwordHash (the last two only when not empty). Errors: the TCP connect
// error ("dial tcp ADDR: ..."), "TLS bağlantı hatası: %w", the gateway's "err" text,
// "unexpected response: TYPE", or the write/read error of the hello exchange. Nothing stays
// open on failure.
Result<DialResult> NewGatewayConnTLSWithResult(const std::string& addr, const std::string& role,
                                               const std::string& id, const std::string& hostname,
                                               const std::string& passwordHash, TLSOptions tlsOpts,
                                               const DialOptions& dialOpts = {});
Result<std::shared_ptr<GatewayConn>> NewGatewayConnTLS(const std::string& addr, const std::string& role,
                                                       const std::string& id, const std::string& hostname,
                                                       const std::string& passwordHash, TLSOptions tlsOpts,
                                                       const DialOptions& dialOpts = {});
Result<std::shared_ptr<GatewayConn>> NewGatewayConnFull(const std::string& addr, const std::string& role,
                                                        const std::string& id, const std::string& hostname,
                                                        const std::string& passwordHash,
                                                        const DialOptions& dialOpts = {});
Result<std::shared_ptr<GatewayConn>> NewGatewayConn(const std::string& addr, const std::string& role,
                                                    const std::string& id, const DialOptions& dialOpts = {});

class GatewayConn {
 public:
  // A link over an already connected stream, without a hello exchange (tests, local pairs).
  GatewayConn(std::unique_ptr<Stream> conn, std::string role, std::string id);
  ~GatewayConn();  // closes the stream if still open
  GatewayConn(const GatewayConn&) = delete;
  GatewayConn& operator=(const GatewayConn&) = delete;

  // writeMsg / readMsg on the link's stream with the link's deadlines.
  Error WriteMsg(const Msg& m) EXCLUDES(writeMu_);
  Result<Msg> ReadMsg();
  // A "data" message for the current session (no "session_id" when none).
  Error SendData(const DataFrame& df) EXCLUDES(writeMu_, sessionMu_);
  // {"type":"ping"}.
  Error SendPing() EXCLUDES(writeMu_);
  // One binary screen frame for the current session: "session id too long" when the session
  // ID has 256 bytes or more (nothing written).
  Error SendScreenFrame(std::string_view jpegData) EXCLUDES(writeMu_, sessionMu_);
  // One binary sound frame (FrameTypeBinaryAudio) for the current session. Sound goes ahead
  // of pictures: a picture not yet started waits while a sound frame waits for the link.
  Error SendAudioFrame(std::string_view body) EXCLUDES(writeMu_, sessionMu_);
  // Several sound frames in one write (one system call, one TLS record), in order.
  Error SendAudioFrames(std::span<const std::string_view> bodies) EXCLUDES(writeMu_, sessionMu_);

  void SetSession(const std::string& id) EXCLUDES(sessionMu_);
  std::string GetSession() const EXCLUDES(sessionMu_);

  // Closes the stream: blocked and later reads and writes fail. A second Close returns ErrClosed.
  Error Close();

  const std::string& Role() const { return role_; }
  const std::string& ID() const { return id_; }

  // Per-message deadlines (defaults ReadTimeout / WriteTimeout); tests shorten them.
  void SetReadTimeout(std::chrono::nanoseconds d) { readTimeoutNs_.store(d.count()); }
  void SetWriteTimeout(std::chrono::nanoseconds d) { writeTimeoutNs_.store(d.count()); }

 private:
  std::unique_ptr<Stream> conn_;
  const std::string role_;
  const std::string id_;
  mutable Mutex sessionMu_;
  std::string sessionID_ GUARDED_BY(sessionMu_);
  Error sendBinary(uint8_t frameType, std::string_view data) EXCLUDES(writeMu_, sessionMu_);

  Mutex writeMu_;     // one frame at a time
  std::atomic<int> audioWaiting_{0};  // sound frames waiting for writeMu_
  std::atomic<int64_t> readTimeoutNs_{ReadTimeout.count()};
  std::atomic<int64_t> writeTimeoutNs_{WriteTimeout.count()};
};

}  // namespace tolvex
