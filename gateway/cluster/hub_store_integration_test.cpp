// SPDX-License-Identifier: Apache-2.0
// The hub's cluster side when the store answers late or never: a real redis-server holds
// the shared state, and a seam of the test's own holds the hub's store requests until the
// test lets them run (or says they were not in time), so every order of events is exact.
// The links are recording peers; the fake clock drives the forwarded connect's deadline.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/cluster_store.hpp"
#include "cluster/shared_admission.hpp"
#include "gateway/cluster/redis_test_support.hpp"
#include "hub.hpp"
#include "util/clock.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"

namespace tolvex::gateway {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStoreDown = "cluster store unavailable, try again later";

class RecordingPeer : public Peer {
 public:
  void Send(OutFrame f) override {
    std::lock_guard lock(mu_);
    if (f.json) sent_.push_back(*f.json);
  }
  void Disconnect(const std::string&) override { closed_ = true; }
  size_t ControlBacklog() const override { return 0; }
  bool Closed() const override { return closed_; }
  void Resume(Error close, bool helloAccepted) override {
    std::lock_guard lock(mu_);
    ++resumes_;
    resumeClose_ = close.text();
    resumeAccepted_ = helloAccepted;
  }

  std::vector<Msg> Messages() {
    std::lock_guard lock(mu_);
    std::vector<Msg> out;
    for (const auto& s : sent_) out.push_back(*DecodeMsgJSON(s));
    return out;
  }
  Msg Last() {
    auto all = Messages();
    return all.empty() ? Msg{} : all.back();
  }
  int resumes() {
    std::lock_guard lock(mu_);
    return resumes_;
  }
  std::string resumeClose() {
    std::lock_guard lock(mu_);
    return resumeClose_;
  }
  bool resumeAccepted() {
    std::lock_guard lock(mu_);
    return resumeAccepted_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::atomic<bool> closed_{false};
  int resumes_ = 0;
  std::string resumeClose_;
  bool resumeAccepted_ = false;
};

// The rest of the cluster: the real store, requests held until the test releases them,
// and links to other nodes that record what the hub sends them.
class HeldSeam : public ClusterSeam {
 public:
  explicit HeldSeam(ClusterStore& store) : store_(store) {}
  const std::string& NodeID() const override { return id_; }
  ClusterStore& Store() override { return store_; }
  Clock::Duration ClaimTTL() const override { return 30s; }
  bool StoreHealthy() override { return true; }
  void Submit(std::function<void()> work, std::function<void(bool)> done, std::function<void()> late) override {
    std::lock_guard lock(mu_);
    held_.push_back(Held{std::move(work), std::move(done), std::move(late)});
  }
  std::shared_ptr<Node> LinkTo(const std::string& node, const std::string& address) override {
    if (auto it = links.find(node); it != links.end()) return it->second.node;
    auto peer = std::make_shared<RecordingPeer>();
    auto n = std::make_shared<Node>(peer, address);
    n->registered = true;
    n->role = "node";
    n->id = node;
    n->outgoing = true;
    links[node] = {n, peer};
    return n;
  }
  std::string Proof(const std::string&, const std::string&, const std::string&) const override { return "x"; }

  size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Runs the held requests (and those they add) in order: in time, or answered "not in
  // time" first and run afterwards, as a store that hung and came back does.
  void RunAll(bool in_time = true) {
    for (;;) {
      Held h;
      {
        std::lock_guard lock(mu_);
        if (held_.empty()) return;
        h = std::move(held_.front());
        held_.erase(held_.begin());
      }
      if (!in_time && h.done) h.done(false);
      h.work();
      if (in_time && h.done) h.done(true);
      if (!in_time && h.late) h.late();
    }
  }

  struct LinkRec {
    std::shared_ptr<Node> node;
    std::shared_ptr<RecordingPeer> peer;
  };
  std::map<std::string, LinkRec> links;

 private:
  struct Held {
    std::function<void()> work;
    std::function<void(bool)> done;
    std::function<void()> late;
  };
  std::string id_ = "self";
  ClusterStore& store_;
  std::mutex mu_;
  std::vector<Held> held_;
};

class HubStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.available()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(redis_.Start()) << redis_.log();
    client_ = std::make_unique<RedisClient>(RedisClient::Options{redis_.address()});
    store_ = std::make_unique<ClusterStore>(*client_);
    seam_ = std::make_unique<HeldSeam>(*store_);
    Hub::Options o;
    o.forwardTimeout = 10s;
    hub_ = std::make_unique<Hub>(o, clock_);
    hub_->EnableCluster(seam_.get(), std::make_unique<SharedAdmission>(*store_, o.guessing, o.reservations, clock_));
  }
  void TearDown() override {
    for (auto& n : nodes_) hub_->Detach(n);
    if (seam_) seam_->RunAll();
  }

  struct Link {
    std::shared_ptr<Node> node;
    std::shared_ptr<RecordingPeer> peer;
  };
  Link open() {
    auto peer = std::make_shared<RecordingPeer>();
    auto node = std::make_shared<Node>(peer, "10.0.0.1:5000");
    nodes_.push_back(node);
    return Link{node, peer};
  }
  Hub::Outcome send(const Link& l, const Msg& m) {
    return hub_->HandleFrame(l.node, FrameTypeJSON, std::make_shared<const std::string>(EncodeMsgJSON(m)));
  }
  static Msg hello(const std::string& role, const std::string& id, const std::string& password = {}) {
    Msg m;
    m.Type = "hello";
    m.Role = role;
    m.ID = id;
    if (!password.empty()) m.PasswordHash = Sha256Hex(password);
    return m;
  }
  static Msg connect(const std::string& target, const std::string& password) {
    Msg m;
    m.Type = "connect";
    m.Target = target;
    m.Password = password;
    return m;
  }
  // A host registered through its held hello.
  Link host(const std::string& id, const std::string& password) {
    Link h = open();
    EXPECT_TRUE(send(h, hello("host", id, password)).wait);
    seam_->RunAll();
    EXPECT_EQ(h.peer->Last().Type, "hello");
    return h;
  }
  Link viewer(const std::string& id) {
    Link v = open();
    EXPECT_TRUE(send(v, hello("client", id)).helloAccepted);
    return v;
  }
  std::string holder(const std::string& id) {
    auto h = store_->HolderOf(id);
    return h.ok() ? *h : "<" + h.error().text() + ">";
  }

  ::tolvex::gateway::testing::RedisServer redis_;
  FakeClock clock_;
  std::unique_ptr<RedisClient> client_;
  std::unique_ptr<ClusterStore> store_;
  std::unique_ptr<HeldSeam> seam_;
  std::unique_ptr<Hub> hub_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

TEST_F(HubStoreTest, AnswersThatNeedTheStoreWaitForItAndRefuseWhenItIsLate) {
  Link h = host("h1", "pw1111");
  EXPECT_EQ(h.peer->resumes(), 1);
  EXPECT_TRUE(h.peer->resumeAccepted());
  EXPECT_EQ(holder("h1").substr(0, 5), "self ");

  struct Case {
    const char* name;
    std::function<Hub::Outcome(const Link&)> ask;
  } cases[] = {
      {"list", [&](const Link& v) { return send(v, TypedMsg("list_hosts")); }},
      {"connect to a host here", [&](const Link& v) { return send(v, connect("h1", "pw1111")); }},
      {"connect to a host elsewhere", [&](const Link& v) { return send(v, connect("h-elsewhere", "pw")); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool in_time : {true, false}) {
      Link v = viewer("v" + std::to_string(++n));
      size_t before = v.peer->Messages().size();
      EXPECT_TRUE(c.ask(v).wait) << c.name;
      EXPECT_EQ(v.peer->Messages().size(), before) << c.name << ": answered before the store did";
      seam_->RunAll(in_time);
      EXPECT_EQ(v.peer->resumes(), 1) << c.name;
      Msg r = v.peer->Last();
      if (!in_time) {
        EXPECT_EQ(r.Type, "err") << c.name;
        EXPECT_EQ(r.Error, kStoreDown) << c.name;
      } else {
        EXPECT_NE(r.Error, kStoreDown) << c.name;
      }
      if (r.Type == "connect") send(v, TypedMsg("close", r.SessionID));
    }
  }

  // A host's hello the store does not answer in time is refused, the link closes after
  // the refusal, and the claim the store took afterwards is let go.
  Link late = open();
  ASSERT_TRUE(send(late, hello("host", "h2", "pw2222")).wait);
  seam_->RunAll(false);
  EXPECT_EQ(late.peer->Last().Error, kStoreDown);
  EXPECT_FALSE(late.peer->resumeClose().empty());
  EXPECT_FALSE(late.peer->resumeAccepted());
  seam_->RunAll();
  EXPECT_EQ(holder("h2"), "");
  EXPECT_EQ(hub_->onlineHosts(), 1u);
}

TEST_F(HubStoreTest, LinksThatEndWhileTheStoreIsAskedGetNothingAndLeaveNothing) {
  Link h = host("h1", "pw1111");
  Link v1 = viewer("v1"), v2 = viewer("v2"), v3 = viewer("v3");
  ASSERT_TRUE(send(v1, TypedMsg("list_hosts")).wait);
  ASSERT_TRUE(send(v2, connect("h1", "pw1111")).wait);
  ASSERT_TRUE(send(v3, connect("h-elsewhere", "pw")).wait);
  Link h2 = open();
  ASSERT_TRUE(send(h2, hello("host", "h2", "pw2222")).wait);
  // A second hello for the same ID while the first waits is refused at once.
  Link h2b = open();
  EXPECT_FALSE(send(h2b, hello("host", "h2", "pw2222")).close.ok());
  for (const Link* l : {&v1, &v2, &v3, &h2}) hub_->Detach(l->node);
  size_t v1Sent = v1.peer->Messages().size();
  v1.node.reset();  // the list's answer finds its link gone for good
  std::erase_if(nodes_, [](const auto& n) { return n.use_count() == 1; });
  seam_->RunAll();
  EXPECT_EQ(v2.peer->Messages().size(), 1u);  // its hello only
  EXPECT_EQ(v3.peer->Messages().size(), 1u);
  EXPECT_EQ(v1Sent, 1u);
  EXPECT_EQ(hub_->sessions(), 0u);
  EXPECT_EQ(holder("h2"), "");  // the ended hello's claim was let go
  // The host is not left busy: a new viewer reaches it.
  Link v4 = viewer("v4");
  send(v4, connect("h1", "pw1111"));
  seam_->RunAll();
  EXPECT_EQ(v4.peer->Last().Type, "connect");
}

TEST_F(HubStoreTest, ForwardedConnectUnansweredInTimeIsRefusedAndALateAnswerIsClosed) {
  // Host hx is on node-x, which is alive.
  ASSERT_TRUE(store_->RegisterNode("node-x", "127.0.0.1:9", 60s).ok());
  auto claimed = store_->ClaimHost("hx", "node-x tok", "box", 0, 0, 60s);
  ASSERT_TRUE(claimed.ok() && claimed->empty());

  Link v = viewer("v1");
  ASSERT_TRUE(send(v, connect("hx", "pw")).wait);
  seam_->RunAll();
  ASSERT_EQ(seam_->links.count("node-x"), 1u);
  auto& link = seam_->links["node-x"];
  Msg fwd = link.peer->Last();
  ASSERT_EQ(fwd.Type, "connect");
  EXPECT_EQ(fwd.Target, "hx");
  const std::string sid = fwd.SessionID;
  size_t viewerMsgs = v.peer->Messages().size();

  clock_.Advance(9s);
  hub_->ExpireForwards();
  EXPECT_EQ(v.peer->Messages().size(), viewerMsgs) << "refused before the deadline";
  clock_.Advance(2s);
  hub_->ExpireForwards();
  EXPECT_EQ(v.peer->Last().Type, "err");
  EXPECT_EQ(v.peer->Last().Error, "host \"hx\" is offline");

  // node-x answers at last: the session it opened is closed at once, the viewer hears nothing.
  viewerMsgs = v.peer->Messages().size();
  hub_->HandleFrame(link.node, FrameTypeJSON, std::make_shared<const std::string>(EncodeMsgJSON(TypedMsg("connect", sid))));
  EXPECT_EQ(link.peer->Last().Type, "close");
  EXPECT_EQ(link.peer->Last().SessionID, sid);
  EXPECT_EQ(v.peer->Messages().size(), viewerMsgs);
  EXPECT_EQ(hub_->sessions(), 0u);

  // Answered in time, the session opens as before.
  ASSERT_TRUE(send(v, connect("hx", "pw")).wait);
  seam_->RunAll();
  Msg fwd2 = link.peer->Last();
  ASSERT_EQ(fwd2.Type, "connect");
  clock_.Advance(5s);
  hub_->ExpireForwards();
  hub_->HandleFrame(link.node, FrameTypeJSON, std::make_shared<const std::string>(EncodeMsgJSON(TypedMsg("connect", fwd2.SessionID))));
  EXPECT_EQ(v.peer->Last().Type, "connect");
  EXPECT_EQ(hub_->sessions(), 1u);
  hub_->Detach(link.node);
}

}  // namespace
}  // namespace tolvex::gateway
