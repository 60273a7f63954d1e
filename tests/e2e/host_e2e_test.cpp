// SPDX-License-Identifier: Apache-2.0
// The host agent as a whole process, on a private Xvfb, through the development gateway on
// loopback: TLS with trust on first use and pinning, reconnect back-off, shutdown while
// waiting, viewers on the protocol (display switch, pointer input, tile-change mode).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>

#include "e2e/support/nodes.hpp"
#include "support/xvfb.hpp"

namespace tolvex::e2e {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::Xvfb;

TEST(HostE2E, TlsTrustOnFirstUseThenBackOffAndThePin) {
  Xvfb x(640, 480);
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  TempDir dir;
  int port = FreePort();
  auto gw = std::make_unique<Gateway>(port, dir.path() + "/state", dir.path() + "/gw1.log");
  ASSERT_TRUE(gw->ok());
  HostProcess host;  // first start: the default configuration, TLS on, nothing pinned
  host.Start("tls-host", gw->addr(), x.display());
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...")) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("TOFU: Yeni sunucu parmak izi tespit edildi"), 1);
  EXPECT_EQ(host.CountLog("TOFU: Parmak izi kaydedildi"), 1);
  EXPECT_EQ(host.CountLog("TLS bağlantısı aktif"), 1);
  std::string fp = gw->Fingerprint();
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_NE(ReadFile(host.configPath()).find("\"" + fp + "\""), std::string::npos);

  // The gateway dies and is back (same certificate) within the first wait: "1s", then a new
  // session pinned to the saved fingerprint, without a second TOFU.
  gw->Kill();
  gw = std::make_unique<Gateway>(port, dir.path() + "/state", dir.path() + "/gw2.log");
  ASSERT_TRUE(host.WaitLog("⟳ Yeniden bağlanılıyor... 1s sonra"));
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...", 2)) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("TOFU: "), 2);  // still only the first session's two lines
  gw->Kill();
  gw = std::make_unique<Gateway>(port, dir.path() + "/state", dir.path() + "/gw3.log");
  ASSERT_TRUE(host.WaitLog("⟳ Yeniden bağlanılıyor... 2s sonra"));
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...", 3));

  // A gateway with another certificate is refused by the pin. After its first session the
  // host logs it and keeps trying with its back-off instead of ending.
  gw->Kill();
  gw = std::make_unique<Gateway>(port, dir.path() + "/other-state", dir.path() + "/gw4.log");
  ASSERT_TRUE(host.WaitLog("⟳ Yeniden bağlanılıyor... 4s sonra"));
  ASSERT_TRUE(host.WaitLog("Gateway bağlantı hatası: TLS bağlantı hatası: sertifika parmak izi eşleşmiyor"))
      << ReadFile(host.logPath());
  ASSERT_TRUE(host.WaitLog("⟳ Yeniden bağlanılıyor... 8s sonra"));
  EXPECT_FALSE(host.child().Wait(0ms).has_value());
  host.child().Signal(SIGTERM);
  EXPECT_EQ(host.child().Wait(20s), 0);
}

TEST(HostE2E, PlainTcpAndSigtermWhileWaitingToReconnect) {
  Xvfb x(320, 240);
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  TempDir dir;
  {
    // A rate below 1 is refused before anything starts.
    testing::Child::Options o;
    o.stdoutPath = "/dev/null";
    o.stderrPath = dir.path() + "/fps.err";
    testing::Child c({TOLVEX_REMOTE_EXE, "-mode", "host", "-fps", "0"}, o);
    EXPECT_EQ(c.Wait(10s), 2);
    EXPECT_NE(ReadFile(dir.path() + "/fps.err").find("-fps"), std::string::npos);
  }
  auto gw = std::make_unique<Gateway>(FreePort(), dir.path() + "/state", dir.path() + "/gw.log");
  ASSERT_TRUE(gw->ok());
  HostProcess host(HostConfig{.useTLS = false});
  host.Start("plain-host", gw->addr(), x.display());
  ASSERT_TRUE(host.WaitLog("Bağlantı bekleniyor...")) << ReadFile(host.logPath());
  EXPECT_EQ(host.CountLog("TLS bağlantısı aktif"), 0);
  EXPECT_EQ(host.CountLog("TOFU"), 0);

  gw->Kill();
  ASSERT_TRUE(host.WaitLog("⟳ Yeniden bağlanılıyor... 1s sonra"));
  host.child().Signal(SIGTERM);
  EXPECT_EQ(host.child().Wait(5s), 0);
  EXPECT_EQ(host.CountLog("Kapatma sinyali alındı, temizleniyor..."), 1);
}

class ViewerE2E : public ::testing::Test {
 protected:
  void Boot(int w, int h, const std::vector<testing::MonitorSpec>& monitors, const std::vector<std::string>& extra) {
    x_ = std::make_unique<Xvfb>(w, h);
    if (!x_->ok()) GTEST_SKIP() << "no Xvfb";
    if (!monitors.empty()) {
      ASSERT_TRUE(x_->SetMonitors(monitors));
    }
    gw_ = std::make_unique<Gateway>(FreePort(), dir_.path() + "/state", dir_.path() + "/gw.log");
    ASSERT_TRUE(gw_->ok());
    host_ = std::make_unique<HostProcess>(HostConfig{.useTLS = false});
    host_->Start("view-host", gw_->addr(), x_->display(), extra);
    ASSERT_TRUE(host_->WaitLog("Bağlantı bekleniyor...")) << ReadFile(host_->logPath());
    viewer_ = Viewer::Connect(gw_->addr(), "view-host");
    ASSERT_TRUE(viewer_);
  }
  void TearDown() override {
    viewer_.reset();
    if (host_) host_->child().Signal(SIGKILL);
  }
  // The size of the next screen image that decodes.
  std::pair<int, int> NextImage() {
    auto f = viewer_->NextFrame(FrameTypeScreen);
    if (!f) return {-1, -1};
    return DecodeJpegSize(f->Data);
  }

  TempDir dir_;
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<Viewer> viewer_;
};

TEST_F(ViewerE2E, SelectMonitorOnTwoDisplaysAndPointerInput) {
  Boot(1200, 600, {{800, 600, 0, 0}, {400, 300, 800, 0}}, {});
  auto list = viewer_->Next("monitor_list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Monitors.size(), 2u);
  EXPECT_EQ(list->Monitors[1].Name, "Ekran 2");
  auto info = viewer_->NextFrame(FrameTypeInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Width, 800);
  EXPECT_EQ(info->Height, 600);
  EXPECT_EQ(NextImage(), std::make_pair(800, 600));

  auto changed = viewer_->SelectMonitor(1);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->MonitorIndex, 1);
  EXPECT_TRUE(changed->MonitorChanged);
  info = viewer_->NextFrame(FrameTypeInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Width, 400);
  EXPECT_EQ(info->Height, 300);
  // Images already on their way may still show the first display; then only the second.
  std::pair<int, int> size;
  for (int i = 0; i < 10 && size != std::make_pair(400, 300); ++i) size = NextImage();
  EXPECT_EQ(size, std::make_pair(400, 300));
  EXPECT_EQ(NextImage(), std::make_pair(400, 300));

  Msg sel = TypedMsg("select_monitor");
  sel.MonitorIndex = 7;
  ASSERT_TRUE(viewer_->Send(sel).ok());
  EXPECT_TRUE(host_->WaitLog("[MONITOR] Geçersiz ekran index: 7 (max: 1)"));

  // A pointer move lands at the selected display's origin plus the viewer's coordinates.
  ASSERT_TRUE(viewer_->MovePointer(10, 20).ok());
  std::string out;
  EXPECT_TRUE(x_->WaitPointerAt(810, 20, 10s, &out)) << out;
}

TEST_F(ViewerE2E, TileChangeModeIsQuietOnAStillScreenUntilPainted) {
  Boot(320, 240, {}, {"-delta", "-fps", "10"});
  EXPECT_EQ(NextImage(), std::make_pair(320, 240));  // the keyframe
  // The next keyframe is 60 captures (6 s) away: a still screen sends nothing meanwhile.
  EXPECT_FALSE(viewer_->NextFrame(FrameTypeScreen, 2000ms).has_value());
  ASSERT_EQ(x_->Run({"xsetroot", "-solid", "#ff0000"}), 0);
  EXPECT_EQ(NextImage(), std::make_pair(320, 240));
  EXPECT_TRUE(host_->WaitLog("[STREAM] Delta mode: 5x4 tiles (20 total)"));
}

// The clipboard travels both ways in host mode too: the viewer's text lands in the X
// clipboard, and text copied on the desktop reaches the viewer.
TEST_F(ViewerE2E, ClipboardBothWays) {
  Boot(320, 240, {}, {});
  ASSERT_NE(NextImage().first, -1);  // served
  Msg clip = TypedMsg("clipboard");
  clip.ClipboardText = "from the viewer";
  clip.ClipboardType = "text";
  ASSERT_TRUE(viewer_->Send(clip).ok());
  std::string out;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        x_->Run({"xclip", "-selection", "clipboard", "-o"}, &out);
        return out == "from the viewer";
      },
      10s))
      << out << ReadFile(host_->logPath());
  ASSERT_EQ(x_->Run({"sh", "-c", "printf 'from the host' | xclip -selection clipboard"}), 0);
  auto back = viewer_->Next("clipboard", 10s);
  ASSERT_TRUE(back) << ReadFile(host_->logPath());
  EXPECT_EQ(back->ClipboardText, "from the host");
  EXPECT_EQ(back->ClipboardType, "text");
}

// SIGTERM ends host mode within 2 s with status 0, while a viewer is streaming and while the
// host waits for one; closing its own link is not reported as a lost connection.
TEST_F(ViewerE2E, SigtermEndsHostModeWhileStreamingAndWhileWaiting) {
  Boot(320, 240, {}, {"-fps", "30"});
  ASSERT_NE(NextImage().first, -1);
  auto start = std::chrono::steady_clock::now();
  host_->child().Signal(SIGTERM);
  EXPECT_EQ(host_->child().Wait(2s), 0) << ReadFile(host_->logPath());
  auto took = std::chrono::steady_clock::now() - start;
  std::cerr << "SIGTERM while streaming: exit after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(host_->CountLog("Bağlantı koptu"), 0) << ReadFile(host_->logPath());

  HostProcess waiting(HostConfig{.useTLS = false});
  waiting.Start("idle-host", gw_->addr(), x_->display());
  ASSERT_TRUE(waiting.WaitLog("Bağlantı bekleniyor...")) << ReadFile(waiting.logPath());
  start = std::chrono::steady_clock::now();
  waiting.child().Signal(SIGTERM);
  EXPECT_EQ(waiting.child().Wait(2s), 0) << ReadFile(waiting.logPath());
  took = std::chrono::steady_clock::now() - start;
  std::cerr << "SIGTERM while waiting: exit after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(waiting.CountLog("Kapatma sinyali alındı, temizleniyor..."), 1);
}

}  // namespace
}  // namespace tolvex::e2e
