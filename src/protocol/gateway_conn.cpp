// SPDX-License-Identifier: Apache-2.0
// Opening a gateway link (TCP connect, TLS with pin check, hello), the link's operations and
// the ping tracker.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <thread>

#include "protocol/gateway_conn.hpp"
#include "protocol/frame_io.hpp"
#include "protocol/ping_tracker.hpp"
#include "protocol/net.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/unique_fd.hpp"

namespace tolvex {

std::string normalizeFingerprint(std::string_view fp) {
  std::string out;
  out.reserve(fp.size());
  for (char c : fp) {
    if (c == ':' || c == '-' || c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

namespace {

using Clk = std::chrono::steady_clock;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("address {}: missing port in address", addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Errorf("address {}: missing ']' in address", addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Errorf("address {}: too many colons in address", addr);
  }
  if (port.empty()) return Errorf("address {}: missing port in address", addr);
  return HostPort{host, port};
}

// waitFd that also ends, with "dial cancelled", within 100 ms of cancel firing.
Error waitDialFd(int fd, short events, Clk::time_point deadline, const std::stop_token& cancel) {
  if (!cancel.stop_possible()) return net::waitFd(fd, events, deadline);
  for (;;) {
    if (cancel.stop_requested()) return Error::New("dial cancelled");
    auto slice = std::min(deadline, Clk::now() + std::chrono::milliseconds(100));
    Error err = net::waitFd(fd, events, slice);
    if (!Is(err, ErrIOTimeout) || Clk::now() >= deadline) return err;
  }
}

// Connects to the first address of addr that answers before the deadline; returns a
// non-blocking socket with TCP_NODELAY set. Errors read "dial tcp ADDR: ...".
Result<int> dialTCP(const std::string& addr, Clk::time_point deadline, const std::stop_token& cancel) {
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return Wrap(hp.error(), "dial tcp: %w");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host = hp->host.empty() ? "localhost" : hp->host;
  int gai = getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("dial tcp: lookup {}: {}", host, lowerFirst(gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s) {
      last = Errorf("dial tcp {}: socket: {}", addr, lowerFirst(ErrnoError("", errno).text()));
      continue;
    }
    char ip[INET6_ADDRSTRLEN] = "";
    void* a = ai->ai_family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                       : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    inet_ntop(ai->ai_family, a, ip, sizeof ip);
    std::string where = ai->ai_family == AF_INET6 ? fmt::format("[{}]:{}", ip, hp->port) : fmt::format("{}:{}", ip, hp->port);

    int rc = ::connect(s.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Errorf("dial tcp {}: connect: {}", where, lowerFirst(ErrnoError("", errno).text()));
      continue;
    }
    if (rc != 0) {
      if (Error err = waitDialFd(s.get(), POLLOUT, deadline, cancel); !err.ok()) {
        last = Wrap(err, fmt::format("dial tcp {}: %w", where));
        if (Is(err, ErrIOTimeout)) break;  // the deadline covers every address
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Errorf("dial tcp {}: connect: {}", where, lowerFirst(ErrnoError("", soerr).text()));
        continue;
      }
    }
    int one = 1;
    setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s.release();
  }
  if (last.ok()) last = Errorf("dial tcp {}: no address found", addr);
  return last;
}

// What the certificate check saw during one handshake.
struct PinState {
  std::string expected;  // normalised; empty: nothing pinned
  std::string actual;
  std::string failure;   // set when the check refused the certificate
};

// Replaces the chain and host-name verification: the leaf certificate is accepted when no
// fingerprint is pinned or when its SHA-256 equals the pin.
int pinCheck(X509_STORE_CTX* store, void* arg) {
  auto* st = static_cast<PinState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    st->failure = "sunucu sertifikası bulunamadı";
    return 0;
  }
  int len = i2d_X509(leaf, nullptr);
  if (len <= 0) {
    st->failure = "sunucu sertifikası bulunamadı";
    return 0;
  }
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(leaf, &p);
  st->actual = Sha256Hex(der);
  if (!st->expected.empty() && st->expected != st->actual) {
    st->failure = fmt::format("sertifika parmak izi eşleşmiyor\nbeklenen: {}\ngerçek: {}", st->expected, st->actual);
    return 0;
  }
  return 1;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct TLSDial {
  std::unique_ptr<Stream> stream;
  std::string fingerprint;
};

// TCP connect plus TLS handshake. Errors are the bare cause; the caller adds
// "TLS bağlantı hatası: ".
Result<TLSDial> dialTLS(const std::string& addr, const TLSOptions& opts, const DialOptions& dopts) {
  auto fd = dialTCP(addr, Clk::now() + dopts.connectTimeout, dopts.cancel);
  if (!fd.ok()) return fd.error();
  UniqueFd sock(*fd);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error::New(net::takeSSLError("cannot create TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  PinState pin;
  pin.expected = normalizeFingerprint(opts.Fingerprint);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), pinCheck, &pin);

  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return Error::New(net::takeSSLError("cannot create TLS connection"));
  std::unique_ptr<SSL, decltype(&SSL_free)> sslGuard(ssl, SSL_free);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(ssl, sock.get());
  if (auto hp = splitHostPort(addr); hp.ok() && !hp->host.empty() && !isIPLiteral(hp->host)) {
    SSL_set_tlsext_host_name(ssl, hp->host.c_str());
  }

  auto deadline = Clk::now() + dopts.handshakeTimeout;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    int savedErrno = errno;
    if (!pin.failure.empty()) return Error::New(pin.failure);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Error err = waitDialFd(sock.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, dopts.cancel);
          !err.ok()) {
        return Is(err, ErrIOTimeout) ? Error::New("handshake timeout") : err;
      }
      continue;
    }
    if (e == SSL_ERROR_SYSCALL) {
      std::string sslErr = net::takeSSLError("");
      if (!sslErr.empty()) return Error::New(sslErr);
      if (savedErrno != 0) return Error::New(lowerFirst(ErrnoError("", savedErrno).text()));
      return ErrEOF;
    }
    return Error::New(net::takeSSLError("handshake failed"));
  }
  if (!pin.failure.empty()) return Error::New(pin.failure);
  if (pin.actual.empty()) {
    // The check runs on every full handshake; without it no certificate was presented.
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (!peer) return Error::New("sunucu sertifikası bulunamadı");
    return Error::New("sunucu sertifikası doğrulanamadı");
  }
  // The verify callback's state lives on this stack frame; the context goes away below and
  // the SSL object keeps its own reference, so detach the callback first.
  SSL_CTX_set_cert_verify_callback(ctx.get(), nullptr, nullptr);
  return TLSDial{net::newTLSStream(sock.release(), sslGuard.release()), pin.actual};
}

}  // namespace

Result<DialResult> NewGatewayConnTLSWithResult(const std::string& addr, const std::string& role,
                                               const std::string& id, const std::string& hostname,
                                               const std::string& passwordHash, TLSOptions tlsOpts,
                                               const DialOptions& dialOpts) {
  DialResult out;
  std::unique_ptr<Stream> stream;
  if (tlsOpts.Enabled) {
    auto t = dialTLS(addr, tlsOpts, dialOpts);
    if (!t.ok()) return Wrap(t.error(), "TLS bağlantı hatası: %w");
    stream = std::move(t->stream);
    out.tls = TLSResult{t->fingerprint, tlsOpts.Fingerprint.empty() && !tlsOpts.SkipVerify};
  } else {
    auto fd = dialTCP(addr, Clk::now() + dialOpts.connectTimeout, dialOpts.cancel);
    if (!fd.ok()) return fd.error();
    stream = NewSocketStream(*fd);
  }

  auto conn = std::make_shared<GatewayConn>(std::move(stream), role, id);
  conn->SetReadTimeout(dialOpts.readTimeout);
  conn->SetWriteTimeout(dialOpts.writeTimeout);
  // A cancelled dial closes the link, which ends the hello exchange at once.
  std::stop_callback onCancel(dialOpts.cancel, [c = conn.get()] { (void)c->Close(); });
  Msg hello;
  hello.Type = "hello";
  hello.Role = role;
  hello.ID = id;
  hello.Hostname = hostname;
  hello.PasswordHash = passwordHash;
  if (Error err = conn->WriteMsg(hello); !err.ok()) {
    (void)conn->Close();
    return err;
  }
  auto reply = conn->ReadMsg();
  if (!reply.ok()) {
    (void)conn->Close();
    return reply.error();
  }
  if (reply->Type == "err") {
    (void)conn->Close();
    return Error::New(reply->Error);
  }
  if (reply->Type != "hello") {
    (void)conn->Close();
    return Error::New("unexpected response: " + reply->Type);
  }
  out.conn = std::move(conn);
  return out;
}

Result<std::shared_ptr<GatewayConn>> NewGatewayConnTLS(const std::string& addr, const std::string& role,
                                                       const std::string& id, const std::string& hostname,
                                                       const std::string& passwordHash, TLSOptions tlsOpts,
                                                       const DialOptions& dialOpts) {
  auto r = NewGatewayConnTLSWithResult(addr, role, id, hostname, passwordHash, std::move(tlsOpts), dialOpts);
  if (!r.ok()) return r.error();
  return std::move(r->conn);
}

Result<std::shared_ptr<GatewayConn>> NewGatewayConnFull(const std::string& addr, const std::string& role,
                                                        const std::string& id, const std::string& hostname,
                                                        const std::string& passwordHash,
                                                        const DialOptions& dialOpts) {
  return NewGatewayConnTLS(addr, role, id, hostname, passwordHash, TLSOptions{}, dialOpts);
}

Result<std::shared_ptr<GatewayConn>> NewGatewayConn(const std::string& addr, const std::string& role,
                                                    const std::string& id, const DialOptions& dialOpts) {
  return NewGatewayConnFull(addr, role, id, "", "", dialOpts);
}

// ---------------------------------------------------------------------------------------------
// GatewayConn

GatewayConn::GatewayConn(std::unique_ptr<Stream> conn, std::string role, std::string id)
    : conn_(std::move(conn)), role_(std::move(role)), id_(std::move(id)) {}

GatewayConn::~GatewayConn() = default;  // the stream's destructor releases the socket

Error GatewayConn::WriteMsg(const Msg& m) {
  MutexLock lock(writeMu_);
  return writeMsg(*conn_, m, std::chrono::nanoseconds(writeTimeoutNs_.load()));
}

Result<Msg> GatewayConn::ReadMsg() { return readMsg(*conn_, std::chrono::nanoseconds(readTimeoutNs_.load())); }

Error GatewayConn::SendData(const DataFrame& df) {
  auto payload = EncodeDataFrame(df);
  if (!payload.ok()) return payload.error();
  Msg m;
  m.Type = "data";
  m.SessionID = GetSession();
  m.PayloadB64 = std::move(*payload);
  return WriteMsg(m);
}

Error GatewayConn::SendPing() {
  Msg m;
  m.Type = "ping";
  return WriteMsg(m);
}

Error GatewayConn::SendScreenFrame(std::string_view jpegData) { return sendBinary(FrameTypeBinaryScreen, jpegData); }

Error GatewayConn::SendAudioFrame(std::string_view body) { return SendAudioFrames(std::span(&body, 1)); }

namespace {

// Appends a binary frame's header, the session ID's length byte and the ID for a body of
// `size` bytes; `tooLarge` names the frame in the error for a body no header can hold.
Error appendBinaryPrefix(std::string& out, uint8_t frameType, std::string_view session, size_t size,
                         const char* tooLarge) {
  const size_t n = session.size();
  if (n >= 256) return Error::New("session id too long");
  if (size > UINT32_MAX - n - 1) return Error::New(tooLarge);
  auto h = EncodeHeader(frameType, static_cast<uint32_t>(size + n + 1));
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
  out += static_cast<char>(n);
  out += session;
  return Error();
}

}  // namespace

Error GatewayConn::SendAudioFrames(std::span<const std::string_view> bodies) {
  if (bodies.empty()) return Error();
  audioWaiting_.fetch_add(1);  // a picture not yet started waits until this holds the link
  auto leave = [&](Error e) {
    audioWaiting_.fetch_sub(1);
    return e;
  };
  const std::string session = GetSession();
  std::string out;
  size_t total = 0;
  for (std::string_view b : bodies) total += HeaderSize + 1 + session.size() + b.size();
  out.reserve(total);
  for (std::string_view b : bodies) {
    if (Error e = appendBinaryPrefix(out, FrameTypeBinaryAudio, session, b.size(), "sound frame too large"); !e.ok()) {
      return leave(e);
    }
    out.append(b);
  }
  MutexLock lock(writeMu_);
  audioWaiting_.fetch_sub(1);
  conn_->SetWriteDeadline(Clk::now() + std::chrono::nanoseconds(writeTimeoutNs_.load()));
  return conn_->Write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

Error GatewayConn::sendBinary(uint8_t frameType, std::string_view data) {
  // Header, length byte and session ID go out in one write, the image in a second one.
  std::string prefix;
  const std::string session = GetSession();
  prefix.reserve(HeaderSize + 1 + session.size());
  if (Error e = appendBinaryPrefix(prefix, frameType, session, data.size(), "screen frame too large"); !e.ok()) {
    return e;
  }
  // A sound frame waiting for the link goes first; it takes well under a millisecond to
  // write, so the picture's wait is bounded (and capped here in any case).
  for (int i = 0; i < 200 && audioWaiting_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  MutexLock lock(writeMu_);
  conn_->SetWriteDeadline(Clk::now() + std::chrono::nanoseconds(writeTimeoutNs_.load()));
  if (Error err = conn_->Write(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()); !err.ok()) return err;
  return conn_->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void GatewayConn::SetSession(const std::string& id) {
  MutexLock lock(sessionMu_);
  sessionID_ = id;
}

std::string GatewayConn::GetSession() const {
  MutexLock lock(sessionMu_);
  return sessionID_;
}

Error GatewayConn::Close() { return conn_->Close(); }

}  // namespace tolvex
