// The wire protocol between a node (host, test client, console) and the gateway relay, and
// the node's side of the link.
//
// Every frame is an 11-byte header ("TOLV", version 00 01, frame type, big-endian payload
// length 1..8 MiB) followed by the payload: a JSON control message (`Msg`, frame type 1) or a
// binary screen frame (frame type 2: session-ID length byte, session ID, JPEG).
// Input events and the screen size travel as `DataFrame`s: JSON, then base64, inside the
// "payload_b64" of a "data" message.
//
// `GatewayConn` is one link: TCP, optionally TLS pinned by the SHA-256 of the gateway's leaf
// certificate, opened with a "hello" exchange. Thread-safety: any number of threads may write
// on one link at once (frames never interleave); exactly one thread reads; Close() may be
// called from any thread and unblocks the reader and any blocked writer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/monitor.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace tolvex {

// ---------------------------------------------------------------------------------------------
// Constants and fixed errors

inline constexpr uint32_t ProtocolMagic = 0x544F4C56;  // "TOLV"
inline constexpr uint16_t ProtocolVersion = 1;
inline constexpr uint32_t MaxFrameSize = 8 * 1024 * 1024;  // largest payload accepted
inline constexpr size_t HeaderSize = 11;

inline constexpr std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(30);

inline constexpr uint8_t FrameTypeJSON = 1;
inline constexpr uint8_t FrameTypeBinaryScreen = 2;
inline constexpr uint8_t FrameTypeError = 255;  // reserved, never written

inline const Error ErrInvalidMagic = Error::New("invalid protocol magic");
inline const Error ErrInvalidVersion = Error::New("unsupported protocol version");
inline const Error ErrInvalidFrameSize = Error::New("invalid frame size");
inline const Error ErrInvalidJSON = Error::New("invalid JSON payload");

// Stream errors. A read or write error wraps one of these with the operation and the
// addresses, e.g. "read tcp 127.0.0.1:40000->127.0.0.1:7070: i/o timeout".
inline const Error ErrEOF = Error::New("EOF");                        // clean end before any byte
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");   // end in the middle of a frame
inline const Error ErrTimeout = Error::New("i/o timeout");            // a deadline passed
inline const Error ErrClosed = Error::New("use of closed network connection");

// ---------------------------------------------------------------------------------------------
// Control message

// One flat record for every message type; a message uses only the keys its type needs.
// JSON keys in this order: type, role, id, hostname, session_id, target, password,
// password_hash, payload_b64, error, clipboard_text, clipboard_type, file_id, file_name,
// file_size, file_hash, chunk_index, chunk_total, chunk_data, monitors, monitor_index,
// monitor_changed. Every key but "type" is left out when empty (0, false, "", no monitors).
struct Msg {
  std::string Type;
  std::string Role;
  std::string ID;
  std::string Hostname;
  std::string SessionID;
  std::string Target;
  std::string Password;  // part of the record; never set by this system
  std::string PasswordHash;
  std::string PayloadB64;
  std::string Error;  // "err": the reason
  std::string ClipboardText;
  std::string ClipboardType;
  std::string FileID;
  std::string FileName;
  int64_t FileSize = 0;
  std::string FileHash;
  int64_t ChunkIndex = 0;
  int64_t ChunkTotal = 0;
  std::string ChunkData;
  std::vector<MonitorInfo> Monitors;
  int64_t MonitorIndex = 0;
  bool MonitorChanged = false;

  bool operator==(const Msg&) const = default;
};

// Compact JSON in the fixed key order. Invalid UTF-8 in a text is replaced by U+FFFD.
std::string EncodeMsgJSON(const Msg& m);
// Strict decoding into a fresh Msg: the text must be one JSON object; a key's value must have
// its field's JSON kind (null leaves the field empty) and fit its range. Unknown keys are
// ignored. Any failure gives ErrInvalidJSON.
Result<Msg> DecodeMsgJSON(std::string_view json);

// ---------------------------------------------------------------------------------------------
// Frame header on byte buffers (also used by the gateway's asynchronous reader)

struct FrameHeader {
  uint8_t type = 0;
  uint32_t length = 0;
};

std::array<uint8_t, HeaderSize> EncodeHeader(uint8_t frameType, uint32_t length);
// Validates in this order: magic (ErrInvalidMagic), version (ErrInvalidVersion),
// length 1..MaxFrameSize (ErrInvalidFrameSize).
Result<FrameHeader> ParseHeader(const uint8_t* bytes /* HeaderSize bytes */);
// Header + JSON of m: one whole type-1 frame.
std::string EncodeMsgFrame(const Msg& m);

// ---------------------------------------------------------------------------------------------
// Data frames

using FrameType = uint8_t;
inline constexpr FrameType FrameTypeScreen = 1;
inline constexpr FrameType FrameTypeMouse = 2;
inline constexpr FrameType FrameTypeKeyboard = 3;
inline constexpr FrameType FrameTypeClipboard = 4;  // reserved
inline constexpr FrameType FrameTypeInfo = 5;

// JSON keys in order: type, ts (both always written), data (base64), mx, my, mb, ma, kc, kch,
// ka, ks, kctrl, kalt, w, h; every other key left out when empty.
struct DataFrame {
  FrameType Type = 0;
  int64_t Timestamp = 0;  // ms since 1970-01-01 UTC
  std::string Data;       // raw bytes
  int64_t MouseX = 0;
  int64_t MouseY = 0;
  int64_t MouseBtn = 0;     // press/release: button; scroll: <0 down, >=0 up
  int64_t MouseAction = 0;  // 0 move, 1 press, 2 release, 3 scroll
  int64_t KeyCode = 0;      // browser key code
  std::string KeyChar;
  int64_t KeyAction = 0;  // 0 release, 1 press
  bool KeyShift = false;
  bool KeyCtrl = false;
  bool KeyAlt = false;
  int64_t Width = 0;
  int64_t Height = 0;

  bool operator==(const DataFrame&) const = default;
};

std::string DataFrameJSON(const DataFrame& df);
// JSON, then standard padded base64. Cannot fail for this record.
Result<std::string> EncodeDataFrame(const DataFrame& df);
// Strict base64, then strict JSON into a fresh record. Returns the failing decoder's error,
// e.g. "illegal base64 data at input byte 3", "unexpected end of JSON input",
// "json: cannot unmarshal number 300 into DataFrame.type of type uint8".
Result<DataFrame> DecodeDataFrame(std::string_view b64);

// ---------------------------------------------------------------------------------------------
// Streams

// A byte stream with Go-style deadlines. Deadlines are steady-clock time points; a default
// (zero) time point means none. Read and Write return errors wrapping ErrEOF,
// ErrUnexpectedEOF, ErrTimeout or ErrClosed, or an errno/TLS error.
// Thread-safety: one reader and one writer may run at once; Close() may be called from any
// thread at any time and makes pending and later operations fail.
class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Stream() = default;
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // Reads 1..n bytes. End of stream: an error wrapping ErrEOF.
  virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  // Writes all n bytes or fails.
  virtual Error Write(const uint8_t* buf, size_t n) = 0;
  virtual Error Close() = 0;
};

// A stream over a connected socket (TCP or a socketpair end); takes ownership of fd and
// switches it to non-blocking mode.
std::unique_ptr<Stream> NewSocketStream(int fd);

// Reads exactly n bytes: ErrEOF if the stream ends before the first byte, ErrUnexpectedEOF
// after some.
Error readFull(Stream& s, uint8_t* buf, size_t n);
// The 11 header bytes in one write.
Error writeHeader(Stream& w, uint8_t frameType, uint32_t length);
// Reads and validates 11 header bytes (see ParseHeader).
Result<FrameHeader> readHeader(Stream& r);
// One type-1 frame; sets the write deadline to now + timeout first.
Error writeMsg(Stream& conn, const Msg& m, std::chrono::nanoseconds timeout = WriteTimeout);
// One frame read under one deadline (now + timeout). A frame type other than 1 or a payload
// that does not decode gives ErrInvalidJSON; the payload of a non-JSON frame stays unread.
Result<Msg> readMsg(Stream& conn, std::chrono::nanoseconds timeout = ReadTimeout);

// ---------------------------------------------------------------------------------------------
// Gateway link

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
  Error WriteMsg(const Msg& m);
  Result<Msg> ReadMsg();
  // A "data" message for the current session (no "session_id" when none).
  Error SendData(const DataFrame& df);
  // {"type":"ping"}.
  Error SendPing();
  // One binary screen frame for the current session: "session id too long" when the session
  // ID has 256 bytes or more (nothing written).
  Error SendScreenFrame(std::string_view jpegData);

  void SetSession(const std::string& id);
  std::string GetSession() const;

  // Closes the stream: blocked and later reads and writes fail. A second Close returns ErrClosed.
  Error Close();

  const std::string& Role() const { return role_; }
  const std::string& ID() const { return id_; }

  // Per-message deadlines (defaults ReadTimeout / WriteTimeout); tests shorten them.
  void SetReadTimeout(std::chrono::nanoseconds d) { read_timeout_ns_.store(d.count()); }
  void SetWriteTimeout(std::chrono::nanoseconds d) { write_timeout_ns_.store(d.count()); }

 private:
  std::unique_ptr<Stream> conn_;
  const std::string role_;
  const std::string id_;
  mutable std::mutex session_mu_;
  std::string session_id_;  // guarded by session_mu_
  std::mutex write_mu_;     // one frame at a time
  std::atomic<int64_t> read_timeout_ns_{ReadTimeout.count()};
  std::atomic<int64_t> write_timeout_ns_{WriteTimeout.count()};
};

// ---------------------------------------------------------------------------------------------
// Liveness

// Ping/pong bookkeeping of one link. The link is dead when more than 95 s have passed since
// the last pong (exactly 95 s is alive). Thread-safety: every method takes the mutex.
class PingTracker {
 public:
  static constexpr std::chrono::nanoseconds DeadAfter = std::chrono::seconds(95);

  explicit PingTracker(Clock& clock = RealClock());  // both times = now
  void RecordPing();
  void RecordPong();
  bool IsConnectionDead();
  std::chrono::nanoseconds RTT();
  int MissedPongs();

 private:
  Clock& clock_;
  std::mutex mu_;
  Clock::TimePoint last_ping_time_;
  Clock::TimePoint last_pong_time_;
  std::chrono::nanoseconds rtt_{0};
  int missed_pongs_ = 0;
};

}  // namespace tolvex
