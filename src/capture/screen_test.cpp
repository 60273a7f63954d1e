// SPDX-License-Identifier: Apache-2.0
#include "capture/screen.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <thread>

#include "capture/fake_display.hpp"

namespace tolvex {
namespace {

// Decodes a JPEG's header: (width, height).
std::pair<int, int> jpegSize(const Bytes& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs);
  tjDestroy(h);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sub, TJSAMP_420);
  return {w, hh};
}

// The colour at the centre of a JPEG, as (R, G, B).
std::array<int, 3> jpegCentre(const Bytes& jpeg) {
  auto [w, h] = jpegSize(jpeg);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  tjhandle d = tjInitDecompress();
  EXPECT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(d);
  size_t i = (static_cast<size_t>(h / 2) * w + w / 2) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Two displays side by side in minX, minY, maxX, maxY form: display 0 is 1920×1080 at the origin
// and display 1 is 1280×1024 starting at x 1920.
struct TwoDisplays {
  std::shared_ptr<FakeDisplay> fake = std::make_shared<FakeDisplay>();
  TwoDisplays() {
    fake->AddDisplay({0, 0, 1920, 1080}, 0xff2050c0);    // R 0x20, G 0x50, B 0xc0
    fake->AddDisplay({1920, 0, 3200, 1024}, 0xffe01010);  // red
  }
};

TEST(ScreenCapture, FreshGrabberDefaults) {
  auto fake = std::make_shared<FakeDisplay>();
  fake->AddDisplay({0, 0, 2560, 1440});
  ScreenCapture sc(fake);
  EXPECT_EQ(sc.GetResolution(), std::make_pair(2560, 1440));
  EXPECT_EQ(sc.GetQuality(), 50);
  EXPECT_EQ(sc.GetScale(), 1.0);
  EXPECT_EQ(sc.GetCurrentDisplay(), 0);
  EXPECT_EQ(sc.GetMonitorGen(), 0u);
}

TEST(ScreenCapture, QualityAndScaleAreClamped) {
  auto fake = std::make_shared<FakeDisplay>();
  ScreenCapture sc(fake);
  // Quality is clamped to 1..100, so 0 and negative values both give 1 and 150 gives 100.
  for (auto [in, want] : std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {1, 1}, {150, 100}, {100, 100}, {70, 70}}) {
    sc.SetQuality(in);
    EXPECT_EQ(sc.GetQuality(), want) << in;
  }
  for (auto [in, want] :
       std::vector<std::pair<double, double>>{{0.1, 0.25}, {2.0, 1.0}, {0.5, 0.5}, {0.25, 0.25}, {-1, 0.25}}) {
    sc.SetScale(in);
    EXPECT_EQ(sc.GetScale(), want) << in;
  }
  // NaN fails both clamp comparisons, so it is expected to give the default 1.0 rather than either
  // bound.
  sc.SetScale(std::nan(""));
  EXPECT_EQ(sc.GetScale(), 1.0);
}

TEST(ScreenCapture, JpegHasScaledSizeAndDisplayColours) {
  TwoDisplays d;
  ScreenCapture sc(d.fake);
  struct Case {
    double scale;
    int w, h;
  };
  // Each size is the display size times the scale: 1920×0.3 = 576 and 1080×0.3 = 324. The colour
  // check allows ±6 for JPEG loss.
  for (const Case& c : std::vector<Case>{{1.0, 1920, 1080}, {0.5, 960, 540}, {0.3, 576, 324}, {0.75, 1440, 810}}) {
    sc.SetScale(c.scale);
    Result<Bytes> jpeg = sc.CaptureJPEG();
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
    EXPECT_EQ(jpegSize(*jpeg), std::make_pair(c.w, c.h)) << c.scale;
    auto rgb = jpegCentre(*jpeg);
    EXPECT_NEAR(rgb[0], 0x20, 6);
    EXPECT_NEAR(rgb[1], 0x50, 6);
    EXPECT_NEAR(rgb[2], 0xc0, 6);
  }
}

TEST(ScreenCapture, ScaledSizesTruncateTowardZero) {
  // 1366×0.75 = 1024.5 gives 1024, and 1366×0.3 = 409.8 gives 409: the fraction is dropped, not
  // rounded.
  EXPECT_EQ(ScaledSize(1366, 0.75), 1024);
  EXPECT_EQ(ScaledSize(1366, 0.3), 409);
  EXPECT_EQ(ScaledSize(1080, 0.5), 540);
}

TEST(ScreenCapture, SetDisplayRules) {
  TwoDisplays d;
  ScreenCapture sc(d.fake);
  // Indexes outside 0..1 leave both the selected display and the generation untouched.
  for (int bad : {2, -1, 100}) {
    sc.SetDisplay(bad);
    EXPECT_EQ(sc.GetCurrentDisplay(), 0);
    EXPECT_EQ(sc.GetMonitorGen(), 0u);
  }
  sc.SetDisplay(1);
  EXPECT_EQ(sc.GetCurrentDisplay(), 1);
  EXPECT_EQ(sc.GetMonitorGen(), 1u);
  EXPECT_EQ(sc.GetResolution(), std::make_pair(1280, 1024));
  EXPECT_EQ(sc.GetDisplayOffset(), std::make_pair(1920, 0));
  Result<Bytes> jpeg = sc.CaptureJPEG();
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(jpegSize(*jpeg), std::make_pair(1280, 1024));
  EXPECT_NEAR(jpegCentre(*jpeg)[0], 0xe0, 6);

  // Reselecting the current display counts and re-reads its size.
  d.fake->SetBounds(1, {1920, 0, 3520, 1200});
  // GetResolution returns the size cached at the last SetDisplay, while CaptureJPEG reads the
  // bounds as they are now: 3520−1920 = 1600 wide and 1200 tall.
  EXPECT_EQ(sc.GetResolution(), std::make_pair(1280, 1024));  // lags until SetDisplay
  jpeg = sc.CaptureJPEG();                                     // but captures the new size
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(jpegSize(*jpeg), std::make_pair(1600, 1200));
  // Reselecting the display already selected still counts as an accepted switch, so the generation
  // becomes 2.
  sc.SetDisplay(1);
  EXPECT_EQ(sc.GetMonitorGen(), 2u);
  EXPECT_EQ(sc.GetResolution(), std::make_pair(1600, 1200));
}

TEST(ScreenCapture, MonitorList) {
  TwoDisplays d;
  ScreenCapture sc(d.fake);
  // Display 0 is marked primary, and each size comes from its bounds.
  std::vector<MonitorInfo> want{{0, "Ekran 1", 1920, 1080, true}, {1, "Ekran 2", 1280, 1024, false}};
  EXPECT_EQ(sc.GetMonitorList(), want);
  EXPECT_EQ(sc.GetNumDisplays(), 2);
}

TEST(ScreenCapture, NoDisplayFallsBackAndCapturesFail) {
  auto fake = std::make_shared<FakeDisplay>();
  ScreenCapture sc(fake);
  // With no display, the constructor falls back to 1920×1080, and SetDisplay(0) is rejected
  // because 0 is not below a display count of 0.
  EXPECT_EQ(sc.GetResolution(), std::make_pair(1920, 1080));
  EXPECT_TRUE(sc.GetMonitorList().empty());
  sc.SetDisplay(0);
  EXPECT_EQ(sc.GetMonitorGen(), 0u);
  Result<Bytes> jpeg = sc.CaptureJPEG();
  EXPECT_FALSE(jpeg.ok());
}

TEST(ScreenCapture, CaptureErrorIsPassedOnUnchanged) {
  TwoDisplays d;
  ScreenCapture sc(d.fake);
  Error boom = Error::New("boom");
  // The fake's next capture fails with this exact error; Is() checks that CaptureJPEG hands it
  // back rather than a new one.
  d.fake->FailNext(1, boom);
  Result<Bytes> jpeg = sc.CaptureJPEG();
  ASSERT_FALSE(jpeg.ok());
  EXPECT_TRUE(Is(jpeg.error(), boom));
  EXPECT_TRUE(sc.CaptureJPEG().ok());  // the next call tries again
}

// A display too small to scale to a non-empty picture gives an error, not a crash.
TEST(ScreenCapture, TinyDisplayAtQuarterScale) {
  auto fake = std::make_shared<FakeDisplay>();
  // At quarter scale, 3×0.25 = 0.75 truncates to 0, so the scaled picture would be empty.
  fake->AddDisplay({0, 0, 3, 3});
  ScreenCapture sc(fake);
  sc.SetScale(0.25);
  EXPECT_FALSE(sc.CaptureJPEG().ok());
  sc.SetScale(1.0);
  EXPECT_TRUE(sc.CaptureJPEG().ok());
}

// The message loop switches displays and quality while the capture worker grabs frames.
TEST(ScreenCapture, ConcurrentSwitchesAndCaptures) {
  TwoDisplays d;
  ScreenCapture sc(d.fake);
  // At quarter scale, the only valid frame sizes are 480×270 for display 0 and 320×256 for display
  // 1.
  sc.SetScale(0.25);
  std::atomic<bool> stop{false};
  std::jthread worker([&] {
    while (!stop) {
      // The generation is read before and after the capture. If it differs, a SetDisplay ran in
      // between and the frame's size may belong to either display.
      uint64_t gen = sc.GetMonitorGen();
      Result<Bytes> jpeg = sc.CaptureJPEG();
      ASSERT_TRUE(jpeg.ok());
      if (sc.GetMonitorGen() != gen) continue;  // grabbed across a switch
      auto [w, h] = jpegSize(*jpeg);
      EXPECT_TRUE((w == 480 && h == 270) || (w == 320 && h == 256)) << w << "x" << h;
    }
  });
  for (int i = 0; i < 200; ++i) {
    sc.SetDisplay(i % 2);
    // i % 100 includes 0, which the clamp turns into 1.
    sc.SetQuality(i % 100);
    (void)sc.GetResolution();
    (void)sc.GetDisplayOffset();
    (void)sc.GetMonitorList();
  }
  stop = true;
  worker.join();
  // All 200 SetDisplay calls pass a valid index (0 or 1), and each one adds one to the generation.
  EXPECT_EQ(sc.GetMonitorGen(), 200u);
}

}  // namespace
}  // namespace tolvex
