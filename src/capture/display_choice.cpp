// SPDX-License-Identifier: Apache-2.0
#include "capture/display_choice.hpp"

#include <cstdlib>

#include "capture/mutter_display.hpp"
#include "capture/mutter_session.hpp"
#include "capture/wayland_display.hpp"
#include "capture/x11_display.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"

namespace tolvex {

DisplayChoice ChooseDisplayBackend(const std::string& wayland_display, const std::string& x11_display,
                                   const std::string& session_bus) {
  DisplayChoice c;
  if (!wayland_display.empty()) {
    auto probe = WaylandDisplay::ProbeCompositor(wayland_display);
    if (probe.connected && probe.screencopy) {
      c.backend = std::make_shared<WaylandDisplay>(wayland_display);
      c.wayland = true;
      c.logLine = msg::Format(msg::kCaptureWayland, wayland_display, probe.outputs);
      return c;
    }
    // GNOME: mutter's own remote-desktop API on the session bus, without a consent dialog.
    auto mutter = MutterSession::ProbeBus(session_bus);
    if (mutter.usable) {
      c.backend = std::make_shared<MutterDisplay>(MutterDisplay::Options{session_bus, ""});
      c.wayland = true;
      c.logLine = fmt::format(
          "Ekran yakalama: GNOME (mutter uzak masaüstü, ScreenCast {}, RemoteDesktop {}; PipeWire), Wayland {}",
          mutter.screenCastVersion, mutter.remoteDesktopVersion, wayland_display);
      return c;
    }
    std::string mutterNote;
    if (mutter.offered) mutterNote = fmt::format(" GNOME uzak masaüstü arayüzü kullanılamıyor: {}.", mutter.error.text());
    if (probe.connected) {
      c.logLine = msg::Format(msg::kCaptureNoScreencopy, wayland_display, mutterNote);
    } else {
      c.logLine = msg::Format(msg::kCaptureWaylandUnreachable, wayland_display, probe.error.text());
    }
  } else {
    c.logLine = msg::Get(msg::kCaptureX11);
  }
  c.backend = std::make_shared<X11Display>(x11_display);
  return c;
}

std::shared_ptr<DisplayBackend> NewDisplayBackend() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  DisplayChoice c = ChooseDisplayBackend(w ? w : "");
  log::Line(c.logLine);
  return c.backend;
}

}  // namespace tolvex
