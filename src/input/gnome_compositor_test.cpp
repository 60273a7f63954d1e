// SPDX-License-Identifier: Apache-2.0
// Capture and input on a real headless GNOME compositor (mutter) through its remote-desktop
// API, as a host session drives them: two virtual monitors, their pictures, the input
// controller on the session's input. One mutter for the whole file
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
  EXPECT_EQ(logs.Count("[INPUT] GNOME (mutter RemoteDesktop) üzerinden giriş"), 1);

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
