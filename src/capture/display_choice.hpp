// SPDX-License-Identifier: Apache-2.0
// Which DisplayBackend serves this desktop.
//
// With WAYLAND_DISPLAY set and a compositor that offers wlr-screencopy, the Wayland back end;
// on GNOME (mutter's RemoteDesktop and ScreenCast on the session bus, versions checked) the
// mutter back end; on KDE Plasma (KWin offering its screencast protocol to us) the KWin back
// end; on another Wayland desktop whose session bus has the desktop portal, the portal back
// end (the person at the desktop allows it once; the restore token goes into config.json);
// otherwise X11 as before. A Wayland session whose compositor lacks screencopy (GNOME, KDE)
// gets one line that says so and what works instead, never a silent black picture.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "capture/display.hpp"

namespace tolvex {

// Added to the choice's line when KWin hides its screencast protocol: how to authorise.
extern const std::string_view kKWinHiddenNote;
// Added to the line of the portal back end: the one-time dialog.
extern const std::string_view kPortalNote;

struct DisplayChoice {
  std::shared_ptr<DisplayBackend> backend;
  bool wayland = false;
  std::string logLine;  // what NewDisplayBackend logs about the choice
};

// wayland_display: the value of $WAYLAND_DISPLAY (empty when unset); x11_display: the X
// display for the X11 back end (empty means $DISPLAY); session_bus: the D-Bus address where
// GNOME's remote-desktop API is looked for (empty means $DBUS_SESSION_BUS_ADDRESS).
DisplayChoice ChooseDisplayBackend(const std::string& wayland_display, const std::string& x11_display = "",
                                   const std::string& session_bus = "");

// ChooseDisplayBackend for this process's environment, with its line logged.
std::shared_ptr<DisplayBackend> NewDisplayBackend();

}  // namespace tolvex
