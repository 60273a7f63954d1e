// SPDX-License-Identifier: Apache-2.0
// The host agent as a whole process on a headless KWin (KDE Plasma's compositor, its own
// bus, pipewire and wireplumber as uid 65534), through the development gateway on loopback,
// with a viewer on the protocol: the KDE back-end line and the negotiated stream (KWin's
// virtual back end names the stream but sends no pictures, so the host warns and serves),
// the display's size from KWin's layout, KWin's fake input chosen for input, and the
// clipboard both ways with wl-copy/wl-paste. Input events themselves are not sent here:
// KWin 5.27's virtual back end crashes (SIGSEGV in GLFramebuffer::blitFromFramebuffer, from
// the screencast's cursor update) on the first pointer motion while an output is being
// screencast; input on KWin is tested without a stream (input/kde_compositor_test.cpp).
// Skipped, with the reason, where KWin or the tools cannot start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include "capture/kwin_display.hpp"
#include "e2e/support/nodes.hpp"
#include "support/gnome.hpp"
#include "support/unprivileged.hpp"
#include "util/process.hpp"

namespace tolvex::e2e {
namespace {

using testing::Child;
using testing::KWin;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;

TEST(KdeHostE2E, TheHostServesAndTheClipboardWorksWhileKWinSendsNoPictures) {
  for (const char* tool : {"wl-copy", "wl-paste"}) {
    if (!LookPath(tool)) GTEST_SKIP() << tool << " is not installed (wl-clipboard)";
  }
  KWin kwin;
  if (!kwin.ok()) GTEST_SKIP() << "no headless KWin: " << kwin.reason();
  // KWin answers its clients a moment after its socket is up (longer on a busy machine).
  ASSERT_TRUE(WaitUntil([&] { return KWinDisplay::ProbeCompositor(kwin.waylandSocket()).kwin; }, 30s))
      << testing::Tail(kwin.log());

  TempDir dir;
  Gateway gw(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw.ok());
  HostProcess host(HostConfig{.useTLS = false});
  auto env = kwin.ClientEnv();
  env.erase("HOME");
  // As KWin's user: KWin hands its restricted protocols only to clients whose executable it
  // can read.
  // A KWin rendering with llvmpipe on a busy machine may miss the agent's 2 s answer time at
  // start (the host then falls back to X11 and ends): up to three starts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    host.Start("kde-host", gw.addr(), ":" + std::to_string(9000 + getpid() % 1000), {}, env, /*asSessionUser=*/true);
    bool up = WaitUntil(
        [&] { return host.CountLog("Bağlantı bekleniyor...") > 0 || host.child().Wait(0ms).has_value(); }, 40s);
    if (!up || host.CountLog("Bağlantı bekleniyor...") > 0 || host.CountLog("did not answer in time") == 0) break;
  }
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...", 1, 1s)) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("Ekran yakalama: KDE (KWin ekran yayını zkde_screencast_unstable_v1"), 1)
      << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("UYARI: Ekran henüz görüntü göndermedi"), 1) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("[INPUT] KDE (KWin fake input); uinput unavailable"), 1) << ReadFile(host.logPath());

  auto viewer = Viewer::Connect(gw.addr(), "kde-host");
  ASSERT_TRUE(viewer);
  auto info = viewer->NextFrame(FrameTypeInfo);
  ASSERT_TRUE(info) << ReadFile(host.logPath());
  EXPECT_EQ(info->Width, 1280);
  EXPECT_EQ(info->Height, 720);

  // The clipboard both ways.
  Msg clip = TypedMsg("clipboard");
  clip.ClipboardText = "from the viewer";
  clip.ClipboardType = "text";
  ASSERT_TRUE(viewer->Send(clip).ok());
  std::string pasted = kwin.dir() + "/pasted";
  EXPECT_TRUE(WaitUntil(
      [&] {
        Child p = kwin.Start({"wl-paste", "-n"}, pasted, kwin.ClientEnv());
        p.Wait(5s);
        return ReadFile(pasted) == "from the viewer";
      },
      10s))
      << ReadFile(pasted) << ReadFile(host.logPath()) << testing::Tail(kwin.log());
  Child copy = kwin.Start({"sh", "-c", "printf 'from the host' | wl-copy"}, kwin.dir() + "/copy.log", kwin.ClientEnv());
  copy.Wait(5s);
  auto back = viewer->Next("clipboard", 10s);
  ASSERT_TRUE(back) << ReadFile(host.logPath());
  EXPECT_EQ(back->ClipboardText, "from the host");

  viewer.reset();
  host.child().Signal(SIGTERM);
  EXPECT_EQ(host.child().Wait(10s), 0) << ReadFile(host.logPath());
}

}  // namespace
}  // namespace tolvex::e2e
