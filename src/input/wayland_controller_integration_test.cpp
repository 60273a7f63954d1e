// SPDX-License-Identifier: Apache-2.0
// The input controller on a real headless sway, as a host session drives it: viewer frames
// in, text and clicks out in foot. The controller picks the compositor's virtual devices
// before XTEST and the programs (xdotool is installed here and must not be used for text).
// Skipped, with the reason, where sway cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "capture/screen.hpp"
#include "capture/wayland_display.hpp"
#include "support/child.hpp"
#include "input/input_linux.hpp"
#include "input/input_test_support.hpp"
#include "input/wayland_input.hpp"
#include "protocol/data_frame.hpp"
#include "protocol/msg.hpp"
#include "support/sway.hpp"
#include "util/log.hpp"

namespace tolvex {
namespace {

using testing::Child;
using testing::ReadFile;
using testing::Sway;
using testing::TempDir;
using testing::TextKey;
using testing::WaitUntil;

#define START_SWAY(var) \
  Sway var;             \
  if (!var.ok()) GTEST_SKIP() << "no headless sway: " << var.reason()

std::unique_ptr<InputController> waylandController(Sway& sway, DisplayBackend& displays) {
  InputEnv env;
  env.displays = &displays;
  env.openXTest = testing::NoXTest;
  env.openWayland = [&] { return WaylandInput::Open(sway.socket()); };
  return NewInputController(std::move(env));
}

TEST(WaylandInputController, ViewerKeysArriveInFootAsText) {
  START_SWAY(sway);
  TempDir dir;
  std::string file = dir.path() + "/typed";
  Child foot = sway.StartFoot("cat > " + file);
  WaylandDisplay displays(sway.socket());
  std::vector<std::string> logs;
  auto prev = log::SetSink([&](const std::string& l) { logs.push_back(l); });
  auto ic = waylandController(sway, displays);
  log::SetSink(prev);
  ASSERT_TRUE(ic->useWayland());
  ASSERT_TRUE(ic->IsAvailable());
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("[INPUT] Wayland virtual pointer and keyboard (pointer area 1280x720 at 0,0"),
            std::string::npos)
      << logs.back();

  // As a browser sends them: Shift held for "H" and "!", characters the "us" layout lacks
  // (ş, Ğ with Shift, €), a key with no character (Enter) by its code.
  std::vector<DataFrame> frames = {
      TextKey(16, "", true, true),      TextKey(72, "H", true, true),    TextKey(72, "H", false, true),
      TextKey(16, "", false),           TextKey(73, "i", true),          TextKey(73, "i", false),
      TextKey(188, ",", true),          TextKey(188, ",", false),        TextKey(32, " ", true),
      TextKey(32, " ", false),          TextKey(186, "ş", true),         TextKey(186, "ş", false),
      TextKey(16, "", true, true),      TextKey(219, "Ğ", true, true),   TextKey(219, "Ğ", false, true),
      TextKey(16, "", false),           TextKey(69, "€", true),          TextKey(69, "€", false),
      TextKey(52, "4", true),           TextKey(52, "4", false),         TextKey(16, "", true, true),
      TextKey(49, "!", true, true),     TextKey(49, "!", false, true),   TextKey(16, "", false),
      TextKey(186, "ş", true),          TextKey(186, "ş", false),        TextKey(13, "", true),
      TextKey(13, "", false),
  };
  for (const DataFrame& df : frames) {
    Error err = ic->ProcessDataFrame(df);
    ASSERT_TRUE(err.ok()) << df.KeyCode << " " << df.KeyChar << ": " << err.text();
  }
  EXPECT_TRUE(ic->heldKeys().empty());
  const std::string want = "Hi, şĞ€4!ş\n";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(file) == want; }, std::chrono::seconds(10)))
      << "got \"" << ReadFile(file) << "\"";
  ic->Close();
}

TEST(WaylandInputController, ClicksLandOnTheSelectedOutputAfterALayoutChange) {
  START_SWAY(sway);
  auto displays = std::make_shared<WaylandDisplay>(sway.socket());
  auto screen = std::make_shared<ScreenCapture>(displays);
  auto ic = waylandController(sway, *displays);
  ASSERT_TRUE(ic->useWayland());

  // A second output appears after the controller was made; foot opens on it.
  ASSERT_EQ(sway.Msg({"create_output"}), 0);
  ASSERT_EQ(sway.Msg({"output", "HEADLESS-2", "mode", "640x480", "pos", "1280", "0"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return displays->NumDisplays() == 2 && displays->Bounds(1) == Rect{1280, 0, 1920, 480}; },
                        std::chrono::seconds(10)));
  ASSERT_EQ(sway.Msg({"focus", "output", "HEADLESS-2"}), 0);
  TempDir dir;
  std::string file = dir.path() + "/mouse";
  // Normal mouse tracking: a press and a release are each reported as ESC [ M,
  // button+32 (3 for a release), column+32, row+32.
  Child foot = sway.StartFoot("stty raw -echo; printf '\\033[?1000h'; : > " + file + ".on; head -c 24 > " + file);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(file + ".on"); }, std::chrono::seconds(10)));
  // foot reads the mode switch from its terminal a moment after the shell wrote it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The viewer selects the second display, as the session does it.
  screen->SetDisplay(1);
  auto [offX, offY] = screen->GetDisplayOffset();
  EXPECT_EQ(offX, 1280);
  EXPECT_EQ(offY, 0);
  ic->SetDisplayOffset(offX, offY);
  auto [w, h] = screen->GetResolution();
  ASSERT_TRUE(ic->UpdateScreenResolution(w, h).ok());

  // Display pixels: the second click lands right of and below the first, both on HEADLESS-2
  // (foot there sees nothing of clicks on the first output).
  for (auto [x, y] : {std::pair{40, 40}, {560, 400}}) {
    ASSERT_TRUE(ic->ProcessDataFrame(testing::Mouse(1, x, y, 1)).ok());
    ASSERT_TRUE(ic->ProcessDataFrame(testing::Mouse(2, x, y, 1)).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(file).size() == 24; }, std::chrono::seconds(10)))
      << "got " << ReadFile(file).size() << " bytes";
  std::string r = ReadFile(file);
  for (size_t i : {0u, 6u, 12u, 18u}) ASSERT_EQ(r.substr(i, 3), "\033[M") << i;
  EXPECT_EQ(r[3], ' ');
  EXPECT_EQ(r[9], '#');
  auto at = [&](size_t i) { return static_cast<unsigned char>(r[i]) - 32; };
  int col1 = at(4), row1 = at(5), col2 = at(16), row2 = at(17);
  EXPECT_GT(col1, 0);
  EXPECT_GT(row1, 0);
  EXPECT_GT(col2, col1 * 8);  // 560 px against 40 px (less foot's margin)
  EXPECT_GT(row2, row1 * 6);  // 400 px against 40 px
  EXPECT_TRUE(ic->heldButtons().empty());
  ic->Close();
}

}  // namespace
}  // namespace tolvex
