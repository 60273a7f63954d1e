// SPDX-License-Identifier: Apache-2.0
// The host agent as a whole process on a headless sway (WAYLAND_DISPLAY, no X server),
// through the development gateway on loopback, with a viewer on the protocol: the display
// list from the output layout, pictures with the outputs' colours, a display switch, and
// keys typed into foot. Skipped, with the reason, where sway cannot start.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <cstdlib>

#include "e2e/support/nodes.hpp"
#include "support/sway.hpp"

namespace tolvex::e2e {
namespace {

using testing::Child;
using testing::ReadFile;
using testing::Sway;
using testing::TempDir;
using testing::WaitUntil;

bool near(const std::optional<std::array<int, 3>>& got, std::array<int, 3> want) {
  if (!got) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs((*got)[i] - want[i]) > 12) return false;  // JPEG rounding
  return true;
}

Error sendKey(Viewer& v, int64_t code, const std::string& ch, bool down, bool shift = false) {
  DataFrame df;
  df.Type = FrameTypeKeyboard;
  df.KeyCode = code;
  df.KeyChar = ch;
  df.KeyAction = down ? 1 : 0;
  df.KeyShift = shift;
  return v.SendData(df);
}

TEST(WaylandHostE2E, AViewerSeesTheOutputsSwitchesAndTypesIntoFoot) {
  Sway sway;
  if (!sway.ok()) GTEST_SKIP() << "no headless sway: " << sway.reason();
  ASSERT_EQ(sway.Msg({"create_output"}), 0);
  ASSERT_EQ(sway.Msg({"output", "HEADLESS-2", "mode", "640x480", "pos", "1280", "0", "bg", "#cc3300", "solid_color"}),
            0);
  ASSERT_EQ(sway.Msg({"focus", "output", "HEADLESS-1"}), 0);
  TempDir dir;
  const std::string typed = dir.path() + "/typed";
  bool shown = false;
  Child foot = sway.StartFoot("cat > " + typed, &shown);
  ASSERT_TRUE(shown);

  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  HostProcess host(HostConfig{.useTLS = false});
  // No X server at all: DISPLAY names none.
  host.Start("wl-host", gw.addr(), ":" + std::to_string(9000 + getpid() % 1000), {},
             {{"WAYLAND_DISPLAY", sway.socket()}});
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...")) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("Ekran yakalama: Wayland (wlr-screencopy"), 1) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("[INPUT] Wayland virtual pointer and keyboard (pointer area 1920x720 at 0,0"), 1)
      << ReadFile(host.logPath());

  auto viewer = Viewer::Connect(gw.addr(), "wl-host");
  ASSERT_TRUE(viewer);
  auto list = viewer->Next("monitor_list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Monitors.size(), 2u);
  EXPECT_EQ(list->Monitors[0].Width, 1280);
  EXPECT_EQ(list->Monitors[0].Height, 720);
  EXPECT_EQ(list->Monitors[1].Width, 640);
  EXPECT_EQ(list->Monitors[1].Height, 480);
  auto info = viewer->NextFrame(FrameTypeInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Width, 1280);
  EXPECT_EQ(info->Height, 720);
  // foot covers the first output: its size is checked here, the colour on the second one.
  auto frame = viewer->NextFrame(FrameTypeScreen);
  ASSERT_TRUE(frame);
  EXPECT_EQ(DecodeJpegSize(frame->Data), std::make_pair(1280, 720));

  // Keys: Shift held for "H", a character the layout lacks, Enter by its code.
  struct K {
    int64_t code;
    std::string ch;
    bool shift;
  };
  for (const K& k : {K{16, "", true}, K{72, "H", true}, K{16, "", false}, K{73, "i", false}, K{32, " ", false},
                     K{186, "ş", false}, K{13, "", false}}) {
    ASSERT_TRUE(sendKey(*viewer, k.code, k.ch, true, k.shift).ok());
    ASSERT_TRUE(sendKey(*viewer, k.code, k.ch, false, k.shift).ok());
  }
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(typed) == "Hi ş\n"; }, 10s)) << "got \"" << ReadFile(typed) << "\"";

  // The second display: its size, then pictures of its own colour.
  auto changed = viewer->SelectMonitor(1);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->MonitorIndex, 1);
  info = viewer->NextFrame(FrameTypeInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Width, 640);
  EXPECT_EQ(info->Height, 480);
  bool red = false;
  for (int i = 0; i < 20 && !red; ++i) {
    auto f = viewer->NextFrame(FrameTypeScreen);
    ASSERT_TRUE(f);
    red = DecodeJpegSize(f->Data) == std::make_pair(640, 480) && near(JpegColourAt(f->Data, 320, 240), {0xcc, 0x33, 0x00});
  }
  EXPECT_TRUE(red);
  // The session ends with the gateway; a SIGTERM while the host waits to reconnect ends it
  // cleanly (the compositor connections and the damage thread included).
  viewer.reset();
  gw.Kill();
  ASSERT_TRUE(host.WaitLog("Bağlantı koptu")) << ReadFile(host.logPath());
  host.child().Signal(SIGTERM);
  EXPECT_EQ(host.child().Wait(10s), 0) << ReadFile(host.logPath());
}

}  // namespace
}  // namespace tolvex::e2e
