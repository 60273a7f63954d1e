// SPDX-License-Identifier: Apache-2.0
// The Wayland input back end against a real headless sway, with foot as the client that
// records what arrives: keys typed into `cat > file`, clicks reported by foot's X10 mouse
// mode. Skipped, with the reason, where sway cannot start.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "input/wayland_input.hpp"
#include "support/sway.hpp"

namespace tolvex {
namespace {

using testing::Child;
using testing::ReadFile;
using testing::Sway;
using testing::TempDir;
using testing::WaitUntil;

Error tap(WaylandInput& in, uint32_t code) {
  if (Error e = in.Key(code, true); !e.ok()) return e;
  return in.Key(code, false);
}

TEST(WaylandInput, KeysTypedIntoFootArriveAsText) {
  Sway sway;
  if (!sway.ok()) GTEST_SKIP() << "no headless sway: " << sway.reason();
  TempDir dir;
  std::string file = dir.path() + "/typed";
  Child foot = sway.StartFoot("cat > " + file);
  auto in = WaylandInput::Open(sway.socket());
  ASSERT_TRUE(in.ok()) << in.error().text();

  // "Hi, 42!" then Enter: Shift held across two keys, and released.
  ASSERT_TRUE((*in)->Key(KEY_LEFTSHIFT, true).ok());
  ASSERT_TRUE(tap(**in, KEY_H).ok());
  ASSERT_TRUE((*in)->Key(KEY_LEFTSHIFT, false).ok());
  for (uint32_t k : {KEY_I, KEY_COMMA, KEY_SPACE, KEY_4, KEY_2}) ASSERT_TRUE(tap(**in, k).ok());
  ASSERT_TRUE((*in)->Key(KEY_RIGHTSHIFT, true).ok());
  ASSERT_TRUE(tap(**in, KEY_1).ok());
  ASSERT_TRUE((*in)->Key(KEY_RIGHTSHIFT, false).ok());
  ASSERT_TRUE(tap(**in, KEY_ENTER).ok());
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(file) == "Hi, 42!\n"; }, std::chrono::seconds(10)))
      << "got \"" << ReadFile(file) << "\"";
}

TEST(WaylandInput, ClicksLandWhereThePointerWasPlaced) {
  Sway sway;
  if (!sway.ok()) GTEST_SKIP() << "no headless sway: " << sway.reason();
  TempDir dir;
  std::string file = dir.path() + "/mouse";
  // Normal mouse tracking: a press and a release are each reported as ESC [ M,
  // button+32 (3 for a release), column+32, row+32.
  Child foot = sway.StartFoot("stty raw -echo; printf '\\033[?1000h'; head -c 24 > " + file);
  auto in = WaylandInput::Open(sway.socket());
  ASSERT_TRUE(in.ok()) << in.error().text();
  Rect desktop{0, 0, 1280, 720};
  // Two clicks at different places: the second lands right and below the first.
  for (auto [x, y] : {std::pair{100, 100}, {900, 500}}) {
    ASSERT_TRUE((*in)->MoveTo(x, y, desktop).ok());
    ASSERT_TRUE((*in)->Button(BTN_LEFT, true).ok());
    ASSERT_TRUE((*in)->Button(BTN_LEFT, false).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(file).size() == 24; }, std::chrono::seconds(10)))
      << "got " << ReadFile(file).size() << " bytes";
  std::string r = ReadFile(file);
  for (size_t i : {0u, 6u, 12u, 18u}) ASSERT_EQ(r.substr(i, 3), "\033[M") << i;
  EXPECT_EQ(r[3], ' ');  // left press, then release
  EXPECT_EQ(r[9], '#');
  EXPECT_EQ(r[15], ' ');
  EXPECT_EQ(r[21], '#');
  auto at = [&](size_t i) { return static_cast<unsigned char>(r[i]) - 32; };
  int col1 = at(4), row1 = at(5), col2 = at(16), row2 = at(17);
  EXPECT_GT(col1, 0);
  EXPECT_GT(row1, 0);
  EXPECT_GT(col2, col1 * 5);  // 900 px against 100 px
  EXPECT_GT(row2, row1 * 3);  // 500 px against 100 px
}

TEST(WaylandInput, AnUnreachableCompositorIsAnError) {
  auto in = WaylandInput::Open("/nonexistent/wayland-0");
  EXPECT_FALSE(in.ok());
}

}  // namespace
}  // namespace tolvex
