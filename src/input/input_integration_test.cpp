// SPDX-License-Identifier: Apache-2.0
// The controller against a real X server (a private Xvfb with two RandR monitors), its XTEST
// extension and the real xdotool and xte. No machine here has /dev/uinput, so these are the
// back ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "capture/x11_display.hpp"
#include "support/child.hpp"
#include "input/input_linux.hpp"
#include "input/input_test_support.hpp"
#include "input/input_worker.hpp"
#include "input/xtest.hpp"
#include "protocol/data_frame.hpp"
#include "util/log.hpp"
#include "support/xvfb.hpp"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tolvex {
namespace {

using tolvex::testing::Mouse;

using tolvex::testing::TempDir;
using tolvex::testing::WaitUntil;
using tolvex::testing::Xvfb;

// Makes PATH hold only the named programs (linked into a private folder) while in scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::vector<std::string>& programs) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    for (const auto& p : programs) {
      std::filesystem::create_symlink("/usr/bin/" + p, dir_.path() + "/" + p);
    }
    setenv("PATH", dir_.path().c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string old_;
};

// Silences the logger for the duration of a test, keeping the lines.
class LogCapture {
 public:
  LogCapture() {
    prev_ = log::SetSink([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() { log::SetSink(prev_); }
  std::vector<std::string> lines;

 private:
  log::Sink prev_;
};

// A plain window that records the pointer and key events it receives.
class TestWindow {
 public:
  struct Event {
    int type;
    unsigned int buttonOrKeycode;
    int x, y;  // window-relative pointer position
  };

  TestWindow(const std::string& display, int x, int y, int w, int h) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, 0);
    XSelectInput(dpy_, win_,
                 ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                     StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XEvent ev;
    do {
      XNextEvent(dpy_, &ev);
    } while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~TestWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Display* dpy() { return dpy_; }

  // Waits until n events of the recorded kinds arrived (or 10 s passed).
  std::vector<Event> WaitForEvents(size_t n) {
    WaitUntil(
        [&] {
          while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == ButtonPress || ev.type == ButtonRelease) {
              events_.push_back({ev.type, ev.xbutton.button, ev.xbutton.x, ev.xbutton.y});
            } else if (ev.type == KeyPress || ev.type == KeyRelease) {
              events_.push_back({ev.type, ev.xkey.keycode, ev.xkey.x, ev.xkey.y});
            }
          }
          return events_.size() >= n;
        },
        std::chrono::seconds(10));
    return events_;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::vector<Event> events_;
};

DataFrame Key(int64_t code, int64_t action, std::string ch = "") {
  DataFrame df;
  df.Type = FrameTypeKeyboard;
  df.KeyCode = code;
  df.KeyAction = action;
  df.KeyChar = std::move(ch);
  return df;
}

class InputOnXvfb : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb not available";
    ASSERT_TRUE(xvfb_.SetMonitors({{1920, 1080, 0, 0}, {1920, 1080, 1920, 0}}));
    xvfb_.Export();
  }

  // A controller whose only back end is the one named by the test parameter.
  std::unique_ptr<InputController> MakeController(std::string* warning) {
    ScopedPath path({GetParam()});
    InputEnv env;
    if (GetParam() != "xtest") env.openXTest = testing::NoXTest;
    env.displays = displays_.get();
    env.warningOut = [warning](std::string_view s) { *warning += s; };
    return NewInputController(std::move(env));
  }

  Xvfb xvfb_{3840, 1080};
  // Declared after the server so that it disconnects before the server stops.
  std::shared_ptr<X11Display> displays_ = std::make_shared<X11Display>();
  LogCapture logs_;
};

TEST_P(InputOnXvfb, MoveOnSecondMonitorLandsAtItsOriginPlusViewerPosition) {
  std::string warning;
  auto ic = MakeController(&warning);
  ASSERT_TRUE(ic->IsAvailable());
  EXPECT_EQ(warning, "");
  EXPECT_EQ(GetParam() == "xdotool", ic->useXdotool());
  EXPECT_EQ(GetParam() == "xte", ic->useXte());
  EXPECT_EQ(GetParam() == "xtest", ic->useXTest());

  // The virtual desktop and the second display's origin, as the grabber's backend sees them.
  EXPECT_EQ(ic->screenW(), 3840);
  EXPECT_EQ(ic->screenH(), 1080);
  ASSERT_EQ(displays_->NumDisplays(), 2);
  Rect second = displays_->Bounds(1);
  ASSERT_EQ(second.minX, 1920);
  ic->SetDisplayOffset(second.minX, second.minY);
  ScopedPath path({GetParam()});
  ASSERT_TRUE(ic->ProcessDataFrame(Mouse(0, 100, 50)).ok());

  std::string out;
  EXPECT_TRUE(xvfb_.WaitPointerAt(2020, 50, std::chrono::seconds(5), &out)) << out;
}

TEST_P(InputOnXvfb, ClickAndKeyReachAWindow) {
  std::string warning;
  auto ic = MakeController(&warning);
  TestWindow win(xvfb_.display(), 2000, 100, 300, 200);  // on the second monitor
  ASSERT_TRUE(win.ok());
  ic->SetDisplayOffset(1920, 0);
  ScopedPath path({GetParam()});
  ASSERT_TRUE(ic->ProcessDataFrame(Mouse(1, 150, 150, 3)).ok());
  ASSERT_TRUE(ic->ProcessDataFrame(Mouse(2, 150, 150, 3)).ok());
  ASSERT_TRUE(ic->ProcessDataFrame(Key(13, 1)).ok());
  ASSERT_TRUE(ic->ProcessDataFrame(Key(13, 0)).ok());

  auto events = win.WaitForEvents(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, ButtonPress);
  EXPECT_EQ(events[0].buttonOrKeycode, 3u);  // right button
  EXPECT_EQ(events[0].x, 150 + 1920 - 2000);
  EXPECT_EQ(events[0].y, 150 - 100);
  EXPECT_EQ(events[1].type, ButtonRelease);
  EXPECT_EQ(events[2].type, KeyPress);
  EXPECT_EQ(XkbKeycodeToKeysym(win.dpy(), events[2].buttonOrKeycode, 0, 0), XK_Return);
  EXPECT_EQ(events[3].type, KeyRelease);
}

// Keys and buttons a viewer still holds when it leaves are let go; the X server's own
// state (core pointer mask and key map) shows nothing pressed afterwards.
TEST_P(InputOnXvfb, HeldKeysAndButtonsAreReleasedThroughTheWorker) {
  std::string warning;
  auto ic = MakeController(&warning);
  ScopedPath path({GetParam()});
  InputWorker worker(*ic);
  Display* dpy = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto pressed = [&] {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    char keys[32];
    XQueryKeymap(dpy, keys);
    bool anyKey = false;
    for (char k : keys) anyKey = anyKey || k != 0;
    return std::pair<unsigned, bool>{mask & (ShiftMask | ControlMask | Button1Mask | Button3Mask), anyKey};
  };
  ASSERT_TRUE(worker.Enqueue(Key(16, 1)).ok());          // Shift, held
  ASSERT_TRUE(worker.Enqueue(Key(17, 1)).ok());          // Control, held
  ASSERT_TRUE(worker.Enqueue(Mouse(1, 40, 40, 1)).ok()); // left button, held
  ASSERT_TRUE(worker.Enqueue(Mouse(1, 40, 40, 3)).ok()); // right button, held
  worker.Drain();
  ASSERT_TRUE(WaitUntil([&] { return pressed().first == (ShiftMask | ControlMask | Button1Mask | Button3Mask); },
                        std::chrono::seconds(5)));
  worker.ReleaseHeld();
  worker.Drain();
  EXPECT_TRUE(WaitUntil([&] { return pressed() == std::pair<unsigned, bool>{0, false}; }, std::chrono::seconds(5)))
      << "mask " << pressed().first;
  XCloseDisplay(dpy);
}

INSTANTIATE_TEST_SUITE_P(Backends, InputOnXvfb, ::testing::Values("xtest", "xdotool", "xte"));

// Printable characters typed through XTEST arrive as their key, the shifted ones inside a
// Shift press; with Shift or Control held (or anything the keymap lacks) nothing is sent.
TEST(InputOnXvfbTyping, PrintableCharactersGoThroughXTestWithShiftWhereNeeded) {
  Xvfb xvfb(1280, 800);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  TestWindow win(xvfb.display(), 100, 100, 200, 200);
  ASSERT_TRUE(win.ok());
  auto xt = OpenXTest(xvfb.display());
  ASSERT_TRUE(xt.ok()) << xt.error();
  XTestInjector& x = **xt;
  for (char32_t c : {U'a', U'Z', U'!'}) ASSERT_TRUE(x.Type(c).ok()) << static_cast<uint32_t>(c);
  ASSERT_TRUE(x.Key("Shift_L", true).ok());
  EXPECT_FALSE(x.Type(U'b').ok());  // Shift in effect: left to the programs
  ASSERT_TRUE(x.Key("Shift_L", false).ok());
  ASSERT_TRUE(x.Key("Control_L", true).ok());
  EXPECT_FALSE(x.Type(U'c').ok());  // Control would make it a shortcut: left to the programs
  ASSERT_TRUE(x.Key("Control_L", false).ok());
  EXPECT_FALSE(x.Type(U'ş').ok());
  EXPECT_FALSE(x.Type(U'\n').ok());

  struct Want {
    int type;
    KeySym sym;  // of the key's plain level
  };
  const std::vector<Want> want = {
      {KeyPress, XK_a},       {KeyRelease, XK_a},       {KeyPress, XK_Shift_L}, {KeyPress, XK_z},
      {KeyRelease, XK_z},     {KeyRelease, XK_Shift_L}, {KeyPress, XK_Shift_L}, {KeyPress, XK_1},
      {KeyRelease, XK_1},     {KeyRelease, XK_Shift_L}, {KeyPress, XK_Shift_L}, {KeyRelease, XK_Shift_L},
      {KeyPress, XK_Control_L}, {KeyRelease, XK_Control_L}};
  auto events = win.WaitForEvents(want.size());
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].type, want[i].type) << i;
    EXPECT_EQ(XkbKeycodeToKeysym(win.dpy(), events[i].buttonOrKeycode, 0, 0), want[i].sym) << i;
  }
}

TEST(InputOnXvfbTyping, NonAsciiCharacterArrivesThroughXdotoolType) {
  Xvfb xvfb(1280, 800);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";
  xvfb.Export();
  LogCapture logs;
  TestWindow win(xvfb.display(), 100, 100, 200, 200);
  ASSERT_TRUE(win.ok());
  // A Turkish layout has "ş" on a key of its own; give it one here (a free keycode), so the
  // window can read the character back from the key it receives.
  Display* dpy = win.dpy();
  int min_kc, max_kc, per;
  XDisplayKeycodes(dpy, &min_kc, &max_kc);
  KeySym* map = XGetKeyboardMapping(dpy, min_kc, max_kc - min_kc + 1, &per);
  int spare = 0;
  for (int kc = max_kc; kc >= min_kc && !spare; --kc) {
    bool empty = true;
    for (int j = 0; j < per; ++j) empty = empty && map[(kc - min_kc) * per + j] == NoSymbol;
    if (empty) spare = kc;
  }
  XFree(map);
  ASSERT_NE(spare, 0);
  KeySym syms[2] = {XK_scedilla, XK_Scedilla};
  XChangeKeyboardMapping(dpy, spare, 2, syms, 1);
  XSync(dpy, False);

  std::string warning;
  ScopedPath path({"xdotool"});
  InputEnv env;
  env.openXTest = testing::NoXTest;
  env.warningOut = [&](std::string_view s) { warning += s; };
  auto ic = NewInputController(std::move(env));
  ASSERT_TRUE(ic->useXdotool());
  ASSERT_TRUE(ic->ProcessDataFrame(Key(186, 1, "ş")).ok());
  ASSERT_TRUE(ic->ProcessDataFrame(Key(186, 0, "ş")).ok());  // the release types nothing

  auto events = win.WaitForEvents(2);
  ASSERT_GE(events.size(), 2u);
  std::vector<std::string> typed;
  for (const auto& e : events) {
    if (e.type != KeyPress) continue;
    XKeyEvent key{};
    key.type = KeyPress;
    key.display = dpy;
    key.keycode = e.buttonOrKeycode;
    char buf[16];
    KeySym sym;
    int n = XLookupString(&key, buf, sizeof buf, &sym, nullptr);
    (void)n;
    typed.push_back(XKeysymToString(sym) ? XKeysymToString(sym) : "?");
  }
  EXPECT_EQ(typed, std::vector<std::string>{"scedilla"});
}

TEST(InputOnXvfbTyping, NoProgramAndNoUinputWarnsOnStandardError) {
  if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput is usable here";
  TempDir tmp;
  const std::string errPath = tmp.path() + "/stderr";
  std::unique_ptr<InputController> ic;
  {
    ScopedPath path({});
    // The logger and the warning both write to standard error: catch it in a file.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    InputEnv env;
    env.openXTest = testing::NoXTest;
    ic = NewInputController(std::move(env));
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }
  EXPECT_FALSE(ic->IsAvailable());
  const std::string err = tolvex::testing::ReadFile(errPath);
  const std::string cause = ::access("/dev/uinput", F_OK) == 0 ? std::strerror(EACCES)
                                                               : std::strerror(ENOENT);
  EXPECT_NE(err.find("[INPUT] none; uinput unavailable: open /dev/uinput: " + cause +
                     "; XTest unavailable: xtest: off in this test; programs: none\n"),
            std::string::npos)
      << err;
  // Root is never told to become root.
  if (geteuid() == 0) {
    EXPECT_EQ(err.find("root or"), std::string::npos) << err;
  }
  EXPECT_NE(err.find("  ⚠  UYARI: KLAVYE/FARE KONTROLÜ ÇALIŞMAYACAK\n"), std::string::npos);
  EXPECT_NE(err.find("\n  Sebep: open /dev/uinput: " + cause + "\n\n"),
            std::string::npos);
  const char* middle = geteuid() == 0 ? "  Root olarak çalışıyorsun ama /dev/uinput yok.\n"
                                      : "  ÇÖZÜM — 2 seçenekten biri:\n";
  EXPECT_NE(err.find(middle), std::string::npos);
  // The block itself is written without the logger's date prefix.
  EXPECT_NE(err.find("\n\n═"), std::string::npos);

  ScopedPath path({});
  LogCapture logs;
  EXPECT_EQ(ic->ProcessDataFrame(Mouse(0, 1, 1)).text(), "no input tool available");
}

}  // namespace
}  // namespace tolvex
