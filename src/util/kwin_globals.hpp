// SPDX-License-Identifier: Apache-2.0
// Whether a Wayland global shows that the compositor is KWin (KDE Plasma), for the lines
// that tell a user KWin hides its screencast or fake input from the agent. Only globals of
// Plasma's own shell and output handling count, which KWin offers to every client: other
// compositors offer some of KDE's protocols too (sway: org_kde_kwin_idle and
// org_kde_kwin_server_decoration_manager), and those prove nothing.
// Callers: capture/kwin_display (screencast), input/kwin_input (fake input). Pure function.
#pragma once

#include <string_view>

namespace tolvex {

inline bool IsKWinGlobal(std::string_view iface) {
  for (std::string_view k : {"org_kde_plasma_shell", "org_kde_plasma_virtual_desktop_management",
                             "org_kde_kwin_appmenu_manager", "kde_output_device_v2", "kde_output_management_v2",
                             "org_kde_kwin_outputdevice", "org_kde_kwin_outputmanagement"}) {
    if (iface == k) return true;
  }
  return false;
}

}  // namespace tolvex
