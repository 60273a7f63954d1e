// SPDX-License-Identifier: Apache-2.0
// The shared viewer session on a real X server (a private Xvfb, XTEST input): Ctrl and
// button 1 held by a viewer are let go when it sends "close" and when the link ends, as the
// X server's own state shows (XQueryPointer, XQueryKeymap).
#include <gtest/gtest.h>

#include <thread>

#include "capture/x11_display.hpp"
#include "input/input_test_support.hpp"
#include "session/session_test_support.hpp"
#include "session/viewer_session.hpp"
#include "support/child.hpp"
#include "support/xvfb.hpp"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include <X11/Xlib.h>

namespace tolvex::session {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::FakeGatewayEnd;
using tolvex::testing::Key;
using tolvex::testing::LogCapture;
using tolvex::testing::Mouse;
using tolvex::testing::QuietReport;
using tolvex::testing::WaitUntil;

// Control and button 1 as the X server sees them.
struct Held {
  bool control = false;
  bool button1 = false;
  bool anyKey = false;
};
Held QueryHeld(Display* dpy) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  char keys[32];
  XQueryKeymap(dpy, keys);
  Held h;
  h.control = (mask & ControlMask) != 0;
  h.button1 = (mask & Button1Mask) != 0;
  for (char k : keys) h.anyKey = h.anyKey || k != 0;
  return h;
}

TEST(ViewerSessionOnXvfb, HeldCtrlAndButtonAreReleasedAfterCloseAndAtLinkEnd) {
  tolvex::testing::Xvfb xvfb(640, 480);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  xvfb.Export();
  LogCapture log;
  auto display = std::make_shared<X11Display>(xvfb.display());
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  QuietReport report;

  auto run = [&](const std::function<void(FakeGatewayEnd&, std::jthread&)>& body) {
    auto [end, conn] = FakeGatewayEnd::Pair("host", "h1");
    InputEnv ie;
    ie.displays = display.get();
    ie.warningOut = [](std::string_view) {};
    SessionParts parts;
    parts.gc = conn;
    parts.screen = std::make_shared<ScreenCapture>(display);
    parts.input = std::shared_ptr<InputController>(NewInputController(std::move(ie)));
    ASSERT_TRUE(parts.input->useXTest());
    parts.report = &report;
    SessionParams params;
    params.quiet = true;
    ViewerSession s(std::move(parts), params);
    std::jthread loop([&] { (void)s.Run(); });
    body(*end, loop);
    s.Stop();
    if (loop.joinable()) loop.join();
  };
  auto press = [&](FakeGatewayEnd& gw, const std::string& session) {
    ASSERT_TRUE(gw.Connect(session));
    for (const DataFrame& df : {Key(17, 1), Mouse(1, 40, 40, 1)}) ASSERT_TRUE(gw.WriteData(df).ok());
    ASSERT_TRUE(WaitUntil(
        [&] {
          Held h = QueryHeld(dpy);
          return h.control && h.button1;
        },
        10s));
  };
  auto released = [&] {
    return WaitUntil(
        [&] {
          Held h = QueryHeld(dpy);
          return !h.control && !h.button1 && !h.anyKey;
        },
        10s);
  };

  run([&](FakeGatewayEnd& gw, std::jthread&) {
    press(gw, "s1");
    ASSERT_TRUE(gw.Write("close", "s1").ok());
    EXPECT_TRUE(released()) << "after close";
  });
  run([&](FakeGatewayEnd& gw, std::jthread& loop) {
    press(gw, "s2");
    gw.Close();  // the link ends
    loop.join();
    EXPECT_TRUE(released()) << "after the link ended";
  });
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace tolvex::session
