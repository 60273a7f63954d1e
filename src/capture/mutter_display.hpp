// SPDX-License-Identifier: Apache-2.0
// MutterDisplay: a GNOME (mutter) Wayland desktop as a DisplayBackend, through mutter's
// remote-desktop session (MutterSession) and one PipeWire stream per monitor.
//
// Displays are mutter's logical monitors (primary first) with their positions in the
// desktop. Captures copy from the newest picture of each stream; the rows that changed
// between pictures are reported through Watch(), so a still screen is neither captured nor
// encoded. A layout change (mutter's MonitorsChanged) is reported as a layout change and
// the session is made again with the new monitors; a lost session, stream or bus makes
// calls fail and the next call (at most once a second) starts a new session.
// OpenInput() gives input through the same session.
//
// Thread-safety: every operation is serialised on one lock; the change reports come from
// the bus's and PipeWire's threads without it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capture/changes.hpp"
#include "capture/display.hpp"
#include "capture/mutter_session.hpp"
#include "capture/stream_monitors.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class MutterDisplay : public DisplayBackend {
 public:
  static constexpr std::chrono::milliseconds kFirstPicture{3000};
  static constexpr std::chrono::milliseconds kRetryEvery{1000};

  struct Options {
    std::string bus;             // D-Bus address; empty: $DBUS_SESSION_BUS_ADDRESS
    std::string pipeWireRemote;  // mutter's PipeWire socket; empty: the default
  };
  explicit MutterDisplay(Options opts = {});
  ~MutterDisplay() override;
  MutterDisplay(const MutterDisplay&) = delete;
  MutterDisplay& operator=(const MutterDisplay&) = delete;

  int NumDisplays() override EXCLUDES(mu_);
  Rect Bounds(int i) override EXCLUDES(mu_);
  Error Capture(const Rect& rect, Image& dst) override EXCLUDES(mu_);
  Error CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) override EXCLUDES(mu_);
  std::shared_ptr<ChangeWatch> Watch() override;
  std::unique_ptr<DesktopInput> OpenInput() override;

  // The running session (started when needed), or why there is none.
  Result<std::shared_ptr<MutterSession>> Session() EXCLUDES(mu_);
  // Sessions started so far, for tests of the retry.
  int sessionsStarted() EXCLUDES(mu_);
  // Pictures the streams of the running session received (still screen: none come).
  uint64_t picturesReceived() EXCLUDES(mu_);

 private:
  Error ensure() REQUIRES(mu_);
  void stop() REQUIRES(mu_);

  Options opts_;
  ChangeHub hub_;
  std::atomic<bool> layoutChanged_{false};
  std::atomic<bool> closed_{false};
  Mutex mu_;
  std::shared_ptr<MutterSession> session_ GUARDED_BY(mu_);
  StreamMonitors streams_ GUARDED_BY(mu_);
  std::vector<MutterMonitor> monitors_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastTry_ GUARDED_BY(mu_){};
  Error lastErr_ GUARDED_BY(mu_);
  int started_ GUARDED_BY(mu_) = 0;
};

}  // namespace tolvex
