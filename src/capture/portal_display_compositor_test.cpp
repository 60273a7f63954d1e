// SPDX-License-Identifier: Apache-2.0
// Capture through the desktop portal's ScreenCast, against a stand-in for the portal
// (tests/support/fake_screencast_portal.py) on a private session bus: no portal back end
// can run headless here. The pictures are real: GStreamer's videotestsrc feeds a PipeWire
// node on a private pipewire, and the stand-in hands out that pipewire's socket as the
// portal does. What is tested is the agent's side: the requests and their answers, the
// restore token (asked once, single use, a spent one asks again), a refusal, and the back-end
// choice's line. Skipped, with the reason, where the parts cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "capture/display_choice.hpp"
#include "capture/portal_display.hpp"
#include "support/gnome.hpp"
#include "support/unprivileged.hpp"
#include "support/weston.hpp"
#include "util/process.hpp"

namespace tolvex {
namespace {

using testing::Child;
using testing::PipeWireSession;
using testing::ReadFile;
using testing::WaitUntil;

// A private pipewire with a solid-colour source and the stand-in portal on its bus.
class PortalFixture : public ::testing::Test {
 protected:
  void start(bool deny = false) {
    if (!LookPath("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
    if (!LookPath("pw-dump")) GTEST_SKIP() << "pw-dump is not installed (pipewire-bin)";
    if (!session_.ok()) GTEST_SKIP() << "no private pipewire: " << session_.reason();
    // ARGB 0xff20c040: blue 0x40, green 0xc0, red 0x20.
    src_ = session_.Start({"gst-launch-1.0", "videotestsrc", "pattern=solid-color", "foreground-color=0xff20c040", "!",
                           "video/x-raw,format=BGRx,width=320,height=240,framerate=10/1", "!", "pipewiresink",
                           "mode=provide", "stream-properties=props,node.name=tolvex-portal-src,media.class=Video/Source"},
                          session_.dir() + "/gst.log");
    dialogs_ = session_.home() + "/dialogs";
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TOLVEX_SOURCE_DIR) + "/tests/support/fake_screencast_portal.py",
                                     "--pipewire", session_.pipeWireSocket(), "--node-name", "tolvex-portal-src",
                                     "--dialog-log", dialogs_, "--size", "320x240"};
    if (deny) argv.push_back("--deny");
    portalLog_ = session_.dir() + "/portal.log";
    portal_ = session_.Start(argv, portalLog_);
    if (!WaitUntil([&] { return ReadFile(portalLog_).find("ready") != std::string::npos; }, std::chrono::seconds(15))) {
      GTEST_SKIP() << "the stand-in portal did not start (python3-dbus, python3-gi): " << testing::Tail(ReadFile(portalLog_));
    }
  }
  int dialogs() const {
    std::string d = ReadFile(dialogs_);
    return static_cast<int>(std::count(d.begin(), d.end(), '\n'));
  }
  PortalDisplay::Options options() {
    PortalDisplay::Options o;
    o.bus = session_.busAddress();
    o.loadToken = [this] { return token_; };
    o.saveToken = [this](const std::string& t) {
      token_ = t;
      ++saves_;
    };
    return o;
  }

  PipeWireSession session_;
  Child src_, portal_;
  std::string dialogs_, portalLog_, token_;
  int saves_ = 0;
};

TEST_F(PortalFixture, AskedOnceThenRestoredWithTheNewTokenEachTime) {
  start();
  if (IsSkipped()) return;
  auto probe = PortalDisplay::ProbeBus(session_.busAddress());
  ASSERT_TRUE(probe.offered) << probe.error.text();
  EXPECT_EQ(probe.version, 4u);

  std::string first;
  {
    PortalDisplay d(options());
    auto nodes = d.Nodes();
    ASSERT_TRUE(nodes.ok()) << nodes.error().text() << testing::Tail(ReadFile(portalLog_));
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(dialogs(), 1);
    EXPECT_FALSE(token_.empty());
    first = token_;
    ASSERT_EQ(d.NumDisplays(), 1);
    Rect b = d.Bounds(0);
    EXPECT_EQ(b, (Rect{0, 0, 320, 240}));
    // The source node may still be linking: a few tries within the first-picture wait.
    Image img;
    Error err;
    for (int i = 0; i < 3; ++i) {
      if ((err = d.Capture(b, img)).ok()) break;
    }
    ASSERT_TRUE(err.ok()) << err.text() << testing::Tail(ReadFile(session_.dir() + "/gst.log"));
    ASSERT_EQ(img.width(), 320);
    const uint8_t* p = img.data() + 100 * img.stride() + 100 * 4;
    EXPECT_EQ(p[0], 0x40);
    EXPECT_EQ(p[1], 0xc0);
    EXPECT_EQ(p[2], 0x20);
    EXPECT_EQ(d.sessionsStarted(), 1);
  }
  // The next start restores silently and keeps the new token (the old one is spent).
  {
    PortalDisplay d(options());
    ASSERT_TRUE(d.Nodes().ok());
    EXPECT_EQ(dialogs(), 1);
    EXPECT_FALSE(token_.empty());
    EXPECT_NE(token_, first);
  }
  // A spent token asks again.
  token_ = first;
  {
    PortalDisplay d(options());
    ASSERT_TRUE(d.Nodes().ok());
    EXPECT_EQ(dialogs(), 2);
  }
  EXPECT_EQ(saves_, 3);
}

TEST_F(PortalFixture, ARefusalIsAnErrorAndSavesNothing) {
  start(/*deny=*/true);
  if (IsSkipped()) return;
  PortalDisplay d(options());
  auto nodes = d.Nodes();
  ASSERT_FALSE(nodes.ok());
  EXPECT_NE(nodes.error().text().find("reddetti"), std::string::npos) << nodes.error().text();
  EXPECT_EQ(d.NumDisplays(), 0);
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(dialogs(), 1);  // the retry waits its second: no second dialog at once
}

TEST_F(PortalFixture, ChosenOnAWaylandDesktopWithoutOtherCapture) {
  start();
  if (IsSkipped()) return;
  testing::Weston weston;
  if (!weston.ok()) GTEST_SKIP() << "no headless weston: " << weston.reason();
  DisplayChoice c = ChooseDisplayBackend(weston.socket(), "", session_.busAddress());
  EXPECT_TRUE(c.wayland);
  EXPECT_EQ(c.logLine.rfind("Ekran yakalama: masaüstü portalı (ScreenCast sürüm 4; PipeWire), Wayland ", 0), 0u)
      << c.logLine;
  EXPECT_NE(c.logLine.find(std::string(kPortalNote)), std::string::npos);
  EXPECT_NE(dynamic_cast<PortalDisplay*>(c.backend.get()), nullptr);
}

}  // namespace
}  // namespace tolvex
