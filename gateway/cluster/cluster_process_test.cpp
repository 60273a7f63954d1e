// SPDX-License-Identifier: Apache-2.0
// The cluster as it runs: real redis-server, two tolvex-gateway processes with one
// certificate and secret, and haproxy in front (mode tcp, round robin, send-proxy-v2).
// Hosts and viewers are the agent's GatewayConn; direct dials place them exactly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "cluster/cluster_store.hpp"
#include "gateway/cluster/redis_test_support.hpp"
#include "protocol/gateway_conn.hpp"
#include "gateway/jpeg_test_support.hpp"
#include "tls_identity.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"

namespace tolvex::gateway {
namespace {

using namespace std::chrono_literals;
using ::tolvex::testing::Child;
using ::tolvex::testing::ReadFile;
using ::tolvex::testing::TempDir;
using ::tolvex::testing::WaitUntil;
using testing::FindProgram;
using testing::FreeLoopbackPort;
using testing::MakeJpeg;
using Conn = std::shared_ptr<GatewayConn>;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

class ClusterProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.available()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
    haproxyExe_ = FindProgram("haproxy");
    if (haproxyExe_.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(redis_.Start()) << redis_.log();
    auto id = GenerateSelfSigned();
    ASSERT_TRUE(id.ok());
    fingerprint_ = id->fingerprint;
    writeFile(dir_.path() + "/cert.pem", id->certPem);
    writeFile(dir_.path() + "/key.pem", id->keyPem);
    writeFile(dir_.path() + "/secret", "a-secret-for-the-cluster-test\n");
    for (int i = 0; i < 2; ++i) ports_[i] = FreeLoopbackPort();
    lbPort_ = FreeLoopbackPort();
    for (int i = 0; i < 2; ++i) StartGateway(i);
    writeFile(dir_.path() + "/haproxy.cfg", fmt::format(R"(global
  maxconn 256
defaults
  mode tcp
  timeout connect 2s
  timeout client 150s
  timeout server 150s
frontend fe
  bind 127.0.0.1:{}
  default_backend gateways
backend gateways
  balance roundrobin
  server a 127.0.0.1:{} send-proxy-v2 check check-send-proxy inter 300ms fall 1 rise 1
  server b 127.0.0.1:{} send-proxy-v2 check check-send-proxy inter 300ms fall 1 rise 1
)",
                                                        lbPort_, ports_[0], ports_[1]));
    haproxy_ = Child({haproxyExe_, "-db", "-f", dir_.path() + "/haproxy.cfg"},
                     {.stdoutPath = dir_.path() + "/haproxy.log", .stderrPath = dir_.path() + "/haproxy.log"});
    ASSERT_TRUE(WaitUntil([&] { return NewGatewayConn(lb(), "client", "probe", quick()).ok(); }, 10s))
        << ReadFile(dir_.path() + "/haproxy.log");
  }

  void StartGateway(int i) {
    std::string err = fmt::format("{}/gw{}.log", dir_.path(), i);
    gw_[i] = Child({TOLVEX_GATEWAY_EXE, "-listen", addr(i), "-cert", dir_.path() + "/cert.pem", "-key",
                    dir_.path() + "/key.pem", "-state", fmt::format("{}/state{}", dir_.path(), i), "-cluster",
                    redis_.url(), "-cluster-secret-file", dir_.path() + "/secret", "-cluster-claim-ttl", "3",
                    "-proxy-protocol", "-web=false"},
                   {.stderrPath = err});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(err).find("listening on") != std::string::npos; }, 10s))
        << ReadFile(err);
  }

  std::string addr(int i) const { return fmt::format("127.0.0.1:{}", ports_[i]); }
  std::string lb() const { return fmt::format("127.0.0.1:{}", lbPort_); }
  std::string log(int i) const { return ReadFile(fmt::format("{}/gw{}.log", dir_.path(), i)); }

  static DialOptions quick() {
    DialOptions d;
    d.readTimeout = 20s;
    return d;
  }
  // Direct dials carry no PROXY header, so they go through one with the test's own address.
  Result<Conn> Dial(int i, const std::string& role, const std::string& id, const std::string& hash = {}) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ports_[i]);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return Error::New("connect failed");
    }
    std::string local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
    if (write(fd, local.data(), local.size()) != 16) {
      close(fd);
      return Error::New("write failed");
    }
    auto c = std::make_shared<GatewayConn>(NewSocketStream(fd), role, id);
    c->SetReadTimeout(20s);
    Msg hello = TypedMsg("hello");
    hello.Role = role;
    hello.ID = id;
    hello.Hostname = role == "host" ? "box" : "";
    hello.PasswordHash = hash;
    if (Error e = c->WriteMsg(hello); !e.ok()) return e;
    auto r = c->ReadMsg();
    if (!r.ok()) return r.error();
    if (r->Type != "hello") return Error::New(r->Error);
    return c;
  }
  // A host through the balancer, over TLS pinned to the cluster's certificate.
  Result<Conn> HostViaBalancer(const std::string& id, const std::string& password) {
    return NewGatewayConnTLS(lb(), "host", id, "box", Sha256Hex(password), TLSOptions{true, fingerprint_, false},
                             quick());
  }
  static Msg Read(const Conn& c) {
    auto r = c->ReadMsg();
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Msg{};
  }
  static std::vector<std::string> ListHosts(const Conn& viewer) {
    EXPECT_TRUE(viewer->WriteMsg(TypedMsg("list_hosts")).ok());
    Msg r = Read(viewer);
    auto raw = Base64Decode(r.PayloadB64);
    if (r.Type != "list_hosts" || !raw.ok()) return {"<" + r.Type + " " + r.Error + ">"};
    return nlohmann::json::parse(*raw).get<std::vector<std::string>>();
  }

  testing::RedisServer redis_;
  TempDir dir_;
  std::string haproxyExe_, fingerprint_;
  uint16_t ports_[2]{}, lbPort_ = 0;
  Child gw_[2];
  Child haproxy_;
};

TEST_F(ClusterProcessTest, SessionsAcrossNodesHostsMovingAndANodeDying) {
  // Host on A (through the balancer's first pick or directly), viewer on B.
  auto host = Dial(0, "host", "h1", Sha256Hex("pw1111"));
  ASSERT_TRUE(host.ok()) << host.error().text() << log(0);
  auto viewer = Dial(1, "client", "v1");
  ASSERT_TRUE(viewer.ok()) << viewer.error().text();
  EXPECT_EQ(ListHosts(*viewer), std::vector<std::string>{"h1 (box)"});
  Msg c = TypedMsg("connect");
  c.Target = "h1";
  c.Password = "pw1111";
  ASSERT_TRUE((*viewer)->WriteMsg(c).ok());
  Msg r = Read(*viewer);
  ASSERT_EQ(r.Type, "connect") << r.Error << log(0) << log(1);
  (*viewer)->SetSession(r.SessionID);
  Msg h = Read(*host);
  ASSERT_EQ(h.Type, "connect");
  (*host)->SetSession(h.SessionID);
  // Pictures one way, input and a file's messages both ways.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*host)->SendScreenFrame(MakeJpeg(80, 60)).ok());
    EXPECT_EQ(Read(*viewer).Type, "data");
  }
  DataFrame mouse;
  mouse.Type = FrameTypeMouse;
  mouse.MouseX = 10;
  ASSERT_TRUE((*viewer)->SendData(mouse).ok());
  EXPECT_EQ(Read(*host).Type, "data");
  for (const auto& [from, to] : {std::pair{*viewer, *host}, std::pair{*host, *viewer}}) {
    for (const char* type : {"file_start", "file_chunk", "file_end"}) {
      Msg f = TypedMsg(type, r.SessionID);
      f.FileID = "f";
      f.ChunkData = "eHl6";
      ASSERT_TRUE(from->WriteMsg(f).ok());
      EXPECT_EQ(Read(to).Type, type);
    }
  }

  // The host moves to the other node with the same certificate pin: its old link is gone
  // and the viewer's session ended with it. The old node lets the claim go on its store
  // worker just after; from then on the new link is accepted at once.
  (void)(*host)->Close();
  EXPECT_EQ(Read(*viewer).Type, "close");
  RedisClient check(RedisClient::Options{redis_.address()});
  ClusterStore store(check);
  ASSERT_TRUE(WaitUntil([&] { return store.HolderOf("h1").value_or("?").empty(); }, 10s));
  auto moved = Dial(1, "host", "h1", Sha256Hex("pw1111"));
  ASSERT_TRUE(moved.ok()) << moved.error().text();

  // Through the balancer: a second host over pinned TLS, the viewer's address as the
  // balancer saw it.
  auto h2 = HostViaBalancer("h2", "pw2222");
  ASSERT_TRUE(h2.ok()) << h2.error().text();
  EXPECT_EQ(ListHosts(*viewer), (std::vector<std::string>{"h1 (box)", "h2 (box)"}));
  int onA = log(0).find("host \"h2\" (\"box\") online from 127.0.0.1:") != std::string::npos ? 0 : 1;
  ASSERT_NE(log(onA).find("host \"h2\" (\"box\") online from 127.0.0.1:"), std::string::npos);

  // The node holding h2 dies: h2 comes back through the balancer on the other node within
  // the claim's life (3 s here).
  gw_[onA].Signal(SIGKILL);
  gw_[onA].Wait(5s);
  auto start = std::chrono::steady_clock::now();
  Result<Conn> back = Error::New("not yet");
  ASSERT_TRUE(WaitUntil(
      [&] {
        back = HostViaBalancer("h2", "pw2222");
        return back.ok();
      },
      15s))
      << back.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  auto v2 = Dial(1 - onA, "client", "v2");
  ASSERT_TRUE(v2.ok());
  std::vector<std::string> want = onA == 0 ? std::vector<std::string>{"h1 (box)", "h2 (box)"}
                                            : std::vector<std::string>{"h2 (box)"};
  EXPECT_TRUE(WaitUntil([&] { return ListHosts(*v2) == want; }, 10s)) << ListHosts(*v2).size();
}

}  // namespace
}  // namespace tolvex::gateway
