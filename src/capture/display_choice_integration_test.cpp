// SPDX-License-Identifier: Apache-2.0
// The back-end choice against a real compositor that offers no screencopy (weston headless,
// as GNOME and KDE offer none): the clear line, and capture through X11 (XWayland's place is
// taken by an Xvfb here). Skipped, with the reason, where weston or Xvfb cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/display_choice.hpp"
#include "capture/wayland_display.hpp"
#include "support/weston.hpp"
#include "support/xvfb.hpp"

namespace tolvex {
namespace {

TEST(DisplayChoice, ACompositorWithoutScreencopyGetsTheClearLineAndX11) {
  testing::Weston weston;
  if (!weston.ok()) GTEST_SKIP() << "no headless weston: " << weston.reason();
  testing::Xvfb xvfb(640, 480);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb not available";

  auto probe = WaylandDisplay::ProbeCompositor(weston.socket());
  EXPECT_TRUE(probe.connected) << probe.error.text();
  EXPECT_FALSE(probe.screencopy);

  DisplayChoice c = ChooseDisplayBackend(weston.socket(), xvfb.display());
  EXPECT_FALSE(c.wayland);
  EXPECT_EQ(c.logLine,
            "UYARI: Wayland bileşik yöneticisi (" + weston.socket() +
                ") ekran kopyalama (wlr-screencopy) sunmuyor (GNOME, KDE gibi): yalnızca XWayland'deki X "
                "uygulamaları görünür, masaüstünün geri kalanı siyah kalır. Tam masaüstü için X11 oturumu ya da "
                "wlroots tabanlı bir bileşik yönetici (sway, Hyprland, river, Wayfire, labwc) kullanın. "
                "Ekran yakalama: X11");
  // The X11 back end it falls back to does capture.
  ASSERT_NE(c.backend, nullptr);
  ASSERT_EQ(c.backend->NumDisplays(), 1);
  Rect b = c.backend->Bounds(0);
  EXPECT_EQ(b.Width(), 640);
  EXPECT_EQ(b.Height(), 480);
  Image img;
  ASSERT_TRUE(c.backend->Capture(b, img).ok());
  EXPECT_EQ(img.width(), 640);
}

}  // namespace
}  // namespace tolvex
