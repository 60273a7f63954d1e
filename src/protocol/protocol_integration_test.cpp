// SPDX-License-Identifier: Apache-2.0
// The gateway link against real peers on loopback: a scripted listener thread for the hello
// outcomes, and `openssl s_server` with a certificate made at test time for TLS pinning.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "support/child.hpp"
#include "protocol/frame_io.hpp"
#include "protocol/gateway_conn.hpp"
#include "util/process.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Child;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;

int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) std::abort();
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A loopback port with nobody listening on it (bound once, then released).
int freePort() {
  int port = 0;
  // Closing the listener releases the port, so a connect to it is refused until something binds it
  // again; Start relies on s_server being the next to bind it.
  close(listenLoopback(&port));
  return port;
}

// A gateway stand-in: accepts one connection and runs the script on it in its own thread.
class ScriptedGateway {
 public:
  // The socket is listening before the thread starts, so addr() is usable at once, and a dial made
  // right after construction waits in the accept queue even if accept has not run yet.
  explicit ScriptedGateway(std::function<void(Stream&)> script) {
    listenFd_ = listenLoopback(&port_);
    thread_ = std::jthread([this, script = std::move(script)] {
      pollfd p{listenFd_, POLLIN, 0};
      // Waits at most 10 s for a node; if none connects, the thread returns without running the
      // script, so Join never hangs.
      if (poll(&p, 1, 10000) <= 0) return;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The stream owns the accepted fd from here, so returning from the script ends the gateway's
      // side of the connection; the hang-up case relies on this.
      auto s = NewSocketStream(fd);
      script(*s);
    });
  }
  // Joins before closing listenFd_ because the thread may still be polling or accepting on it.
  ~ScriptedGateway() {
    Join();
    close(listenFd_);
  }
  // The joinable check makes a second Join a no-op, so a test can join early to read what the
  // script wrote and the destructor's join does nothing more.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Sends bytes as they are, with no framing, so a case can send a malformed header.
Error writeRaw(Stream& s, std::string_view bytes) {
  return s.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Header plus payload in one string; for example, frame(1, "{}") is 11 + 2 = 13 bytes.
std::string frame(uint8_t type, std::string_view payload) {
  auto h = EncodeHeader(type, static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(h.data()), h.size()) + std::string(payload);
}

// ---------------------------------------------------------------------------------------------
// Hello outcomes over plain TCP

TEST(GatewayDial, HelloOutcomes) {
  struct Case {
    const char* name;
    std::string reply;  // raw bytes the gateway sends after reading the hello
    bool closeAfter;    // the gateway hangs up right after replying
    std::string wantErr;  // empty: success
    Error wantIs;
  };
  // "bad magic" replaces the first 4 bytes of a valid frame. "zero length" keeps only the 11
  // header bytes, with length 0. "screen frame" is type 2 with a 5-byte payload: length byte 0,
  // then "jpeg". "hang-up" sends nothing and closes, so EOF comes before any byte. "silence" sends
  // nothing and stays open until the node's 300 ms read timeout.
  std::vector<Case> cases = {
      {"accepted", frame(1, R"({"type":"hello"})"), false, "", {}},
      {"refused with a reason", frame(1, R"({"type":"err","error":"x"})"), false, "x", {}},
      {"other reply", frame(1, R"({"type":"pong"})"), false, "unexpected response: pong", {}},
      {"bad magic", "XXXX" + frame(1, "{}").substr(4), false, "invalid protocol magic", ErrInvalidMagic},
      {"zero length", frame(1, "").substr(0, 11), false, "invalid frame size", ErrInvalidFrameSize},
      {"screen frame", frame(2, std::string("\x00jpeg", 5)), false, "invalid JSON payload", ErrInvalidJSON},
      {"broken JSON", frame(1, "{nope"), false, "invalid JSON payload", ErrInvalidJSON},
      {"hang-up", "", true, "EOF", ErrEOF},
      {"silence until the deadline", "", false, "i/o timeout", ErrIOTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg gotHello;
    bool sawEOF = false;
    ScriptedGateway gw([&](Stream& s) {
      // The gateway reads the hello under its own 5 s limit; if that fails, gotHello stays empty
      // and the check after Join fails.
      auto hello = readMsg(s, 5s);
      if (!hello.ok()) return;
      gotHello = *hello;
      if (!c.reply.empty()) (void)writeRaw(s, c.reply);
      if (c.closeAfter) return;
      // Wait for the node to hang up (or, on success, for the test to close the link).
      s.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      uint8_t b;
      auto r = s.Read(&b, 1);
      // EOF, or a reset when the node closed with unread bytes: either way it hung up.
      sawEOF = !r.ok() && !Is(r.error(), ErrIOTimeout);
    });
    DialOptions opts;
    // This read timeout bounds the wait for the hello reply and keeps the silence case short.
    opts.readTimeout = 300ms;
    // The Full variant sends hostname and passwordHash, so both appear in the expected hello
    // below.
    auto conn = NewGatewayConnFull(gw.addr(), "host", "h-1", "my-pc", "hash123", opts);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      EXPECT_EQ((*conn)->Role(), "host");
      EXPECT_EQ((*conn)->GetSession(), "");
      (void)(*conn)->Close();
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_THAT(conn.error().text(), ::testing::EndsWith(c.wantErr));
      // A default Error is ok(), which here means the case names no sentinel to check with Is.
      if (!c.wantIs.ok()) {
        EXPECT_TRUE(Is(conn.error(), c.wantIs));
      }
    }
    // The script thread writes gotHello and sawEOF, so both are read only after the join.
    gw.Join();
    // The hello is sent before any reply, so it is the same in every case, with keys in
    // EncodeMsgJSON's fixed order.
    EXPECT_EQ(EncodeMsgJSON(gotHello), R"({"type":"hello","role":"host","id":"h-1","hostname":"my-pc","password_hash":"hash123"})");
    // In the close-after case the script returns without waiting, so sawEOF is never set.
    if (!c.closeAfter) {
      EXPECT_TRUE(sawEOF) << "the link was not closed";
    }
  }
}

// NewGatewayConn passes no hostname or password hash, so those keys are left out of the hello. The
// gateway echoes Target back as "sess-" + "h-1".
TEST(GatewayDial, ClientHelloHasNoHostKeysAndLinkCarriesMessages) {
  std::string received;
  ScriptedGateway gw([&](Stream& s) {
    auto hello = readMsg(s, 5s);
    if (!hello.ok()) return;
    received = EncodeMsgJSON(*hello);
    Msg ok;
    ok.Type = "hello";
    (void)writeMsg(s, ok);
    auto next = readMsg(s, 5s);  // the client's request, echoed with a session
    if (!next.ok()) return;
    Msg reply;
    reply.Type = "connect";
    reply.SessionID = "sess-" + next->Target;
    (void)writeMsg(s, reply);
  });
  auto conn = NewGatewayConn(gw.addr(), "client", "c-9");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  Msg req;
  req.Type = "connect";
  req.Target = "h-1";
  ASSERT_TRUE((*conn)->WriteMsg(req).ok());
  auto reply = (*conn)->ReadMsg();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->SessionID, "sess-h-1");
  gw.Join();
  EXPECT_EQ(received, R"({"type":"hello","role":"client","id":"c-9"})");
}

// freePort leaves nothing listening, so the connect is refused. The TLS variant shows the TLS
// error prefix also wraps a failure at the TCP step.
TEST(GatewayDial, ConnectErrors) {
  int port = freePort();
  auto refused = NewGatewayConn("127.0.0.1:" + std::to_string(port), "client", "c");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  auto noPort = NewGatewayConn("127.0.0.1", "client", "c");
  ASSERT_FALSE(noPort.ok());
  EXPECT_THAT(noPort.error().text(), HasSubstr("missing port in address"));

  TLSOptions tls;
  tls.Enabled = true;
  auto tlsRefused = NewGatewayConnTLS("127.0.0.1:" + std::to_string(port), "host", "h", "", "", tls);
  ASSERT_FALSE(tlsRefused.ok());
  EXPECT_EQ(tlsRefused.error().text(),
            "TLS bağlantı hatası: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(GatewayDial, ConnectToAnAddressThatNeverAnswersEndsAtItsTimeLimit) {
  // A listener whose accept queue is full drops further SYNs: the connect never completes.
  int port = 0;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A backlog-0 listener whose queue is filled by connects that are never accepted drops later
  // SYNs.
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The non-blocking connect returns at once; its result is ignored because the socket only has
    // to occupy the queue.
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  DialOptions opts;
  opts.connectTimeout = 300ms;
  // Plain and TLS dials share the TCP connect step, so both end with the same timeout text; TLS
  // only adds the prefix.
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS);
    auto start = std::chrono::steady_clock::now();
    auto conn = NewGatewayConnTLS("127.0.0.1:" + std::to_string(port), "host", "h", "", "", TLSOptions{useTLS, "", false}, opts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(Is(conn.error(), ErrIOTimeout));
    EXPECT_EQ(conn.error().text(), std::string(useTLS ? "TLS bağlantı hatası: " : "") + "dial tcp 127.0.0.1:" +
                                       std::to_string(port) + ": i/o timeout");
    // 5 s is far above the 300 ms limit but below the 10 s default, so a dial that ignored
    // connectTimeout would fail this check.
    EXPECT_LT(took, 5s);
  }
  for (int c : fillers) close(c);
  close(lfd);
}

TEST(GatewayDial, HandshakeWithSilentServerEndsAtItsTimeLimit) {
  // Never writes, so the node's TLS handshake gets no answer and the 200 ms handshakeTimeout ends
  // the dial. Reading until the deadline keeps the connection open meanwhile.
  ScriptedGateway gw([](Stream& s) {
    // Accepts TCP, never speaks TLS; waits until the node gives up.
    s.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    uint8_t buf[4096];
    while (s.Read(buf, sizeof buf).ok()) {
    }
  });
  TLSOptions tls;
  tls.Enabled = true;
  DialOptions opts;
  opts.handshakeTimeout = 200ms;
  auto conn = NewGatewayConnTLS(gw.addr(), "host", "h", "", "", tls, opts);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "TLS bağlantı hatası: handshake timeout");
}

// A cancelled dial ends at once: a hello the server never answers (plain TCP), a TLS
// handshake it never answers (the second connection waits in the listener's queue).
TEST(GatewayDial, CancelEndsTheDialInEveryPhase) {
  // One silent gateway serves both rounds; it accepts only the first connection.
  ScriptedGateway silent([](Stream& s) {
    s.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    uint8_t buf[4096];
    while (s.Read(buf, sizeof buf).ok()) {
    }
  });
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS);
    std::stop_source cancel;
    DialOptions opts;
    opts.cancel = cancel.get_token();
    // The canceller requests stop after 200 ms. A dial must end well under 2 s, while the default
    // limits are 10 s, 15 s and 120 s. The jthread joins at the end of each round.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(200ms);
      cancel.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto conn = NewGatewayConnTLS(silent.addr(), "host", "h", "", "", TLSOptions{useTLS, "", false}, opts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_LT(took, 2s) << conn.error();
  }
}

// ---------------------------------------------------------------------------------------------
// TLS against openssl s_server

class OpenSSLServer : public ::testing::Test {
 protected:
  // Makes one self-signed P-256 certificate for the whole suite, then asks openssl for its SHA-256
  // fingerprint. The results live in heap statics that TearDownTestSuite frees.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto gen = RunProgram("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-keyout", dir_->path() + "/key.pem", "-out", dir_->path() + "/cert.pem",
                                      "-days", "2", "-nodes", "-subj", "/CN=tolvex-test"},
                          "", 20s);
    ASSERT_TRUE(gen.ok()) << gen.error().text();
    auto fp = RunProgram("openssl", {"x509", "-in", dir_->path() + "/cert.pem", "-noout", "-fingerprint", "-sha256"});
    ASSERT_TRUE(fp.ok()) << fp.error().text();
    // "sha256 Fingerprint=AB:CD:..." : upper case with colons.
    std::string out = fp->stdoutText;
    auto eq = out.find('=');
    ASSERT_NE(eq, std::string::npos);
    // Takes the text from after '=' through the last character that is not a newline. For example,
    // '=' at index 18 and the last hex digit at 113 gives substr(19, 95): 64 hex digits and 31
    // colons.
    cliFingerprint_ = new std::string(out.substr(eq + 1, out.find_last_not_of("\r\n") - eq));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete cliFingerprint_;
  }

  // Starts s_server for one connection; `toSend` is queued on its standard input and goes to
  // the node once the session is up.
  void Start(const std::string& toSend) {
    // s_server binds the port freePort just released, serves one connection (-naccept 1), and logs
    // to a file. The wait for "ACCEPT" makes sure it is listening before the node dials; on
    // timeout the message shows its stderr.
    port_ = freePort();
    outPath_ = dir_->path() + "/out" + std::to_string(port_);
    Child::Options o;
    o.stdinPipe = true;
    o.stdoutPath = outPath_;
    o.stderrPath = outPath_ + ".err";
    server_ = Child({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                     dir_->path() + "/cert.pem", "-key", dir_->path() + "/key.pem", "-naccept", "1"},
                    o);
    ASSERT_TRUE(server_.started());
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(outPath_).find("ACCEPT") != std::string::npos; }, 10s))
        << ReadFile(outPath_ + ".err");
    // Bytes written to s_server's stdin go to the node once the session is up, so kHelloFrame
    // arrives as the hello reply.
    if (!toSend.empty()) server_.WriteStdin(toSend);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string serverSaw() const { return ReadFile(outPath_); }
  static std::string expectedFingerprint() { return normalizeFingerprint(*cliFingerprint_); }

  static TempDir* dir_;
  static std::string* cliFingerprint_;
  int port_ = 0;
  std::string outPath_;
  Child server_;
};
TempDir* OpenSSLServer::dir_ = nullptr;
std::string* OpenSSLServer::cliFingerprint_ = nullptr;

const std::string kHelloFrame = frame(1, R"({"type":"hello"})");

// The pin is in openssl's form, upper case with colons, and must still match after normalization.
// Because a pin is given, IsNewFingerprint is false. The queued pong is then read through the
// link. The hello has no password_hash key because the hash is empty.
TEST_F(OpenSSLServer, PinInUpperCaseWithColonsMatches) {
  ASSERT_THAT(*cliFingerprint_, ::testing::MatchesRegex("[0-9A-F:]+"));
  Start(kHelloFrame + frame(1, R"({"type":"pong"})"));
  TLSOptions tls{true, *cliFingerprint_, false};
  auto r = NewGatewayConnTLSWithResult(addr(), "host", "h-7", "pc", "", tls);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->tls.has_value());
  EXPECT_EQ(r->tls->ActualFingerprint, expectedFingerprint());
  EXPECT_EQ(r->tls->ActualFingerprint.size(), 64u);
  EXPECT_FALSE(r->tls->IsNewFingerprint);
  auto pong = r->conn->ReadMsg();
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ(pong->Type, "pong");
  // s_server prints what it receives; its output reaches the file a little later.
  const std::string hello = R"({"type":"hello","role":"host","id":"h-7","hostname":"pc"})";
  EXPECT_TRUE(WaitUntil([&] { return serverSaw().find(hello) != std::string::npos; }, 5s)) << serverSaw();
}

TEST_F(OpenSSLServer, PinMismatchIsRefusedBeforeHello) {
  for (bool skipVerify : {false, true}) {
    SCOPED_TRACE(skipVerify);
    Start(kHelloFrame);
    // The pin normalizes to "00112233" followed by 56 'a', which is 64 hex digits and differs from
    // the actual fingerprint. The error shows the normalized pin, then the actual fingerprint, and
    // skipVerify does not change this. The server output must not contain a hello, because the pin
    // check runs before the hello is written.
    const std::string pin = "00:11-22 33" + std::string(56, 'A');
    TLSOptions tls{true, pin, skipVerify};
    auto r = NewGatewayConnTLSWithResult(addr(), "host", "h", "", "", tls);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "TLS bağlantı hatası: sertifika parmak izi eşleşmiyor\nbeklenen: 00112233" +
                                    std::string(56, 'a') + "\ngerçek: " + expectedFingerprint());
    server_.Wait(5s);
    EXPECT_THAT(serverSaw(), ::testing::Not(HasSubstr("hello")));
  }
}

// With no pin any certificate is accepted, and IsNewFingerprint is true only when skipVerify is
// false. Stop ends s_server before the next round's Start.
TEST_F(OpenSSLServer, NoPinAcceptsAnyCertificate) {
  for (bool skipVerify : {false, true}) {
    SCOPED_TRACE(skipVerify);
    Start(kHelloFrame);
    TLSOptions tls{true, "", skipVerify};
    auto r = NewGatewayConnTLSWithResult(addr(), "client", "c", "", "", tls);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->tls->ActualFingerprint, expectedFingerprint());
    EXPECT_EQ(r->tls->IsNewFingerprint, !skipVerify);
    (void)r->conn->Close();
    server_.Stop();
  }
}

// The reader blocks in ReadMsg because the server sends nothing more. Close from the test thread
// must end that read with ErrClosed while the writer is still sending.
TEST_F(OpenSSLServer, CloseUnblocksReaderWhileWritersRun) {
  Start(kHelloFrame);
  auto r = NewGatewayConnTLSWithResult(addr(), "host", "h", "", "", TLSOptions{true, "", true});
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto conn = r->conn;
  Error readErr;
  std::jthread reader([&] {
    auto m = conn->ReadMsg();  // the server sends nothing more
    readErr = m.ok() ? Error() : m.error();
  });
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::jthread writer([&] {
    conn->SetSession("s1");
    while (!stop.load()) {
      // Each round sends one binary frame of 11 + 1 + 2 + 20000 = 20014 bytes for session "s1",
      // then a ping frame.
      if (!conn->SendScreenFrame(std::string(20000, 'j')).ok() || !conn->SendPing().ok()) break;
      ++sent;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return sent.load() >= 20; }, 10s));
  EXPECT_TRUE(conn->Close().ok());
  // Set after Close, so the writer leaves either through a failed send or through this flag.
  stop = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(Is(readErr, ErrClosed)) << readErr.text();
  // s_server prints what it receives, so finding the ping JSON shows that at least one ping
  // reached it.
  EXPECT_TRUE(WaitUntil([&] { return serverSaw().find(R"({"type":"ping"})") != std::string::npos; }, 5s));
}

}  // namespace
}  // namespace tolvex
