// SPDX-License-Identifier: Apache-2.0
// The clipboard of a real headless GNOME compositor (mutter) through its remote-desktop
// API, both ways, with wl-copy and wl-paste as the desktop's other clients. Skipped, with
// the reason, where mutter or wl-clipboard cannot run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "capture/mutter_display.hpp"
#include "capture/mutter_session.hpp"
#include "clipboard/mutter_clipboard.hpp"
#include "support/gnome.hpp"
#include "support/unprivileged.hpp"
#include "util/process.hpp"

namespace tolvex {
namespace {

using testing::Child;
using testing::Mutter;
using testing::ReadFile;
using testing::WaitUntil;

TEST(GnomeClipboard, TextGoesBothWays) {
  if (!LookPath("wl-copy")) GTEST_SKIP() << "wl-clipboard is not installed";
  Mutter mutter;
  if (!mutter.ok()) GTEST_SKIP() << "no headless mutter: " << mutter.reason();
  if (!WaitUntil([&] { return MutterSession::ProbeBus(mutter.busAddress()).usable; }, std::chrono::seconds(15))) {
    GTEST_SKIP() << "mutter's remote-desktop API did not come up: " << testing::Tail(mutter.log());
  }
  // A headless seat has a keyboard (which wl-clipboard needs) once a remote-desktop
  // session made one, as a real desktop always has.
  MutterDisplay desktop(MutterDisplay::Options{mutter.busAddress(), mutter.pipeWireSocket()});
  ASSERT_TRUE(desktop.Session().ok());

  auto opened = MutterClipboard::Open(mutter.busAddress());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto& clip = **opened;
  EXPECT_EQ(clip.Read(), "");

  // Viewer to desktop: a client pastes what the agent offered.
  const std::string toDesktop = "merhaba ğüşiöç — from the viewer";
  ASSERT_TRUE(clip.Write(toDesktop).ok());
  std::string pasted = mutter.home() + "/pasted";
  EXPECT_TRUE(WaitUntil(
      [&] {
        Child p = mutter.Start({"sh", "-c", "wl-paste -n > " + pasted}, mutter.dir() + "/paste.log", mutter.ClientEnv());
        return p.Wait(std::chrono::seconds(5)) == 0 && ReadFile(pasted) == toDesktop;
      },
      std::chrono::seconds(10)))
      << "pasted \"" << ReadFile(pasted) << "\"; " << ReadFile(mutter.dir() + "/paste.log");
  // Our own offer reads back as itself.
  EXPECT_EQ(clip.Read(), toDesktop);

  // Desktop to viewer: a client copies, the agent reads it.
  const std::string fromDesktop = "copied on the desktop\nsecond line";
  Child copier = mutter.Start({"wl-copy", "--foreground", fromDesktop}, mutter.dir() + "/copy.log", mutter.ClientEnv());
  EXPECT_TRUE(WaitUntil([&] { return clip.Read() == fromDesktop; }, std::chrono::seconds(10)))
      << "read \"" << clip.Read() << "\"; " << ReadFile(mutter.dir() + "/copy.log");
}

}  // namespace
}  // namespace tolvex
