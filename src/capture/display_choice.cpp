// SPDX-License-Identifier: Apache-2.0
#include "capture/display_choice.hpp"

#include <cstdlib>

#include "capture/kwin_display.hpp"
#include "capture/mutter_display.hpp"
#include "capture/mutter_session.hpp"
#include "capture/portal_display.hpp"
#include "capture/wayland_display.hpp"
#include "capture/x11_display.hpp"
#include "config/config.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"

namespace tolvex {

// Appended last to the portal back end's line, after any mutter or KWin note, so the one-time
// consent is explained in the same log line that names the back end.
const std::string_view kPortalNote =
    "İlk başlangıçta masaüstündeki kişi ekran paylaşımına bir kez izin vermeli; izin (geri yükleme anahtarı) "
    "config.json'da saklanır ve sonraki başlangıçlarda sorulmaz. Portalın klavye/fare denetimi her başlangıçta "
    "yeniden izin istediğinden kullanılmaz.";

// Starts with a space because it is appended straight onto mutterNote, which may be empty or may
// already hold the mutter sentence.
const std::string_view kKWinHiddenNote =
    " KWin (KDE Plasma) ekran yayını protokolünü (zkde_screencast_unstable_v1) bu programdan gizliyor. İzin için "
    "paketin kurduğu /usr/share/applications/tolvex-remote.desktop dosyası gerekir (Exec=/usr/bin/tolvex-remote, "
    "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,zkde_screencast_unstable_v1); agent o yoldan başlatılmalı, "
    "kurduktan sonra oturumu yeniden açın.";

// Tries the back ends in a fixed order: screencopy, mutter, KWin, portal, then X11. Each success
// returns at once, so c.backend is never left null. Every path that does not return ends in X11
// with wayland false, and logLine says why.
DisplayChoice ChooseDisplayBackend(const std::string& wayland_display, const std::string& x11_display,
                                   const std::string& session_bus) {
  DisplayChoice c;
  if (!wayland_display.empty()) {
    auto probe = WaylandDisplay::ProbeCompositor(wayland_display);
    // A reachable compositor without screencopy falls through here rather than failing, so the
    // GNOME, KDE and portal routes still get a chance.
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
    // mutterNote gathers the reasons the preferred routes were skipped. It later ends up in the
    // portal line or in the no-screencopy warning.
    if (mutter.offered) mutterNote = fmt::format(" GNOME uzak masaüstü arayüzü kullanılamıyor: {}.", mutter.error.text());
    // KDE Plasma: KWin's screencast protocol, offered to trusted programs only.
    if (probe.connected) {
      auto kwin = KWinDisplay::ProbeCompositor(wayland_display);
      if (kwin.screencast) {
        c.backend = std::make_shared<KWinDisplay>(KWinDisplay::Options{wayland_display, ""});
        c.wayland = true;
        c.logLine = fmt::format(
            "Ekran yakalama: KDE (KWin ekran yayını zkde_screencast_unstable_v1 sürüm {}; PipeWire), Wayland {}",
            kwin.screencastVersion, wayland_display);
        return c;
      }
      // KWin is present but withholds the screencast protocol, so the note explains how to
      // authorise instead of leaving a bare fallback.
      if (kwin.kwin) {
        mutterNote += std::string(kKWinHiddenNote);
      }
    }
    // Elsewhere the desktop portal, which asks the person at the desktop once.
    if (probe.connected) {
      auto portal = PortalDisplay::ProbeBus(session_bus);
      if (portal.offered) {
        PortalDisplay::Options po;
        po.bus = session_bus;
        // The token passes through callbacks rather than as a value. A failed save is only logged
        // and does not stop capture.
        po.loadToken = [] { return ConfiguredPortalRestoreToken(); };
        po.saveToken = [](const std::string& token) {
          if (Error err = SavePortalRestoreToken(token); !err.ok()) {
            log::Printf("[CAPTURE] Portal izni (geri yükleme anahtarı) kaydedilemedi: {}", err);
          }
        };
        c.backend = std::make_shared<PortalDisplay>(std::move(po));
        c.wayland = true;
        c.logLine = fmt::format("Ekran yakalama: masaüstü portalı (ScreenCast sürüm {}; PipeWire), Wayland {}.{} {}",
                                portal.version, wayland_display, mutterNote, kPortalNote);
        return c;
      }
    }
    // Both branches only set the warning line; the X11 back end below is created in either case.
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
  // Only the Wayland name comes from here; the empty defaults make the X11 back end use $DISPLAY
  // and the bus probes use $DBUS_SESSION_BUS_ADDRESS.
  DisplayChoice c = ChooseDisplayBackend(w ? w : "");
  log::Line(c.logLine);
  return c.backend;
}

}  // namespace tolvex
