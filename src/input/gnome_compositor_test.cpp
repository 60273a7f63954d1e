// SPDX-License-Identifier: Apache-2.0
// Capture and input on a real headless GNOME compositor (mutter) through its remote-desktop
// API, as a host session drives them: two virtual monitors, their pictures, the input
// controller on the session's input. One mutter for the whole file
// (run as uid 65534 with its own bus, pipewire and wireplumber); skipped, with the reason,
// where it cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <map>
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
    return mutter_->Start({"foot", "-o", "colors.background=ff0000", "sh", "-c", command},
                          mutter_->dir() + "/foot.log", mutter_->ClientEnv());
  }
  // The bounding box of pure red pixels in a picture (empty when none).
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
  // Waits (15 s) until a red window of at least 100x50 shows on one display; returns the
  // display and the window's rectangle in desktop coordinates. mutter sends a picture
  // only when it paints, so the pointer is moved meanwhile (the cursor is drawn in).
  static std::pair<int, Rect> findRed(MutterDisplay& d, InputController& ic) {
    Image img;
    int shownOn = -1;
    Rect red;
    int step = 0;
    WaitUntil(
        [&] {
          ic.SetDisplayOffset(0, 0);
          (void)ic.MoveMouse(10 + (step++ % 2) * 10, 10);
          for (int i = 0; i < d.NumDisplays(); ++i) {
            if (!d.Capture(d.Bounds(i), img).ok()) continue;
            Rect r = redBox(img);
            if (r.Width() > 100 && r.Height() > 50) {
              Rect b = d.Bounds(i);
              red = Rect{r.minX + b.minX, r.minY + b.minY, r.maxX + b.minX, r.maxY + b.minY};
              shownOn = i;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(15));
    return {shownOn, red};
  }
  static std::unique_ptr<InputController> controller(MutterDisplay& d) {
    InputEnv env;
    env.displays = &d;
    env.openXTest = testing::NoXTest;
    env.openWayland = [] { return Result<std::unique_ptr<WaylandInput>>(Error::New("off in this test")); };
    return NewInputController(std::move(env));
  }
  static DataFrame key(int64_t code, const std::string& ch, bool down, bool shift = false) {
    DataFrame df;
    df.Type = FrameTypeKeyboard;
    df.KeyCode = code;
    df.KeyChar = ch;
    df.KeyAction = down ? 1 : 0;
    df.KeyShift = shift;
    return df;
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

TEST_F(GnomeDesktop, MonitorsAndPicturesOfEachDisplay) {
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
  EXPECT_EQ(logs.Count("[INPUT] GNOME (mutter RemoteDesktop); uinput unavailable"), 1);

  // Each display's picture comes at its own size, as a JPEG through the grabber.
  for (int i = 0; i < 2; ++i) {
    Image img;
    Error err = d->Capture(d->Bounds(i), img);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(img.width(), d->Bounds(i).Width());
    EXPECT_EQ(img.height(), d->Bounds(i).Height());
  }
  EXPECT_GT(d->picturesReceived(), 0u);
  int shownOn = 0;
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

namespace tolvex {
namespace {

TEST_F(GnomeDesktop, KeysArriveInFootAndAStillScreenSendsNothing) {
  auto d = display();
  ASSERT_EQ(d->NumDisplays(), 2);
  auto ic = controller(*d);
  ASSERT_TRUE(ic->useDesktop());
  std::string file = mutter_->home() + "/typed";
  Child term = foot("cat > " + file);
  auto [shownOn, red] = findRed(*d, *ic);
  ASSERT_GE(shownOn, 0) << "no red window; foot: " << testing::Tail(ReadFile(mutter_->dir() + "/foot.log"));

  // A click inside the window gives it the focus; then keys as a browser sends them ("!"
  // goes as a character, through its keysym). mutter 43 types only characters of the
  // desktop's keyboard layout.
  Rect b = d->Bounds(shownOn);
  ic->SetDisplayOffset(b.minX, b.minY);
  int cx = (red.minX + red.maxX) / 2 - b.minX, cy = (red.minY + red.maxY) / 2 - b.minY;
  ASSERT_TRUE(ic->ProcessDataFrame(testing::Mouse(1, cx, cy, 1)).ok());
  ASSERT_TRUE(ic->ProcessDataFrame(testing::Mouse(2, cx, cy, 1)).ok());
  for (const DataFrame& df : {key(16, "", true, true), key(72, "H", true, true), key(72, "H", false, true),
                              key(16, "", false), key(73, "i", true), key(73, "i", false), key(16, "", true, true),
                              key(49, "!", true, true), key(49, "!", false, true), key(16, "", false),
                              key(13, "", true), key(13, "", false)}) {
    Error err = ic->ProcessDataFrame(df);
    ASSERT_TRUE(err.ok()) << err.text();
  }
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(file) == "Hi!\n"; }, std::chrono::seconds(10)))
      << "got \"" << ReadFile(file) << "\"";
  EXPECT_TRUE(ic->heldKeys().empty());

  // Nothing moves: once the last drawing settled, 1.5 s without a picture or a change.
  auto watch = d->Watch();
  ASSERT_TRUE(watch);
  bool quiet = false;
  for (int i = 0; i < 10 && !quiet; ++i) {
    (void)watch->Take();
    uint64_t pictures = d->picturesReceived();
    quiet = !watch->WaitFor(std::chrono::milliseconds(1500)) && d->picturesReceived() == pictures;
  }
  EXPECT_TRUE(quiet);
  // The terminal echoes a typed key: a change of some rows of that display only.
  ASSERT_TRUE(ic->ProcessDataFrame(key(65, "a", true)).ok());
  ASSERT_TRUE(ic->ProcessDataFrame(key(65, "a", false)).ok());
  ASSERT_TRUE(watch->WaitFor(std::chrono::seconds(5)));
  auto ch = watch->Take();
  ASSERT_FALSE(ch.damage.empty());
  for (const Rect& r : ch.damage) {
    EXPECT_EQ(r.minX, b.minX);
    EXPECT_EQ(r.maxX, b.maxX);
    EXPECT_LT(r.Height(), b.Height());
  }
  ic->Close();
}

TEST_F(GnomeDesktop, ClicksLandWhereTheViewerClicked) {
  auto d = display();
  auto ic = controller(*d);
  ASSERT_TRUE(ic->useDesktop());
  std::string file = mutter_->home() + "/mouse";
  // Normal mouse tracking: a press and a release are each ESC [ M, button+32, column+32,
  // row+32.
  Child term = foot("stty raw -echo; printf '\\033[?1000h'; : > " + file + ".on; head -c 12 > " + file);
  auto [shownOn, red] = findRed(*d, *ic);
  ASSERT_GE(shownOn, 0);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(file + ".on"); }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Rect b = d->Bounds(shownOn);
  ic->SetDisplayOffset(b.minX, b.minY);
  // 20 columns and 10 rows of foot's 7x14 cells in from the window's top left corner.
  int x = red.minX - b.minX + 20 * 7 + 3, y = red.minY - b.minY + 10 * 14 + 7;
  ASSERT_TRUE(ic->ProcessDataFrame(testing::Mouse(1, x, y, 1)).ok());
  ASSERT_TRUE(ic->ProcessDataFrame(testing::Mouse(2, x, y, 1)).ok());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(file).size() == 12; }, std::chrono::seconds(10)))
      << "got " << ReadFile(file).size() << " bytes";
  std::string r = ReadFile(file);
  ASSERT_EQ(r.substr(0, 3), "\033[M");
  EXPECT_EQ(r[3], ' ');
  int col = static_cast<unsigned char>(r[4]) - 32, row = static_cast<unsigned char>(r[5]) - 32;
  // The red area includes foot's padding: a cell either way.
  EXPECT_NEAR(col, 21, 1);
  EXPECT_NEAR(row, 11, 1);
  ic->Close();
}

}  // namespace
}  // namespace tolvex
namespace tolvex {
namespace {

TEST_F(GnomeDesktop, AnEndedSessionIsReportedAndStartedAgain) {
  auto d = display();
  ASSERT_EQ(d->NumDisplays(), 2);
  auto watch = d->Watch();
  Image img;
  ASSERT_TRUE(d->Capture(d->Bounds(0), img).ok());
  (void)watch->Take();
  auto s = d->Session();
  ASSERT_TRUE(s.ok());
  testing::LogCapture logs;
  ASSERT_TRUE((*s)->Stop().ok());
  // The end reaches the watchers at once; the next call starts a new session.
  bool all = false;
  EXPECT_TRUE(WaitUntil([&] { return all = all || watch->Take().all; }, std::chrono::seconds(5)));
  EXPECT_FALSE((*s)->lost().ok());
  EXPECT_TRUE(WaitUntil([&] { return d->Capture(d->Bounds(0), img).ok() && d->sessionsStarted() == 2; },
                        std::chrono::seconds(10)));
  EXPECT_EQ(img.width(), 1280);
  EXPECT_EQ(logs.Count("GNOME uzak masaüstü oturumu bitti"), 1);
  EXPECT_EQ(logs.Count("GNOME (mutter) uzak masaüstü oturumu yeniden açıldı: 2 ekran"), 1);
}

}  // namespace
}  // namespace tolvex
