// SPDX-License-Identifier: Apache-2.0
// Capture on a real headless KWin (KDE Plasma's compositor) through its screencast protocol:
// the back-end choice, a stream per output whose PipeWire node KWin names, and frames when
// this KWin sends them (KWin 5.27 feeds output streams only from its GPU back end); and the
// line that says how to authorise the agent when KWin hides the protocol. The agent's side
// runs as KWin's user (see RunAsSessionUser) and writes what it saw into a file. Skipped,
// with the reason, where KWin cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "capture/display_choice.hpp"
#include "capture/kwin_display.hpp"
#include "support/gnome.hpp"
#include "support/unprivileged.hpp"

namespace tolvex {
namespace {

using testing::KWin;
using testing::ReadFile;
using testing::ReadReport;
using testing::WaitUntil;

TEST(KdeCapture, StreamsAreNegotiatedPerOutput) {
  KWin kwin;
  if (!kwin.ok()) GTEST_SKIP() << "no headless KWin: " << kwin.reason();
  std::string reportPath = kwin.home() + "/report";
  int rc = testing::RunAsSessionUser([&] {
    std::ofstream out(reportPath);
    // KWin makes its globals a moment after its socket is up.
    KWinDisplay::Probe probe;
    WaitUntil([&] { return (probe = KWinDisplay::ProbeCompositor(kwin.waylandSocket())).screencast; },
              std::chrono::seconds(15));
    out << "kwin=" << probe.kwin << "\nscreencast=" << probe.screencast << "\noutputs=" << probe.outputs << "\n";
    DisplayChoice c = ChooseDisplayBackend(kwin.waylandSocket(), "", kwin.busAddress());
    out << "choice=" << c.logLine << "\nwayland=" << c.wayland << "\n";

    KWinDisplay d(KWinDisplay::Options{kwin.waylandSocket(), kwin.pipeWireSocket()});
    auto nodes = d.Nodes();
    if (!nodes.ok()) {
      out << "error=" << nodes.error().text() << "\n";
      return 0;
    }
    out << "nodes=" << nodes->size() << "\nnode=" << (nodes->empty() ? 0u : (*nodes)[0]) << "\n";
    out << "displays=" << d.NumDisplays() << "\n";
    Rect b = d.Bounds(0);
    out << "bounds=" << b.Width() << "x" << b.Height() << "+" << b.minX << "+" << b.minY << "\n";
    // The same streams serve later calls; no new set-up.
    out << "started=" << d.sessionsStarted() << "\n";
    Image img;
    Error err = d.Capture(b, img);
    out << "capture=" << (err.ok() ? std::string("ok") : err.text()) << "\n";
    if (err.ok()) out << "picture=" << img.width() << "x" << img.height() << "\n";
    return 0;
  });
  ASSERT_EQ(rc, 0) << testing::Tail(kwin.log());
  auto r = ReadReport(reportPath);
  ASSERT_EQ(r["screencast"], "1") << ReadFile(reportPath) << testing::Tail(kwin.log());
  EXPECT_EQ(r["kwin"], "1");
  EXPECT_EQ(r["outputs"], "1");
  EXPECT_EQ(r["wayland"], "1");
  EXPECT_EQ(r["choice"].rfind("Ekran yakalama: KDE (KWin ekran yayını zkde_screencast_unstable_v1", 0), 0u)
      << r["choice"];
  ASSERT_EQ(r.count("error"), 0u) << r["error"] << testing::Tail(kwin.log());
  EXPECT_EQ(r["nodes"], "1");
  EXPECT_NE(r["node"], "0");
  EXPECT_EQ(r["displays"], "1");
  EXPECT_EQ(r["bounds"], "1280x720+0+0");
  EXPECT_EQ(r["started"], "1");
  // Which of the two this KWin did, for the test's log.
  std::printf("KWin capture: %s\n", r["capture"].c_str());
  if (r["capture"] == "ok") {
    EXPECT_EQ(r["picture"], "1280x720");
  } else {
    // This KWin names the node but sends no pictures without a GPU: the capture says so.
    EXPECT_NE(r["capture"].find("görüntü göndermedi"), std::string::npos) << r["capture"];
  }
}

TEST(KdeCapture, AHiddenProtocolIsExplained) {
  KWin kwin(/*checks=*/true);
  if (!kwin.ok()) GTEST_SKIP() << "no headless KWin: " << kwin.reason();
  std::string reportPath = kwin.home() + "/report";
  // No installed .desktop file names this test program: KWin hides its screencast from it.
  int rc = testing::RunAsSessionUser([&] {
    std::ofstream out(reportPath);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // KWin's globals are all up
    auto probe = KWinDisplay::ProbeCompositor(kwin.waylandSocket());
    out << "kwin=" << probe.kwin << "\nscreencast=" << probe.screencast << "\n";
    KWinDisplay d(KWinDisplay::Options{kwin.waylandSocket(), kwin.pipeWireSocket()});
    auto nodes = d.Nodes();
    out << "hidden=" << (!nodes.ok() && Is(nodes.error(), ErrKWinScreencastHidden)) << "\n";
    DisplayChoice c = ChooseDisplayBackend(kwin.waylandSocket(), "", kwin.busAddress());
    out << "choice=" << c.logLine << "\nwayland=" << c.wayland << "\n";
    return 0;
  });
  ASSERT_EQ(rc, 0) << testing::Tail(kwin.log());
  auto r = ReadReport(reportPath);
  EXPECT_EQ(r["kwin"], "1") << ReadFile(reportPath);
  EXPECT_EQ(r["screencast"], "0");
  EXPECT_EQ(r["hidden"], "1");
  EXPECT_EQ(r["wayland"], "0");
  EXPECT_NE(r["choice"].find(std::string(kKWinHiddenNote)), std::string::npos) << r["choice"];
}

}  // namespace
}  // namespace tolvex
