// SPDX-License-Identifier: Apache-2.0
// The web side of an in-process gateway over real loopback sockets: the page and its
// headers, HTTP abuse (raw sockets), and the WebSocket link as a viewer of a real TCP host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "gateway/http/ws_test_support.hpp"
#include "gateway/server.hpp"
#include "gateway/jpeg_test_support.hpp"
#include "gateway/loopback_test_support.hpp"
#include "gateway/send_backlog.hpp"
#include "support/child.hpp"
#include "support/log_capture.hpp"
#include "protocol/gateway_conn.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace tolvex::gateway {
namespace {

using testing::WsViewer;

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A raw TCP connection for requests the way an attacker writes them.
class Raw {
 public:
  explicit Raw(uint16_t port, const std::string& from = "127.0.0.1") {
    fd_ = testing::LoopbackConnect(port, from);
    ok_ = fd_ >= 0;
  }
  ~Raw() { close(fd_); }
  bool ok() const { return ok_; }
  void Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Everything until the peer closes (or `timeout` of silence).
  std::string ReadAll(std::chrono::milliseconds timeout = 5s) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // One response: its head and as many body bytes as Content-Length says.
  std::string ReadResponse(std::chrono::milliseconds timeout = 5s) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        auto p = out.find("Content-Length: ");
        if (p != std::string::npos && p < end) len = std::stoul(out.substr(p + 16));
        if (out.size() >= end + 4 + len) return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // True when the peer closed within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string header(const std::string& response, const std::string& name) {
  auto head = response.substr(0, response.find("\r\n\r\n"));
  std::string key = "\r\n" + name + ": ";
  auto p = head.find(key);
  if (p == std::string::npos) return {};
  p += key.size();
  return head.substr(p, head.find("\r\n", p) - p);
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(true); }

  void StartServer(bool web) {
    server_.reset();
    ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.threads = 2;
    opts.clock = &clock_;
    opts.sweepInterval = 10ms;
    if (web) {
      WebOptions w;
      w.sweepInterval = 10ms;
      opts.web = w;
    }
    auto s = Server::Start(opts);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
  }
  std::string Get(const std::string& request) {
    Raw r(server_->port());
    EXPECT_TRUE(r.ok());
    r.Write(request);
    return r.ReadResponse();
  }
  // A host on plain TCP with password "secret".
  std::shared_ptr<GatewayConn> Host(const std::string& id) {
    DialOptions d;
    d.readTimeout = 30s;
    auto c = NewGatewayConnFull(server_->address(), "host", id, "", Sha256Hex("secret"), d);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }
  void Hello(WsViewer& v, const std::string& id) {
    Msg m = TypedMsg("hello");
    m.Role = "client";
    m.ID = id;
    v.Send(m);
    EXPECT_EQ(v.ReadMsg().Type, "hello");
  }
  void WaitSweeps(uint64_t n = 2) {
    uint64_t start = server_->web()->sweeps();
    for (int i = 0; i < 500 && server_->web()->sweeps() < start + n; ++i) std::this_thread::sleep_for(10ms);
  }

  FakeClock clock_;
  std::unique_ptr<Server> server_;
};

TEST_F(WebTest, ServesThePageWithStrictHeadersAndRevalidation) {
  std::string r = Get("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
  std::string csp = header(r, "Content-Security-Policy");
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
  EXPECT_NE(r.find("<canvas id=\"screen\""), std::string::npos);
  std::string etag = header(r, "ETag");
  ASSERT_FALSE(etag.empty());

  std::string again = Get("GET /index.html HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + etag + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(again), "HTTP/1.1 304 Not Modified");

  std::string js = Get("GET /app.js?v=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(js), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(js, "Content-Type"), "text/javascript; charset=utf-8");

  // Two requests on one kept-alive connection.
  Raw keep(server_->port());
  keep.Write("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string both = keep.ReadAll();
  EXPECT_EQ(statusLine(both), "HTTP/1.1 200 OK");
  EXPECT_NE(both.find("HTTP/1.1 404 Not Found"), std::string::npos) << both;
}

TEST_F(WebTest, RefusesWhatItDoesNotServe) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"unknown path", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"dot dot", "GET /../index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"post", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 405 Method Not Allowed"},
      {"delete unknown", "DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"oversized header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many headers", "GET / HTTP/1.1\r\n" + [] {
         std::string s;
         for (int i = 0; i < 900; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
         return s;
       }() + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"large body", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"not a method", "GARBAGE\r\n\r\n", ""},  // closed at once, without an answer
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"ws without upgrade", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
  };
  for (const auto& c : cases) {
    std::string r = Get(c.request);
    EXPECT_EQ(statusLine(r), c.status) << c.name;
    if (c.status.find("405") != std::string::npos) {
      EXPECT_EQ(header(r, "Allow"), "GET, HEAD") << c.name;
    }
  }
  // The relay still works after all that.
  EXPECT_NE(Host("h1"), nullptr);
}

TEST_F(WebTest, CrossSiteUpgradeIsRefused) {
  std::string port = std::to_string(server_->port());
  for (std::string origin : {"http://evil.example", "http://127.0.0.1:1", "null"}) {
    WsViewer v(server_->port(), origin);
    EXPECT_FALSE(v.Handshake().ok()) << origin;  // refused: an error
  }
  WsViewer same(server_->port(), "http://127.0.0.1:" + port);
  EXPECT_TRUE(same.Handshake().ok());
  WsViewer none(server_->port());  // not a browser page
  EXPECT_TRUE(none.Handshake().ok());
  EXPECT_TRUE(SameOrigin("https://GW.example:7070", "gw.example:7070"));
  EXPECT_FALSE(SameOrigin("https://gw.example:7070", "gw.example"));
}

TEST_F(WebTest, BrowserViewerDrivesAHostThroughTheHub) {
  auto host = Host("402-517-093");
  ASSERT_NE(host, nullptr);
  WsViewer v(server_->port());
  ASSERT_TRUE(v.Handshake().ok());
  Hello(v, "web-1");

  v.Send(TypedMsg("list_hosts"));
  Msg list = v.ReadMsg();
  EXPECT_EQ(list.Type, "list_hosts");

  Msg c = TypedMsg("connect");
  c.Target = "402-517-093";
  c.Password = "nope";
  v.Send(c);
  Msg r = v.ReadMsg();
  EXPECT_EQ(r.Type, "err");
  EXPECT_EQ(r.Error, "wrong password");

  c.Password = "secret";
  v.Send(c);
  r = v.ReadMsg();
  ASSERT_EQ(r.Type, "connect") << r.Error;
  auto hc = host->ReadMsg();
  ASSERT_TRUE(hc.ok());
  EXPECT_EQ(hc->Type, "connect");
  EXPECT_EQ(hc->ID, "web-1");
  host->SetSession(hc->SessionID);

  // A picture reaches the browser as the host's own binary frame.
  std::string jpeg = testing::MakeJpeg(64, 48);
  ASSERT_TRUE(host->SendScreenFrame(jpeg).ok());
  auto [type, payload] = v.Read();
  ASSERT_EQ(type, FrameTypeBinaryScreen);
  std::string sid = hc->SessionID;
  EXPECT_EQ(payload, std::string(1, static_cast<char>(sid.size())) + sid + jpeg);

  // Input from the browser reaches the host unchanged.
  Msg d = TypedMsg("data");
  d.SessionID = sid;
  d.PayloadB64 = *EncodeDataFrame(DataFrame{.Type = FrameTypeMouse, .MouseX = 5, .MouseY = 7});
  v.Send(d);
  auto got = host->ReadMsg();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Type, "data");
  EXPECT_EQ(got->PayloadB64, d.PayloadB64);

  v.Send(TypedMsg("ping"));
  EXPECT_EQ(v.ReadMsg().Type, "pong");

  // The host goes away: the browser hears "close".
  (void)host->Close();
  EXPECT_EQ(v.ReadMsg().Type, "close");
}

// A viewer that reads slower than the host sends pictures: the backlog waits in the gateway's
// queue (where pictures are dropped and sound goes first), not in the kernel's send buffer,
// so a sound frame sent after megabytes of pictures reaches the viewer after little more
// than what the viewer's own receive buffer held.
TEST_F(WebTest, SoundPassesPicturesAViewerHasNotReadYet) {
  auto host = Host("402-517-094");
  ASSERT_NE(host, nullptr);
  WsViewer v(server_->port(), "", "127.0.0.1", "", 64 << 10);
  ASSERT_TRUE(v.Handshake().ok());
  Hello(v, "web-slow");
  Msg c = TypedMsg("connect");
  c.Target = "402-517-094";
  c.Password = "secret";
  v.Send(c);
  ASSERT_EQ(v.ReadMsg().Type, "connect");
  auto hc = host->ReadMsg();
  ASSERT_TRUE(hc.ok());
  host->SetSession(hc->SessionID);

  // Twice the most a socket's send buffer grows to here, all before the sound frame; the
  // viewer reads nothing until the gateway has relayed the sound frame.
  const std::string jpeg = testing::MakeJpeg(1280, 720, 95);
  const size_t pictures = 2 * (4u << 20) / jpeg.size() + 1;
  for (size_t i = 0; i < pictures; ++i) ASSERT_TRUE(host->SendScreenFrame(jpeg).ok());
  const std::string sound = std::string("\x01\x00\x00\x00\x07", 5) + "opus packet";
  ASSERT_TRUE(host->SendAudioFrame(sound).ok());
  for (int i = 0; i < 1000 && server_->hub().stats().audioRelayed == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->hub().stats().audioRelayed, 1u);

  size_t before = 0;
  for (;;) {
    auto [type, payload] = v.Read();
    ASSERT_NE(type, 0) << "the link ended before the sound frame";
    if (type == FrameTypeBinaryAudio) {
      EXPECT_EQ(payload, std::string(1, static_cast<char>(hc->SessionID.size())) + hc->SessionID + sound);
      break;
    }
    ASSERT_EQ(type, FrameTypeBinaryScreen);
    before += HeaderSize + payload.size();
  }
  // What the viewer's buffer held, what the kernel may keep unsent (with one segment over),
  // and the rest of the picture being written when the sound frame came.
  const size_t bound = v.ReceiveBuffer() + kMaxUnsentBytes + (64u << 10) + jpeg.size() + HeaderSize;
  EXPECT_LE(before, bound) << pictures << " pictures of " << jpeg.size() << " bytes";
}

TEST_F(WebTest, BadMessagesEndTheLink) {
  std::string big(HeaderSize + MaxFrameSize + 1, 'x');
  auto h = EncodeHeader(FrameTypeJSON, MaxFrameSize);
  std::memcpy(big.data(), h.data(), h.size());
  struct Case {
    const char* name;
    std::string bytes;
    bool binary;
  } cases[] = {
      {"text message", EncodeMsgFrame(TypedMsg("ping")), false},
      {"short", "TOLV", true},
      {"bad magic", "XOLV" + EncodeMsgFrame(TypedMsg("ping")).substr(4), true},
      {"length differs", EncodeMsgFrame(TypedMsg("ping")) + "x", true},
      {"over the message bound", big, true},
      {"not json", std::string(reinterpret_cast<const char*>(EncodeHeader(1, 3).data()), HeaderSize) + "abc", true},
  };
  for (const auto& c : cases) {
    WsViewer v(server_->port());
    ASSERT_TRUE(v.Handshake().ok()) << c.name;
    v.SendRaw(c.bytes, c.binary);
    EXPECT_EQ(v.Read().first, 0) << c.name;  // closed without an answer to speak of
  }
}

TEST_F(WebTest, SilentConnectionsAreClosedByTheClock) {
  Raw idle(server_->port());
  idle.Write("GET / HTTP/1.1\r\n");  // an unfinished request head
  WsViewer v(server_->port());
  ASSERT_TRUE(v.Handshake().ok());
  Hello(v, "quiet");
  WaitSweeps();
  EXPECT_FALSE(idle.ClosedWithin(50ms));

  clock_.Advance(21s);  // past the request limit, not the link's
  WaitSweeps();
  EXPECT_TRUE(idle.ClosedWithin(2s));
  v.Send(TypedMsg("ping"));
  EXPECT_EQ(v.ReadMsg().Type, "pong");

  clock_.Advance(121s);
  WaitSweeps();
  EXPECT_EQ(v.ReadMsg().Type, "<closed>");
}

// A crowd of silent WebSockets from one address: each holds a place among links without
// hello, like a TCP link, with the same deadline and the same small message bound.
TEST_F(WebTest, WebSocketsWithoutHelloAreCappedPerAddressAndClosedAfterTenSeconds) {
  std::vector<std::unique_ptr<WsViewer>> crowd;
  int upgraded = 0;
  for (int i = 0; i < 40; ++i) {
    crowd.push_back(std::make_unique<WsViewer>(server_->port(), "", "127.0.0.2"));
    if (crowd.back()->Handshake().ok()) ++upgraded;
  }
  EXPECT_EQ(upgraded, 32);
  EXPECT_EQ(server_->preHelloLinks(), 32u);
  EXPECT_GE(server_->links(), 32u);  // web links count against the descriptor bound too

  // Others still get in, over TCP and over WebSocket.
  int fd = testing::LoopbackConnect(server_->port(), "127.0.0.3");
  ASSERT_GE(fd, 0);
  auto tcp = testing::HelloAsViewer(fd, "tcp-viewer", 5s);
  ASSERT_NE(tcp, nullptr);
  WsViewer real(server_->port(), "", "127.0.0.4");
  ASSERT_TRUE(real.Handshake().ok());
  Hello(real, "web-viewer");

  // A hello larger than a hello can be is refused before it is answered; after the hello
  // large messages are fine.
  Msg bigHello = TypedMsg("hello");
  bigHello.Role = "client";
  bigHello.ID = "big";
  std::string padded = EncodeMsgFrame(bigHello);
  std::string json = padded.substr(HeaderSize);
  json.insert(json.size() - 1, ",\"pad\":\"" + std::string(100 << 10, 'p') + "\"");
  auto head = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(json.size()));
  WsViewer big(server_->port(), "", "127.0.0.5");
  ASSERT_TRUE(big.Handshake().ok());
  big.SendRaw(std::string(reinterpret_cast<const char*>(head.data()), head.size()) + json);
  EXPECT_EQ(big.ReadMsg().Type, "<closed>");
  Msg bigPing = TypedMsg("ping");
  std::string pj = EncodeMsgJSON(bigPing);
  pj.insert(pj.size() - 1, ",\"pad\":\"" + std::string(100 << 10, 'p') + "\"");
  auto ph = EncodeHeader(FrameTypeJSON, static_cast<uint32_t>(pj.size()));
  real.SendRaw(std::string(reinterpret_cast<const char*>(ph.data()), ph.size()) + pj);
  EXPECT_EQ(real.ReadMsg().Type, "pong");

  // Ten seconds on, the silent ones are gone and their places free; the viewers stay.
  clock_.Advance(11s);
  WaitSweeps();
  for (size_t i = 0; i < crowd.size(); ++i) EXPECT_EQ(crowd[i]->ReadMsg().Type, "<closed>") << i;
  EXPECT_TRUE(::tolvex::testing::WaitUntil([&] { return server_->preHelloLinks() == 0; }, 5s));
  real.Send(TypedMsg("ping"));
  EXPECT_EQ(real.ReadMsg().Type, "pong");
  EXPECT_TRUE(tcp->WriteMsg(TypedMsg("ping")).ok());
  EXPECT_EQ(tcp->ReadMsg()->Type, "pong");
}

// Bytes that can start neither a frame, nor TLS, nor an HTTP request end the link at once
// (the clock does not move here: no deadline is involved).
TEST_F(WebTest, FirstBytesThatStartNothingCloseTheLinkAtOnce) {
  for (std::string start : {std::string("\x00\x01", 2), std::string("hello"), std::string("GEX "),
                            std::string("\r\n"), std::string("TOLX")}) {
    Raw r(server_->port());
    r.Write(start);
    EXPECT_TRUE(r.ClosedWithin(2s)) << Quote(start);
  }
  // The start of a real request or frame waits for the rest.
  for (std::string start : {"GE", "TOL", "HEAD"}) {
    Raw r(server_->port());
    r.Write(start);
    EXPECT_FALSE(r.ClosedWithin(200ms)) << start;
  }
  EXPECT_TRUE(CanStartLink("TOLV", false));
  EXPECT_FALSE(CanStartLink("GET ", false));
  EXPECT_TRUE(CanStartLink("OPTI", true));
}

// A page under a foreign name that leads to the gateway (DNS rebinding) sends that name as
// Origin and Host alike: the upgrade is refused unless the gateway serves that name.
TEST_F(WebTest, WebSocketOnlyForNamesTheGatewayServes) {
  std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {{"evil.example:" + port, false}, {"rebind.attacker.test", false}, {"localhost:" + port, true},
               {"127.0.0.1:" + port, true},     {"[::1]:" + port, true},        {"gw.example:" + port, false}};
  for (const auto& c : cases) {
    WsViewer v(server_->port(), "http://" + c.host, "127.0.0.1", c.host);
    EXPECT_EQ(v.Handshake().ok(), c.ok) << c.host;
  }
  // Names given by the operator are served.
  server_.reset();
  ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  opts.clock = &clock_;
  WebOptions w;
  w.serverNames = {"GW.example."};
  opts.web = w;
  auto s = Server::Start(opts);
  ASSERT_TRUE(s.ok());
  std::string named = "gw.example:" + std::to_string((*s)->port());
  WsViewer v((*s)->port(), "http://" + named, "127.0.0.1", named);
  EXPECT_TRUE(v.Handshake().ok());
  EXPECT_TRUE(ServedHost("a.localhost", {}));
  EXPECT_FALSE(ServedHost("", {}));
  EXPECT_FALSE(ServedHost("localhost.evil.example", {}));
}

// Thousands of refused requests from unknown peers cost a line a second, not a line each,
// and what the peer wrote is cut short.
TEST_F(WebTest, RefusalsAreLoggedAtMostOnceASecondWithTheirCount) {
  ::tolvex::testing::LogCapture logs;
  std::string port = std::to_string(server_->port());
  std::string origin = "http://" + std::string(4000, 'e') + ".example";
  for (int i = 0; i < 200; ++i) {
    Raw r(server_->port(), i % 2 ? "127.0.0.6" : "127.0.0.7");
    r.Write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + origin + "\r\n\r\n");
    EXPECT_EQ(statusLine(r.ReadResponse()), "HTTP/1.1 403 Forbidden");
  }
  EXPECT_EQ(logs.Count("WebSocket from another site refused"), 1);
  EXPECT_LT(logs.All().size(), 2000u) << logs.All().substr(0, 500);
  clock_.Advance(2s);
  Raw r(server_->port());
  r.Write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + origin + "\r\n\r\n");
  (void)r.ReadResponse();
  EXPECT_TRUE(logs.Has("(199 similar lines held back)")) << logs.All().substr(0, 1000);
}

TEST(WebOff, HttpIsNotServedWithoutTheWebSide) {
  FakeClock clock;
  ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  opts.clock = &clock;
  auto s = Server::Start(opts);
  ASSERT_TRUE(s.ok());
  Raw r((*s)->port());
  r.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.ReadAll(), "");
}

}  // namespace
}  // namespace tolvex::gateway
