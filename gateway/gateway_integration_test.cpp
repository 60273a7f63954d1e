// SPDX-License-Identifier: Apache-2.0
// Conversations with an in-process gateway over real loopback sockets, with the agent's own
// GatewayConn as the node, plus raw sockets for bad input and one run of the executable. What
// the hub routes where is tested without sockets in hub_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child.hpp"
#include "gateway/loopback_test_support.hpp"
#include "server.hpp"
#include "support/log_capture.hpp"
#include "gateway/jpeg_test_support.hpp"
#include "protocol/gateway_conn.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace tolvex::gateway {
namespace {

using namespace std::chrono_literals;
using testing::MakeJpeg;
using Conn = std::shared_ptr<GatewayConn>;

using ::tolvex::testing::LogCapture;

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }

  // Most cases use hosts without a password, which viewers reach only when passwordless
  // viewers are allowed; the admission cases start their own server without it.
  void StartServer(bool passwordless = true, Link::Settings link = {}) {
    server_.reset();
    ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    static const TlsIdentity identity = *GenerateSelfSigned();
    opts.tls = identity;
    opts.hub.allowPasswordlessViewers = passwordless;
    opts.hub.allowPasswordlessHosts = true;  // most cases here need no password
    opts.link = link;
    opts.threads = 2;
    opts.clock = &clock_;
    opts.sweepInterval = 10ms;
    opts.preHello = preHello_;
    auto s = Server::Start(opts);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
  }

  DialOptions quick() {
    DialOptions d;
    d.readTimeout = 60s;  // a missing answer fails the test instead of waiting 120 s
    return d;
  }
  Conn Host(const std::string& id, const std::string& hostname = "", const std::string& password = "") {
    auto c = NewGatewayConnFull(server_->address(), "host", id, hostname,
                                password.empty() ? "" : Sha256Hex(password), quick());
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }
  // A viewer whose link comes from the loopback address `src` (127.0.0.2, ...).
  Conn ViewerFrom(const std::string& src, const std::string& id) {
    int fd = RawFrom(src);
    if (fd < 0) return nullptr;
    std::string why;
    Conn c = testing::HelloAsViewer(fd, id, 60s, &why);
    EXPECT_TRUE(c) << why;
    return c;
  }
  // A plain TCP connection to the gateway from `src`; -1 on failure.
  int RawFrom(const std::string& src) {
    int fd = testing::LoopbackConnect(server_->port(), src);
    if (fd < 0) ADD_FAILURE() << "connect from " << src << ": " << strerror(errno);
    return fd;
  }
  Conn Viewer(const std::string& id) {
    auto c = NewGatewayConn(server_->address(), "client", id, quick());
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }
  // Viewer asks for the host; returns the reply ("connect" or "err").
  Msg Connect(const Conn& viewer, const std::string& target, const std::string& password = "") {
    Msg m = TypedMsg("connect");
    m.Target = target;
    m.Password = password;
    EXPECT_TRUE(viewer->WriteMsg(m).ok());
    auto r = viewer->ReadMsg();
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Msg{};
  }
  // A viewer in session with a host; the host has read its "connect". Returns the session ID.
  std::string Pair(const Conn& viewer, const Conn& host) {
    Msg r = Connect(viewer, host->ID());
    EXPECT_EQ(r.Type, "connect") << r.Error;
    viewer->SetSession(r.SessionID);
    Msg h = Read(host);
    EXPECT_EQ(h.Type, "connect");
    EXPECT_EQ(h.SessionID, r.SessionID);
    EXPECT_EQ(h.ID, viewer->ID());
    host->SetSession(h.SessionID);
    return r.SessionID;
  }
  Msg Read(const Conn& c) {
    auto r = c->ReadMsg();
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Msg{};
  }
  // The link answers a ping: it is open and nothing else was queued before the pong.
  void ExpectPong(const Conn& c) {
    ASSERT_TRUE(c->SendPing().ok());
    EXPECT_EQ(Read(c).Type, "pong");
  }
  std::vector<std::string> ListHosts(const Conn& viewer) {
    EXPECT_TRUE(viewer->WriteMsg(TypedMsg("list_hosts")).ok());
    Msg r = Read(viewer);
    EXPECT_EQ(r.Type, "list_hosts");
    auto raw = Base64Decode(r.PayloadB64);
    if (!raw.ok()) return {"<bad base64>"};
    return nlohmann::json::parse(*raw).get<std::vector<std::string>>();
  }

  void WaitForSweeps(uint64_t n) {
    uint64_t start = server_->sweeps();
    ASSERT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->sweeps() >= start + n; }, 10s));
  }

  // The link is closed by the gateway: a read sees the end (or a reset) within 5 s.
  static bool ClosedByPeer(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;  // time-out: still open
    }
  }

  FakeClock clock_;
  PreHelloLimiter::Limits preHello_{};
  std::unique_ptr<Server> server_;
};

// ---------------------------------------------------------------------------------------------
// Hello

TEST_F(GatewayTest, HostComingBackWithItsPasswordHashReplacesItsOldLink) {
  Conn old = Host("h1", "box", "123456");
  Conn viewer = Viewer("v1");
  Msg accepted = Connect(viewer, "h1", "123456");
  ASSERT_EQ(accepted.Type, "connect") << accepted.Error;
  ASSERT_EQ(Read(old).Type, "connect");
  // Another machine claiming the ID without the host's password hash is refused.
  auto thief = NewGatewayConnFull(server_->address(), "host", "h1", "x", Sha256Hex("999999"), quick());
  ASSERT_FALSE(thief.ok());
  EXPECT_EQ(thief.error().text(), "id \"h1\" is reserved for another host");
  // The host itself, while its old link still talks: refused.
  ExpectPong(old);
  auto early = NewGatewayConnFull(server_->address(), "host", "h1", "box", Sha256Hex("123456"), quick());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "id \"h1\" is already online");
  // Back after its old link missed a heartbeat: the old link and its session end.
  clock_.Advance(36s);
  Conn back = Host("h1", "box", "123456");
  ASSERT_TRUE(back);
  EXPECT_EQ(Read(viewer).Type, "close");
  auto r = old->ReadMsg();
  EXPECT_FALSE(r.ok());
  ExpectPong(back);
  EXPECT_EQ(ListHosts(viewer), std::vector<std::string>{"h1 (box)"});
}

TEST_F(GatewayTest, MessageBeforeHelloIsRefusedAndTheLinkClosed) {
  // A raw link without the hello exchange.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server_->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  GatewayConn raw(NewSocketStream(fd), "client", "x");
  raw.SetReadTimeout(10s);
  ASSERT_TRUE(raw.WriteMsg(TypedMsg("list_hosts")).ok());
  auto r = raw.ReadMsg();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Type, "err");
  EXPECT_EQ(r->Error, "hello expected");
  EXPECT_TRUE(Is(raw.ReadMsg().error(), ErrEOF));
}

TEST_F(GatewayTest, LinksWithoutHelloAreCappedPerAddressAndInTotalAndEndAfterTenSeconds) {
  LogCapture logs;
  preHello_ = {.perAddress = 3, .total = 5};
  StartServer();
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(RawFrom("127.0.0.2"));
  ASSERT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->preHelloLinks() == 3; }, 5s));
  int over = RawFrom("127.0.0.2");
  EXPECT_TRUE(ClosedByPeer(over));  // a fourth from the same address
  close(over);
  for (int i = 0; i < 2; ++i) idle.push_back(RawFrom("127.0.0.3"));
  ASSERT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->preHelloLinks() == 5; }, 5s));
  // All places taken: the address holding most of them gives up its oldest link, so a real
  // node still comes in at once.
  Conn real = ViewerFrom("127.0.0.4", "real");
  ASSERT_TRUE(real);
  EXPECT_TRUE(ClosedByPeer(idle[0]));
  close(idle[0]);
  idle.erase(idle.begin());
  ASSERT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->preHelloLinks() == 4; }, 5s));
  idle.push_back(RawFrom("127.0.0.4"));
  ASSERT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->preHelloLinks() == 5; }, 5s));
  // Ten seconds after accept, links without hello end; then real nodes come in again.
  clock_.Advance(10s);
  WaitForSweeps(2);
  EXPECT_EQ(server_->preHelloLinks(), 5u);
  clock_.Advance(1ms);
  WaitForSweeps(2);
  for (int fd : idle) {
    EXPECT_TRUE(ClosedByPeer(fd));
    close(fd);
  }
  EXPECT_EQ(server_->preHelloLinks(), 0u);
  Conn a = ViewerFrom("127.0.0.2", "a");
  Conn b = ViewerFrom("127.0.0.2", "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(server_->preHelloLinks(), 0u);
  ExpectPong(a);
}

TEST_F(GatewayTest, BeforeHelloAFrameOver64KiBClosesTheLinkAfterItAnyFrameMayBeFull) {
  for (uint32_t len : {(64u << 10) + 1, MaxFrameSize}) {
    int fd = RawFrom("127.0.0.2");
    auto h = EncodeHeader(FrameTypeJSON, len);
    ASSERT_EQ(send(fd, h.data(), h.size(), 0), static_cast<ssize_t>(h.size()));
    EXPECT_TRUE(ClosedByPeer(fd)) << len;
    close(fd);
  }
  // After hello, a frame of the protocol's full size is taken.
  Conn host = Host("h");
  Conn viewer = Viewer("v");
  std::string sid = Pair(viewer, host);
  DataFrame df;
  df.Type = FrameTypeScreen;
  df.Data = std::string(MaxFrameSize / 2, 'x');
  ASSERT_TRUE(host->SendData(df).ok());
  Msg m = Read(viewer);
  EXPECT_EQ(m.Type, "data");
  EXPECT_EQ(m.SessionID, sid);
}

// ---------------------------------------------------------------------------------------------
// Connect and admission

TEST_F(GatewayTest, WrongPasswordsBlockTheAddressNotTheHost) {
  StartServer(/*passwordless=*/false);
  LogCapture logs;
  Conn host = Host("h", "", "123456");
  Conn attacker = ViewerFrom("127.0.0.2", "x");
  Conn owner = ViewerFrom("127.0.0.3", "owner");
  ASSERT_TRUE(attacker && owner);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Connect(attacker, "h", "00000" + std::to_string(i)).Error, "wrong password");
  // Now even the right password is refused from that address, on any link...
  EXPECT_EQ(Connect(attacker, "h", "123456").Error, "too many wrong passwords, try again later");
  EXPECT_EQ(Connect(ViewerFrom("127.0.0.2", "x2"), "h", "123456").Error, "too many wrong passwords, try again later");
  // ...but another address is not touched by it.
  Msg r = Connect(owner, "h", "123456");
  ASSERT_EQ(r.Type, "connect") << r.Error;
  EXPECT_EQ(Read(host).Type, "connect");
  ASSERT_TRUE(owner->WriteMsg(TypedMsg("close", r.SessionID)).ok());
  EXPECT_EQ(Read(host).Type, "close");
  // Fifteen minutes later the address may try again. The links ping on the way, as nodes
  // do, so the 120 s silence rule does not close them while the time jumps; the steps stay
  // well below the 30 s write limit, so a pong still being written on a slow machine is not
  // taken for a stuck write.
  for (int i = 0; i < 90; ++i) {
    clock_.Advance(10s);
    ExpectPong(host);
    ExpectPong(attacker);
  }
  EXPECT_EQ(Connect(attacker, "h", "123456").Type, "connect");
  EXPECT_TRUE(logs.Has("from 127.0.0.2 gave a wrong password"));
}

// ---------------------------------------------------------------------------------------------
// Relaying

TEST_F(GatewayTest, RelaysEveryTypeUnchangedBothWays) {
  Conn host = Host("h");
  Conn viewer = Viewer("v");
  std::string sid = Pair(viewer, host);

  std::vector<Msg> msgs;
  for (const char* t : {"data", "file_start", "file_chunk", "file_end", "clipboard", "monitor_list",
                        "monitor_changed", "select_monitor"}) {
    Msg m = TypedMsg(t, sid);
    m.PayloadB64 = "AQID";
    m.FileID = "f1";
    m.FileName = "ç ğ.txt";
    m.FileSize = 1 << 20;
    m.ChunkIndex = 3;
    m.ChunkData = "aGVsbG8=";
    m.ClipboardText = "pano \"metni\"\n";
    m.ClipboardType = "text";
    m.Monitors = {MonitorInfo{}};
    m.MonitorIndex = 1;
    m.MonitorChanged = true;
    msgs.push_back(m);
  }
  for (const Msg& m : msgs) {
    ASSERT_TRUE(viewer->WriteMsg(m).ok());
    EXPECT_EQ(Read(host), m) << m.Type << " to the host";
    ASSERT_TRUE(host->WriteMsg(m).ok());
    EXPECT_EQ(Read(viewer), m) << m.Type << " to the viewer";
  }
  // select_monitor as the viewer sends it, without a session: goes to its only session.
  Msg sel = TypedMsg("select_monitor");
  sel.MonitorIndex = 1;
  ASSERT_TRUE(viewer->WriteMsg(sel).ok());
  EXPECT_EQ(Read(host), sel);
  // The host's "accept" is taken quietly; unknown types are ignored.
  ASSERT_TRUE(host->WriteMsg(TypedMsg("accept", sid)).ok());
  ASSERT_TRUE(host->WriteMsg(TypedMsg("whatever", sid)).ok());
  ExpectPong(host);
  ExpectPong(viewer);
}

// ---------------------------------------------------------------------------------------------
// Close and liveness

TEST_F(GatewayTest, LinkEndingClosesItsSessionsOnTheOtherSide) {
  {
    Conn host = Host("h");
    Conn viewer = Viewer("v");
    std::string sid = Pair(viewer, host);
    (void)host->Close();
    Msg c = Read(viewer);
    EXPECT_EQ(c.Type, "close");
    EXPECT_EQ(c.SessionID, sid);
    ExpectPong(viewer);
  }
  ASSERT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->hub().onlineHosts() == 0; }, 5s));
  Conn host = Host("h");
  Conn viewer = Viewer("v2");
  std::string sid = Pair(viewer, host);
  (void)viewer->Close();
  Msg c = Read(host);
  EXPECT_EQ(c.Type, "close");
  EXPECT_EQ(c.SessionID, sid);
  ExpectPong(host);
}

TEST_F(GatewayTest, SilentLinkIsClosedAfter120Seconds) {
  Conn host = Host("h");
  Conn quiet = Viewer("quiet");
  Conn talker = Viewer("talker");
  std::string sid = Pair(quiet, host);
  clock_.Advance(100s);
  ExpectPong(host);
  ExpectPong(talker);
  clock_.Advance(20s);  // quiet: 120 s exactly, still open
  WaitForSweeps(2);  // none may close it
  EXPECT_EQ(server_->links(), 3u);
  ExpectPong(quiet);
  clock_.Advance(120s + 1ms);
  // Everyone was silent for more than 120 s now. The host may go first: then "close" comes
  // before the end of the link.
  auto r = quiet->ReadMsg();
  if (r.ok()) {
    EXPECT_EQ(r->Type, "close");
    r = quiet->ReadMsg();
  }
  EXPECT_FALSE(r.ok());
  ASSERT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->links() == 0; }, 5s));
}

// ---------------------------------------------------------------------------------------------
// TLS and the shared port

TEST_F(GatewayTest, TlsHostPinnedToTheFingerprintAndPlainViewerOnOnePort) {
  std::string fp = GenerateSelfSigned()->fingerprint;  // some other certificate
  std::string real;
  {
    TLSOptions probe{true, "", false};
    auto r = NewGatewayConnTLSWithResult(server_->address(), "host", "probe", "", "", probe, quick());
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->tls);
    EXPECT_TRUE(r->tls->IsNewFingerprint);
    real = r->tls->ActualFingerprint;
  }
  // Pinned in upper case with colons, as an operator might paste it.
  std::string pasted;
  for (size_t i = 0; i < real.size(); i += 2) {
    if (i) pasted += ':';
    pasted += static_cast<char>(std::toupper(real[i]));
    pasted += static_cast<char>(std::toupper(real[i + 1]));
  }
  auto host = NewGatewayConnTLS(server_->address(), "host", "h", "box", "", TLSOptions{true, pasted, false}, quick());
  ASSERT_TRUE(host.ok()) << host.error().text();
  auto wrong = NewGatewayConnTLS(server_->address(), "host", "h2", "", "", TLSOptions{true, fp, true}, quick());
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().text().find("sertifika parmak izi eşleşmiyor"), std::string::npos);

  Conn viewer = Viewer("v");
  std::string sid = Pair(viewer, *host);
  std::string jpeg = MakeJpeg(64, 40);
  ASSERT_TRUE((*host)->SendScreenFrame(jpeg).ok());
  auto df = DecodeDataFrame(Read(viewer).PayloadB64);
  ASSERT_TRUE(df.ok());
  EXPECT_EQ(df->Data, jpeg);
  Msg key = TypedMsg("data", sid);
  key.PayloadB64 = *EncodeDataFrame(DataFrame{.Type = FrameTypeKeyboard, .KeyCode = 65});
  ASSERT_TRUE(viewer->WriteMsg(key).ok());
  EXPECT_EQ(Read(*host), key);
}

// ---------------------------------------------------------------------------------------------
// Bad input

std::string frame(uint8_t type, const std::string& payload) {
  auto h = EncodeHeader(type, static_cast<uint32_t>(payload.size()));
  return std::string(h.begin(), h.end()) + payload;
}

TEST_F(GatewayTest, BadInputClosesOnlyTheOffendingLink) {
  LogCapture logs;
  Conn host = Host("h");
  Conn viewer = Viewer("v");
  std::string sid = Pair(viewer, host);
  const std::string hello = frame(1, R"({"type":"hello","role":"client","id":"bad"})");
  auto header = [](std::string magic, std::string version, uint8_t type, uint32_t len) {
    std::string s = magic + version + static_cast<char>(type);
    for (int i = 3; i >= 0; --i) s += static_cast<char>((len >> (8 * i)) & 0xFF);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"magic", header("TOLX", std::string("\0\1", 2), 1, 2) + "{}", "opens with \"TOLX\": neither a frame nor"},
      {"version", header("TOLV", std::string("\0\2", 2), 1, 2) + "{}", "unsupported protocol version"},
      {"size 0", header("TOLV", std::string("\0\1", 2), 1, 0), "invalid frame size"},
      {"size too large", header("TOLV", std::string("\0\1", 2), 1, MaxFrameSize + 1), "invalid frame size"},
      {"json", frame(1, "{not json"), "invalid JSON payload"},
      {"type of a number", frame(1, R"({"type":7})"), "invalid JSON payload"},
      {"frame type 4", hello + frame(4, "xx"), "unsupported frame type 4"},
      {"frame type 255", frame(255, "xx"), "unsupported frame type 255"},
      {"screen from a viewer", hello + frame(2, std::string("\0", 1) + MakeJpeg(8, 8)),
       "screen frame from a link that is not a host"},
      {"short screen frame", frame(1, R"({"type":"hello","role":"host","id":"bad-host"})") +
                                 frame(2, std::string("\x09", 1) + "abc"),
       "malformed screen frame"},
      {"garbage", std::string(64, '\x01'), "opens with \"\\x01"},
      {"tls garbage", std::string("\x16\x03\x01\x00\x05hello", 10), "link"},
  };
  for (const auto& c : cases) {
    clock_.Advance(1s);  // ends of unknown links are logged at most once a second
    int fd = testing::LoopbackConnect(server_->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(testing::ClosedByGateway(fd)) << c.name;
    close(fd);
    EXPECT_TRUE(::tolvex::testing::WaitUntil([&] { return logs.Has(c.logged); }, 5s)) << c.name;
  }
  // A link that ends in the middle of a frame.
  int fd = testing::LoopbackConnect(server_->port());
  ASSERT_EQ(send(fd, hello.data(), 20, MSG_NOSIGNAL), 20);
  close(fd);
  // The session in progress did not notice any of it.
  std::string jpeg = MakeJpeg(10, 10);
  ASSERT_TRUE(host->SendScreenFrame(jpeg).ok());
  EXPECT_EQ(DecodeDataFrame(Read(viewer).PayloadB64)->Data, jpeg);
  ExpectPong(host);
  ASSERT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->links() == 2; }, 5s));
}

// ---------------------------------------------------------------------------------------------
// Back-pressure

TEST_F(GatewayTest, ViewerThatReadsNothingGetsOnlyTheNewestPictures) {
  Conn host = Host("h");
  Conn viewer = Viewer("v");
  Pair(viewer, host);
  // Each picture carries its number after the image's end.
  std::string base = MakeJpeg(64, 64);
  constexpr int kFrames = 300;
  std::string padding(60000, '\x55');
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(host->SendScreenFrame(base + padding + std::to_string(i)).ok()) << i;
  }
  ExpectPong(host);  // the host never waited for the viewer
  int received = 0;
  for (;;) {
    Msg m = Read(viewer);
    ASSERT_EQ(m.Type, "data");
    auto df = DecodeDataFrame(m.PayloadB64);
    ASSERT_TRUE(df.ok());
    ++received;
    if (df->Data.ends_with(std::to_string(kFrames - 1)) && df->Data.size() == base.size() + padding.size() + 3) break;
  }
  EXPECT_LT(received, kFrames);
}

TEST_F(GatewayTest, PeerThatSendsPingsAndNeverReadsIsThrottledThenClosed) {
#if defined(__SANITIZE_THREAD__)
  // Like the stuck-write case: under ThreadSanitizer the flood does not fill the socket
  // buffers fast enough to reach the throttled state. The normal and AddressSanitizer runs cover it.
  GTEST_SKIP() << "needs real-speed socket buffers";
#endif
  Link::Settings link;
  link.softBacklog = 256u << 10;
  StartServer(true, link);
  int fd = RawFrom("127.0.0.2");
  ASSERT_GE(fd, 0);
  std::string hello = EncodeMsgJSON([] {
    Msg m = TypedMsg("hello");
    m.Role = "client";
    m.ID = "flood";
    return m;
  }());
  auto hh = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(hello.size()));
  std::string ping = EncodeMsgJSON(TypedMsg("ping"));
  auto ph = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(ping.size()));
  std::string pings;
  for (int i = 0; i < 4096; ++i) pings += std::string(ph.begin(), ph.end()) + ping;
  std::string first = std::string(hh.begin(), hh.end()) + hello;
  ASSERT_EQ(send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  // Send pings until the gateway stops taking them for a second: it no longer reads.
  size_t sent = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastProgress < 1s) {
    size_t off = sent % pings.size();  // a partial send goes on where it stopped
    ssize_t n = send(fd, pings.data() + off, pings.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    ASSERT_TRUE(n >= 0 || errno == EAGAIN) << "closed before its write got stuck: " << strerror(errno);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastProgress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_LT(sent, 512u << 20) << "the gateway keeps reading a peer that never reads";
  }
  // Its write is stuck on the full socket: after the write time limit the link closes.
  clock_.Advance(31s);
  WaitForSweeps(2);
  EXPECT_TRUE(ClosedByPeer(fd));
  close(fd);
}

TEST_F(GatewayTest, ControlBacklogPastItsBoundClosesTheSlowLink) {
  Link::Settings link;
  link.queue.maxControlBytes = 1 << 20;
  link.softBacklog = SIZE_MAX;  // no read pause: the bound itself is under test
  StartServer(true, link);
  Conn host = Host("h");
  Conn viewer = Viewer("v");
  std::string sid = Pair(viewer, host);
  Msg chunk = TypedMsg("file_chunk", sid);
  chunk.ChunkData = std::string(100000, 'A');
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    ASSERT_TRUE(host->WriteMsg(chunk).ok());
    closed = server_->hub().sessions() == 0;
  }
  ASSERT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->hub().sessions() == 0; }, 5s));
  // The host hears that its viewer is gone and carries on.
  for (;;) {
    Msg m = Read(host);
    if (m.Type == "close") break;
  }
  ExpectPong(host);
}

TEST_F(GatewayTest, LinkStuckInAWriteIsClosed) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the relay runs many times slower and this test never brings the
  // viewer's write into the stuck state it needs before its rounds run out (the failure is
  // in reaching the state, not in the closing). The normal and AddressSanitizer runs cover it.
  GTEST_SKIP() << "needs real-speed socket buffers";
#endif
  LogCapture logs;
  Conn host = Host("h");
  Conn viewer = Viewer("v");
  std::string sid = Pair(viewer, host);
  // The viewer reads nothing; the host sends more than the socket buffers hold.
  std::atomic<int> written{0};
  std::jthread sender([&] {
    Msg chunk = TypedMsg("file_chunk", sid);
    chunk.ChunkData = std::string(64 << 10, 'A');
    for (int i = 0; i < 400 && host->WriteMsg(chunk).ok(); ++i) written++;
  });
  // Stuck: the viewer's backlog is so large that the host's link is no longer read, and no
  // message has been relayed for a while.
  uint64_t last = UINT64_MAX;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(::tolvex::testing::WaitUntil(
      [&] {
        uint64_t n = server_->hub().stats().messagesRelayed;
        if (n != last) {
          last = n;
          since = std::chrono::steady_clock::now();
        }
        return n > 0 && std::chrono::steady_clock::now() - since > 2s;
      },
      120s));
  WaitForSweeps(2);
  clock_.Advance(20s);
  WaitForSweeps(2);
  EXPECT_EQ(server_->hub().sessions(), 1u);  // 20 s into the write: still open
  // Once the buffers are full the write stays unfinished; on a slow machine that may take a
  // few rounds, each far below the 120 s idle limit in total.
  for (int round = 0; round < 5 && !logs.Has("a write took longer"); ++round) {
    clock_.Advance(15s);
    WaitForSweeps(2);
  }
  EXPECT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->hub().sessions() == 0; }, 10s));
  EXPECT_TRUE(logs.Has("a write took longer than the write time limit"));
  sender.join();
  for (;;) {
    Msg m = Read(host);
    if (m.Type == "close" || m.Type.empty()) break;
  }
  ExpectPong(host);
}

// ---------------------------------------------------------------------------------------------
// The executable

TEST(GatewayExecutable, PrintsItsFingerprintAndServesPinnedTls) {
  ::tolvex::testing::TempDir dir;
  std::string err = dir.path() + "/stderr";
  ::tolvex::testing::Child gw({TOLVEX_GATEWAY_EXE, "-listen", "127.0.0.1:0", "-state", dir.path() + "/state",
                               "-allow-passwordless-viewers"},
                              {.stderrPath = err});
  std::string addr, fp;
  ASSERT_TRUE(::tolvex::testing::WaitUntil(
      [&] {
        std::string text = ::tolvex::testing::ReadFile(err);
        auto a = text.find("listening on ");
        auto f = text.find("TLS fingerprint: ");
        if (a == std::string::npos || f == std::string::npos || text.find('\n', f) == std::string::npos) return false;
        addr = text.substr(a + 13, text.find(' ', a + 13) - (a + 13));
        fp = text.substr(f + 17, 64);
        return true;
      },
      10s));
  std::string text = ::tolvex::testing::ReadFile(err);
  EXPECT_NE(text.find("WARNING: -allow-passwordless-viewers"), std::string::npos);
  EXPECT_NE(text.find("new self-signed certificate"), std::string::npos);
  auto host = NewGatewayConnTLS(addr, "host", "h", "", Sha256Hex("123456"), TLSOptions{true, fp, false});
  ASSERT_TRUE(host.ok()) << host.error().text() << "\n" << text;
  auto viewer = NewGatewayConn(addr, "client", "v");
  ASSERT_TRUE(viewer.ok()) << viewer.error().text();
  Msg c;
  c.Type = "connect";
  c.Target = "h";
  ASSERT_TRUE((*viewer)->WriteMsg(c).ok());
  EXPECT_EQ((*viewer)->ReadMsg()->Type, "connect");
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(10s), 0);

  // -h lists the options.
  std::string help = dir.path() + "/help";
  ::tolvex::testing::Child h({TOLVEX_GATEWAY_EXE, "-h"}, {.stderrPath = help});
  EXPECT_EQ(h.Wait(10s), 0);
  std::string usage = ::tolvex::testing::ReadFile(help);
  for (const char* opt : {"-listen", "-cert", "-key", "-state", "-allow-passwordless-viewers", "-allow-passwordless-hosts"}) {
    EXPECT_NE(usage.find(opt), std::string::npos) << opt;
  }
}

TEST(GatewayExecutable, KeepsServingUnderALowDescriptorLimit) {
  ::tolvex::testing::TempDir dir;
  std::string err = dir.path() + "/stderr";
  // 128 descriptors, soft and hard: the gateway keeps a reserve and never runs out.
  ::tolvex::testing::Child gw({"/usr/bin/prlimit", "--nofile=128:128", TOLVEX_GATEWAY_EXE, "-listen", "127.0.0.1:0",
                               "-state", dir.path() + "/state", "-allow-passwordless-hosts"},
                              {.stderrPath = err});
  std::string addr;
  ASSERT_TRUE(::tolvex::testing::WaitUntil(
      [&] {
        std::string text = ::tolvex::testing::ReadFile(err);
        auto a = text.find("listening on ");
        if (a == std::string::npos || text.find(' ', a + 13) == std::string::npos) return false;
        addr = text.substr(a + 13, text.find(' ', a + 13) - (a + 13));
        return true;
      },
      10s));
  uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // 200 idle connections from eight addresses, more than the gateway has descriptors.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000002 + i % 8);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(1500ms);  // let it take them all in
  ASSERT_FALSE(gw.Wait(0ms).has_value()) << ::tolvex::testing::ReadFile(err);
  for (int fd : idle) close(fd);
  // The crowd gone, a real host comes in at once.
  auto host = NewGatewayConnFull(addr, "host", "h", "", Sha256Hex("123456"));
  ASSERT_TRUE(host.ok()) << host.error().text();
  std::string text = ::tolvex::testing::ReadFile(err);
  EXPECT_EQ(text.find("Too many open files"), std::string::npos) << text;
  // Refusals are logged at most once a second.
  size_t lines = 0;
  for (size_t p = text.find("accept: "); p != std::string::npos; p = text.find("accept: ", p + 1)) ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 4u) << text;
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(10s), 0);
}

}  // namespace
}  // namespace tolvex::gateway
