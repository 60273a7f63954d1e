// SPDX-License-Identifier: Apache-2.0
// Damage on a real headless sway: a still desktop reports nothing and costs the grabber no
// capture; a drawing reports where it happened, and only those rows are captured again.
// Skipped, with the reason, where sway cannot start.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include "capture/changes.hpp"
#include "capture/screen.hpp"
#include "capture/wayland_display.hpp"
#include "support/child.hpp"
#include "support/sway.hpp"

namespace tolvex {
namespace {

using testing::Sway;
using testing::WaitUntil;
using RGB = std::array<int, 3>;

constexpr RGB kBlue = {0x33, 0x66, 0x99};  // the fixture's background
constexpr RGB kRed = {0xcc, 0x33, 0x00};

#define START_SWAY(var) \
  Sway var;             \
  if (!var.ok()) GTEST_SKIP() << "no headless sway: " << var.reason()

RGB rgbAt(const Image& img, int x, int y) {
  const uint8_t* p = img.data() + static_cast<size_t>(y) * static_cast<size_t>(img.stride()) + static_cast<size_t>(x) * 4;
  if (img.order() == PixelOrder::BGRX) return {p[2], p[1], p[0]};
  return {p[0], p[1], p[2]};
}

// The Wayland backend, counting the captures the grabber asks of it.
class CountingDisplay : public DisplayBackend {
 public:
  explicit CountingDisplay(std::shared_ptr<WaylandDisplay> d) : d_(std::move(d)) {}
  int NumDisplays() override { return d_->NumDisplays(); }
  Rect Bounds(int i) override { return d_->Bounds(i); }
  Error Capture(const Rect& r, Image& dst) override {
    ++captures;
    return d_->Capture(r, dst);
  }
  Error CaptureRows(const Rect& r, const std::vector<RowRange>& rows, Image& dst) override {
    ++row_captures;
    return d_->CaptureRows(r, rows, dst);
  }
  std::shared_ptr<ChangeWatch> Watch() override { return d_->Watch(); }
  std::atomic<int> captures{0}, row_captures{0};

 private:
  std::shared_ptr<WaylandDisplay> d_;
};

// Waits until the compositor has been quiet for a while (swaybg paints after start-up).
bool settle(ChangeWatch& w) {
  return WaitUntil(
      [&] {
        w.Take();
        return !w.WaitFor(std::chrono::milliseconds(400));
      },
      std::chrono::seconds(15));
}

TEST(WaylandDamage, AStillScreenCostsNothingAndAChangeIsReported) {
  START_SWAY(sway);
  auto wd = std::make_shared<WaylandDisplay>(sway.socket());
  auto watch = wd->Watch();
  ASSERT_TRUE(watch) << "sway reports damage";
  EXPECT_TRUE(watch->Take().all);  // a new watch knows nothing yet
  ASSERT_TRUE(settle(*watch));

  // Still: nothing is reported, and the grabber re-sends its last picture without capturing.
  auto counting = std::make_shared<CountingDisplay>(wd);
  ScreenCapture screen(counting);
  auto first = screen.CaptureJPEG();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(settle(*watch));
  const int before = counting->captures + counting->row_captures;
  for (int i = 0; i < 3; ++i) {
    auto again = screen.CaptureJPEG();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(counting->captures + counting->row_captures, before);
  EXPECT_FALSE(watch->WaitFor(std::chrono::milliseconds(500)));
  EXPECT_TRUE(watch->Take().empty());

  // A change: the new background colour is reported over the output, and captured.
  ASSERT_EQ(sway.Msg({"output", "HEADLESS-1", "bg", "#cc3300", "solid_color"}), 0);
  ASSERT_TRUE(watch->WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto ch = watch->Take();
        for (const Rect& r : ch.damage)
          if (r.minX <= 640 && r.maxX > 640 && r.minY <= 360 && r.maxY > 360) return true;
        return ch.all;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto jpeg = screen.CaptureJPEG();
        return jpeg.ok() && *jpeg != *first;
      },
      std::chrono::seconds(10)));
  EXPECT_GT(counting->captures + counting->row_captures, before);

  // A new output is a layout change.
  ASSERT_TRUE(settle(*watch));
  ASSERT_EQ(sway.Msg({"create_output"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return watch->Take().layout; }, std::chrono::seconds(10)));
}

TEST(WaylandDamage, RowCapturesReplaceOnlyTheirRows) {
  START_SWAY(sway);
  WaylandDisplay d(sway.socket());
  const Rect out = d.Bounds(0);
  Image img;
  ASSERT_TRUE(WaitUntil([&] { return d.Capture(out, img).ok() && rgbAt(img, 640, 360) == kBlue; },
                        std::chrono::seconds(10)));
  ASSERT_EQ(sway.Msg({"output", "HEADLESS-1", "bg", "#cc3300", "solid_color"}), 0);
  // Rows 100-199 and 300-309 are taken again (in one band from 100 to 309); the rest keeps
  // the old picture.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return d.CaptureRows(out, {{100, 200}, {300, 310}}, img).ok() && rgbAt(img, 640, 150) == kRed;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(img.width(), 1280);
  EXPECT_EQ(img.height(), 720);
  EXPECT_EQ(rgbAt(img, 0, 100), kRed);
  EXPECT_EQ(rgbAt(img, 1279, 309), kRed);
  EXPECT_EQ(rgbAt(img, 640, 99), kBlue);
  EXPECT_EQ(rgbAt(img, 640, 310), kBlue);
  EXPECT_EQ(rgbAt(img, 640, 700), kBlue);
  // A picture of another size is captured whole.
  Image fresh;
  ASSERT_TRUE(d.CaptureRows(out, {{0, 10}}, fresh).ok());
  EXPECT_EQ(fresh.height(), 720);
  EXPECT_EQ(rgbAt(fresh, 640, 700), kRed);
}

TEST(WaylandDamage, ALostCompositorMeansEverythingChanged) {
  auto sway = std::make_unique<Sway>();
  if (!sway->ok()) GTEST_SKIP() << "no headless sway: " << sway->reason();
  auto d = std::make_unique<WaylandDisplay>(sway->socket());
  auto watch = d->Watch();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(settle(*watch));
  sway.reset();
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto ch = watch->Take();
        return ch.all && ch.layout;
      },
      std::chrono::seconds(10)));
  // The watching thread, now trying to reconnect, ends with the backend.
  auto t0 = std::chrono::steady_clock::now();
  d.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tolvex
