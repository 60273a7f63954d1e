// SPDX-License-Identifier: Apache-2.0
// Capture and input on a real headless GNOME compositor (mutter) through its remote-desktop
// API, as a host session drives them: two virtual monitors, foot with a known background
// colour, keys and clicks through the input controller. One mutter for the whole file
// (run as uid 65534 with its own bus, pipewire and wireplumber); skipped, with the reason,
// where it cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/changes.hpp"
#include "capture/display_choice.hpp"
#include "capture/mutter_display.hpp"
#include "capture/mutter_session.hpp"
#include "capture/screen.hpp"
#include "input/input_linux.hpp"
#include "input/input_test_support.hpp"
#include "input/wayland_input.hpp"
#include "protocol/data_frame.hpp"
#include "support/gnome.hpp"
#include "support/unprivileged.hpp"
#include "support/log_capture.hpp"

namespace tolvex {
namespace {

using testing::Child;
using testing::Mutter;
using testing::ReadFile;
using testing::WaitUntil;

class GnomeDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mutter_ = new Mutter({{1280, 720}, {640, 480}});
    if (!mutter_->ok()) return;
    // mutter takes its D-Bus names a moment after its Wayland socket is up.
    bool up = WaitUntil([] { return MutterSession::ProbeBus(mutter_->busAddress()).usable; }, std::chrono::seconds(15));
    if (!up) skip_ = "mutter's remote-desktop API did not come up: " + testing::Tail(mutter_->log());
  }
  static void TearDownTestSuite() {
    delete mutter_;
    mutter_ = nullptr;
  }
  void SetUp() override {
    if (!mutter_->ok()) GTEST_SKIP() << "no headless mutter: " << mutter_->reason();
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static std::shared_ptr<MutterDisplay> display() {
    return std::make_shared<MutterDisplay>(MutterDisplay::Options{mutter_->busAddress(), mutter_->pipeWireSocket()});
  }
  // foot running `sh -c command` with a solid red background.
  static Child foot(const std::string& command) {
    return mutter_->Start({"foot", "-o", "colors.background=ff0000", "-o", "cursor.blink=no", "sh", "-c", command},
                          mutter_->dir() + "/foot.log", mutter_->ClientEnv());
  }
  // The bounding box of pure red pixels in a capture of display rect (empty when none).
  static Rect redBox(const Image& img) {
    Rect box{INT32_MAX, INT32_MAX, -1, -1};
    for (int y = 0; y < img.height(); ++y) {
      const uint8_t* row = img.data() + static_cast<size_t>(y) * static_cast<size_t>(img.stride());
      for (int x = 0; x < img.width(); ++x) {
        const uint8_t* p = row + x * 4;
        uint8_t r = img.order() == PixelOrder::BGRX ? p[2] : p[0], b = img.order() == PixelOrder::BGRX ? p[0] : p[2];
        if (r == 0xff && p[1] == 0 && b == 0) {
          box.minX = std::min(box.minX, x);
          box.minY = std::min(box.minY, y);
          box.maxX = std::max(box.maxX, x + 1);
          box.maxY = std::max(box.maxY, y + 1);
        }
      }
    }
    if (box.maxX < 0) return {};
    return box;
  }
  static Mutter* mutter_;
  static std::string skip_;
};

Mutter* GnomeDesktop::mutter_ = nullptr;
std::string GnomeDesktop::skip_;

TEST_F(GnomeDesktop, ChosenFromTheSessionBusAndVersionsChecked) {
  auto p = MutterSession::ProbeBus(mutter_->busAddress());
  EXPECT_TRUE(p.offered);
  EXPECT_GE(p.screenCastVersion, 4);
  EXPECT_GE(p.remoteDesktopVersion, 1);
  EXPECT_EQ(p.deviceTypes & 3u, 3u);
  DisplayChoice c = ChooseDisplayBackend(mutter_->waylandSocket(), "", mutter_->busAddress());
  EXPECT_TRUE(c.wayland);
  EXPECT_NE(dynamic_cast<MutterDisplay*>(c.backend.get()), nullptr);
  EXPECT_NE(c.logLine.find("Ekran yakalama: GNOME (mutter uzak masaüstü, ScreenCast"), std::string::npos) << c.logLine;
  // A bus without mutter's API: not offered, and the reason says so.
  testing::PipeWireSession plain;
  if (plain.ok()) {
    auto q = MutterSession::ProbeBus(plain.busAddress());
    EXPECT_FALSE(q.offered);
    EXPECT_FALSE(q.usable);
  }
}

TEST_F(GnomeDesktop, MonitorsPicturesKeysClicksAndAStillScreen) {
  auto d = display();
  ASSERT_EQ(d->NumDisplays(), 2);
  EXPECT_EQ(d->Bounds(0), (Rect{0, 0, 1280, 720}));
  EXPECT_EQ(d->Bounds(1), (Rect{1280, 0, 1920, 480}));
  auto screen = std::make_shared<ScreenCapture>(d);
  auto [w, h] = screen->GetResolution();
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  auto list = screen->GetMonitorList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Width, 640);
  EXPECT_EQ(list[1].Height, 480);

  // The controller takes the session's input (no uinput here, XTEST off).
  InputEnv env;
  env.displays = d.get();
  env.openXTest = testing::NoXTest;
  env.openWayland = [] { return Result<std::unique_ptr<WaylandInput>>(Error::New("off in this test")); };
  testing::LogCapture logs;
  auto ic = NewInputController(std::move(env));
  ASSERT_TRUE(ic->useDesktop());
  EXPECT_EQ(logs.Count("[INPUT] GNOME (mutter RemoteDesktop) üzerinden giriş"), 1);

  // A red foot window shows in the picture of the display it opened on.
  std::string file = mutter_->dir() + "/typed";
  Child term = foot("cat > " + file);
  Image img;
  Rect red;
  int shownOn = -1;
  Error lastErr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < 2; ++i) {
          if (Error err = d->Capture(d->Bounds(i), img); !err.ok()) {
            lastErr = err;
            continue;
          }
          red = redBox(img);
          if (red.Width() > 100 && red.Height() > 50) {
            shownOn = i;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(15)))
      << "no red window; last capture error: " << lastErr.text() << "; centre pixel "
      << (img.empty() ? -1 : int(img.data()[img.size() / 2 + 2])) << "; foot: " << testing::Tail(ReadFile(mutter_->dir() + "/foot.log"));
  Rect onDesktop{red.minX + d->Bounds(shownOn).minX, red.minY + d->Bounds(shownOn).minY,
                 red.maxX + d->Bounds(shownOn).minX, red.maxY + d->Bounds(shownOn).minY};

  // A click inside it gives it the focus; then keys as a browser sends them.
  screen->SetDisplay(shownOn);
  auto [ox, oy] = screen->GetDisplayOffset();
  ic->SetDisplayOffset(ox, oy);
  int cx = (onDesktop.minX + onDesktop.maxX) / 2 - ox, cy = (onDesktop.minY + onDesktop.maxY) / 2 - oy;
  ASSERT_TRUE(ic->ProcessDataFrame(testing::Mouse(1, cx, cy, 1)).ok());
  ASSERT_TRUE(ic->ProcessDataFrame(testing::Mouse(2, cx, cy, 1)).ok());
  auto key = [](int64_t code, const std::string& ch, bool down, bool shift = false) {
    DataFrame df;
    df.Type = FrameTypeKeyboard;
    df.KeyCode = code;
    df.KeyChar = ch;
    df.KeyAction = down ? 1 : 0;
    df.KeyShift = shift;
    return df;
  };
  for (const DataFrame& df : {key(16, "", true, true), key(72, "H", true, true), key(72, "H", false, true),
                              key(16, "", false), key(73, "i", true), key(73, "i", false), key(13, "", true),
                              key(13, "", false)}) {
    Error err = ic->ProcessDataFrame(df);
    ASSERT_TRUE(err.ok()) << err.text();
  }
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(file) == "Hi\n"; }, std::chrono::seconds(10)))
      << "got \"" << ReadFile(file) << "\"";
  EXPECT_TRUE(ic->heldKeys().empty());

  // A still screen: once the typing has been drawn nothing new comes.
  auto watch = d->Watch();
  ASSERT_TRUE(watch);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)watch->Take();
  EXPECT_FALSE(watch->WaitFor(std::chrono::milliseconds(1500)));
  // Typing draws: the change is reported, as rows of that display only.
  ASSERT_TRUE(ic->ProcessDataFrame(key(65, "a", true)).ok());
  ASSERT_TRUE(ic->ProcessDataFrame(key(65, "a", false)).ok());
  ASSERT_TRUE(watch->WaitFor(std::chrono::seconds(5)));
  auto ch = watch->Take();
  ASSERT_FALSE(ch.damage.empty());
  for (const Rect& r : ch.damage) {
    EXPECT_EQ(r.minX, d->Bounds(shownOn).minX);
    EXPECT_LT(r.Height(), d->Bounds(shownOn).Height());
  }

  // The other display is captured at its own size.
  screen->SetDisplay(1 - shownOn);
  auto [w2, h2] = screen->GetResolution();
  EXPECT_EQ(w2, shownOn == 0 ? 640 : 1280);
  auto jpeg = screen->CaptureJPEG();
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  EXPECT_GT(jpeg->size(), 100u);
  EXPECT_EQ(d->sessionsStarted(), 1);
  ic->Close();
}

}  // namespace
}  // namespace tolvex
