// SPDX-License-Identifier: Apache-2.0
#include "capture/delta.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <random>

#include "capture/fake_display.hpp"

namespace tolvex {
namespace {

std::pair<int, int> jpegSize(const Bytes& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs), 0);
  tjDestroy(h);
  return {w, hh};
}

// What one CaptureFrame produced: "key", "delta N" or "skip".
std::string kind(const Result<std::optional<DeltaEncoder::Output>>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  if (!r->has_value()) return "skip";
  const auto& out = **r;
  EXPECT_FALSE(out.jpeg.empty());
  return out.frame.IsKeyframe ? "key " + std::to_string(out.frame.ChangedTiles)
                              : "delta " + std::to_string(out.frame.ChangedTiles);
}

// A 1920×1080 grey display and a 640×480 one to its right.
std::shared_ptr<FakeDisplay> twoDisplays() {
  auto fake = std::make_shared<FakeDisplay>();
  fake->AddDisplay({0, 0, 1920, 1080}, 0xff404040);
  fake->AddDisplay({1920, 0, 2560, 480}, 0xff808080);
  return fake;
}

struct DeltaFixture : ::testing::Test {
  std::shared_ptr<FakeDisplay> fake = twoDisplays();
};

TEST_F(DeltaFixture, GridFromScale) {
  struct Case {
    double scale;
    int tx, ty;
  };
  for (const Case& c : std::vector<Case>{{1.0, 30, 17}, {0.5, 15, 9}, {0.3, 9, 6}}) {
    DeltaEncoder enc(fake, 70, c.scale, 0);
    auto st = enc.GetStats();
    EXPECT_EQ(st.tilesX, c.tx) << c.scale;
    EXPECT_EQ(st.tilesY, c.ty) << c.scale;
    EXPECT_EQ(st.totalTiles, c.tx * c.ty);
  }
}

TEST_F(DeltaFixture, StillScreenSkipsUntilNextKeyframe) {
  DeltaEncoder enc(fake, 70, 1.0, 0);
  EXPECT_EQ(kind(enc.CaptureFrame()), "key 510");
  for (int i = 2; i <= 60; ++i) ASSERT_EQ(kind(enc.CaptureFrame()), "skip") << "capture " << i;
  EXPECT_EQ(kind(enc.CaptureFrame()), "key 510");  // capture 61
  EXPECT_EQ(kind(enc.CaptureFrame()), "skip");
}

TEST_F(DeltaFixture, KeyframeHasScaledSize) {
  DeltaEncoder enc(fake, 70, 0.5, 0);
  auto r = enc.CaptureFrame();
  ASSERT_EQ(kind(r), "key 135");
  EXPECT_EQ(jpegSize((*r)->jpeg), std::make_pair(960, 540));
}

// Which single-byte changes are seen: threshold 15, colour bytes only, sampled pixels only.
TEST_F(DeltaFixture, ChangeDetection) {
  struct Case {
    const char* name;
    int x, y, channel, delta;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"+16 in blue", 128, 64, 0, 16, "delta 1"},
           {"-16 in red", 128, 64, 2, -16, "delta 1"},
           {"+16 in green at the last sampled column and row", 1916, 1076, 1, 16, "delta 1"},
           {"+15 is not enough", 128, 64, 1, 15, "skip"},
           {"alpha byte alone", 128, 64, 3, 100, "skip"},
           {"x not on the sampling step", 129, 64, 0, 100, "skip"},
           {"y not on the sampling step", 128, 66, 0, 100, "skip"},
       }) {
    auto fresh = twoDisplays();
    DeltaEncoder enc(fresh, 70, 1.0, 0);
    ASSERT_EQ(kind(enc.CaptureFrame()), "key 510");
    uint8_t old = fresh->GetByte(0, c.x, c.y, c.channel);
    fresh->SetByte(0, c.x, c.y, c.channel, static_cast<uint8_t>(old + c.delta));
    EXPECT_EQ(kind(enc.CaptureFrame()), c.want) << c.name;
  }
}

// Random changes on a picture with partial edge tiles, counted against a plain model of the
// rule (sampled pixels, colour bytes, difference above 15).
TEST(DeltaEncoder, ChangedTilesMatchTheRule) {
  std::mt19937 rng(1);
  constexpr int W = 300, H = 202;  // 5 × 4 tiles, the last column 44 wide, the last row 10 high
  for (int trial = 0; trial < 200; ++trial) {
    auto fake = std::make_shared<FakeDisplay>();
    fake->AddDisplay({0, 0, W, H}, 0xff808080);
    DeltaEncoder enc(fake, 70, 1.0, 0);
    ASSERT_EQ(kind(enc.CaptureFrame()), "key 20");
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      int x = static_cast<int>(rng() % W), y = static_cast<int>(rng() % H), ch = static_cast<int>(rng() % 4);
      fake->SetByte(0, x, y, ch, static_cast<uint8_t>(0x80 + static_cast<int>(rng() % 41) - 20));
    }
    bool changed[4][5] = {};
    for (int y = 0; y < H; y += 4)
      for (int x = 0; x < W; x += 4)
        for (int ch = 0; ch < 3; ++ch) {
          int d = fake->GetByte(0, x, y, ch) - 0x80;
          if (d > 15 || d < -15) changed[y / 64][x / 64] = true;
        }
    int want = 0;
    for (auto& row : changed)
      for (bool c : row) want += c;
    EXPECT_EQ(kind(enc.CaptureFrame()), want ? "delta " + std::to_string(want) : "skip") << "trial " << trial;
  }
}

TEST_F(DeltaFixture, CountsEveryChangedTile) {
  DeltaEncoder enc(fake, 70, 1.0, 0);
  ASSERT_EQ(kind(enc.CaptureFrame()), "key 510");
  fake->Fill(0, {0, 0, 200, 100}, 0xffffffff);  // 4 columns × 2 rows of tiles
  EXPECT_EQ(kind(enc.CaptureFrame()), "delta 8");
  EXPECT_EQ(kind(enc.CaptureFrame()), "skip");  // the changed picture became the reference
}

TEST_F(DeltaFixture, SlowFadeAddsUpAgainstTheReference) {
  DeltaEncoder enc(fake, 70, 1.0, 0);
  ASSERT_EQ(kind(enc.CaptureFrame()), "key 510");
  std::vector<std::string> got;
  for (int i = 1; i <= 4; ++i) {
    fake->SetByte(0, 64, 64, 2, static_cast<uint8_t>(0x40 + 5 * i));
    got.push_back(kind(enc.CaptureFrame()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"skip", "skip", "skip", "delta 1"}));
}

TEST_F(DeltaFixture, ChangeIsSeenAfterScaling) {
  DeltaEncoder enc(fake, 70, 0.5, 0);
  ASSERT_EQ(kind(enc.CaptureFrame()), "key 135");
  EXPECT_EQ(kind(enc.CaptureFrame()), "skip");
  fake->Fill(0, {600, 300, 700, 400}, 0xffffffff);  // 50×50 after scaling, inside tile (4..5, 2..3)
  auto r = enc.CaptureFrame();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_FALSE((*r)->frame.IsKeyframe);
  EXPECT_GE((*r)->frame.ChangedTiles, 1);
  EXPECT_EQ(jpegSize((*r)->jpeg), std::make_pair(960, 540));
}

TEST_F(DeltaFixture, SetDisplay) {
  DeltaEncoder enc(fake, 70, 1.0, 0);
  ASSERT_EQ(kind(enc.CaptureFrame()), "key 510");
  enc.SetDisplay(2);
  enc.SetDisplay(-1);
  EXPECT_EQ(kind(enc.CaptureFrame()), "skip");  // reference and display kept
  EXPECT_EQ(enc.GetStats().totalTiles, 510);
  enc.SetDisplay(1);
  auto r = enc.CaptureFrame();
  EXPECT_EQ(kind(r), "key 80");  // 640×480: 10 × 8
  EXPECT_EQ(jpegSize((*r)->jpeg), std::make_pair(640, 480));
  EXPECT_EQ(kind(enc.CaptureFrame()), "skip");
}

TEST_F(DeltaFixture, CaptureErrorLeavesStateAlone) {
  DeltaEncoder enc(fake, 70, 1.0, 0);
  ASSERT_EQ(kind(enc.CaptureFrame()), "key 510");
  Error boom = Error::New("boom");
  fake->FailNext(1, boom);
  auto r = enc.CaptureFrame();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), boom));
  EXPECT_EQ(kind(enc.CaptureFrame()), "skip");
}

// A display that grew after creation is compared only where both pictures have bytes:
// no reads past either buffer (ASan checks this), and a change inside the grid is seen.
TEST_F(DeltaFixture, DisplaySizeChangedSinceCreation) {
  DeltaEncoder enc(fake, 70, 1.0, 1);
  ASSERT_EQ(kind(enc.CaptureFrame()), "key 80");
  fake->SetBounds(1, {1920, 0, 2240, 240});  // shrank to 320×240, black
  auto r = enc.CaptureFrame();
  ASSERT_TRUE(r.ok());
  // Samples are compared wherever both byte indexes fall inside both pictures: the
  // narrower picture's rows are read at the grid's coordinates, so the first four tile
  // rows (y below 240) differ in all 10 columns, the rest are past its bytes.
  EXPECT_EQ(kind(r), "delta 40");
  fake->SetBounds(1, {1920, 0, 3200, 960});
  EXPECT_TRUE(enc.CaptureFrame().ok());
}

// Scales of 1 or more keep the captured size; the grid follows the factor and only the part
// that lies within the picture's bytes is compared. Absurd factors cost no more than that.
TEST_F(DeltaFixture, ScaleOfOneOrMore) {
  DeltaEncoder enc(fake, 70, 2.0, 1);
  EXPECT_EQ(enc.GetStats().totalTiles, 20 * 15);
  auto r = enc.CaptureFrame();
  ASSERT_EQ(kind(r), "key 300");
  EXPECT_EQ(jpegSize((*r)->jpeg), std::make_pair(640, 480));
  EXPECT_EQ(kind(enc.CaptureFrame()), "skip");
  fake->SetByte(1, 320, 240, 1, 0xff);
  EXPECT_TRUE(kind(enc.CaptureFrame()).starts_with("delta "));

  for (double scale : {1e9, -1e9, std::nan("")}) {
    DeltaEncoder huge(fake, 70, scale, 1);
    (void)huge.GetStats();
    auto first = huge.CaptureFrame();  // a keyframe, or a scaling error below 1; never a crash
    auto second = huge.CaptureFrame();
    EXPECT_EQ(first.ok(), second.ok()) << scale;
    if (second.ok()) {
      EXPECT_EQ(kind(second), "skip") << scale;
    }
  }
}

TEST_F(DeltaFixture, ConcurrentSetDisplayAndCapture) {
  DeltaEncoder enc(fake, 70, 0.25, 0);
  std::atomic<bool> stop{false};
  std::jthread worker([&] {
    while (!stop) {
      auto r = enc.CaptureFrame();
      ASSERT_TRUE(r.ok());
      if (r->has_value() && (*r)->frame.IsKeyframe) {
        auto size = jpegSize((*r)->jpeg);
        EXPECT_TRUE(size == std::make_pair(480, 270) || size == std::make_pair(160, 120));
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    enc.SetDisplay(i % 2);
    enc.SetQuality(20 + i % 80);
  }
  stop = true;
  worker.join();
}

}  // namespace
}  // namespace tolvex
