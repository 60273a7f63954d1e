// SPDX-License-Identifier: Apache-2.0
// The hub's rules through its socket-free seam (Peer), with a fake clock: the guessing
// rule over days, host ID reservations across a restart, replacement of a silent link,
// text bounds and the host list's size. Also the frame reader on its own.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "frame_reader.hpp"
#include "guess_guard.hpp"
#include "host_reservations.hpp"
#include "hub.hpp"
#include "gateway/hub_test_support.hpp"
#include "link_limits.hpp"
#include "support/log_capture.hpp"
#include "util/clock.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvex::gateway {
namespace {

using namespace std::chrono_literals;

using testing::HubWorld;

const std::string kPassword = "AB12CD";

// ---------------------------------------------------------------------------------------------
// Guessing rule

TEST(GuessGuard, OneAddressGetsAHandfulAnHourThenAboutOneADay) {
  FakeClock clock;
  GuessGuard g({}, clock);
  // An attacker that tries whenever it is let: count guesses per period.
  auto run = [&](Clock::Duration period) {
    int n = 0;
    for (auto end = clock.Now() + period; clock.Now() < end; clock.Advance(1min)) {
      while (g.Check("6.6.6.6", "h" + std::to_string(n % 7)) == GuessGuard::Verdict::kAllowed) {
        g.RecordFailure("6.6.6.6", "h" + std::to_string(n % 7));
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(run(1h), 6);    // 4 at once (the 4th starts the block), one after 15 min, one after 30 more
  // The clock is already an hour in, so this covers up to hour 48; while the blocks double toward
  // a day, at most seven more guesses fit.
  EXPECT_LE(run(47h), 7);   // the block doubles up to a day
  // With the block at its one-day cap, thirty days should allow about one guess a day, give or
  // take one at either edge of the window.
  int month = run(24h * 30);
  EXPECT_GE(month, 29);
  EXPECT_LE(month, 31);     // one a day
}

TEST(GuessGuard, QuietAddressIsForgivenStepByStep) {
  FakeClock clock;
  GuessGuard g({}, clock);
  // Four failures from one address are enough to start its block, whatever the host.
  for (int i = 0; i < 4; ++i) g.RecordFailure("a", "h");
  EXPECT_EQ(g.Check("a", "h"), GuessGuard::Verdict::kAddressBlocked);
  // The first block lasts 15 minutes, which is 900,000 ms.
  EXPECT_EQ(g.AddressWaitMs("a"), 15 * 60 * 1000);
  clock.Advance(15min);
  // Once the block has run out, the address may guess again without any explicit reset.
  EXPECT_EQ(g.Check("a", "h"), GuessGuard::Verdict::kAllowed);
  // A day of quiet after the block forgives one failure: the next costs 15 min again.
  clock.Advance(24h);
  g.RecordFailure("a", "h");
  EXPECT_EQ(g.AddressWaitMs("a"), 15 * 60 * 1000);
  // Other addresses are not touched by this one's block.
  EXPECT_EQ(g.Check("b", "h"), GuessGuard::Verdict::kAllowed);
}

TEST(GuessGuard, HostTakesTwentyWrongPasswordsADayButTrustedAddressesStillGetIn) {
  FakeClock clock;
  GuessGuard g({}, clock);
  // A success marks the address as trusted for host h; the trust is measured from this moment.
  g.RecordSuccess("owner", "h");
  // Twenty-nine days on, the owner is still inside its 30-day trust.
  clock.Advance(24h * 29);  // trusted for 30 days
  // Twenty different addresses with one failure each: no address reaches its own block, so only
  // the host's daily count grows.
  for (int i = 0; i < 20; ++i) {
    std::string addr = "10.0.0." + std::to_string(i);
    ASSERT_EQ(g.Check(addr, "h"), GuessGuard::Verdict::kAllowed) << i;
    g.RecordFailure(addr, "h");
  }
  // The twentieth failure locks host h for every untrusted address, including a fresh one.
  EXPECT_EQ(g.Check("10.1.1.1", "h"), GuessGuard::Verdict::kHostLocked);
  EXPECT_EQ(g.Check("owner", "h"), GuessGuard::Verdict::kAllowed);
  // The lock belongs to host h alone; another host name is unaffected.
  EXPECT_EQ(g.Check("10.1.1.1", "other-host"), GuessGuard::Verdict::kAllowed);
  // The owner's own mistake does not count against the host.
  g.RecordFailure("owner", "h2");
  // After 24 h the oldest failures leave the window; the trust has expired by then.
  clock.Advance(24h + 1s);
  EXPECT_EQ(g.Check("10.1.1.1", "h"), GuessGuard::Verdict::kAllowed);
  for (int i = 0; i < 20; ++i) g.RecordFailure("10.2.0." + std::to_string(i), "h");
  // Twenty new failures lock the host again, and this time the owner falls under the lock too.
  EXPECT_EQ(g.Check("owner", "h"), GuessGuard::Verdict::kHostLocked);  // 30 days passed without success
}

TEST(GuessGuard, ThousandAddressesGetTwentyGuessesADayAtOneHost) {
  FakeClock clock;
  GuessGuard g({}, clock);
  int guesses = 0;
  for (int hour = 0; hour < 24 * 10; ++hour) {
    for (int a = 0; a < 1000; ++a) {
      std::string addr = "172.16." + std::to_string(a / 256) + "." + std::to_string(a % 256);
      // Each address tries at most once an hour, so no single address reaches its own block; the
      // host's 20-a-day cap is what bounds the total over the 240 hours.
      if (g.Check(addr, "h") != GuessGuard::Verdict::kAllowed) continue;
      g.RecordFailure(addr, "h");
      ++guesses;
    }
    clock.Advance(1h);
  }
  // Ten days at 20 a day is 200, with 20 allowed either way for where the day windows fall.
  EXPECT_LE(guesses, 20 * 10 + 20);
  EXPECT_GE(guesses, 20 * 10 - 20);
}

TEST(GuessGuard, StateSurvivesSaveAndLoadAndBadFilesAreRefused) {
  FakeClock clock;
  GuessGuard a({}, clock);
  for (int i = 0; i < 5; ++i) a.RecordFailure("6.6.6.6", "h");
  a.RecordSuccess("1.1.1.1", "h");
  for (int i = 0; i < 20; ++i) a.RecordFailure("9.9.9." + std::to_string(i), "h");
  // Recording failures or successes sets the dirty flag, and Save clears it, so callers can
  // persist only after changes.
  EXPECT_TRUE(a.dirty());
  std::string saved = a.Save();
  EXPECT_FALSE(a.dirty());

  GuessGuard b({}, clock);
  ASSERT_TRUE(b.Load(saved).ok());
  // The address block holds for any host name, here "x".
  EXPECT_EQ(b.Check("6.6.6.6", "x"), GuessGuard::Verdict::kAddressBlocked);
  EXPECT_EQ(b.AddressWaitMs("6.6.6.6"), a.AddressWaitMs("6.6.6.6"));
  // The host lock comes from the twenty 9.9.9.x failures and applies to an address the guard has
  // never seen.
  EXPECT_EQ(b.Check("2.2.2.2", "h"), GuessGuard::Verdict::kHostLocked);
  // The trust granted by RecordSuccess is restored by Load as well.
  EXPECT_EQ(b.Check("1.1.1.1", "h"), GuessGuard::Verdict::kAllowed);
  // Empty text, truncated JSON, an array, an object with only a version, and an address with a
  // non-numeric level must all be refused, each checked on a fresh guard.
  for (const char* bad : {"", "{", "[]", R"({"version":1})", R"({"addresses":{"a":{"level":"x"}},"hosts":{}})"}) {
    GuessGuard c({}, clock);
    EXPECT_FALSE(c.Load(bad).ok()) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Hub: admission, reservations, replacement, texts

class HubRules : public ::testing::Test {
 protected:
  // Number of captured log entries that match `what`; the tests use it to check that a message is
  // logged once rather than once per event.
  int count(const std::string& what) { return logs_.Count(what); }
  ::tolvex::testing::LogCapture logs_;
  // State lives under the test's temporary directory, so a restart within one test reloads the
  // saved guessing and reservation files. The flag maps to allowPasswordlessHosts.
  Hub::Options options(bool passwordless_hosts = false) {
    Hub::Options o;
    o.stateDir = dir_.path() + "/state";
    o.allowPasswordlessHosts = passwordless_hosts;
    return o;
  }
  // The host's password hash; viewers send kPassword in clear, and the hub compares it against
  // this hash.
  const std::string hash_ = Sha256Hex(kPassword);
  ::tolvex::testing::TempDir dir_;
};

TEST_F(HubRules, GuessingIsRefusedWithoutCheckingAndSurvivesARestart) {
  HubWorld w(options());
  auto h = w.host("h", hash_);
  auto owner = w.viewer("owner", "192.168.1.5:4000");
  // The owner connects first, which gives its address trust with host h.
  EXPECT_EQ(w.connect(owner, "h", kPassword), "connect");
  auto attacker = w.viewer("x", "6.6.6.6:1000");
  // Three wrong passwords are answered as wrong; the fourth, below, still says wrong but starts
  // the address block.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.connect(attacker, "h", "WRONG" + std::to_string(i)), "err: wrong password");
  EXPECT_EQ(w.connect(attacker, "h", "WRONG3"), "err: wrong password");
  // Blocked now: even the right password is refused, so the refusal tells nothing.
  EXPECT_EQ(w.connect(attacker, "h", kPassword), "err: too many wrong passwords, try again later");
  // Another port of the same address is the same address.
  auto again = w.viewer("x2", "6.6.6.6:2000");
  // The port is dropped when keying the address, so a new port does not escape the block.
  EXPECT_EQ(w.connect(again, "h", kPassword), "err: too many wrong passwords, try again later");
  // The owner's address is separate and trusted, so it is not touched.
  EXPECT_EQ(w.connect(owner, "h", kPassword), "connect");

  w.restart(options());
  // The restart must have written the guessing state to disk, or the block would not survive.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/state/guessing.json"));
  auto h2 = w.host("h", hash_);
  auto back = w.viewer("x", "6.6.6.6:3000");
  // The block was reloaded from guessing.json, so it holds after the restart and on a third port.
  EXPECT_EQ(w.connect(back, "h", kPassword), "err: too many wrong passwords, try again later");
  w.clock.Advance(15min);
  // Fifteen minutes is the length of the first block.
  EXPECT_EQ(w.connect(back, "h", kPassword), "connect");
}

TEST_F(HubRules, FloodOfAddressesLocksStrangersOutButNotTheOwner) {
  HubWorld w(options());
  auto h = w.host("h", hash_);
  auto owner = w.viewer("owner", "192.168.1.5:4000");
  EXPECT_EQ(w.connect(owner, "h", kPassword), "connect");
  // One wrong password from each of twenty addresses: no address is blocked, but the host reaches
  // its daily cap.
  for (int i = 0; i < 20; ++i) {
    auto v = w.viewer("x" + std::to_string(i), "7.7.7." + std::to_string(i) + ":1");
    EXPECT_EQ(w.connect(v, "h", "nope"), "err: wrong password") << i;
  }
  auto stranger = w.viewer("s", "8.8.8.8:1");
  EXPECT_EQ(w.connect(stranger, "h", kPassword), "err: too many wrong passwords, try again later");
  // The owner succeeded before the flood, so its trust lets it through the host lock.
  EXPECT_EQ(w.connect(owner, "h", kPassword), "connect");
  w.clock.Advance(24h);
  // A day later the twenty failures have left the window and the lock lifts.
  EXPECT_EQ(w.connect(stranger, "h", kPassword), "connect");
}

TEST_F(HubRules, HostIDStaysReservedForItsHashAcrossARestartFor30Days) {
  // Passwordless hosts are allowed here, so a hello with an empty hash gets as far as the
  // reservation check instead of failing with "password required".
  HubWorld w(options(true));
  { auto h = w.host("h", hash_); }
  // The host's link ends when the block above closes; after the restart its reservation must come
  // from the state directory.
  w.restart(options(true));
  // After the restart a squatter says hello first: refused, with or without a hash.
  Hub::Outcome out;
  auto squat = w.host("h", "", "6.6.6.6:1", &out);
  EXPECT_FALSE(out.close.ok());
  EXPECT_EQ(squat.peer->last().Error, "id \"h\" is reserved for another host");
  // A different hash from another address is refused too.
  w.host("h", Sha256Hex("other"), "6.6.6.6:2", &out);
  EXPECT_FALSE(out.close.ok());
  // The real host gets its ID back, its hash in any letter case.
  std::string upper = hash_;
  // Upper-casing the hex hash must still match the reservation.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto real = w.host("h", upper, "10.9.9.9:1", &out);
  EXPECT_TRUE(out.close.ok()) << out.close;
  EXPECT_TRUE(out.helloAccepted);
  EXPECT_EQ(real.peer->last().Type, "hello");
  // Detaching marks the time the host was last online, which starts the 30 days.
  w.hub().Detach(real.node);
  // 30 days after it was last online the ID is free again.
  w.clock.Advance(24h * 30 + 1s);
  // A restart after 30 days and 1 s reloads the reservation as expired, so an empty-hash host may
  // take the ID.
  w.restart(options(true));
  w.host("h", "", "6.6.6.6:3", &out);
  EXPECT_TRUE(out.close.ok()) << out.close;
}

TEST_F(HubRules, HostThatChangedItsPasswordComesBackFromItsAddressAtOnceOnly) {
  HubWorld w(options());
  Hub::Outcome out;
  auto real = w.host("h", hash_, "10.9.9.9:1", &out);
  ASSERT_TRUE(out.helloAccepted);
  // The end of this link starts the short window in which the same address may come back with a
  // new hash.
  w.hub().Detach(real.node);
  // Another address cannot take the ID with a hash of its own, even right after.
  w.host("h", Sha256Hex("thief"), "6.6.6.6:1", &out);
  EXPECT_FALSE(out.close.ok());
  // The host itself, from its address, with its new password's hash: admitted, and the ID is
  // reserved for the new hash from then on.
  auto renewed = w.host("h", Sha256Hex("new"), "10.9.9.9:2", &out);
  // Same address as before (port aside) and within the window: the new hash is admitted and
  // replaces the reservation.
  EXPECT_TRUE(out.helloAccepted);
  w.hub().Detach(renewed.node);
  // The old hash from another address is now refused, since the ID is reserved for the new one.
  w.host("h", hash_, "6.6.6.6:3", &out);
  EXPECT_FALSE(out.helloAccepted) << "the old hash lost the ID";
  // Later than the window, or after a restart, a new hash is refused again.
  w.clock.Advance(2min + 1s);
  // The last end was 2 min 1 s ago, which is past the window, so even the host's own address
  // cannot change the hash again.
  w.host("h", Sha256Hex("newer"), "10.9.9.9:4", &out);
  EXPECT_FALSE(out.close.ok());
}

TEST_F(HubRules, PasswordlessHostsOnlyWithTheOptionAndViewersReachThemOnlyWithTheirs) {
  {
    HubWorld w(options(false));
    Hub::Outcome out;
    // Without allowPasswordlessHosts, a host hello with an empty hash is closed with an error.
    auto h = w.host("h", "", "10.0.0.1:1", &out);
    EXPECT_FALSE(out.close.ok());
    EXPECT_EQ(h.peer->last().Error, "password required");
  }
  {
    Hub::Options o = options(true);
    HubWorld w(o);
    auto h = w.host("h", "");
    auto v = w.viewer("v", "10.0.0.2:1");
    // With passwordless hosts allowed but passwordless viewers not, a viewer is refused whatever
    // password it sends.
    EXPECT_EQ(w.connect(v, "h", ""), "err: host has no password");
    EXPECT_EQ(w.connect(v, "h", "anything"), "err: host has no password");
  }
  {
    Hub::Options o = options(true);
    o.allowPasswordlessViewers = true;
    HubWorld w(o);
    auto h = w.host("h", "");
    auto v = w.viewer("v", "10.0.0.2:1");
    // With both options set, an empty password connects.
    EXPECT_EQ(w.connect(v, "h", ""), "connect");
  }
}

TEST_F(HubRules, SameHostReplacesItsOldLinkOnlyAfter35SecondsOfSilence) {
  HubWorld w(options());
  // The host's link is last heard at time 0; the ping at 30 s resets that.
  auto old = w.host("h", hash_, "10.0.0.1:1");
  w.clock.Advance(30s);
  Msg ping;
  ping.Type = "ping";
  w.send(old, ping);
  // Now exactly 35 s have passed since the ping, which is not yet enough silence.
  w.clock.Advance(35s);
  Hub::Outcome out;
  auto early = w.host("h", hash_, "10.0.0.1:2", &out);
  EXPECT_FALSE(out.close.ok());
  EXPECT_EQ(early.peer->last().Error, "id \"h\" is already online");
  // A refused newcomer leaves the old link open.
  EXPECT_FALSE(old.peer->closed);
  // One more millisecond makes the silence longer than 35 s, so the same hash now replaces the old
  // link.
  w.clock.Advance(1ms);
  auto fresh = w.host("h", hash_, "10.0.0.1:3", &out);
  EXPECT_TRUE(out.close.ok()) << out.close;
  EXPECT_TRUE(old.peer->closed);
  EXPECT_EQ(old.peer->reason, "replaced by a new link of the same host");
  // Another hash never replaces, however silent the link.
  w.clock.Advance(1h);
  // An hour of silence, but the hash differs, so no replacement happens.
  w.host("h", Sha256Hex("x"), "6.6.6.6:1", &out);
  EXPECT_FALSE(out.close.ok());
  EXPECT_FALSE(fresh.peer->closed);
}

TEST_F(HubRules, TextsAreBoundedAndClean) {
  HubWorld w(options(true));
  // Each case sends one host hello; error is the exact text expected in the err reply. The first
  // two rows sit at the limits (64-byte ID, 256-byte hostname) or contain multibyte UTF-8, and
  // must pass.
  struct Case {
    std::string id, hostname;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {std::string(64, 'i'), std::string(256, 'n'), nullptr},
      {"host-ğüş", "makine ışık", nullptr},
      {std::string(65, 'i'), "n", "id longer than 64 bytes"},
      {"i", std::string(257, 'n'), "hostname longer than 256 bytes"},
      {"a\nb", "n", "id with control characters"},
      {"a\x7f", "n", "id with control characters"},
      {"ok", "x\ty", "hostname with control characters"},
      {"ok2", "x\xc2\x85y", "hostname with control characters"},  // U+0085, a C1 control
  };
  int n = 0;
  for (const auto& c : cases) {
    Hub::Outcome out;
    // Each case gets its own link on a new port, so a rejected case cannot affect the next one.
    auto l = w.open("10.0.0.1:" + std::to_string(++n));
    Msg m;
    m.Type = "hello";
    m.Role = "host";
    m.ID = c.id;
    m.Hostname = c.hostname;
    out = w.send(l, m);
    if (c.error) {
      EXPECT_FALSE(out.close.ok()) << c.id;
      EXPECT_EQ(l.peer->last().Type, "err");
      EXPECT_EQ(l.peer->last().Error, c.error);
    } else {
      EXPECT_TRUE(out.close.ok()) << out.close.text();
    }
  }
  // Only the two accepted cases are online; every other hello was closed.
  EXPECT_EQ(w.hub().onlineHosts(), 2u);
}

TEST_F(HubRules, HostListAlwaysFitsOneFrameAndACutIsLogged) {
  HubWorld w(options(true));
  // 30,000 hosts with the longest texts allowed: their list is far over one frame.
  std::vector<HubWorld::Link> hosts;
  for (int i = 0; i < 30000; ++i) {
    // A five-digit number plus 59 'i' gives 64 bytes, the longest ID allowed, and a distinct one
    // for every i.
    std::string id = fmt::format("{:05d}", i) + std::string(59, 'i');
    // All links share one address; the test does not depend on anything keyed by address here.
    auto l = w.open("10.0.0.1:1");
    Msg m;
    m.Type = "hello";
    m.Role = "host";
    m.ID = id;
    m.Hostname = std::string(256, 'n');
    ASSERT_TRUE(w.send(l, m).close.ok());
    hosts.push_back(l);
  }
  auto v = w.viewer("v", "10.0.0.2:1");
  Msg m;
  m.Type = "list_hosts";
  // The list is asked for twice, so the cut log line can be shown to appear only once.
  w.send(v, m);
  w.send(v, m);
  ASSERT_EQ(v.peer->frames.size(), 3u);
  // The last frame is the reply to the second request; even when cut, it stays within
  // MaxFrameSize.
  const std::string& reply = *v.peer->frames.back().json;
  EXPECT_LE(reply.size(), MaxFrameSize);
  auto decoded = DecodeMsgJSON(reply);
  ASSERT_TRUE(decoded.ok());
  // The reply's payload is base64-encoded JSON holding the host list.
  auto list = nlohmann::json::parse(*Base64Decode(decoded->PayloadB64));
  // The cut keeps most hosts, more than 19,000, but fewer than all 30,000.
  EXPECT_GT(list.size(), 19000u);
  EXPECT_LT(list.size(), 30000u);
  EXPECT_EQ(count("host list cut to"), 1);  // not once per request
}

TEST_F(HubRules, UndeliverablePicturesAreLoggedOncePerSession) {
  Hub::Options o = options(true);
  o.allowPasswordlessViewers = true;
  HubWorld w(o);
  auto h = w.host("h", "");
  auto v = w.viewer("v", "10.0.0.2:1");
  Msg c;
  c.Type = "connect";
  c.Target = "h";
  w.send(v, c);
  // The connect reply carries the session ID that the host must put in front of each picture.
  std::string sid = v.peer->last().SessionID;
  ASSERT_FALSE(sid.empty());
  // A binary screen frame starts with one length byte, then the session ID, then the picture; the
  // bytes after the ID here are not a JPEG.
  std::string notJpeg = std::string(1, static_cast<char>(sid.size())) + sid + "garbage";
  for (int i = 0; i < 5; ++i) {
    // Five undeliverable frames are each counted as dropped, but logged once.
    w.hub().HandleFrame(h.node, FrameTypeBinaryScreen, std::make_shared<const std::string>(notJpeg));
  }
  EXPECT_EQ(count("no JPEG was dropped"), 1);
  EXPECT_EQ(w.hub().stats().screensDropped, 5u);
}

// A region update reaches a browser viewer unchanged; a viewer on the "data" protocol gets none.
TEST_F(HubRules, RegionUpdatesGoToBrowserViewersOnly) {
  Hub::Options o = options(true);
  o.allowPasswordlessViewers = true;
  // The third argument to viewer picks the viewer's protocol; true stands for the browser viewer
  // that takes region updates.
  for (bool binary : {true, false}) {
    HubWorld w(o);
    auto h = w.host("h", "");
    auto v = w.viewer("v", "10.0.0.2:1", binary);
    Msg c;
    c.Type = "connect";
    c.Target = "h";
    w.send(v, c);
    std::string sid = v.peer->last().SessionID;
    ASSERT_FALSE(sid.empty());
    // Clearing the peer's frames first leaves only what the screen frame produces.
    v.peer->clear();
    // The same framing as a picture: a length byte and the session ID, followed by a region-update
    // body.
    auto frame = std::make_shared<const std::string>(std::string(1, static_cast<char>(sid.size())) + sid +
                                                     std::string("TUPD\x01\x01", 6) + std::string(10, '\0'));
    w.hub().HandleFrame(h.node, FrameTypeBinaryScreen, frame);
    if (binary) {
      ASSERT_EQ(v.peer->frames.size(), 1u);
      EXPECT_EQ(v.peer->frames[0].frameType, FrameTypeBinaryScreen);
      EXPECT_EQ(w.hub().stats().screensRelayed, 1u);
    } else {
      EXPECT_TRUE(v.peer->frames.empty());
      EXPECT_EQ(w.hub().stats().screensDropped, 1u);
    }
  }
  // The log capture spans both passes, and only the non-browser pass logs this line.
  EXPECT_EQ(count("region update for a viewer that takes none"), 1);
}

// ---------------------------------------------------------------------------------------------
// Frame reader and address keys

std::string frameBytes(uint8_t type, const std::string& payload) {
  // A frame is an encoded header carrying its type and payload length, followed by the payload
  // bytes.
  auto h = EncodeHeader(type, static_cast<uint32_t>(payload.size()));
  return std::string(h.begin(), h.end()) + payload;
}

TEST(FrameReader, CutsFramesFedByteByByteOrAllAtOnce) {
  // The 70,000-byte middle frame crosses the boundary of every chunk size tried, so reassembly
  // across chunks gets exercised.
  std::string stream = frameBytes(1, R"({"type":"hello"})") + frameBytes(2, std::string(70000, 'x')) +
                       frameBytes(1, R"({"type":"ping"})");
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    FrameReader r(MaxFrameSize);
    std::vector<FrameReader::Frame> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      // The last chunk may be shorter than step; min keeps it inside the stream.
      ASSERT_TRUE(r.Feed(reinterpret_cast<const uint8_t*>(stream.data() + i), std::min(step, stream.size() - i)).ok());
      while (auto f = r.Next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(got[1].type, 2);
    EXPECT_EQ(got[1].payload->size(), 70000u);
    EXPECT_EQ(*got[2].payload, R"({"type":"ping"})");
    // Once all three frames are taken, nothing is left buffered.
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(FrameReader, HeaderAloneCostsNothingAndTheLimitDependsOnHello) {
  // A header announcing 8 MiB holds only the bytes that came.
  FrameReader r(MaxFrameSize);
  std::string head = frameBytes(1, std::string(MaxFrameSize, 'x')).substr(0, HeaderSize + 100);
  // Header plus the first 100 payload bytes: the reader must accept this and hold only those 100
  // bytes.
  ASSERT_TRUE(r.Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size()).ok());
  EXPECT_EQ(r.Buffered(), 100u);

  struct Case {
    uint32_t length;
    bool ok;
  } cases[] = {{FrameReader::kPreHelloMax, true}, {FrameReader::kPreHelloMax + 1, false}, {MaxFrameSize, false}};
  for (const auto& c : cases) {
    FrameReader pre;
    auto h = EncodeHeader(1, c.length);
    EXPECT_EQ(pre.Feed(h.data(), h.size()).ok(), c.ok) << c.length;
  }
  // After hello the protocol's limit applies to the next frame.
  FrameReader after;
  std::string hello = frameBytes(1, "{}");
  auto big = EncodeHeader(1, MaxFrameSize);
  std::string both = hello + std::string(big.begin(), big.end());
  // The hello frame and a header announcing MaxFrameSize arrive together; the reader has no limit
  // argument yet, so it starts with the pre-hello limit.
  ASSERT_TRUE(after.Feed(reinterpret_cast<const uint8_t*>(both.data()), both.size()).ok());
  ASSERT_TRUE(after.Next());
  // Raising the limit after reading hello lets the pending big header pass instead of failing.
  after.SetMaxPayload(MaxFrameSize);
  // No frame yet, because its payload has not come, but no error either.
  EXPECT_FALSE(after.Next());
  EXPECT_TRUE(after.error().ok());
  // Bad headers stop the reader for good.
  FrameReader bad(MaxFrameSize);
  std::string junk = "TOLX" + std::string(7, '\0');
  // These bytes do not form a valid header and are refused.
  EXPECT_FALSE(bad.Feed(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()).ok());
  // After a bad header the reader stays failed, even when it is fed a valid frame.
  EXPECT_FALSE(bad.Feed(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()).ok());
}

TEST(AddressKey, KeysIPv4ByAddressAndIPv6ByItsPrefix) {
  EXPECT_EQ(AddressKey("127.0.0.2:5000"), "127.0.0.2");
  // An IPv6 address is keyed by its /64 prefix, so every address in one /64 shares a key.
  EXPECT_EQ(AddressKey("[2001:db8:1:2:3:4:5:6]:80"), "2001:db8:1:2::/64");
  EXPECT_EQ(AddressKey("[2001:db8:1:2:ffff::1]:81"), "2001:db8:1:2::/64");
  // An IPv4-mapped IPv6 address is keyed as the plain IPv4 address.
  EXPECT_EQ(AddressKey("[::ffff:10.1.2.3]:1"), "10.1.2.3");
  // An address without a port is accepted as it is.
  EXPECT_EQ(AddressKey("10.1.2.3"), "10.1.2.3");
}

TEST(PreHelloLimiter, CapsPerAddressAndInTotal) {
  // At most two slots per address and three in total.
  auto lim = std::make_shared<PreHelloLimiter>(PreHelloLimiter::Limits{.perAddress = 2, .total = 3});
  auto a1 = lim->TryAcquire("a");
  auto a2 = lim->TryAcquire("a");
  EXPECT_TRUE(a1 && a2);
  // A third slot for "a" goes over the per-address cap.
  EXPECT_FALSE(lim->TryAcquire("a"));
  auto b1 = lim->TryAcquire("b");
  EXPECT_TRUE(b1);
  // "c" has no slots yet, but the total of three is used up.
  EXPECT_FALSE(lim->TryAcquire("c"));  // total reached
  a1->Release();
  EXPECT_EQ(lim->from("a"), 1u);
  // The total goes 2 → 3 → 2: the slot returned here is a temporary, released at the end of the
  // statement.
  EXPECT_TRUE(lim->TryAcquire("c"));   // released at once when the temporary goes
  b1.reset();
  // Resetting b1 releases its slot, leaving only a2: a total of 1.
  EXPECT_EQ(lim->total(), 1u);
}

}  // namespace
}  // namespace tolvex::gateway

namespace tolvex::gateway {
namespace {

// ---------------------------------------------------------------------------------------------
// Throwaway host IDs

TEST_F(HubRules, NewHostIDsPerAddressAreLimitedAndLoggedAtALimitedRate) {
  Hub::Options o = options();
  // Each address may introduce five new host IDs at once, then one more per minute.
  o.newIds.burst = 5;
  o.newIds.refill = std::chrono::minutes(1);
  HubWorld w(o);
  // A known ID (reserved before) is never limited.
  w.hub().Detach(w.host("known", hash_, "10.9.0.1:1").node);
  for (int i = 0; i < 5; ++i) {
    Hub::Outcome out;
    auto h = w.host(fmt::format("throwaway-{}", i), hash_, "10.1.1.1:2", &out);
    ASSERT_TRUE(out.close.ok()) << i;
    w.hub().Detach(h.node);
  }
  Hub::Outcome out;
  auto refused = w.host("throwaway-5", hash_, "10.1.1.1:3", &out);
  EXPECT_FALSE(out.close.ok());
  EXPECT_EQ(refused.peer->last().Error, "too many new host ids from your address, try again later");
  // A reserved ID from the limited address does not draw on its budget.
  w.host("known", hash_, "10.1.1.1:4", &out);
  EXPECT_TRUE(out.close.ok()) << out.close.text();
  // Another address has its own budget.
  w.host("elsewhere", hash_, "10.2.2.2:1", &out);
  EXPECT_TRUE(out.close.ok());
  // One minute refills one ID for 10.1.1.1.
  w.clock.Advance(std::chrono::minutes(1));
  w.host("throwaway-6", hash_, "10.1.1.1:5", &out);
  EXPECT_TRUE(out.close.ok());
}

TEST_F(HubRules, NeverSeenHostIDsAreLoggedAtALimitedRate) {
  HubWorld w(options());
  std::vector<HubWorld::Link> hosts;
  // Forty new IDs from four addresses, ten each, so the new-ID budget is not what this test
  // measures.
  for (int i = 0; i < 40; ++i) hosts.push_back(w.host(fmt::format("n{}", i), hash_, fmt::format("10.3.0.{}:1", i % 4)));
  EXPECT_EQ(w.hub().onlineHosts(), 40u);
  // Only the first 20 "(new id)" lines are logged; the other 20 are held back.
  EXPECT_EQ(count("(new id)"), 20);  // the first burst
  w.clock.Advance(1s);
  hosts.push_back(w.host("n40", hash_, "10.3.0.9:1"));
  // A second later the next line also reports the 20 lines held back.
  EXPECT_EQ(count("(new id) (20 similar lines held back)"), 1);
  // A known host's line is never held back.
  w.hub().Detach(hosts[0].node);
  // n0 is reserved now, so its online line is logged in full.
  w.host("n0", hash_, "10.3.0.0:2");
  EXPECT_EQ(count("host \"n0\" (\"box\") online from 10.3.0.0:2"), 1);
}

TEST_F(HubRules, RekeyWindowStillHoldsWithManyHostEnds) {
  HubWorld w(options());
  // Many host ends, spread over time: only the recent ones allow a new hash.
  for (int i = 0; i < 50; ++i) {
    Hub::Outcome out;
    auto h = w.host(fmt::format("h{}", i), hash_, "10.5.5.5:1", &out);
    ASSERT_TRUE(out.close.ok()) << out.close.text();
    w.hub().Detach(h.node);
    w.clock.Advance(5s);
  }
  Hub::Outcome out;
  w.host("h49", Sha256Hex("new"), "10.5.5.5:2", &out);  // ended 5 s ago
  EXPECT_TRUE(out.close.ok()) << out.close.text();
  w.host("h10", Sha256Hex("new"), "10.5.5.5:3", &out);  // ended 200 s ago
  // Two hundred seconds is past the window, so h10 cannot take a new hash even from its own
  // address.
  EXPECT_FALSE(out.close.ok());
}

// ---------------------------------------------------------------------------------------------
// Links between gateways: the challenge

// A cluster whose proof cannot be computed (an HMAC that failed gives an empty text).
class BrokenProofCluster : public ClusterSeam {
 public:
  const std::string& NodeID() const override { return id_; }
  // The store is never expected to be reached in this test; reaching it aborts the run.
  ClusterStore& Store() override { std::abort(); }
  Clock::Duration ClaimTTL() const override { return 15s; }
  bool StoreHealthy() override { return true; }
  void Submit(std::function<void()>, std::function<void(bool)> done, std::function<void()>) override {
    // Every submitted job reports failure through done.
    if (done) done(false);
  }
  std::shared_ptr<Node> LinkTo(const std::string&, const std::string&) override { return nullptr; }
  // The proof returned here is the public field, which stays empty in this test.
  std::string Proof(const std::string&, const std::string&, const std::string&) const override { return proof; }
  std::string proof;

 private:
  std::string id_ = "self";
};

TEST(NodeLinks, EmptyProofNeverPassesAndNodeIDsAreCheckedLikeHostIDs) {
  FakeClock clock;
  GuessGuard guard({}, clock);
  HostReservations reservations({}, clock);
  BrokenProofCluster cluster;
  HubWorld w;
  // Admission for node links goes through its own guard and reservations, both running on their
  // own fake clock.
  w.hub().EnableCluster(&cluster, std::make_unique<LocalAdmission>(guard, reservations));
  auto nodeHello = [&](const std::string& id) {
    auto l = w.open("10.7.7.7:1");
    Msg m = TypedMsg("hello");
    m.Role = "node";
    m.ID = id;
    auto out = w.send(l, m);
    return std::make_pair(l, out);
  };
  // A terminal escape sequence, a 65-byte ID and a C1 control are each refused as a node ID, as
  // they would be as a host ID.
  for (std::string bad : {std::string("node\x1b[2J"), std::string(65, 'n'), std::string("a\xc2\x85")}) {
    auto [l, out] = nodeHello(bad);
    EXPECT_FALSE(out.close.ok()) << Quote(bad);
    EXPECT_EQ(l.peer->last().Error, "bad node id");
  }
  auto [l, out] = nodeHello("other");
  ASSERT_TRUE(out.close.ok());
  // A valid node ID is answered with a challenge, not admitted.
  ASSERT_EQ(l.peer->last().Type, "challenge");
  // The auth message carries no proof, and the cluster's own proof is empty too; matching two
  // empty texts must still fail.
  Msg auth = TypedMsg("auth");  // no proof at all
  auto res = w.send(l, auth);
  EXPECT_FALSE(res.close.ok());
  EXPECT_FALSE(res.helloAccepted);
  EXPECT_EQ(l.peer->last().Error, "node authentication failed");
}

}  // namespace
}  // namespace tolvex::gateway
