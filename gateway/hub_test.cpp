// SPDX-License-Identifier: Apache-2.0
// The hub's routing through its socket-free seam: what each side of a session receives for
// each message, admission, screen pictures, and links that end. Recorded peers and a fake
// clock; the loopback suite (gateway_integration_test.cpp) keeps what needs sockets.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "gateway/hub_test_support.hpp"
#include "gateway/jpeg_test_support.hpp"
#include "hub.hpp"
#include "support/log_capture.hpp"
#include "protocol/data_frame.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"

namespace tolvex::gateway {
namespace {

using testing::HubWorld;
using testing::MakeJpeg;
using Link = HubWorld::Link;

// Two sessions (host h1 with viewer v1, h2 with v2) and a host that is alone.
class Sessions {
 public:
  Sessions() : w_(options()) {
    h1 = w_.host("h1", "");
    h2 = w_.host("h2", "");
    lone = w_.host("lone", "");
    v1 = w_.viewer("v1");
    v2 = w_.viewer("v2");
    s1 = pair(v1, "h1");
    s2 = pair(v2, "h2");
    for (auto* l : all()) l->peer->clear();
  }
  static Hub::Options options() {
    Hub::Options o;
    o.allowPasswordlessHosts = true;
    o.allowPasswordlessViewers = true;
    return o;
  }
  std::string pair(const Link& v, const std::string& host) {
    Msg r = w_.request(v, host);
    EXPECT_EQ(r.Type, "connect") << r.Error;
    return r.SessionID;
  }
  std::vector<Link*> all() { return {&h1, &h2, &lone, &v1, &v2}; }

  // What one link received, one line per frame: the message's type, the session it names
  // and the queue's session operation ("[open]", "[end]"; a bare end shows as "-").
  // Session IDs show as s1 and s2.
  std::string seen(const Link& l) {
    std::string out;
    for (const OutFrame& f : l.peer->frames) {
      if (!out.empty()) out += " | ";
      if (f.frameType == FrameTypeBinaryScreen) {
        out += "screen";
      } else if (!f.json) {
        out += "-";
      } else {
        auto m = DecodeMsgJSON(*f.json);
        out += m.ok() ? m->Type : "<undecodable>";
        if (m.ok() && !m->Error.empty()) out += " \"" + m->Error + "\"";
      }
      if (!f.session.empty()) out += " " + label(f.session);
      if (f.op == OutFrame::SessionOp::kOpen) out += " [open]";
      if (f.op == OutFrame::SessionOp::kEnd) out += " [end]";
      if (f.screen) out += " (picture)";
    }
    return out;
  }
  std::string label(const std::string& sid) { return sid == s1 ? "s1" : sid == s2 ? "s2" : "s?"; }
  std::string sid(const std::string& name) { return name == "s1" ? s1 : name == "s2" ? s2 : name; }

  HubWorld w_;
  Link h1, h2, lone, v1, v2;
  std::string s1, s2;
  std::map<std::string, Link*> links{{"h1", &h1}, {"h2", &h2}, {"lone", &lone}, {"v1", &v1}, {"v2", &v2}};
};

// The hub logs every hello and session; the tests keep that out of their output.
class HubRouting : public ::testing::Test {
 protected:
  ::tolvex::testing::LogCapture logs_;
};

// Every message a registered link may send, and what each link receives for it.
TEST_F(HubRouting, EachMessageReachesExactlyTheLinksItShould) {
  struct Case {
    const char* from;
    const char* type;
    const char* session;  // "s1", "s2", "" or a literal ID
    std::map<std::string, std::string> want;  // link name -> what it sees; others see nothing
  } cases[] = {
      // Relayed types go to the other side of the named session, unchanged.
      {"v1", "data", "s1", {{"h1", "data s1"}}},
      {"h1", "data", "s1", {{"v1", "data s1"}}},
      {"v1", "file_start", "s1", {{"h1", "file_start s1"}}},
      {"h1", "file_chunk", "s1", {{"v1", "file_chunk s1"}}},
      {"v1", "file_end", "s1", {{"h1", "file_end s1"}}},
      {"h1", "clipboard", "s1", {{"v1", "clipboard s1"}}},
      {"h1", "monitor_list", "s1", {{"v1", "monitor_list s1"}}},
      {"h1", "monitor_changed", "s1", {{"v1", "monitor_changed s1"}}},
      {"v1", "select_monitor", "s1", {{"h1", "select_monitor s1"}}},
      // Without a session: the sender's only session.
      {"v1", "select_monitor", "", {{"h1", "select_monitor s1"}}},
      {"h2", "clipboard", "", {{"v2", "clipboard s2"}}},
      // Another's session or none at all: the sender is told, nobody else hears of it.
      {"v2", "data", "s1", {{"v2", "err \"unknown session \"S1\"\""}}},
      {"h2", "data", "s1", {{"h2", "err \"unknown session \"S1\"\""}}},
      {"lone", "data", "", {{"lone", "err \"no session\""}}},
      // Close: the other side hears "close", both queues end the session.
      {"v1", "close", "s1", {{"h1", "close s1 [end]"}, {"v1", "- s1 [end]"}}},
      {"h2", "close", "", {{"v2", "close s2 [end]"}, {"h2", "- s2 [end]"}}},
      {"v2", "close", "s1", {}},
      // Link-level messages.
      {"v1", "ping", "", {{"v1", "pong"}}},
      {"h1", "hello", "", {{"h1", "err \"already registered\""}}},
      {"h1", "connect", "", {{"h1", "err \"only viewers can connect\""}}},
      {"h1", "list_hosts", "", {}},
      {"h1", "accept", "s1", {}},
      {"v1", "whatever", "s1", {}},
  };
  const std::set<std::string> relayed{"data", "file_start", "file_chunk", "file_end", "clipboard", "monitor_list",
                                      "monitor_changed", "select_monitor"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " sends " + c.type + " " + c.session);
    Sessions w;
    Msg m = TypedMsg(c.type, w.sid(c.session));
    m.PayloadB64 = "AQID";
    m.FileName = "ç ğ.txt";
    m.ClipboardText = "pano \"metni\"\n";
    m.MonitorIndex = 1;
    auto out = w.w_.send(*w.links[c.from], m);
    EXPECT_TRUE(out.close.ok()) << out.close;
    for (auto& [name, l] : w.links) {
      std::string want = c.want.count(name) ? c.want.at(name) : "";
      std::string got = w.seen(*l);
      // An error names the session by its ID.
      if (auto at = got.find(w.s1); at != std::string::npos) got.replace(at, w.s1.size(), "S1");
      EXPECT_EQ(got, want) << "at " << name;
      // A relayed message goes on byte for byte, whether it named its session or not.
      if (name == c.from || !relayed.count(c.type)) continue;
      for (const auto& f : l->peer->frames) {
        if (f.json && f.frameType == FrameTypeJSON && DecodeMsgJSON(*f.json)->Type == c.type) {
          EXPECT_EQ(*f.json, EncodeMsgJSON(m)) << "at " << name;
        }
      }
    }
  }
}

TEST_F(HubRouting, HelloRegistersNewNodesAndRefusesTheRest) {
  HubWorld w(Sessions::options());
  w.host("h1", "");
  w.viewer("v1");
  struct Case {
    const char* role;
    const char* id;
    const char* error;
  } refused[] = {
      {"host", "h1", "id \"h1\" is already online"},
      {"client", "v1", "id \"v1\" is already online"},
      {"host", "", "missing id"},
      {"viewer", "x", "unknown role \"viewer\""},
      {"", "x", "unknown role \"\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.role) + "/" + c.id);
    auto l = w.open();
    Msg hello = TypedMsg("hello");
    hello.Role = c.role;
    hello.ID = c.id;
    auto out = w.send(l, hello);
    EXPECT_FALSE(out.close.ok());  // the link is closed after the answer
    EXPECT_EQ(l.peer->last().Type, "err");
    EXPECT_EQ(l.peer->last().Error, c.error);
  }
  // The same ID in the other role is another node.
  Hub::Outcome out;
  auto other = w.viewer("h1");
  EXPECT_EQ(other.peer->last().Type, "hello");
  // Anything before hello: the answer, then the link is closed.
  auto early = w.open();
  out = w.send(early, TypedMsg("list_hosts"));
  EXPECT_FALSE(out.close.ok());
  EXPECT_EQ(early.peer->last().Error, "hello expected");
}

TEST_F(HubRouting, HostListFollowsHostsComingAndGoing) {
  HubWorld w(Sessions::options());
  auto v = w.viewer("v");
  auto list = [&] {
    w.send(v, TypedMsg("list_hosts"));
    Msg r = v.peer->last();
    EXPECT_EQ(r.Type, "list_hosts");
    auto raw = Base64Decode(r.PayloadB64);
    return raw.ok() ? nlohmann::json::parse(*raw).get<std::vector<std::string>>() : std::vector<std::string>{"?"};
  };
  EXPECT_EQ(list(), std::vector<std::string>{});
  auto a = w.host("alpha", "", "10.9.9.9:1", nullptr, "box-a");
  w.host("beta", "", "10.9.9.9:2", nullptr, "");
  EXPECT_EQ(list(), (std::vector<std::string>{"alpha (box-a)", "beta"}));
  w.hub().Detach(a.node);
  EXPECT_EQ(list(), (std::vector<std::string>{"beta"}));
  Hub::Outcome out;
  w.host("alpha", "", "10.9.9.9:3", &out);  // the ID is free again
  EXPECT_TRUE(out.helloAccepted);
}

// With the list off, a viewer learns nothing of who is online; connecting by ID still works.
TEST_F(HubRouting, HostListOffRefusesTheList) {
  Hub::Options opts = Sessions::options();
  opts.listHosts = false;
  HubWorld w(opts);
  w.host("alpha", "", "10.9.9.9:1", nullptr, "box-a");
  auto v = w.viewer("v");
  Hub::Outcome out = w.send(v, TypedMsg("list_hosts"));
  EXPECT_TRUE(out.close.ok());
  EXPECT_EQ(v.peer->last().Type, "err");
  EXPECT_EQ(v.peer->last().Error, "the host list is off");
  EXPECT_EQ(v.peer->last().PayloadB64, "");
}

TEST_F(HubRouting, AdmissionByPassword) {
  struct Case {
    bool passwordlessViewers;
    const char* target;
    const char* password;
    const char* want;  // "connect" or "err: text"
  } cases[] = {
      {false, "locked", "654321", "err: wrong password"},
      {false, "locked", "", "err: password required"},
      {false, "nobody", "", "err: host \"nobody\" is offline"},
      {false, "", "", "err: missing target"},
      {false, "open", "", "err: host has no password"},
      {false, "open", "anything", "err: host has no password"},
      {false, "locked", "123456", "connect"},
      // With -allow-passwordless-viewers: no password reaches any host, a wrong one is
      // still wrong.
      {true, "locked", "", "connect"},
      {true, "open", "", "connect"},
      {true, "locked", "000000", "err: wrong password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + "/" + c.password + (c.passwordlessViewers ? " passwordless" : ""));
    Hub::Options o;
    o.allowPasswordlessHosts = true;
    o.allowPasswordlessViewers = c.passwordlessViewers;
    HubWorld w(o);
    auto locked = w.host("locked", Sha256Hex("123456"));
    auto open = w.host("open", "", "10.9.9.9:2");
    auto v = w.viewer("v1");
    Msg r = w.request(v, c.target, c.password);
    EXPECT_EQ(r.Type == "connect" ? "connect" : r.Type + ": " + r.Error, c.want);
    if (r.Type != "connect") continue;
    EXPECT_EQ(r.SessionID.size(), 32u);  // 128 random bits in hex
    Msg h = (std::string(c.target) == "open" ? open : locked).peer->last();
    EXPECT_EQ(h.Type, "connect");
    EXPECT_EQ(h.SessionID, r.SessionID);
    EXPECT_EQ(h.ID, "v1");
  }
}

TEST_F(HubRouting, OneViewerAtATimeAndFreshSessionIDs) {
  Sessions w;
  auto v3 = w.w_.viewer("v3");
  Msg busy = w.w_.request(v3, "h1");
  EXPECT_EQ(busy.Type, "err");
  EXPECT_EQ(busy.Error, "host \"h1\" is busy");
  w.w_.send(w.v1, TypedMsg("close", w.s1));
  Msg again = w.w_.request(v3, "h1");
  ASSERT_EQ(again.Type, "connect");
  EXPECT_NE(again.SessionID, w.s1);
  // A viewer may hold sessions with several hosts.
  EXPECT_EQ(w.w_.request(w.v1, "lone").Type, "connect");
  EXPECT_EQ(w.w_.hub().sessions(), 3u);
}

TEST_F(HubRouting, ScreenPicturesReachTheirViewerOnly) {
  const std::string jpeg = MakeJpeg(320, 200);
  // 5 MiB fits a binary frame, but base64 twice makes it more than 8 MiB.
  const std::string tooBig = MakeJpeg(16, 16) + std::string(5 << 20, '\0');
  struct Case {
    const char* what;
    const char* from;
    const char* session;
    std::string picture;
    const char* v1Sees;     // data message carrying the picture, or nothing
    const char* closeWhy;   // the sender's link is closed for this
    uint64_t dropped;
  } cases[] = {
      {"own session", "h1", "s1", jpeg, "data s1 (picture)", "", 0},
      {"only session, unnamed", "h1", "", jpeg, "data s1 (picture)", "", 0},
      {"another's session", "h2", "s1", jpeg, "", "", 1},
      {"not a JPEG", "h1", "s1", "not a jpeg", "", "", 1},
      {"too large as a data message", "h1", "s1", tooBig, "", "", 1},
      {"from a viewer", "v2", "s2", jpeg, "", "screen frame from a link that is not a host", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sessions w;
    auto out = w.w_.sendScreen(*w.links[c.from], w.sid(c.session), c.picture);
    EXPECT_EQ(out.close.ok() ? "" : out.close.text(), c.closeWhy);
    EXPECT_EQ(w.seen(w.v1), c.v1Sees);
    EXPECT_EQ(w.seen(w.h1) + w.seen(w.h2) + w.seen(w.v2), "");
    EXPECT_EQ(w.w_.hub().stats().screensDropped, c.dropped);
    if (*c.v1Sees == '\0') continue;
    auto df = DecodeDataFrame(w.v1.peer->last().PayloadB64);
    ASSERT_TRUE(df.ok()) << df.error();
    EXPECT_EQ(df->Type, FrameTypeScreen);
    EXPECT_EQ(df->Data, jpeg);
    EXPECT_EQ(df->Width, 320);
    EXPECT_EQ(df->Height, 200);
    EXPECT_EQ(df->Timestamp, w.w_.clock.UnixMillis());
  }
  // A malformed frame (its session name runs past the end) closes the link.
  Sessions w;
  auto bad = std::make_shared<const std::string>("\x09s1");
  EXPECT_EQ(w.w_.hub().HandleFrame(w.h1.node, FrameTypeBinaryScreen, bad).close.text(), "malformed screen frame");
}

TEST_F(HubRouting, BrowserViewerGetsTheHostsFrameUnchanged) {
  HubWorld w(Sessions::options());
  auto h = w.host("h", "");
  auto v = w.viewer("v", "10.0.0.1:5000", /*binary_screens=*/true);
  std::string sid = w.request(v, "h").SessionID;
  v.peer->clear();
  std::string jpeg = MakeJpeg(64, 48);
  w.sendScreen(h, sid, jpeg);
  ASSERT_EQ(v.peer->frames.size(), 1u);
  const OutFrame& f = v.peer->frames[0];
  EXPECT_EQ(f.frameType, FrameTypeBinaryScreen);
  EXPECT_TRUE(f.screen);
  EXPECT_EQ(*f.json, std::string(1, static_cast<char>(sid.size())) + sid + jpeg);
}

TEST_F(HubRouting, SoundReachesBrowserViewersWithinItsBoundsAndNoOneElse) {
  HubWorld w(Sessions::options());
  auto h = w.host("h", "");
  auto v = w.viewer("v", "10.0.0.1:5000", /*binary_screens=*/true);
  std::string sid = w.request(v, "h").SessionID;
  // The viewer's requests reach the host unchanged.
  w.send(v, TypedMsg("audio_start", sid));
  EXPECT_EQ(h.peer->last().Type, "audio_start");
  w.send(v, TypedMsg("audio_stop", sid));
  EXPECT_EQ(h.peer->last().Type, "audio_stop");
  v.peer->clear();
  // Bodies: codec byte, 32-bit frame number, packet.
  auto body = [](char seq) { return std::string("\x01\0\0\0", 4) + seq + "opus"; };
  auto sound = [&](const std::string& session, std::string b) {
    auto p = std::make_shared<std::string>(1, static_cast<char>(session.size()));
    *p += session + b;
    return w.hub().HandleFrame(h.node, FrameTypeBinaryAudio, std::move(p));
  };
  // Unnamed: the host's only session is meant, and the frame goes out named.
  EXPECT_TRUE(sound("", body(7)).close.ok());
  EXPECT_TRUE(sound(sid, std::string(MaxAudioBody + 1, 'x')).close.ok());  // too large: dropped
  EXPECT_TRUE(sound("nosuch", body(8)).close.ok());
  ASSERT_EQ(v.peer->frames.size(), 1u);
  const OutFrame& f = v.peer->frames[0];
  EXPECT_EQ(f.frameType, FrameTypeBinaryAudio);
  EXPECT_TRUE(f.audio);
  EXPECT_FALSE(f.screen);
  EXPECT_EQ(f.at, w.clock.Now());
  EXPECT_EQ(*f.json, std::string(1, static_cast<char>(sid.size())) + sid + body(7));
  EXPECT_EQ(w.hub().stats().audioRelayed, 1u);
  EXPECT_EQ(w.hub().stats().audioDropped, 2u);
  // A burst past the rate bound is cut; time refills it.
  v.peer->clear();
  for (int i = 0; i < 100; ++i) (void)sound(sid, body(9));
  EXPECT_EQ(v.peer->frames.size(), static_cast<size_t>(Hub::kAudioBurst) - 1);
  w.clock.Advance(std::chrono::milliseconds(100));
  v.peer->clear();
  for (int i = 0; i < 100; ++i) (void)sound(sid, body(9));
  EXPECT_EQ(v.peer->frames.size(), static_cast<size_t>(Hub::kAudioFramesPerSecond / 10));
  // A malformed frame closes the host's link; a viewer may not send sound at all.
  auto bad = std::make_shared<const std::string>("\x09s1");
  EXPECT_EQ(w.hub().HandleFrame(h.node, FrameTypeBinaryAudio, bad).close.text(), "malformed sound frame");
  EXPECT_FALSE(w.hub().HandleFrame(v.node, FrameTypeBinaryAudio, std::make_shared<const std::string>("\0x")).close.ok());

  // A viewer on this protocol reads control messages only: it never gets a sound frame.
  HubWorld w2(Sessions::options());
  auto h2 = w2.host("h", "");
  auto tcp = w2.viewer("t");
  std::string sid2 = w2.request(tcp, "h").SessionID;
  tcp.peer->clear();
  auto p = std::make_shared<std::string>(1, static_cast<char>(sid2.size()));
  *p += sid2 + body(1);
  EXPECT_TRUE(w2.hub().HandleFrame(h2.node, FrameTypeBinaryAudio, std::move(p)).close.ok());
  EXPECT_TRUE(tcp.peer->frames.empty());
  EXPECT_EQ(w2.hub().stats().audioDropped, 1u);
}

TEST_F(HubRouting, LinkEndingClosesItsSessionsOnTheOtherSideAndLateFramesAreDroppedQuietly) {
  Sessions w;
  w.w_.hub().Detach(w.h1.node);
  EXPECT_EQ(w.seen(w.v1), "close s1 [end]");
  w.w_.hub().Detach(w.v2.node);
  EXPECT_EQ(w.seen(w.h2), "close s2 [end]");
  EXPECT_EQ(w.w_.hub().sessions(), 0u);
  // The host of the ended session still has frames in flight: dropped without an answer.
  w.h2.peer->clear();
  w.w_.sendScreen(w.h2, w.s2, MakeJpeg(8, 8));
  w.w_.send(w.h2, TypedMsg("data", w.s2));
  w.w_.send(w.h2, TypedMsg("data"));
  EXPECT_EQ(w.seen(w.h2), "");
  // Both links' registrations went with them.
  EXPECT_EQ(w.w_.hub().onlineHosts(), 2u);
}

}  // namespace
}  // namespace tolvex::gateway
