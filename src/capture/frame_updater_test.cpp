// SPDX-License-Identifier: Apache-2.0
// Capture driven by reported changes: what a still desktop, damage and layout changes cost
// the grabbers, and that the pictures they send equal whole captures.
#include "capture/frame_updater.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "capture/delta.hpp"
#include "capture/fake_display.hpp"
#include "capture/screen.hpp"

namespace tolvex {
namespace {

// A fake desktop that reports changes: a 333×250 display (sizes not multiples of 16) with
// some structure, and a 200×100 one to its right.
std::shared_ptr<FakeDisplay> trackedDesktop() {
  auto fake = std::make_shared<FakeDisplay>();
  fake->EnableChanges();
  fake->AddDisplay({0, 0, 333, 250}, 0xff203040);
  fake->AddDisplay({333, 0, 533, 100}, 0xff808080);
  for (int i = 0; i < 12; ++i) fake->Fill(0, {i * 27, i * 19, i * 27 + 40, i * 19 + 13}, 0xff000000u + i * 0x0a1b2c);
  return fake;
}

uint32_t pixelAt(const Image& img, int x, int y) {
  uint32_t v;
  std::memcpy(&v, img.data() + static_cast<size_t>(y) * img.stride() + static_cast<size_t>(x) * 4, 4);
  return v;
}

Rect randomRect(std::mt19937& rng, int w, int h) {
  std::uniform_int_distribution<int> ux(0, w - 1), uy(0, h - 1);
  int x = ux(rng), y = uy(rng);
  return {x, y, std::min(w, x + 1 + ux(rng) / 4), std::min(h, y + 1 + uy(rng) / 5)};
}

TEST(ChangeWatch, GathersUntilTakenAndOverflowsToEverything) {
  ChangeWatch w;
  EXPECT_TRUE(w.Take().all);  // a new watch knows nothing yet
  EXPECT_TRUE(w.Take().empty());
  EXPECT_FALSE(w.WaitFor(std::chrono::milliseconds(1)));
  w.AddDamage({1, 2, 3, 4});
  w.AddDamage({0, 0, 0, 5});  // empty: ignored
  w.AddLayout();
  EXPECT_TRUE(w.WaitFor(std::chrono::hours(1)));
  auto c = w.Take();
  EXPECT_EQ(c.damage, (std::vector<Rect>{{1, 2, 3, 4}}));
  EXPECT_TRUE(c.layout);
  EXPECT_FALSE(c.all);
  for (size_t i = 0; i <= ChangeWatch::kMaxRects; ++i) w.AddDamage({0, 0, 1, 1});
  c = w.Take();
  EXPECT_TRUE(c.all);
  EXPECT_TRUE(c.damage.empty());
}

TEST(ChangeWatch, SmallChangesClearOfLargeOnesGoAheadAndTheRestStays) {
  constexpr int64_t kMax = 48 * 48;
  const Rect probe{1840, 40, 1888, 88};
  const Rect video{700, 300, 1340, 660};
  // A region arrives in bands: one drawing beside a small one in the same rows comes as
  // thin pieces that touch.
  const std::vector<Rect> videoBanded{{700, 300, 1340, 340}, {700, 340, 1340, 352}, {700, 352, 1340, 660}};
  const struct {
    const char* name;
    std::vector<Rect> damage;
    std::vector<Rect> small;  // what goes ahead
  } cases[] = {
      {"beside a video", {video, probe}, {probe}},
      {"alone", {probe}, {probe}},
      {"only the video", {video}, {}},
      {"video in bands", videoBanded, {}},
      {"touching the video", {video, {1340, 400, 1350, 410}}, {}},
      {"two small ones", {{0, 0, 10, 10}, {100, 0, 110, 10}, video}, {{0, 0, 10, 10}, {100, 0, 110, 10}}},
      {"small ones adding up to too much", {{0, 0, 40, 40}, {100, 0, 140, 40}}, {}},
      {"small pieces of one large drawing", {{0, 0, 40, 40}, {40, 0, 80, 40}}, {}},
  };
  for (const auto& c : cases) {
    ChangeWatch w;
    (void)w.Take();
    w.AddDamage(c.damage);
    EXPECT_EQ(w.HasSmall(kMax), !c.small.empty()) << c.name;
    EXPECT_EQ(w.TakeSmall(kMax), c.small) << c.name;
    std::vector<Rect> rest;
    for (const Rect& r : c.damage)
      if (std::find(c.small.begin(), c.small.end(), r) == c.small.end()) rest.push_back(r);
    EXPECT_EQ(w.Take().damage, rest) << c.name;
  }
  // While everything may have changed, or the layout did, nothing goes ahead.
  ChangeWatch fresh;
  fresh.AddDamage(probe);
  EXPECT_FALSE(fresh.HasSmall(kMax));
  EXPECT_TRUE(fresh.TakeSmall(kMax).empty());
  (void)fresh.Take();
  fresh.AddDamage(probe);
  fresh.AddLayout();
  EXPECT_TRUE(fresh.TakeSmall(kMax).empty());
  EXPECT_EQ(fresh.Take().damage, std::vector<Rect>{probe});
}

TEST(FrameUpdater, SmallChangeIsCapturedAheadAndTheLargeOneLater) {
  auto fake = trackedDesktop();
  FrameUpdater up(fake);
  const Rect b{0, 0, 333, 250};
  EXPECT_FALSE(up.HasSmallChange(1000));  // nothing captured yet: everything comes first
  ASSERT_TRUE(up.Refresh(b, false, 0, 0).ok());
  fake->Fill(0, {0, 100, 200, 200}, 0xff112233);  // large
  fake->Fill(0, {300, 10, 310, 20}, 0xff445566);  // small
  ASSERT_TRUE(up.HasSmallChange(1000));
  auto s = up.RefreshSmall(1000);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s->changed);
  EXPECT_EQ(s->areas, (std::vector<Rect>{{300, 10, 310, 20}}));
  EXPECT_EQ(s->rows, (std::vector<RowRange>{{10, 20}}));
  EXPECT_EQ(pixelAt(up.picture(), 305, 15), 0xff445566u);
  EXPECT_FALSE(up.HasSmallChange(1000));
  auto rest = up.Refresh(b, false, 0, 0);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->areas, (std::vector<Rect>{{0, 100, 200, 200}}));
  EXPECT_EQ(pixelAt(up.picture(), 50, 150), 0xff112233u);
  // Scaled pictures take every change together.
  fake->Fill(0, {300, 10, 310, 20}, 0xff000000);
  ASSERT_TRUE(up.Refresh(b, true, 166, 125).ok());
  fake->Fill(0, {300, 10, 310, 20}, 0xffffffff);
  EXPECT_FALSE(up.HasSmallChange(1000));
}

TEST(ChangeWatch, WaitEndsWhenStopped) {
  ChangeWatch w;
  (void)w.Take();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(w.WaitFor(std::chrono::hours(1), stop.get_token()));
}

// Whole-frame mode: a still display is neither captured nor encoded (same bytes again);
// damage captures only its rows; every frame equals a whole capture and encode, also
// scaled.
TEST(ScreenCaptureChanges, StillAndDamagedFramesEqualWholeCaptures) {
  std::mt19937 rng(42);
  for (double scale : {1.0, 0.5, 0.7}) {
    SCOPED_TRACE(scale);
    auto fake = trackedDesktop();
    ScreenCapture sc(fake);
    sc.SetQuality(75);
    sc.SetScale(scale);
    auto first = sc.CaptureJPEG();
    ASSERT_TRUE(first.ok());

    int captures = fake->captures();
    auto again = sc.CaptureJPEG();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(fake->captures(), captures) << "a still display is not captured";

    for (int frame = 0; frame < 15; ++frame) {
      long long rowsBefore = fake->capturedRows();
      Rect r = randomRect(rng, 333, 250);
      fake->Fill(0, r, 0xff000000u | static_cast<uint32_t>(rng() & 0xffffff));
      fake->Damage({400, 10, 420, 20});  // on the other display: not this grabber's business
      auto jpeg = sc.CaptureJPEG();
      ASSERT_TRUE(jpeg.ok());
      EXPECT_EQ(fake->capturedRows() - rowsBefore, r.Height()) << "only the damaged rows are captured";

      ScreenCapture whole(fake);  // a new grabber captures and encodes everything
      whole.SetQuality(75);
      whole.SetScale(scale);
      auto want = whole.CaptureJPEG();
      ASSERT_TRUE(want.ok());
      ASSERT_EQ(*jpeg, *want) << "frame " << frame;
    }
  }
}

TEST(ScreenCaptureChanges, QualityChangeReencodesAStillDisplay) {
  auto fake = trackedDesktop();
  ScreenCapture sc(fake);
  auto a = sc.CaptureJPEG();
  sc.SetQuality(90);
  auto b = sc.CaptureJPEG();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(ScreenCaptureChanges, CaptureErrorMakesTheNextFrameWhole) {
  auto fake = trackedDesktop();
  ScreenCapture sc(fake);
  ASSERT_TRUE(sc.CaptureJPEG().ok());
  fake->Fill(0, {0, 0, 10, 10}, 0xffffffff);
  fake->FailNext(1, Error::New("boom"));
  EXPECT_FALSE(sc.CaptureJPEG().ok());
  long long before = fake->capturedRows();
  auto jpeg = sc.CaptureJPEG();
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(fake->capturedRows() - before, 250);
  ScreenCapture whole(fake);
  EXPECT_EQ(*jpeg, *whole.CaptureJPEG());
}

TEST(ScreenCaptureChanges, LayoutChanges) {
  auto fake = trackedDesktop();
  ScreenCapture sc(fake);
  EXPECT_EQ(sc.CheckLayout(), ScreenCapture::LayoutChange::Unchanged);
  ASSERT_TRUE(sc.CaptureJPEG().ok());

  // The selected display grows: the size is read again and the next frame is whole.
  fake->SetBounds(0, {0, 0, 400, 300});
  EXPECT_EQ(sc.CheckLayout(), ScreenCapture::LayoutChange::Changed);
  EXPECT_EQ(sc.GetResolution(), std::make_pair(400, 300));
  ASSERT_TRUE(sc.CaptureJPEG().ok());

  // Display 1 is selected and disappears: back to display 0, with a new generation.
  sc.SetDisplay(1);
  uint64_t gen = sc.GetMonitorGen();
  fake->RemoveAll();
  fake->AddDisplay({0, 0, 320, 200});
  EXPECT_EQ(sc.CheckLayout(), ScreenCapture::LayoutChange::FellBack);
  EXPECT_EQ(sc.GetCurrentDisplay(), 0);
  EXPECT_EQ(sc.GetMonitorGen(), gen + 1);
  EXPECT_EQ(sc.GetResolution(), std::make_pair(320, 200));
}

TEST(ScreenCaptureChanges, WaitForChangeWakesOnDamage) {
  auto fake = trackedDesktop();
  ScreenCapture sc(fake);
  ASSERT_TRUE(sc.TracksChanges());
  ASSERT_TRUE(sc.CaptureJPEG().ok());
  EXPECT_FALSE(sc.WaitForChange(std::chrono::milliseconds(5), {}));
  std::jthread painter([&] { fake->Fill(0, {5, 5, 9, 9}, 0xffffffff); });
  EXPECT_TRUE(sc.WaitForChange(std::chrono::hours(1), {}));
}

// Tile-change mode: a still display is neither captured nor compared; damage is compared
// in its tile rows only; keyframes of a still display come from the kept rows.
TEST(DeltaEncoderChanges, CostFollowsDamage) {
  for (double scale : {1.0, 0.5}) {
    SCOPED_TRACE(scale);
    auto fake = trackedDesktop();
    DeltaEncoder enc(fake, 70, scale, 0);
    auto key = enc.CaptureFrame();
    ASSERT_TRUE(key.ok() && key->has_value());
    EXPECT_TRUE((*key)->frame.IsKeyframe);

    int captures = fake->captures();
    for (int i = 0; i < 5; ++i) {
      auto r = enc.CaptureFrame();
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(fake->captures(), captures);

    // A change at a sampled pixel is found; a damaged but unchanged area is a skip.
    fake->Fill(0, {128, 200, 140, 210}, 0xffffffff);
    auto d = enc.CaptureFrame();
    ASSERT_TRUE(d.ok() && d->has_value());
    EXPECT_FALSE((*d)->frame.IsKeyframe);
    EXPECT_EQ((*d)->frame.ChangedTiles, 1);
    fake->Damage({0, 0, 333, 250});
    auto s = enc.CaptureFrame();
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->has_value());

    // The spliced picture equals a fresh encoder's keyframe of the same desktop.
    DeltaEncoder fresh(fake, 70, scale, 0);
    auto want = fresh.CaptureFrame();
    ASSERT_TRUE(want.ok() && want->has_value());
    EXPECT_EQ((*d)->jpeg, (*want)->jpeg);

    // Keyframe rule kept on a still display: the 60th cycle sends the kept picture.
    captures = fake->captures();
    int cycles = 7;  // since the keyframe: five still skips, the delta frame, the damaged skip
    std::optional<DeltaEncoder::Output> next;
    while (!next && cycles < 100) {
      auto r = enc.CaptureFrame();
      ASSERT_TRUE(r.ok());
      ++cycles;
      next = std::move(*r);
    }
    EXPECT_EQ(cycles, DeltaEncoder::KeyframeInterval);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->frame.IsKeyframe);
    EXPECT_EQ(next->jpeg, (*want)->jpeg);
    EXPECT_EQ(fake->captures(), captures);
  }
}

// Idle spells count toward the keyframe rule without a capture per interval.
TEST(DeltaEncoderChanges, IdleCyclesCountTowardTheKeyframe) {
  auto fake = trackedDesktop();
  DeltaEncoder enc(fake, 70, 1.0, 0);
  EXPECT_EQ(enc.CyclesToKeyframe(), 1);
  ASSERT_TRUE(enc.CaptureFrame().ok());
  EXPECT_EQ(enc.CyclesToKeyframe(), DeltaEncoder::KeyframeInterval);
  enc.CountIdleCycles(10);
  EXPECT_EQ(enc.CyclesToKeyframe(), DeltaEncoder::KeyframeInterval - 10);
  enc.CountIdleCycles(1000);
  EXPECT_EQ(enc.CyclesToKeyframe(), 1);
  int captures = fake->captures();
  auto key = enc.CaptureFrame();
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_TRUE((*key)->frame.IsKeyframe);
  EXPECT_EQ(fake->captures(), captures);
}

// Slow changes below the threshold add up against the reference also when each is seen
// through damage alone.
TEST(DeltaEncoderChanges, SlowFadeAddsUp) {
  auto fake = trackedDesktop();
  DeltaEncoder enc(fake, 70, 1.0, 0);
  ASSERT_TRUE(enc.CaptureFrame().ok());
  std::vector<std::string> seen;
  for (int step = 1; step <= 4; ++step) {
    fake->SetByte(0, 64, 64, 2, static_cast<uint8_t>(0x20 + 5 * step));  // R starts at 0x20
    auto r = enc.CaptureFrame();
    ASSERT_TRUE(r.ok());
    seen.push_back(r->has_value() ? "delta" : "skip");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"skip", "skip", "skip", "delta"}));
}

}  // namespace
}  // namespace tolvex
