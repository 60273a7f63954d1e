// SPDX-License-Identifier: Apache-2.0
// The host agent as a whole process capturing through the real desktop portal
// (xdg-desktop-portal with xdg-desktop-portal-wlr on a headless sway that keeps screencopy
// to itself; see support/portal.hpp), through the development gateway on loopback, with a
// viewer on the protocol: the back-end line, the display's size from the portal's stream, a
// picture of sway's known background colour, and the restore token kept in config.json so
// that the next start restores the choice instead of asking; and a host started on a still
// screen, whose portal sends no first picture until something changes, that waits for the
// change instead of giving up. Skipped, with the reason, where the portal desktop cannot
// start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "capture/portal_display.hpp"
#include "e2e/support/nodes.hpp"
#include "support/portal.hpp"
#include "support/unprivileged.hpp"

namespace tolvex::e2e {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WlrPortal;

constexpr const char* kAsks = "Masaüstü portalı ekran paylaşımını soruyor";

// The token the host keeps in its config.json ("" when none).
std::string savedToken(const HostProcess& host) {
  std::string text = ReadFile(host.configPath());
  const std::string key = "\"portal_restore_token\": \"";
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return text.substr(at, text.find('"', at) - at);
}

// One run of the host until a viewer has the display list and a picture of the background.
void viewOnce(HostProcess& host, const WlrPortal& desk, const std::string& gateway, const std::string& id) {
  host.Start(id, gateway, ":" + std::to_string(9000 + getpid() % 1000), {}, desk.AgentEnv(), /*asSessionUser=*/true);
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...")) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("Ekran yakalama: masaüstü portalı (ScreenCast sürüm 4; PipeWire), Wayland "), 1)
      << ReadFile(host.logPath());

  EXPECT_EQ(host.CountLog("KWin"), 0) << ReadFile(host.logPath());  // sway is no KWin

  auto viewer = Viewer::Connect(gateway, id);
  ASSERT_TRUE(viewer);
  // One display (the portal shares one output here): no display list, its size instead.
  auto info = viewer->NextFrame(FrameTypeInfo);
  ASSERT_TRUE(info) << ReadFile(host.logPath()) << testing::Tail(desk.backendLog());
  EXPECT_EQ(info->Width, 640);
  EXPECT_EQ(info->Height, 480);

  auto f = viewer->NextFrame(FrameTypeScreen, 15s);
  ASSERT_TRUE(f) << "no picture; host: " << testing::Tail(ReadFile(host.logPath()));
  EXPECT_EQ(DecodeJpegSize(f->Data), std::make_pair(640, 480));
  auto c = JpegColourAt(f->Data, 320, 240);
  ASSERT_TRUE(c);
  // sway's background #20c040, give or take JPEG's rounding.
  EXPECT_NEAR((*c)[0], 0x20, 8);
  EXPECT_NEAR((*c)[1], 0xc0, 8);
  EXPECT_NEAR((*c)[2], 0x40, 8);

  viewer.reset();
  host.child().Signal(SIGTERM);
  EXPECT_EQ(host.child().Wait(10s), 0) << ReadFile(host.logPath());
}

TEST(PortalHostE2E, AViewerSeesTheDesktopThroughThePortalAndTheNextStartRestores) {
  WlrPortal desk;
  if (!desk.ok()) GTEST_SKIP() << "no portal desktop: " << desk.reason();
  TempDir dir;
  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  HostProcess host(HostConfig{.useTLS = false});

  viewOnce(host, desk, gw.addr(), "portal-host");
  if (HasFatalFailure()) return;
  EXPECT_EQ(host.CountLog(kAsks), 1) << ReadFile(host.logPath());
  std::string token = savedToken(host);
  EXPECT_FALSE(token.empty()) << ReadFile(host.configPath());
  EXPECT_EQ(desk.Restores(), 0);

  // The same agent again: the saved token brings back the choice without a question.
  viewOnce(host, desk, gw.addr(), "portal-host");
  if (HasFatalFailure()) return;
  EXPECT_EQ(host.CountLog(kAsks), 0) << ReadFile(host.logPath());
  EXPECT_EQ(desk.Restores(), 1) << testing::Tail(desk.backendLog());
  EXPECT_EQ(savedToken(host), token);  // these portal versions hand the same token back
}

// xdg-desktop-portal-wlr copies the screen only once it changed since its last copy, for
// any session: after a first host, a second one on a screen where nothing moves gets no
// first picture. It warns, serves its viewer, and the picture comes with the first change.
TEST(PortalHostE2E, AStillScreenDelaysThePictureButNotTheHost) {
  WlrPortal desk(WlrPortal::Options{.clock = false});
  if (!desk.ok()) GTEST_SKIP() << "no portal desktop: " << desk.reason();
  TempDir dir;
  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  HostProcess host(HostConfig{.useTLS = false});
  viewOnce(host, desk, gw.addr(), "still-host");
  if (HasFatalFailure()) return;

  host.Start("still-host", gw.addr(), ":" + std::to_string(9000 + getpid() % 1000), {}, desk.AgentEnv(),
             /*asSessionUser=*/true);
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...")) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("UYARI: Ekran henüz görüntü göndermedi"), 1) << ReadFile(host.logPath());
  auto viewer = Viewer::Connect(gw.addr(), "still-host");
  ASSERT_TRUE(viewer);
  ASSERT_EQ(desk.SwayMsg({"output", "*", "bg", "#c04020", "solid_color"}), 0);
  std::optional<std::array<int, 3>> c;
  for (int i = 0; i < 30; ++i) {
    auto f = viewer->NextFrame(FrameTypeScreen, 1s);
    if (f && (c = JpegColourAt(f->Data, 320, 240)) && std::abs((*c)[0] - 0xc0) <= 8) break;
  }
  ASSERT_TRUE(c) << "no picture after the change; host: " << testing::Tail(ReadFile(host.logPath()));
  EXPECT_NEAR((*c)[0], 0xc0, 8);
  EXPECT_NEAR((*c)[1], 0x40, 8);
  EXPECT_NEAR((*c)[2], 0x20, 8);
  viewer.reset();
  host.child().Signal(SIGTERM);
  EXPECT_EQ(host.child().Wait(10s), 0) << ReadFile(host.logPath());
}

}  // namespace
}  // namespace tolvex::e2e
