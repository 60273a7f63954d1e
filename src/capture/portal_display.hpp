// SPDX-License-Identifier: Apache-2.0
// PortalDisplay: capture through the desktop portal (org.freedesktop.portal.ScreenCast),
// for Wayland desktops where neither mutter's API nor KWin's screencast protocol is usable.
//
// A session asks the portal for every monitor (cursor drawn in when offered) with
// persist_mode 2: the first start shows the desktop's "share your screen?" dialog once, and
// the restore token that Start returns lets later starts go through without it. A portal
// may spend a token on use and hand out a new one (xdg-desktop-portal 1.16 hands the same
// one back), so every token that differs from the saved one goes to Options::saveToken (the
// agent keeps it in its configuration). The portal's PipeWire remote (OpenPipeWireRemote) feeds one
// PipeWireStream per monitor. A closed session, a lost stream or bus is noticed at the next
// call, reported through Watch(), and a new session is started (at most once a second after
// a failure).
// Input is not served here: the portal's RemoteDesktop asks a person on every start.
//
// Thread-safety: every public method may be called from any thread; all of them are
// serialised on one lock. Change reports come from PipeWire's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/changes.hpp"
#include "capture/display.hpp"
#include "capture/stream_monitors.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class PortalDisplay : public DisplayBackend {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{5000};
  // Start may wait for a person to answer the dialog.
  static constexpr std::chrono::milliseconds kStartTimeout{120000};
  static constexpr std::chrono::milliseconds kFirstPicture{3000};
  static constexpr std::chrono::milliseconds kRetryEvery{1000};

  struct Probe {
    bool offered = false;  // the portal's ScreenCast is on the bus
    uint32_t version = 0;  // its version; restore tokens need 4
    Error error;
  };
  // bus: a D-Bus address; empty means $DBUS_SESSION_BUS_ADDRESS.
  static Probe ProbeBus(const std::string& bus = "");

  struct Options {
    std::string bus;  // as for ProbeBus
    // The token of the last session (empty: none), and where a new one goes.
    std::function<std::string()> loadToken;
    std::function<void(const std::string&)> saveToken;
  };
  explicit PortalDisplay(Options opts);
  ~PortalDisplay() override;
  PortalDisplay(const PortalDisplay&) = delete;
  PortalDisplay& operator=(const PortalDisplay&) = delete;

  int NumDisplays() override EXCLUDES(mu_);
  Rect Bounds(int i) override EXCLUDES(mu_);
  Error Capture(const Rect& rect, Image& dst) override EXCLUDES(mu_);
  Error CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) override EXCLUDES(mu_);
  std::shared_ptr<ChangeWatch> Watch() override;

  // Starts the session when needed; its PipeWire nodes, or why there is none.
  Result<std::vector<uint32_t>> Nodes() EXCLUDES(mu_);
  int sessionsStarted() EXCLUDES(mu_);

  struct Session;

 private:
  Error ensure() REQUIRES(mu_);
  void stop() REQUIRES(mu_);

  Options opts_;
  ChangeHub hub_;
  Mutex mu_;
  std::unique_ptr<Session> session_ GUARDED_BY(mu_);
  StreamMonitors streams_ GUARDED_BY(mu_);
  std::vector<Rect> monitors_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastTry_ GUARDED_BY(mu_){};
  Error lastErr_ GUARDED_BY(mu_);
  int started_ GUARDED_BY(mu_) = 0;
};

}  // namespace tolvex
