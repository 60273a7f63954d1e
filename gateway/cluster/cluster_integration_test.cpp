// SPDX-License-Identifier: Apache-2.0
// Two gateways of one cluster in this process, sharing a real redis-server on loopback and
// one certificate; the agent's own GatewayConn as hosts and viewers. The fake clock drives
// the hub's time rules; claims live in Redis's own time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "cluster/cluster_store.hpp"
#include "cluster/shared_admission.hpp"
#include "gateway/cluster/redis_test_support.hpp"
#include "protocol/gateway_conn.hpp"
#include "gateway/loopback_test_support.hpp"
#include "gateway/http/ws_test_support.hpp"
#include "server.hpp"
#include "support/log_capture.hpp"
#include "gateway/jpeg_test_support.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace tolvex::gateway {
namespace {

using namespace std::chrono_literals;
using Conn = std::shared_ptr<GatewayConn>;
using ::tolvex::testing::WaitUntil;
using testing::MakeJpeg;

constexpr const char* kSecret = "a-cluster-secret-for-tests";

using ::tolvex::testing::LogCapture;

const TlsIdentity& identity() {
  static const TlsIdentity id = *GenerateSelfSigned();
  return id;
}

// A raw TCP connection to 127.0.0.1:port, after writing `prefix` (a PROXY header).
int rawConnect(uint16_t port, const std::string& prefix = {}) {
  return testing::LoopbackConnect(port, "127.0.0.1", prefix);
}

// A PROXY v2 header for a TCP/IPv4 client at src:sport.
std::string proxyHeader(const std::string& src, uint16_t sport, uint8_t command = 0x21, uint16_t len = 12) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h.push_back(static_cast<char>(command));
  h.push_back(0x11);
  h.push_back(static_cast<char>(len >> 8));
  h.push_back(static_cast<char>(len & 0xFF));
  in_addr s{}, d{};
  inet_pton(AF_INET, src.c_str(), &s);
  inet_pton(AF_INET, "127.0.0.1", &d);
  std::string body(reinterpret_cast<const char*>(&s), 4);
  body.append(reinterpret_cast<const char*>(&d), 4);
  body.push_back(static_cast<char>(sport >> 8));
  body.push_back(static_cast<char>(sport & 0xFF));
  body.push_back(0x1B);
  body.push_back(0x9E);
  body.resize(std::min<size_t>(len, 4096), '\0');
  return h + body;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.available()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(redis_.Start()) << redis_.log();
  }

  std::unique_ptr<Server> StartNode(const std::string& name, bool passwordless = false,
                                    const std::function<void(ServerOptions&)>& tune = {}) {
    ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.tls = identity();
    opts.hub.allowPasswordlessHosts = passwordless;
    opts.hub.allowPasswordlessViewers = passwordless;
    opts.threads = 2;
    opts.clock = &clock_;
    opts.sweepInterval = 10ms;
    ClusterOptions c;
    c.redis = redis_.address();
    c.secret = kSecret;
    c.nodeID = name;
    c.claimTTL = 3s;
    c.storeTimeout = 300ms;
    opts.cluster = c;
    if (tune) tune(opts);
    auto s = Server::Start(opts);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  static DialOptions quick() {
    DialOptions d;
    d.readTimeout = 20s;
    return d;
  }
  static Result<Conn> DialHost(Server& s, const std::string& id, const std::string& password,
                               const std::string& hostname = "box") {
    return NewGatewayConnTLS(s.address(), "host", id, hostname, Sha256Hex(password),
                             TLSOptions{true, identity().fingerprint, false}, quick());
  }
  static Conn Host(Server& s, const std::string& id, const std::string& password) {
    auto c = DialHost(s, id, password);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }
  static Conn Viewer(Server& s, const std::string& id) {
    auto c = NewGatewayConn(s.address(), "client", id, quick());
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }
  static Msg Read(const Conn& c) {
    auto r = c->ReadMsg();
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Msg{};
  }
  // The session `sid` relays `rounds` times a picture to its viewer and input back to its host.
  static void ExpectRelaysBothWays(const Conn& host, const Conn& viewer, const std::string& sid, int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      ASSERT_TRUE(host->SendScreenFrame(MakeJpeg(32, 32)).ok());
      EXPECT_EQ(Read(viewer).Type, "data");
      Msg d = TypedMsg("data", sid);
      d.PayloadB64 = "eA==";
      ASSERT_TRUE(viewer->WriteMsg(d).ok());
      EXPECT_EQ(Read(host).PayloadB64, "eA==");
    }
  }
  static Msg Connect(const Conn& viewer, const std::string& target, const std::string& password) {
    Msg m = TypedMsg("connect");
    m.Target = target;
    m.Password = password;
    EXPECT_TRUE(viewer->WriteMsg(m).ok());
    return Read(viewer);
  }
  static std::vector<std::string> ListHosts(const Conn& viewer) {
    EXPECT_TRUE(viewer->WriteMsg(TypedMsg("list_hosts")).ok());
    Msg r = Read(viewer);
    if (r.Type != "list_hosts") return {"<" + r.Type + ": " + r.Error + ">"};
    auto raw = Base64Decode(r.PayloadB64);
    if (!raw.ok()) return {"<bad base64>"};
    return nlohmann::json::parse(*raw).get<std::vector<std::string>>();
  }

  ::tolvex::gateway::testing::RedisServer redis_;
  FakeClock clock_;
};

TEST_F(ClusterTest, ViewerOnOneNodeWorksWithAHostOnTheOther) {
  auto a = StartNode("node-a");
  auto b = StartNode("node-b");
  ASSERT_TRUE(a && b);
  Conn host = Host(*a, "h1", "abc123");
  Conn viewer = Viewer(*b, "v1");
  ASSERT_TRUE(host && viewer);
  EXPECT_EQ(ListHosts(viewer), std::vector<std::string>{"h1 (box)"});

  Msg r = Connect(viewer, "h1", "abc123");
  ASSERT_EQ(r.Type, "connect") << r.Error;
  viewer->SetSession(r.SessionID);
  Msg h = Read(host);
  ASSERT_EQ(h.Type, "connect");
  EXPECT_EQ(h.SessionID, r.SessionID);
  EXPECT_EQ(h.ID, "v1");
  host->SetSession(h.SessionID);

  // Every relayed type crosses the link between the nodes unchanged, both ways.
  for (const char* type : {"data", "file_start", "file_chunk", "file_end", "clipboard", "select_monitor"}) {
    Msg m = TypedMsg(type, r.SessionID);
    m.PayloadB64 = "cGF5bG9hZA==";
    m.FileID = "f1";
    m.ChunkIndex = 3;
    ASSERT_TRUE(viewer->WriteMsg(m).ok());
    Msg got = Read(host);
    EXPECT_EQ(EncodeMsgJSON(got), EncodeMsgJSON(m)) << type;
  }
  for (const char* type : {"data", "file_start", "file_chunk", "file_end", "monitor_list", "monitor_changed"}) {
    Msg m = TypedMsg(type, h.SessionID);
    m.PayloadB64 = "eA==";
    m.FileName = "a.txt";
    ASSERT_TRUE(host->WriteMsg(m).ok());
    Msg got = Read(viewer);
    EXPECT_EQ(EncodeMsgJSON(got), EncodeMsgJSON(m)) << type;
  }
  // A message without its session ID is named on the way (the link between nodes carries many).
  Msg bare = TypedMsg("clipboard");
  bare.ClipboardText = "hi";
  ASSERT_TRUE(host->WriteMsg(bare).ok());
  Msg got = Read(viewer);
  EXPECT_EQ(got.Type, "clipboard");
  EXPECT_EQ(got.ClipboardText, "hi");

  // A screen picture arrives as the viewer's screen data frame.
  std::string jpeg = MakeJpeg(64, 48);
  ASSERT_TRUE(host->SendScreenFrame(jpeg).ok());
  Msg screen = Read(viewer);
  ASSERT_EQ(screen.Type, "data");
  auto df = DecodeDataFrame(screen.PayloadB64);
  ASSERT_TRUE(df.ok());
  EXPECT_EQ(df->Type, FrameTypeScreen);
  EXPECT_EQ(df->Width, 64);
  EXPECT_EQ(df->Data, jpeg);

  // The viewer leaves: the host hears "close"; a new session works; the host's end reaches the viewer.
  ASSERT_TRUE(viewer->WriteMsg(TypedMsg("close", r.SessionID)).ok());
  EXPECT_EQ(Read(host).Type, "close");
  Msg r2 = Connect(viewer, "h1", "abc123");
  ASSERT_EQ(r2.Type, "connect") << r2.Error;
  EXPECT_NE(r2.SessionID, r.SessionID);
  EXPECT_EQ(Read(host).Type, "connect");
  (void)host->Close();
  Msg end = Read(viewer);
  EXPECT_EQ(end.Type, "close");
  EXPECT_EQ(end.SessionID, r2.SessionID);
  EXPECT_TRUE(WaitUntil([&] { return ListHosts(viewer).empty(); }, 5s));
}

TEST_F(ClusterTest, GuessCountersAndReservationsAreSharedByTheNodes) {
  auto a = StartNode("node-a");
  auto b = StartNode("node-b");
  ASSERT_TRUE(a && b);
  Conn host = Host(*a, "h2", "right1");
  Conn va = Viewer(*a, "va");
  Conn vb = Viewer(*b, "vb");
  ASSERT_TRUE(host && va && vb);
  // Three free wrong passwords for the address in the whole cluster, then a block.
  EXPECT_EQ(Connect(vb, "h2", "wrong1").Error, "wrong password");
  EXPECT_EQ(Connect(va, "h2", "wrong2").Error, "wrong password");
  EXPECT_EQ(Connect(vb, "h2", "wrong3").Error, "wrong password");
  EXPECT_EQ(Connect(va, "h2", "wrong4").Error, "wrong password");
  // The wait travels with the refusal, also from the host's node through the viewer's.
  for (Conn* v : {&vb, &va}) {
    Msg refused = Connect(*v, "h2", "right1");
    EXPECT_EQ(refused.Error, "too many wrong passwords, try again later");
    EXPECT_GT(refused.RetryAfter, 14 * 60);
    EXPECT_LE(refused.RetryAfter, 15 * 60);
  }

  // The ID stays reserved for its password hash on every node.
  (void)host->Close();
  ASSERT_TRUE(WaitUntil([&] { return a->hub().onlineHosts() == 0; }, 5s));
  auto thief = DialHost(*b, "h2", "other9");
  ASSERT_FALSE(thief.ok());
  EXPECT_EQ(thief.error().text(), "id \"h2\" is reserved for another host");
  EXPECT_TRUE(DialHost(*b, "h2", "right1").ok());
}

TEST_F(ClusterTest, HostComingBackOnAnotherNodeClosesItsOldLink) {
  auto a = StartNode("node-a");
  auto b = StartNode("node-b");
  ASSERT_TRUE(a && b);
  Conn oldLink = Host(*a, "h3", "pass33");
  ASSERT_TRUE(oldLink);
  // While the old link still talks, the ID is taken.
  auto early = DialHost(*b, "h3", "pass33");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "id \"h3\" is already online");
  // Once it has been silent past the replacement limit, the same host takes its ID on B and
  // A closes the old link.
  clock_.Advance(36s);
  Conn fresh = Host(*b, "h3", "pass33");
  ASSERT_TRUE(fresh);
  auto r = oldLink->ReadMsg();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(WaitUntil([&] { return a->hub().onlineHosts() == 0; }, 5s));
  // Viewers on both nodes see it once and reach it.
  Conn va = Viewer(*a, "va");
  ASSERT_TRUE(va);
  EXPECT_EQ(ListHosts(va), std::vector<std::string>{"h3 (box)"});
  EXPECT_EQ(Connect(va, "h3", "pass33").Type, "connect");
  EXPECT_EQ(Read(fresh).Type, "connect");
}

TEST_F(ClusterTest, RedisStoppedKeepsSessionsAndRefusesNewcomersUntilItIsBack) {
  auto a = StartNode("node-a");
  auto b = StartNode("node-b");
  ASSERT_TRUE(a && b);
  Conn host = Host(*a, "h4", "pass44");
  Conn viewer = Viewer(*b, "v4");
  ASSERT_TRUE(host && viewer);
  Msg r = Connect(viewer, "h4", "pass44");
  ASSERT_EQ(r.Type, "connect") << r.Error;
  host->SetSession(Read(host).SessionID);

  redis_.Stop();
  // Newcomers get a clear refusal...
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto c = NewGatewayConn(b->address(), "client", "late", quick());
        return !c.ok() && c.error().text() == "cluster store unavailable, try again later";
      },
      10s));
  auto h = DialHost(*a, "h5", "pass55");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text(), "cluster store unavailable, try again later");
  // ...while the running session keeps relaying.
  ASSERT_NO_FATAL_FAILURE(ExpectRelaysBothWays(host, viewer, r.SessionID, 1));

  // Redis back (empty): the node takes its hosts' claims again and admits newcomers.
  ASSERT_TRUE(redis_.Start());
  ASSERT_TRUE(WaitUntil([&] { return DialHost(*a, "h5", "pass55").ok(); }, 10s));
  // Each node finds the store back on its own worker's next answer: B may still refuse a moment.
  Conn v2;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto c = NewGatewayConn(b->address(), "client", "v5", quick());
        if (c.ok()) v2 = *c;
        return c.ok();
      },
      10s));
  EXPECT_TRUE(WaitUntil([&] { return ListHosts(v2) == std::vector<std::string>{"h4 (box)"}; }, 10s));
}

TEST_F(ClusterTest, AStoreThatHangsHoldsUpNoSessionAndRefusesNewcomersAfterTheDeadline) {
  LogCapture logs;
  // Node A waits as long as the store takes; node B gives up on a request after 300 ms.
  auto a = StartNode("node-a", false, [](ServerOptions& o) { o.cluster->storeTimeout = o.cluster->requestDeadline = 60s; });
  auto b = StartNode("node-b", false, [](ServerOptions& o) {
    o.cluster->storeTimeout = 60s;
    o.cluster->requestDeadline = 300ms;
  });
  ASSERT_TRUE(a && b);
  Conn host = Host(*a, "h6", "pass66");
  Conn viewer = Viewer(*a, "v6");
  Conn leaver = Viewer(*a, "v-leaves");
  ASSERT_TRUE(host && viewer && leaver);
  Msg r = Connect(viewer, "h6", "pass66");
  ASSERT_EQ(r.Type, "connect") << r.Error;
  host->SetSession(Read(host).SessionID);

  Result<Conn> waiting = Error::New("not run");
  std::thread hello;
  struct Resumed {  // whatever happens below, the store comes back and the thread ends
    ::tolvex::gateway::testing::RedisServer& redis;
    std::thread& t;
    ~Resumed() {
      redis.Signal(SIGCONT);
      if (t.joinable()) t.join();
    }
  } resumed{redis_, hello};
  redis_.Signal(SIGSTOP);  // connections are taken, nothing is answered
  // A host's hello on A waits on the store (its link's reader waits; no thread does)...
  hello = std::thread([&] { waiting = DialHost(*a, "h8", "pass88"); });
  // On B, whose deadline passes first, a host's hello is refused as when the store is down.
  auto refused = DialHost(*b, "h7", "pass77");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "cluster store unavailable, try again later");
  // The link logs why it closed just after the refusal went out.
  EXPECT_TRUE(WaitUntil([&] { return logs.Has("the cluster store did not answer in time"); }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return a->cluster()->storeRequestsInFlight() >= 1; }, 10s));
  // ...a viewer asks for the list and leaves before the answer...
  ASSERT_TRUE(leaver->WriteMsg(TypedMsg("list_hosts")).ok());
  ASSERT_TRUE(WaitUntil([&] { return a->cluster()->storeRequestsInFlight() >= 2; }, 10s));
  (void)leaver->Close();
  // ...and the running session relays pictures and input all the while.
  ASSERT_NO_FATAL_FAILURE(ExpectRelaysBothWays(host, viewer, r.SessionID));
  redis_.Signal(SIGCONT);
  hello.join();
  ASSERT_TRUE(waiting.ok()) << waiting.error().text();
  // B's request ran once the store was back and took h7's claim; it is let go again.
  ASSERT_TRUE(WaitUntil([&] { return logs.Has("host \"h7\": its claim came after the hello was refused"); }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return b->cluster()->storeRequestsInFlight() == 0; }, 10s));
  RedisClient check(RedisClient::Options{redis_.address()});
  ClusterStore store(check);
  EXPECT_EQ(store.HolderOf("h7").value_or("?"), "");
  EXPECT_TRUE(WaitUntil([&] { return a->cluster()->storeRequestsInFlight() == 0; }, 10s));
  EXPECT_EQ(ListHosts(viewer), (std::vector<std::string>{"h6 (box)", "h8 (box)"}));
}

// A WebSocket link waits for the store's answer as a TCP link does: hellos sent together
// are answered in turn (one ID per link, none left claimed when it ends), and a flood of
// requests on one link holds at most one store request at a time.
TEST_F(ClusterTest, AWebSocketWaitsForTheStoreLikeATcpLink) {
  LogCapture logs;
  auto a = StartNode("node-a", false, [](ServerOptions& o) { o.web = WebOptions{}; });
  ASSERT_TRUE(a);
  {
    testing::WsViewer ws(a->port());
    ASSERT_TRUE(ws.Handshake().ok());
    for (int i = 0; i < 10; ++i) {
      Msg h = TypedMsg("hello");
      h.Role = "host";
      h.ID = fmt::format("ws-{}", i);
      h.PasswordHash = Sha256Hex("pw1234");
      ws.Send(h);
    }
    EXPECT_EQ(ws.ReadMsg().Type, "hello");
    for (int i = 1; i < 10; ++i) EXPECT_EQ(ws.ReadMsg().Error, "already registered") << i;
  }
  std::vector<Conn> hosts;
  for (int i = 1; i < 10; ++i) {
    auto h = DialHost(*a, fmt::format("ws-{}", i), "pw1234");
    ASSERT_TRUE(h.ok()) << i << ": " << h.error().text();
    hosts.push_back(*h);
  }
  EXPECT_TRUE(WaitUntil([&] {
    auto h = DialHost(*a, "ws-0", "pw1234");
    if (h.ok()) hosts.push_back(*h);
    return h.ok();
  }, 10s));

  testing::WsViewer flood(a->port());
  ASSERT_TRUE(flood.Handshake().ok());
  Msg hello = TypedMsg("hello");
  hello.Role = "client";
  hello.ID = "flood";
  flood.Send(hello);
  ASSERT_EQ(flood.ReadMsg().Type, "hello");
  constexpr int kRequests = 2000;
  std::string list = EncodeMsgFrame(TypedMsg("list_hosts"));
  for (int i = 0; i < kRequests; ++i) flood.SendRaw(list);
  Conn honest = Viewer(*a, "honest");
  ASSERT_TRUE(honest);
  EXPECT_EQ(ListHosts(honest).size(), 10u);
  EXPECT_LE(a->cluster()->storeRequestsInFlight(), 2u);
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) answered += flood.ReadMsg().Type == "list_hosts";
  EXPECT_EQ(answered, kRequests);
  EXPECT_FALSE(logs.Has("queue full"));
}

// Texts in the store are checked again when read back: a host name of 7 MiB or one with
// control characters, written into Redis by anyone who reaches it, is left out of the list
// instead of emptying it.
TEST_F(ClusterTest, HostTextsFromTheStoreAreHeldToTheHellosBounds) {
  // The store may take its time with the planted 7 MiB on a loaded machine.
  auto a = StartNode("node-a", false, [](ServerOptions& o) { o.cluster->storeTimeout = 5s; });
  ASSERT_TRUE(a);
  Conn host = Host(*a, "real", "abc123");
  Conn viewer = Viewer(*a, "v1");
  ASSERT_TRUE(host && viewer);
  RedisClient evil(RedisClient::Options{redis_.address(), 10s});
  auto plant = [&](const std::string& id, const std::string& hostname) {
    ASSERT_TRUE(evil.Command({"SET", "tvx:claim:" + id, "node-a tok", "PX", "60000"}).ok());
    ASSERT_TRUE(evil.Command({"HSET", "tvx:info:" + id, "hostname", hostname}).ok());
    ASSERT_TRUE(evil.Command({"ZADD", "tvx:hosts", "1", id}).ok());
  };
  plant("big", std::string(7u << 20, 'x'));
  plant("ctl", "\x1b[31mred");
  plant("c1", "a\xc2\x9b");
  plant(std::string(65, 'i'), "long id");
  EXPECT_EQ(ListHosts(viewer), std::vector<std::string>{"real (box)"});
}

TEST_F(ClusterTest, ASlowViewerAcrossNodesStallsOnlyItsOwnSession) {
  // Both sessions cross the one link from A to B. Viewer 1 stops reading during a large
  // download; session 2 keeps its pictures and input, and the download completes, in
  // order, once viewer 1 reads again.
  auto tune = [](ServerOptions& o) { o.link.softBacklog = 1u << 20; };
  auto a = StartNode("node-a", false, tune);
  auto b = StartNode("node-b", false, tune);
  ASSERT_TRUE(a && b);
  Conn h1 = Host(*a, "h1", "pass11"), h2 = Host(*a, "h2", "pass22");
  Conn v1 = Viewer(*b, "v1"), v2 = Viewer(*b, "v2");
  ASSERT_TRUE(h1 && h2 && v1 && v2);
  Msg s1 = Connect(v1, "h1", "pass11"), s2 = Connect(v2, "h2", "pass22");
  ASSERT_EQ(s1.Type, "connect") << s1.Error;
  ASSERT_EQ(s2.Type, "connect") << s2.Error;
  h1->SetSession(Read(h1).SessionID);
  h2->SetSession(Read(h2).SessionID);

  // The host writes 256 KB chunks until its writes stop: every buffer up to viewer 1 is
  // full (about 10 MB here). Then it stops after its next write.
  constexpr int kMaxChunks = 400;
  std::atomic<int> written{0};
  std::atomic<bool> enough{false}, finished{false};
  std::thread download([&] {
    for (int i = 0; i < kMaxChunks; ++i) {
      Msg c = TypedMsg("file_chunk", s1.SessionID);
      c.FileID = "big";
      c.ChunkIndex = i;
      c.PayloadB64 = std::string(256 << 10, 'A');
      if (!h1->WriteMsg(c).ok()) break;
      written.fetch_add(1);
      if (enough.load()) break;
    }
    finished.store(true);
  });
  struct Joined {  // on a failure below: viewer 1 leaves, which frees the host's writes
    std::thread& t;
    std::atomic<bool>& enough;
    Conn& viewer;
    ~Joined() {
      if (!t.joinable()) return;
      enough.store(true);
      (void)viewer->Close();
      t.join();
    }
  } joined{download, enough, v1};
  int seen = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        int now = written.load();
        bool still = now == seen && now > 0;
        seen = now;
        std::this_thread::sleep_for(200ms);
        return still;
      },
      60s));
  enough.store(true);
  ASSERT_FALSE(finished.load()) << "the download never waited for viewer 1";
  // Session 2 across the same link between the nodes is not held up.
  ASSERT_NO_FATAL_FAILURE(ExpectRelaysBothWays(h2, v2, s2.SessionID));
  // Viewer 1 reads again: the whole download arrives, in order.
  for (int i = 0; !(finished.load() && i == written.load());) {
    if (i == written.load()) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    Msg c = Read(v1);
    ASSERT_EQ(c.Type, "file_chunk");
    ASSERT_EQ(c.ChunkIndex, i++);
  }
  download.join();
}

TEST_F(ClusterTest, NodeLinkWithoutTheSecretIsRefused) {
  auto a = StartNode("node-a");
  ASSERT_TRUE(a);
  int fd = rawConnect(a->port());
  ASSERT_GE(fd, 0);
  GatewayConn c(NewSocketStream(fd), "node", "intruder");
  c.SetReadTimeout(10s);
  Msg hello = TypedMsg("hello");
  hello.Role = "node";
  hello.ID = "intruder";
  ASSERT_TRUE(c.WriteMsg(hello).ok());
  Msg ch = *c.ReadMsg();
  ASSERT_EQ(ch.Type, "challenge");
  EXPECT_GE(ch.PayloadB64.size(), 32u);
  Msg auth = TypedMsg("auth");
  auth.PasswordHash = std::string(64, '0');
  ASSERT_TRUE(c.WriteMsg(auth).ok());
  auto r = c.ReadMsg();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Type, "err");
  EXPECT_EQ(r->Error, "node authentication failed");
  EXPECT_FALSE(c.ReadMsg().ok());
}

// ---------------------------------------------------------------------------------------------
// The PROXY protocol header (needs no cluster)

class ProxyHeaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Start(bool proxy) {
    ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.tls = identity();
    opts.link.proxyProtocol = proxy;
    opts.threads = 2;
    opts.clock = &clock_;
    opts.sweepInterval = 10ms;
    auto s = Server::Start(opts);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // A viewer whose link opens with `prefix`; null when the hello is not accepted.
  Conn ViewerWith(Server& s, const std::string& prefix, const std::string& id) {
    int fd = rawConnect(s.port(), prefix);
    return fd < 0 ? nullptr : testing::HelloAsViewer(fd, id, 10s);
  }
  FakeClock clock_;
};

TEST_F(ProxyHeaderTest, TheClientAddressFromTheHeaderCountsForTheLimits) {
  LogCapture logs;
  auto s = Start(true);
  ASSERT_TRUE(s);
  // The host, too, comes through the balancer.
  int hfd = rawConnect(s->port(), proxyHeader("198.51.100.1", 4000));
  ASSERT_GE(hfd, 0);
  GatewayConn h(NewSocketStream(hfd), "host", "hp");
  Msg hh = TypedMsg("hello");
  hh.Role = "host";
  hh.ID = "hp";
  hh.PasswordHash = Sha256Hex("pw1234");
  ASSERT_TRUE(h.WriteMsg(hh).ok());
  ASSERT_EQ(h.ReadMsg()->Type, "hello");

  Conn guesser = ViewerWith(*s, proxyHeader("203.0.113.7", 5555), "g");
  ASSERT_TRUE(guesser);
  auto connect = [](const Conn& v, const std::string& pw) {
    Msg m = TypedMsg("connect");
    m.Target = "hp";
    m.Password = pw;
    EXPECT_TRUE(v->WriteMsg(m).ok());
    auto r = v->ReadMsg();
    return r.ok() ? r->Error : r.error().text();
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(connect(guesser, "bad" + std::to_string(i)), "wrong password");
  EXPECT_EQ(connect(guesser, "pw1234"), "too many wrong passwords, try again later");
  EXPECT_TRUE(logs.Has("from 203.0.113.7 gave a wrong password"));
  // Another client behind the same balancer is not blocked by it.
  Conn other = ViewerWith(*s, proxyHeader("203.0.113.8", 5556), "o");
  ASSERT_TRUE(other);
  EXPECT_EQ(connect(other, "pw1234"), "");
  // LOCAL (the balancer's health check) keeps the connection's own address.
  EXPECT_TRUE(ViewerWith(*s, proxyHeader("0.0.0.0", 0, 0x20, 0), "local"));
}

TEST_F(ProxyHeaderTest, MissingMalformedOrUnwantedHeadersCloseTheLink) {
  auto on = Start(true);
  auto off = Start(false);
  ASSERT_TRUE(on && off);
  struct Case {
    const char* name;
    Server* server;
    std::string bytes;
  } cases[] = {
      {"header while the option is off", off.get(), proxyHeader("203.0.113.7", 1)},
      {"a frame without a header", on.get(), EncodeMsgFrame(TypedMsg("hello"))},
      {"a header longer than the bound", on.get(), proxyHeader("203.0.113.7", 1, 0x21, 4096)},
      {"version 1 text header", on.get(), "PROXY TCP4 203.0.113.7 127.0.0.1 1 2\r\n"},
      {"unknown command", on.get(), proxyHeader("203.0.113.7", 1, 0x2F)},
  };
  for (const auto& c : cases) {
    int fd = rawConnect(c.server->port(), c.bytes);
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_TRUE(testing::ClosedByGateway(fd, 5s)) << c.name;
    close(fd);
  }
  // Both still serve.
  EXPECT_TRUE(ViewerWith(*on, proxyHeader("203.0.113.9", 2), "ok"));
  EXPECT_TRUE(NewGatewayConn(off->address(), "client", "ok").ok());
}

}  // namespace
}  // namespace tolvex::gateway
