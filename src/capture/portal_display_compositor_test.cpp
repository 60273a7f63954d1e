// SPDX-License-Identifier: Apache-2.0
// Capture through the desktop portal's ScreenCast, in two set-ups:
//  - the real xdg-desktop-portal with xdg-desktop-portal-wlr on a headless sway
//    (support/portal.hpp), configured to share its one output without asking: sway's
//    picture of a known colour through the portal, the restore token as these versions
//    really handle it, and the back-end choice on a desktop that keeps screencopy to itself;
//  - a stand-in for the portal (tests/support/fake_screencast_portal.py) where a real portal
//    cannot show what is tested: its dialog counted, a token spent on use, a refusal. The
//    pictures are real there too: GStreamer's videotestsrc feeds a PipeWire node on a private
//    pipewire, and the stand-in hands out that pipewire's socket as the portal does.
// Skipped, with the reason, where the parts cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/display_choice.hpp"
#include "capture/portal_display.hpp"
#include "support/gnome.hpp"
#include "support/portal.hpp"
#include "support/unprivileged.hpp"
#include "support/weston.hpp"
#include "util/process.hpp"

namespace tolvex {
namespace {

using testing::Child;
using testing::PipeWireSession;
using testing::ReadFile;
using testing::ReadReport;
using testing::WaitUntil;
using testing::WlrPortal;

// One portal session's outcome: its error, or its displays, the colour at the middle of the
// first and the token it left saved.
void reportSession(std::ostream& out, const std::string& prefix, const std::string& bus, std::string& token) {
  int saves = 0;
  PortalDisplay::Options o;
  o.bus = bus;
  o.loadToken = [&] { return token; };
  o.saveToken = [&](const std::string& t) {
    token = t;
    ++saves;
  };
  PortalDisplay d(std::move(o));
  auto nodes = d.Nodes();
  if (!nodes.ok()) {
    out << prefix << "error=" << nodes.error().text() << "\n";
    return;
  }
  out << prefix << "displays=" << d.NumDisplays() << "\n";
  Rect b = d.Bounds(0);
  out << prefix << "bounds=" << b.Width() << "x" << b.Height() << "+" << b.minX << "+" << b.minY << "\n";
  Image img;
  Error err;
  for (int i = 0; i < 3; ++i) {  // the stream may still be linking
    if ((err = d.Capture(b, img)).ok()) break;
  }
  if (err.ok()) {
    const uint8_t* p = img.data() + (img.height() / 2) * img.stride() + (img.width() / 2) * 4;
    out << prefix << "bgr=" << int(p[0]) << "," << int(p[1]) << "," << int(p[2]) << "\n";
  } else {
    out << prefix << "capture=" << err.text() << "\n";
  }
  out << prefix << "saves=" << saves << "\n" << prefix << "token=" << token << "\n";
}

// The real portal (xdg-desktop-portal 1.16, xdg-desktop-portal-wlr 0.7) with persist_mode 2:
// the first start returns a restore token; a start with it hands the back end the saved
// choice (the output's name) and the portal returns the same token again, so the agent's
// copy stays as it is; a token the portal does not know is a fresh start that leaves a new
// token. This back end is configured to share without asking, so no start waits for a
// person here.
TEST(RealPortal, SwaysPictureArrivesAndTheRestoreTokenIsKept) {
  WlrPortal desk;
  if (!desk.ok()) GTEST_SKIP() << "no portal desktop: " << desk.reason();
  std::string reportPath = desk.home() + "/report";
  std::string bus = desk.busAddress();
  int rc = testing::RunAsSessionUser([&] {
    std::ofstream out(reportPath);
    auto probe = PortalDisplay::ProbeBus(bus);
    out << "offered=" << probe.offered << "\nversion=" << probe.version << "\n";
    std::string token;
    reportSession(out, "first.", bus, token);
    out.flush();
    reportSession(out, "second.", bus, token);
    out.flush();
    token = "00000000-0000-0000-0000-000000000000";
    reportSession(out, "unknown.", bus, token);
    out.flush();
    // On a sway that keeps screencopy to itself the portal is the agent's capture.
    DisplayChoice c = ChooseDisplayBackend(desk.agentSocket(), "", bus);
    out << "choice=" << c.logLine << "\nportal=" << (dynamic_cast<PortalDisplay*>(c.backend.get()) != nullptr)
        << "\n";
    return 0;
  });
  ASSERT_EQ(rc, 0) << ReadFile(reportPath);
  auto r = ReadReport(reportPath);
  std::string why = ReadFile(reportPath) + "\nportal-wlr: " + testing::Tail(desk.backendLog(), 1500) +
                    "\nportal: " + testing::Tail(desk.portalLog());
  ASSERT_EQ(r["offered"], "1") << why;
  EXPECT_EQ(r["version"], "4");

  ASSERT_EQ(r["first.error"], "") << why;
  EXPECT_EQ(r["first.displays"], "1");
  EXPECT_EQ(r["first.bounds"], "640x480+0+0");
  EXPECT_EQ(r["first.bgr"], "64,192,32") << why;  // sway's background #20c040
  EXPECT_EQ(r["first.saves"], "1");
  std::string first = r["first.token"];
  EXPECT_FALSE(first.empty());

  ASSERT_EQ(r["second.error"], "") << why;
  EXPECT_EQ(r["second.bgr"], "64,192,32") << why;
  EXPECT_EQ(r["second.token"], first);
  EXPECT_EQ(r["second.saves"], "0");
  EXPECT_EQ(desk.Restores(), 1) << why;  // only the second start had a saved choice

  ASSERT_EQ(r["unknown.error"], "") << why;
  EXPECT_EQ(r["unknown.saves"], "1");
  EXPECT_NE(r["unknown.token"], first);
  EXPECT_FALSE(r["unknown.token"].empty());

  EXPECT_EQ(r["portal"], "1") << r["choice"];
  EXPECT_EQ(r["choice"].rfind("Ekran yakalama: masaüstü portalı (ScreenCast sürüm 4; PipeWire), Wayland ", 0), 0u)
      << r["choice"];
  // sway offers two of KDE's protocols (idle, server decorations): that does not make it KWin.
  EXPECT_EQ(r["choice"].find("KWin"), std::string::npos) << r["choice"];
}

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
