// SPDX-License-Identifier: Apache-2.0
// A viewer that takes region updates, against the shared viewer session on an in-memory
// desktop that reports its changes: it asks with type 6, paints every update with the
// update decoder onto its own canvas and acknowledges it. After typing, a scroll, a repaint
// and a refresh request its canvas equals the desktop (exact where SOLID/PNG/COPY were used,
// within JPEG tolerance otherwise); without acks at most two updates come; a viewer that
// does not ask still gets whole JPEGs from the same session.
// The worker alone on a fake clock: it wakes only for what it needs.
#include "session/update_stream.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "capture/fake_display.hpp"
#include "capture/region_codec.hpp"
#include "input/input_test_support.hpp"
#include "session/session_test_support.hpp"
#include "session/viewer_session.hpp"

namespace tolvex::session {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::FakeGatewayEnd;
using tolvex::testing::QuietReport;

constexpr int kW = 320, kH = 240;

class RegionViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_->AddDisplay({0, 0, kW, kH}, 0xff101010);
    display_->EnableChanges();
    sys_.openErrno = ENOENT;
    auto [end, conn] = FakeGatewayEnd::Pair("host", "h1");
    gw_ = std::move(end);
    InputEnv ie;
    ie.sys = &sys_;
    ie.displays = display_.get();
    ie.warningOut = [](std::string_view) {};
    ie.openXTest = []() -> Result<std::unique_ptr<XTestInjector>> { return Error::New("no XTEST here"); };
    SessionParts parts;
    parts.gc = conn;  // the real clock: the stream paces itself
    parts.screen = std::make_shared<ScreenCapture>(display_);
    parts.input = std::shared_ptr<InputController>(NewInputController(std::move(ie)));
    parts.report = &report_;
    SessionParams params;
    params.fps = 30;
    params.quality = 50;
    params.quiet = true;
    session_ = std::make_unique<ViewerSession>(std::move(parts), params);
    run_ = std::jthread([this] { (void)session_->Run(); });
  }
  void TearDown() override {
    session_->Stop();
    run_.join();
  }

  void Connect(const std::string& session) { ASSERT_TRUE(gw_->Connect(session)); }
  void SendData(FrameType type, int64_t seq = 0, int64_t ver = 0) {
    DataFrame df;
    df.Type = type;
    df.Seq = seq;
    df.Version = ver;
    ASSERT_TRUE(gw_->WriteData(df).ok());
  }
  // The next screen frame's body (after the session ID), or nullopt.
  std::optional<std::string> NextScreenBody(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto f = gw_->Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (f->type == FrameTypeBinaryScreen) return tolvex::testing::SplitScreenFrame(f->payload).second;
    }
    return std::nullopt;
  }
  // The next update's body, skipping JPEGs sent before the viewer asked.
  std::optional<std::string> NextUpdateBody(std::chrono::milliseconds timeout = 5s) {
    while (auto b = NextScreenBody(timeout))
      if (b->empty() || static_cast<uint8_t>((*b)[0]) != 0xff) return b;
    return std::nullopt;
  }
  // Reads, paints and acknowledges updates until none comes for `quiet`; returns them.
  std::vector<updates::Update> PaintUntilQuiet(std::chrono::milliseconds quiet = 700ms) {
    std::vector<updates::Update> got;
    while (auto body = NextUpdateBody(quiet)) {
      auto u = updates::ParseUpdate(*body);
      EXPECT_TRUE(u.ok()) << u.error();
      if (!u.ok()) break;
      EXPECT_EQ(u->seq, lastSeq_ + 1) << "an update was lost";
      lastSeq_ = u->seq;
      Error err = updates::PaintUpdate(*u, canvas_);
      EXPECT_TRUE(err.ok()) << err;
      SendData(FrameTypeUpdateAck, u->seq);
      got.push_back(std::move(*u));
    }
    return got;
  }
  // Largest colour difference between the canvas and the desktop.
  int CanvasDiff() {
    if (canvas_.width() != kW || canvas_.height() != kH) return 999;
    int m = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c)
          m = std::max(m, std::abs(int(canvas_.data()[static_cast<size_t>(y) * canvas_.stride() + x * 4 + c]) -
                                   int(display_->GetByte(0, x, y, c))));
    return m;
  }
  // Terminal-like lines of text from `first` on (1-pixel rows of "glyph" dots, distinct per
  // line), painted in one step.
  void PaintTerminal(int first) {
    Image img;
    img.Allocate(kW, kH);
    std::memset(img.data(), 0x10, img.size());
    for (int y = 0; y < kH; ++y) {
      int line = y / 16 + first, gy = y % 16;
      if (gy < 2 || gy > 13) continue;
      for (int x = 8; x < kW - 16; ++x) {
        uint32_t h = static_cast<uint32_t>(line) * 2654435761u ^ static_cast<uint32_t>(x / 4) * 40503u ^
                     static_cast<uint32_t>(gy) * 97u;
        if ((h >> ((x + gy) % 11)) & 1) std::memset(img.data() + static_cast<size_t>(y) * img.stride() + x * 4, 0xd0, 3);
      }
    }
    display_->Paint(0, 0, 0, img);
  }
  // A photo-like picture (smooth gradients with a little noise) over w x h at (x, y).
  void PaintPhoto(int x, int y, int w, int h) {
    Image img;
    img.Allocate(w, h);
    std::mt19937 rng(5);
    for (int yy = 0; yy < h; ++yy)
      for (int xx = 0; xx < w; ++xx) {
        uint8_t* p = img.data() + static_cast<size_t>(yy) * img.stride() + xx * 4;
        p[0] = static_cast<uint8_t>(xx / 2 + rng() % 12);
        p[1] = static_cast<uint8_t>(yy + rng() % 12);
        p[2] = static_cast<uint8_t>((xx + yy) / 3 + rng() % 12);
        p[3] = 0xff;
      }
    display_->Paint(0, x, y, img);
  }
  static bool HasEnc(const std::vector<updates::Update>& us, updates::Enc e) {
    for (const auto& u : us)
      for (const auto& r : u.rects)
        if (r.enc == e) return true;
    return false;
  }

  std::shared_ptr<FakeDisplay> display_ = std::make_shared<FakeDisplay>();
  tolvex::testing::RecordingSys sys_;
  QuietReport report_;
  std::unique_ptr<FakeGatewayEnd> gw_;
  std::unique_ptr<ViewerSession> session_;
  std::jthread run_;
  Image canvas_;
  uint32_t lastSeq_ = 0;
};

TEST_F(RegionViewerTest, CanvasFollowsTheDesktop) {
  PaintTerminal(0);
  Connect("s1");
  SendData(FrameTypeUpdates, 0, 1);
  auto first = PaintUntilQuiet();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first[0].keyframe);
  EXPECT_EQ(first[0].seq, 1u);
  EXPECT_EQ(CanvasDiff(), 0);

  // Typing: one small cell; the update is small and exact.
  display_->Fill(0, {100, 20, 107, 30}, 0xffd0d0d0);
  auto typed = PaintUntilQuiet();
  ASSERT_FALSE(typed.empty());
  EXPECT_FALSE(typed[0].keyframe);
  EXPECT_LE(typed[0].rects.size(), 2u);
  EXPECT_EQ(CanvasDiff(), 0);

  // A scroll by three lines: moved with a COPY.
  PaintTerminal(3);
  auto scrolled = PaintUntilQuiet();
  ASSERT_FALSE(scrolled.empty());
  EXPECT_TRUE(HasEnc(scrolled, updates::Enc::Copy));
  EXPECT_EQ(CanvasDiff(), 0);

  // A photo-like repaint: JPEG, within its tolerance (then sharpened once settled).
  PaintPhoto(40, 60, 240, 120);
  auto photo = PaintUntilQuiet();
  ASSERT_FALSE(photo.empty());
  EXPECT_TRUE(HasEnc(photo, updates::Enc::Jpeg));
  EXPECT_LE(CanvasDiff(), 48);

  // The viewer asks for a refresh: a keyframe, and the canvas is right.
  SendData(FrameTypeRefresh);
  auto refreshed = PaintUntilQuiet();
  ASSERT_FALSE(refreshed.empty());
  EXPECT_TRUE(refreshed[0].keyframe);
  EXPECT_LE(CanvasDiff(), 48);
}

TEST_F(RegionViewerTest, AtMostTwoUnacknowledgedThenMergedDamage) {
  Connect("s1");
  SendData(FrameTypeUpdates, 0, 1);
  auto body = NextUpdateBody();
  ASSERT_TRUE(body);
  auto key = updates::ParseUpdate(*body);
  ASSERT_TRUE(key.ok()) << key.error();
  ASSERT_TRUE(updates::PaintUpdate(*key, canvas_).ok());
  // Changes keep coming; no ack: one more update and then nothing.
  std::vector<updates::Update> held;
  for (int i = 0; i < 12; ++i) {
    display_->Fill(0, {i * 16, 100, i * 16 + 8, 110}, 0xffff0000);
    while (auto b = NextUpdateBody(80ms)) {
      auto u = updates::ParseUpdate(*b);
      ASSERT_TRUE(u.ok());
      held.push_back(std::move(*u));
    }
  }
  EXPECT_EQ(held.size(), 1u);
  for (auto& u : held) ASSERT_TRUE(updates::PaintUpdate(u, canvas_).ok());
  lastSeq_ = held.empty() ? 1 : held.back().seq;
  // The ack opens the window: the damage gathered meanwhile comes in the next update.
  SendData(FrameTypeUpdateAck, lastSeq_);
  auto rest = PaintUntilQuiet();
  ASSERT_FALSE(rest.empty());
  EXPECT_LE(rest.size(), 2u);
  EXPECT_EQ(CanvasDiff(), 0);
}

TEST_F(RegionViewerTest, ViewerThatDoesNotAskGetsWholeJpegs) {
  Connect("s1");
  SendData(FrameTypeUpdates, 0, 1);
  auto upd = NextUpdateBody();
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->substr(0, 4), "TUPD");
  // A new viewer (the test client) that never asks: JPEGs of the whole picture.
  Connect("s2");
  for (int i = 0; i < 3; ++i) {
    auto body = NextScreenBody();
    ASSERT_TRUE(body);
    if (body->substr(0, 4) == "TUPD") continue;  // written before the switch
    EXPECT_EQ(tolvex::testing::JpegSize(*body), std::make_pair(kW, kH));
    return;
  }
  FAIL() << "no JPEG";
}

TEST(QueueingDelay, OnlyTheBacklogAboveTheLinksOwnRoundTripCounts) {
  using std::chrono::milliseconds;
  FakeClock clock;
  QueueingDelay q;
  // A long but idle link: nothing queued, however long its round trip.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(q.Add(milliseconds(200), clock.Now()), milliseconds(0)) << i;
    clock.Advance(milliseconds(100));
  }
  // Updates come back later than the link takes: that much waited behind others.
  EXPECT_EQ(q.Add(milliseconds(260), clock.Now()), milliseconds(60));
  // A link that got slower for good becomes the new base once the old least round trip is
  // more than 10 s old.
  for (int i = 0; i < 10; ++i) {
    clock.Advance(milliseconds(1100));
    (void)q.Add(milliseconds(260), clock.Now());
  }
  EXPECT_EQ(q.Add(milliseconds(260), clock.Now()), milliseconds(0));
  EXPECT_EQ(q.Add(milliseconds(250), clock.Now()), milliseconds(0));
  EXPECT_EQ(q.Add(milliseconds(300), clock.Now()), milliseconds(50));
}

TEST(UpdatePacer, BurstsGoAtOnceAndLongerRunsKeepTheFrameRate) {
  using std::chrono::milliseconds;
  constexpr milliseconds kI(33);
  struct Step {
    milliseconds at;    // when the update wants to go, from the start
    milliseconds goes;  // when the pacer lets it
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      // The first change after a still moment, and one right after it, go at once; the third
      // of a run waits a frame interval after the first.
      {"burst then paced", {{0ms, 0ms}, {1ms, 1ms}, {2ms, 33ms}, {34ms, 66ms}, {67ms, 99ms}}},
      // Updates slower than the frame rate are never held back.
      {"slow run", {{0ms, 0ms}, {40ms, 40ms}, {80ms, 80ms}, {85ms, 85ms}, {200ms, 200ms}}},
      // After a pause the bucket is full again: another burst of two goes at once.
      {"pause refills", {{0ms, 0ms}, {1ms, 1ms}, {2ms, 33ms}, {500ms, 500ms}, {501ms, 501ms}, {502ms, 533ms}}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto start = clock.Now();
    UpdatePacer pacer;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto want = start + s.at;
      if (clock.Now() < want) clock.Advance(want - clock.Now());
      auto at = std::max(pacer.NextAt(kI), clock.Now());
      EXPECT_EQ(at - start, milliseconds(s.goes)) << c.name << " update " << i;
      if (at > clock.Now()) clock.Advance(at - clock.Now());
      pacer.Sent(clock.Now(), kI);
    }
  }
}

TEST(UpdatePacer, NeverMoreThanTheFrameRateOverASecondPlusTheBurst) {
  using std::chrono::milliseconds;
  FakeClock clock;
  auto start = clock.Now();
  UpdatePacer pacer;
  // A change every millisecond for a second, at 30 fps, then at 10 fps (the rate controller
  // slowed down).
  int sent = 0;
  for (auto interval : {milliseconds(33), milliseconds(100)}) {
    int n = 0;
    auto from = clock.Now();
    while (clock.Now() - from < std::chrono::seconds(1)) {
      if (pacer.NextAt(interval) <= clock.Now()) {
        pacer.Sent(clock.Now(), interval);
        ++n;
      }
      clock.Advance(milliseconds(1));
    }
    EXPECT_LE(n, 1000 / static_cast<int>(interval.count()) + UpdatePacer::kBurst) << interval.count();
    EXPECT_GE(n, 1000 / static_cast<int>(interval.count())) << interval.count();
    sent += n;
  }
  EXPECT_GT(sent, 0);
  EXPECT_GE(clock.Now() - start, std::chrono::seconds(2));
}


TEST(PlanNext, CapturesOnlyForWorkAndWaitsForTheOneThingThatHoldsItBack) {
  using Kind = NextStep::Kind;
  using std::chrono::milliseconds;
  FakeClock clock;
  const auto now = clock.Now();
  constexpr milliseconds kI(33);
  auto at = [&](int ms) { return now + milliseconds(ms); };
  const struct {
    const char* name;
    WorkerState s;
    Kind kind;
    std::optional<Clock::TimePoint> until;
    bool small = false;
  } cases[] = {
      // A still screen with change reports: only an event ends the wait, however long.
      {"still, reported", {}, Kind::WaitForChange, std::nullopt},
      {"still, updates in flight", {.inFlight = 2}, Kind::WaitForChange, std::nullopt},
      // Without change reports the picture is compared once a frame interval.
      {"still, no reports", {.tracking = false, .lastCapture = at(-10)}, Kind::WaitForChange, at(23)},
      {"no reports, due", {.tracking = false, .lastCapture = at(-33)}, Kind::Capture, std::nullopt},
      {"no reports, first", {.tracking = false}, Kind::Capture, std::nullopt},
      // A change goes at once when the window has room and the pacer lets it.
      {"change", {.damage = true, .tokenAt = at(-5)}, Kind::Capture, std::nullopt},
      {"keyframe", {.keyframe = true}, Kind::Capture, std::nullopt},
      {"change, window full", {.damage = true, .windowFull = true, .inFlight = 2, .lossAt = at(2000)},
       Kind::WaitForAck, at(2000)},
      {"change, pacer", {.damage = true, .tokenAt = at(20)}, Kind::WaitForToken, at(20)},
      // A small change clear of what waits for the pacer goes ahead, on its own pacer.
      {"small change, pacer", {.damage = true, .tokenAt = at(20), .small = true, .smallTokenAt = at(-1)},
       Kind::Capture, std::nullopt, true},
      {"small change, both pacers", {.damage = true, .tokenAt = at(20), .small = true, .smallTokenAt = at(7)},
       Kind::WaitForToken, at(7)},
      {"small change, keyframe first", {.keyframe = true, .tokenAt = at(20), .small = true}, Kind::WaitForToken, at(20)},
      {"small change, window full",
       {.damage = true, .windowFull = true, .lossAt = at(2000), .tokenAt = at(20), .small = true},
       Kind::WaitForAck, at(2000)},
      {"small change, token there", {.damage = true, .tokenAt = at(-1), .small = true}, Kind::Capture, std::nullopt},
      // The pacer alone never wakes a worker with nothing to do.
      {"still, pacer", {.tokenAt = at(20)}, Kind::WaitForChange, std::nullopt},
      // A settled region's re-send: at its time, and only once nothing is in flight.
      {"re-send later", {.refineDue = at(300)}, Kind::WaitForChange, at(300)},
      {"re-send due", {.refineDue = at(-1)}, Kind::Capture, std::nullopt},
      {"re-send due, in flight", {.inFlight = 1, .refineDue = at(-1)}, Kind::WaitForChange, std::nullopt},
      {"re-send before next compare",
       {.tracking = false, .refineDue = at(5), .lastCapture = at(0)},
       Kind::WaitForChange,
       at(5)},
  };
  for (const auto& c : cases) {
    auto n = PlanNext(c.s, now, kI);
    EXPECT_EQ(n.kind, c.kind) << c.name;
    EXPECT_EQ(n.until, c.until) << c.name;
    EXPECT_EQ(n.small, c.small) << c.name;
  }
}

// The update worker on a fake clock (time moves only when the test says) over an in-memory
// desktop of solid colours (no settled-region re-sends); its updates are collected instead of
// sent.
class UpdateWorkerTest : public ::testing::Test {
 protected:
  void Start(bool reports) {
    display_->AddDisplay({0, 0, kW, kH}, 0xff204060);
    if (reports) display_->EnableChanges();
    UpdateStream::Params p;
    p.fps = 30;
    p.quality = 50;
    p.quiet = true;
    stream_ = std::make_unique<UpdateStream>(
        std::make_shared<ScreenCapture>(display_),
        [this](std::string_view body) {
          std::lock_guard lk(mu_);
          bodies_.emplace_back(body);
          cv_.notify_all();
          return Error{};
        },
        clock_, p);
    worker_ = std::jthread([this](std::stop_token st) { stream_->Run(st); });
  }
  void TearDown() override {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  }
  // The next update sent (real-time limit), or nullopt.
  std::optional<updates::Update> Next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !bodies_.empty(); })) return std::nullopt;
    auto u = updates::ParseUpdate(bodies_.front());
    bodies_.pop_front();
    EXPECT_TRUE(u.ok()) << u.error();
    if (!u.ok()) return std::nullopt;
    return std::move(*u);
  }
  // Waits (real time) until the worker has gone into a wait since `since` and stays there.
  UpdateStream::Stats Settled(const UpdateStream::Stats& since) {
    auto s = stream_->GetStats();
    for (int i = 0; i < 250; ++i) {
      std::this_thread::sleep_for(20ms);
      auto t = stream_->GetStats();
      if (t.waits > since.waits && t.waits == s.waits && t.captures == s.captures) return t;
      s = t;
    }
    return s;
  }

  FakeClock clock_;
  std::shared_ptr<FakeDisplay> display_ = std::make_shared<FakeDisplay>();
  std::unique_ptr<UpdateStream> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> bodies_;
  std::jthread worker_;
};

TEST_F(UpdateWorkerTest, StillScreenWithChangeReportsCostsNothingUntilSomethingHappens) {
  Start(true);
  auto key = Next();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->keyframe);
  stream_->Ack(key->seq);
  auto idle = Settled({});

  // Ten minutes of a still screen: no capture, no wake-up.
  clock_.Advance(std::chrono::minutes(10));
  std::this_thread::sleep_for(300ms);
  auto after = stream_->GetStats();
  EXPECT_EQ(after.captures, idle.captures);
  EXPECT_EQ(after.waits, idle.waits);
  EXPECT_EQ(after.updates, 1u);

  // A change is captured and sent at once.
  display_->Fill(0, {10, 10, 20, 30}, 0xffffffff);
  auto typed = Next();
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->keyframe);
  stream_->Ack(typed->seq);
  idle = Settled(after);

  // A keyframe request wakes it too.
  stream_->RequestKeyframe();
  auto again = Next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->keyframe);
  EXPECT_EQ(stream_->GetStats().captures, idle.captures + 1);
}

TEST_F(UpdateWorkerTest, FullWindowWaitsForTheAckNotForTheClock) {
  Start(true);
  auto key = Next();
  ASSERT_TRUE(key);
  auto before = stream_->GetStats();
  display_->Fill(0, {0, 0, 16, 16}, 0xffff0000);
  auto second = Next();
  ASSERT_TRUE(second);
  // Two in flight: the first change wakes the worker to find the window full; later ones
  // only gather, and nothing wakes it for them.
  auto idle = Settled(before);
  display_->Fill(0, {16, 0, 32, 16}, 0xffff0000);
  auto full = Settled(idle);
  for (int i = 2; i < 8; ++i) display_->Fill(0, {i * 16, 0, i * 16 + 16, 16}, 0xffff0000);
  EXPECT_FALSE(Next(300ms));
  auto held = stream_->GetStats();
  EXPECT_EQ(held.waits, full.waits);
  EXPECT_EQ(held.captures, full.captures);
  // The ack opens the window: everything gathered comes in one update.
  clock_.Advance(std::chrono::seconds(1));  // the pacer's token, whatever it was
  stream_->Ack(second->seq);
  auto merged = Next();
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->seq, 3u);
  int covered = 0;
  for (const auto& r : merged->rects) covered += r.w * r.h;
  EXPECT_EQ(covered, 7 * 16 * 16);
}

TEST_F(UpdateWorkerTest, SmallChangeGoesAheadOfALargeOneWaitingForThePacer) {
  Start(true);
  auto key = Next();
  ASSERT_TRUE(key);
  stream_->Ack(key->seq);
  auto area = [](const updates::Update& u) {
    int n = 0;
    for (const auto& r : u.rects) n += r.w * r.h;
    return n;
  };
  // A large change right after the keyframe takes the pacer's second token; the next one
  // waits a frame interval (the fake clock stands still).
  const Rect big{0, 64, 192, 192};
  display_->Fill(0, big, 0xff00ff00);
  auto first = Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(area(*first), big.Width() * big.Height());
  stream_->Ack(first->seq);
  display_->Fill(0, big, 0xff0000ff);
  EXPECT_FALSE(Next(200ms));
  // A small change elsewhere goes at once, alone.
  display_->Fill(0, {224, 16, 240, 32}, 0xffffffff);
  auto small = Next();
  ASSERT_TRUE(small);
  ASSERT_EQ(small->rects.size(), 1u);
  EXPECT_EQ(small->rects[0].x, 224);
  EXPECT_EQ(small->rects[0].y, 16);
  EXPECT_EQ(area(*small), 16 * 16);
  EXPECT_EQ(stream_->GetStats().smallUpdates, 1u);
  // The large one follows with the pacer's next token.
  clock_.Advance(std::chrono::milliseconds(40));
  auto second = Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, small->seq + 1);
  EXPECT_EQ(area(*second), big.Width() * big.Height());
  stream_->Ack(second->seq);
  // A small change alone while the pacer holds its token back: it goes, and the token then
  // finds nothing left to capture.
  display_->Fill(0, {224, 16, 240, 32}, 0xff000000);
  auto alone = Next();
  ASSERT_TRUE(alone);
  EXPECT_EQ(area(*alone), 16 * 16);
  auto sent = Settled(stream_->GetStats());
  clock_.Advance(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stream_->GetStats().captures, sent.captures);
  EXPECT_EQ(stream_->GetStats().smallUpdates, 2u);
}

TEST_F(UpdateWorkerTest, WithoutChangeReportsTheDesktopIsComparedEachFrameInterval) {
  Start(false);
  auto key = Next();
  ASSERT_TRUE(key);
  stream_->Ack(key->seq);
  display_->Fill(0, {32, 32, 48, 48}, 0xff00ff00);
  // Nothing tells the worker: the change is found once the next compare falls due.
  EXPECT_FALSE(Next(200ms));
  clock_.Advance(std::chrono::milliseconds(40));
  auto found = Next();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->rects.size(), 1u);
  EXPECT_EQ(found->rects[0].enc, updates::Enc::Solid);
}

}  // namespace
}  // namespace tolvex::session
