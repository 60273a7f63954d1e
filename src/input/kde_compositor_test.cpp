// SPDX-License-Identifier: Apache-2.0
// Input on a real headless KWin (KDE Plasma's compositor) through its fake-input protocol,
// as a host session drives it, with wev as the client that records what arrives; and the
// log line that says how to authorise the agent when KWin hides the protocol. Skipped, with
// the reason, where KWin cannot start.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "capture/display.hpp"
#include "input/input_linux.hpp"
#include "input/input_test_support.hpp"
#include "input/kwin_input.hpp"
#include "input/wayland_input.hpp"
#include "protocol/data_frame.hpp"
#include "support/gnome.hpp"
#include "support/log_capture.hpp"
#include "support/unprivileged.hpp"
#include "util/process.hpp"

namespace tolvex {
namespace {

using testing::Child;
using testing::KWin;
using testing::ReadFile;
using testing::WaitUntil;

// KWin's virtual output as the grabber would list it.
class OneOutput : public DisplayBackend {
 public:
  int NumDisplays() override { return 1; }
  Rect Bounds(int i) override { return i == 0 ? Rect{0, 0, 1280, 720} : Rect{}; }
  Error Capture(const Rect&, Image&) override { return Error::New("no capture here"); }
};

std::unique_ptr<InputController> kwinController(KWin& kwin, DisplayBackend& displays) {
  InputEnv env;
  env.displays = &displays;
  env.openXTest = testing::NoXTest;
  env.openKWin = [&]() -> Result<std::unique_ptr<DesktopInput>> {
    auto k = KWinInput::Open(kwin.waylandSocket());
    if (!k.ok()) return k.error();
    return std::unique_ptr<DesktopInput>(std::move(k).value());
  };
  env.openWayland = [] { return Result<std::unique_ptr<WaylandInput>>(Error::New("off in this test")); };
  return NewInputController(std::move(env));
}

TEST(KdeInput, KeysAndClicksReachAClient) {
  if (!LookPath("wev")) GTEST_SKIP() << "wev is not installed";
  KWin kwin;
  if (!kwin.ok()) GTEST_SKIP() << "no headless KWin: " << kwin.reason();
  std::string out = kwin.dir() + "/wev.out";
  // Line-buffered: wev writes through stdio into a file.
  Child wev = kwin.Start({"stdbuf", "-oL", "wev"}, out, kwin.ClientEnv());
  // wev's window is up once it has been configured.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find("configure") != std::string::npos; }, std::chrono::seconds(15)))
      << ReadFile(out) << testing::Tail(kwin.log());

  // Exit codes of the child: 0 done, 2 no fake input in time, 3 not chosen, 4 a frame failed.
  int rc = testing::RunAsSessionUser([&] {
    // KWin creates its fake-input global a moment after its socket is up.
    if (!WaitUntil([&] { return KWinInput::Open(kwin.waylandSocket()).ok(); }, std::chrono::seconds(15))) return 2;
    OneOutput displays;
    testing::LogCapture logs;
    auto ic = kwinController(kwin, displays);
    if (!ic->useDesktop() || logs.Count("[INPUT] KDE (KWin fake input); uinput unavailable") != 1) return 3;
    // A click in the middle of the output (where KWin places the window) gives it the
    // focus; then "a" as a character and Enter by its code.
    std::vector<DataFrame> frames = {testing::Mouse(1, 640, 360, 1), testing::Mouse(2, 640, 360, 1)};
    for (auto [code, ch] : {std::pair<int64_t, const char*>{65, "a"}, {13, ""}}) {
      for (int action : {1, 0}) {
        DataFrame key;
        key.Type = FrameTypeKeyboard;
        key.KeyCode = code;
        key.KeyChar = ch;
        key.KeyAction = action;
        frames.push_back(key);
      }
    }
    for (const DataFrame& df : frames) {
      if (!ic->ProcessDataFrame(df).ok()) return 4;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ic->heldKeys().empty()) return 5;
    ic->Close();
    return 0;
  });
  ASSERT_EQ(rc, 0) << testing::Tail(kwin.log());
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(out).find("button: 272") != std::string::npos; }, std::chrono::seconds(10)))
      << testing::Tail(ReadFile(out), 2000);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(out).find("utf8: 'a'") != std::string::npos; }, std::chrono::seconds(10)))
      << testing::Tail(ReadFile(out), 2000);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(out).find("sym: Return") != std::string::npos; },
                        std::chrono::seconds(10)))
      << testing::Tail(ReadFile(out), 2000);
}

TEST(KdeInput, AHiddenProtocolIsExplained) {
  KWin kwin(/*checks=*/true);
  if (!kwin.ok()) GTEST_SKIP() << "no headless KWin: " << kwin.reason();
  // No installed .desktop file names this test program: KWin hides fake input from it.
  int rc = testing::RunAsSessionUser([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // KWin's globals are all up
    auto k = KWinInput::Open(kwin.waylandSocket());
    if (k.ok() || !Is(k.error(), ErrKWinHidden)) return 2;
    OneOutput displays;
    testing::LogCapture logs;
    auto ic = kwinController(kwin, displays);
    if (ic->useDesktop()) return 3;
    return logs.Count("X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input") == 1 ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tolvex
