// SPDX-License-Identifier: Apache-2.0
// The Wayland back end, the grabber on top of it and the back-end choice, against a real
// headless sway. Skipped, with the reason, where sway cannot start.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "capture/display_choice.hpp"
#include "capture/screen.hpp"
#include "capture/wayland_display.hpp"
#include "support/child.hpp"
#include "support/sway.hpp"

namespace tolvex {
namespace {

using testing::Sway;
using testing::WaitUntil;
using RGB = std::array<int, 3>;

constexpr RGB kBlue = {0x33, 0x66, 0x99};  // the fixture's background, #336699
constexpr RGB kRed = {0xcc, 0x33, 0x00};   // #cc3300, given to a second output

RGB rgbAt(const Image& img, int x, int y) {
  const uint8_t* p = img.data() + static_cast<size_t>(y) * static_cast<size_t>(img.stride()) + static_cast<size_t>(x) * 4;
  if (img.order() == PixelOrder::BGRX) return {p[2], p[1], p[0]};
  return {p[0], p[1], p[2]};
}

// swaybg paints the background a moment after the output appears: capture until the
// colour is there (or give up and return the last picture).
Error captureWhen(WaylandDisplay& d, const Rect& r, Image& img, const RGB& want) {
  Error last;
  WaitUntil(
      [&] {
        last = d.Capture(r, img);
        return last.ok() && rgbAt(img, img.width() / 2, img.height() / 2) == want;
      },
      std::chrono::seconds(10));
  return last;
}

#define START_SWAY(var)                                        \
  Sway var;                                                    \
  if (!var.ok()) GTEST_SKIP() << "no headless sway: " << var.reason()

TEST(WaylandDisplay, CapturesTheOutputWithItsColourAtKnownPoints) {
  START_SWAY(sway);
  WaylandDisplay d(sway.socket());
  ASSERT_EQ(d.NumDisplays(), 1);
  EXPECT_EQ(d.Bounds(0), (Rect{0, 0, 1280, 720}));
  EXPECT_EQ(d.Bounds(1), Rect{});
  EXPECT_EQ(d.Bounds(-1), Rect{});

  Image img;
  { Error e = captureWhen(d, d.Bounds(0), img, kBlue); ASSERT_TRUE(e.ok()) << e.text(); }
  ASSERT_EQ(img.width(), 1280);
  ASSERT_EQ(img.height(), 720);
  for (auto [x, y] : {std::pair{0, 0}, {1279, 0}, {0, 719}, {1279, 719}, {640, 360}, {17, 533}})
    EXPECT_EQ(rgbAt(img, x, y), kBlue) << "at " << x << "," << y;

  // The buffer is reused: a second capture, and a region of the output.
  ASSERT_TRUE(d.Capture(d.Bounds(0), img).ok());
  EXPECT_EQ(rgbAt(img, 1279, 719), kBlue);
  Image part;
  ASSERT_TRUE(d.Capture(Rect{100, 50, 300, 150}, part).ok());
  EXPECT_EQ(part.width(), 200);
  EXPECT_EQ(part.height(), 100);
  EXPECT_EQ(rgbAt(part, 199, 99), kBlue);

  // Rectangles that no single output holds are refused with an error.
  for (const Rect& r : {Rect{1200, 0, 1300, 10}, Rect{0, 0, 0, 0}, Rect{-5, 0, 10, 10}})
    EXPECT_FALSE(d.Capture(r, img).ok()) << r.minX << "," << r.minY << "-" << r.maxX << "," << r.maxY;
}

TEST(WaylandDisplay, TwoOutputsGiveTheMonitorListOffsetsAndSwitching) {
  START_SWAY(sway);
  auto d = std::make_shared<WaylandDisplay>(sway.socket());
  ASSERT_EQ(d->NumDisplays(), 1);

  ASSERT_EQ(sway.Msg({"create_output"}), 0);
  ASSERT_EQ(sway.Msg({"output", "HEADLESS-2", "mode", "640x480", "pos", "1280", "0", "bg", "#cc3300",
                      "solid_color"}),
            0);
  ASSERT_TRUE(WaitUntil([&] { return d->NumDisplays() == 2 && d->Bounds(1) == Rect{1280, 0, 1920, 480}; },
                        std::chrono::seconds(10)))
      << d->NumDisplays() << " displays";
  EXPECT_EQ(d->Bounds(0), (Rect{0, 0, 1280, 720}));

  // Each output is captured from its own pixels.
  Image img;
  { Error e = captureWhen(*d, d->Bounds(1), img, kRed); ASSERT_TRUE(e.ok()) << e.text(); }
  EXPECT_EQ(img.width(), 640);
  EXPECT_EQ(img.height(), 480);
  EXPECT_EQ(rgbAt(img, 0, 0), kRed);
  EXPECT_EQ(rgbAt(img, 639, 479), kRed);
  { Error e = captureWhen(*d, d->Bounds(0), img, kBlue); ASSERT_TRUE(e.ok()) << e.text(); }
  EXPECT_EQ(rgbAt(img, 1279, 0), kBlue);
  // A rectangle across both outputs belongs to neither.
  EXPECT_FALSE(d->Capture(Rect{1200, 0, 1400, 100}, img).ok());

  // The grabber sees the layout as on X11.
  ScreenCapture screen(d);
  auto list = screen.GetMonitorList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Ekran 1");
  EXPECT_TRUE(list[0].Primary);
  EXPECT_EQ(list[0].Width, 1280);
  EXPECT_EQ(list[1].Name, "Ekran 2");
  EXPECT_FALSE(list[1].Primary);
  EXPECT_EQ(list[1].Width, 640);
  EXPECT_EQ(list[1].Height, 480);
  screen.SetDisplay(1);
  EXPECT_EQ(screen.GetResolution(), (std::pair{640, 480}));
  EXPECT_EQ(screen.GetDisplayOffset(), (std::pair{1280, 0}));
  auto jpeg = screen.CaptureJPEG();
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  EXPECT_GT(jpeg->size(), 100u);

  // Moving the output moves the display.
  ASSERT_EQ(sway.Msg({"output", "HEADLESS-2", "pos", "0", "720"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return d->Bounds(1) == Rect{0, 720, 640, 1200}; }, std::chrono::seconds(10)));
  EXPECT_EQ(screen.GetDisplayOffset(), (std::pair{0, 720}));
}

// The capture worker and the message loop use one backend at the same time.
TEST(WaylandDisplay, CapturesWhileAnotherThreadReadsTheLayout) {
  START_SWAY(sway);
  WaylandDisplay d(sway.socket());
  ASSERT_EQ(d.NumDisplays(), 1);
  std::atomic<int> captured = 0;
  std::jthread worker([&] {
    Image img;
    for (int i = 0; i < 10; ++i)
      if (d.Capture(Rect{0, 0, 1280, 720}, img).ok() && img.width() == 1280) ++captured;
  });
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(d.NumDisplays(), 1);
    EXPECT_EQ(d.Bounds(0), (Rect{0, 0, 1280, 720}));
  }
  worker.join();
  EXPECT_EQ(captured.load(), 10);
}

TEST(WaylandDisplay, ALostCompositorGivesErrorsNotACrash) {
  Image img;
  auto sway = std::make_unique<Sway>();
  if (!sway->ok()) GTEST_SKIP() << "no headless sway: " << sway->reason();
  WaylandDisplay d(sway->socket());
  ASSERT_EQ(d.NumDisplays(), 1);
  ASSERT_TRUE(d.Capture(d.Bounds(0), img).ok());
  sway.reset();
  EXPECT_EQ(d.NumDisplays(), 0);
  EXPECT_EQ(d.Bounds(0), Rect{});
  EXPECT_FALSE(d.Capture(Rect{0, 0, 100, 100}, img).ok());

  WaylandDisplay none("/nonexistent/wayland-0");
  EXPECT_EQ(none.NumDisplays(), 0);
  EXPECT_FALSE(none.Capture(Rect{0, 0, 10, 10}, img).ok());
}

TEST(DisplayChoice, WaylandWithScreencopyElseX11WithTheReason) {
  {
    DisplayChoice c = ChooseDisplayBackend("");
    EXPECT_FALSE(c.wayland);
    EXPECT_NE(c.backend, nullptr);
    EXPECT_EQ(c.logLine, "Ekran yakalama: X11");
  }
  {
    DisplayChoice c = ChooseDisplayBackend("/nonexistent/wayland-0");
    EXPECT_FALSE(c.wayland);
    EXPECT_NE(c.backend, nullptr);
    EXPECT_NE(c.logLine.find("bağlanılamadı"), std::string::npos) << c.logLine;
    EXPECT_NE(c.logLine.find("Ekran yakalama: X11"), std::string::npos) << c.logLine;
  }
  START_SWAY(sway);
  DisplayChoice c = ChooseDisplayBackend(sway.socket());
  EXPECT_TRUE(c.wayland);
  ASSERT_NE(c.backend, nullptr);
  EXPECT_EQ(c.backend->NumDisplays(), 1);
  EXPECT_NE(c.logLine.find("Wayland (wlr-screencopy"), std::string::npos) << c.logLine;
}

}  // namespace
}  // namespace tolvex
