// SPDX-License-Identifier: Apache-2.0
// The host agent as a whole process on a headless GNOME compositor (mutter, its own bus,
// pipewire and wireplumber as uid 65534), through the development gateway on loopback, with
// a viewer on the protocol: the display list from GNOME's layout, a picture showing foot's
// red window, keys typed into foot, a display switch, and a still screen that sends nothing
// in tile-change mode. Skipped, with the reason, where mutter cannot start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "capture/mutter_session.hpp"
#include "e2e/support/nodes.hpp"
#include "input/input_test_support.hpp"
#include "support/gnome.hpp"
#include "support/unprivileged.hpp"

namespace tolvex::e2e {
namespace {

using testing::Child;
using testing::Mutter;
using testing::ReadFile;
using testing::TempDir;
using testing::TextKey;
using testing::WaitUntil;

bool isRed(const std::optional<std::array<int, 3>>& c) {
  return c && (*c)[0] > 220 && (*c)[1] < 40 && (*c)[2] < 40;  // JPEG rounding
}

// A point of the picture inside foot's red window, found on a 40-pixel grid.
std::optional<std::pair<int, int>> redPoint(const std::string& jpeg, int w, int h) {
  for (int y = 20; y < h; y += 40) {
    for (int x = 20; x < w; x += 40) {
      if (isRed(JpegColourAt(jpeg, x, y)) && isRed(JpegColourAt(jpeg, x + 30, y)) &&
          isRed(JpegColourAt(jpeg, x, y + 30))) {
        return std::make_pair(x + 15, y + 15);
      }
    }
  }
  return std::nullopt;
}

TEST(GnomeHostE2E, AViewerSeesGnomesDisplaysTypesIntoFootAndAStillScreenIsQuiet) {
  Mutter mutter({{1280, 720}, {640, 480}});
  if (!mutter.ok()) GTEST_SKIP() << "no headless mutter: " << mutter.reason();
  if (!WaitUntil([&] { return MutterSession::ProbeBus(mutter.busAddress()).usable; }, 15s)) {
    GTEST_SKIP() << "mutter's remote-desktop API did not come up: " << testing::Tail(mutter.log());
  }
  const std::string typed = mutter.home() + "/typed";
  Child foot = mutter.Start({"foot", "-o", "colors.background=ff0000", "sh", "-c", "cat > " + typed},
                            mutter.dir() + "/foot.log", mutter.ClientEnv());

  TempDir dir;
  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  HostProcess host(HostConfig{.useTLS = false});
  // No X server: DISPLAY names none. The agent reaches mutter's bus and pipewire through
  // the session's variables, as inside a logged-in GNOME session.
  auto env = mutter.ClientEnv();
  env.erase("HOME");
  host.Start("gnome-host", gw.addr(), ":" + std::to_string(9000 + getpid() % 1000), {"-delta", "-fps", "10"}, env);
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...")) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("Ekran yakalama: GNOME (mutter uzak masaüstü, ScreenCast"), 1) << ReadFile(host.logPath());

  auto viewer = Viewer::Connect(gw.addr(), "gnome-host");
  ASSERT_TRUE(viewer);
  auto list = viewer->Next("monitor_list");
  ASSERT_TRUE(list) << ReadFile(host.logPath());
  ASSERT_EQ(list->Monitors.size(), 2u);
  EXPECT_EQ(list->Monitors[0].Width, 1280);
  EXPECT_EQ(list->Monitors[0].Height, 720);
  EXPECT_EQ(list->Monitors[1].Width, 640);
  EXPECT_EQ(list->Monitors[1].Height, 480);
  ASSERT_TRUE(host.WaitLog("[INPUT] GNOME (mutter RemoteDesktop); uinput unavailable")) << ReadFile(host.logPath());

  // Pictures until foot's red window shows (mutter paints when the pointer moves).
  std::optional<std::pair<int, int>> red;
  for (int i = 0; i < 40 && !red; ++i) {
    ASSERT_TRUE(viewer->MovePointer(5 + i % 2, 5).ok());
    auto f = viewer->NextFrame(FrameTypeScreen, 1s);
    if (!f) continue;
    EXPECT_EQ(DecodeJpegSize(f->Data), std::make_pair(1280, 720));
    red = redPoint(f->Data, 1280, 720);
  }
  ASSERT_TRUE(red) << "no picture with foot's window; host: " << testing::Tail(ReadFile(host.logPath()));

  // A click on it, then keys: Shift held for "H", "!" as a character, Enter by its code.
  ASSERT_TRUE(viewer->SendData(testing::Mouse(1, red->first, red->second, 1)).ok());
  ASSERT_TRUE(viewer->SendData(testing::Mouse(2, red->first, red->second, 1)).ok());
  for (const DataFrame& df : {TextKey(16, "", true, true), TextKey(72, "H", true, true),
                              TextKey(72, "H", false, true), TextKey(16, "", false), TextKey(73, "i", true),
                              TextKey(73, "i", false), TextKey(49, "!", true, true), TextKey(49, "!", false, true),
                              TextKey(13, "", true), TextKey(13, "", false)}) {
    ASSERT_TRUE(viewer->SendData(df).ok());
  }
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(typed) == "Hi!\n"; }, 10s)) << "got \"" << ReadFile(typed) << "\"";

  // The second display: its size, then its pictures; nothing moves there, so after the
  // first picture nothing new comes.
  auto changed = viewer->SelectMonitor(1);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->MonitorIndex, 1);
  auto info = viewer->NextFrame(FrameTypeInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Width, 640);
  EXPECT_EQ(info->Height, 480);
  bool second = false;
  for (int i = 0; i < 20 && !second; ++i) {
    auto f = viewer->NextFrame(FrameTypeScreen, 2s);
    second = f && DecodeJpegSize(f->Data) == std::make_pair(640, 480);
  }
  EXPECT_TRUE(second);
  for (int i = 0; i < 10 && viewer->NextFrame(FrameTypeScreen, 1500ms); ++i) {
  }
  EXPECT_FALSE(viewer->NextFrame(FrameTypeScreen, 2000ms).has_value());

  viewer.reset();
  gw.Kill();
  ASSERT_TRUE(host.WaitLog("Bağlantı koptu")) << ReadFile(host.logPath());
  host.child().Signal(SIGTERM);
  EXPECT_EQ(host.child().Wait(10s), 0) << ReadFile(host.logPath());
}

}  // namespace
}  // namespace tolvex::e2e
