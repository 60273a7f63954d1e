// SPDX-License-Identifier: Apache-2.0
// KWinDisplay: a KDE Plasma (KWin) Wayland desktop as a DisplayBackend, through KWin's
// screencast protocol (zkde_screencast_unstable_v1) and one PipeWire stream per output.
//
// Displays are KWin's outputs with their logical positions (xdg-output), left to right.
// For each output KWin is asked for a stream with the cursor drawn in; its `created` event
// names the PipeWire node that PipeWireStream then reads. Captures copy from the newest
// picture of each stream; changed rows are reported through Watch(), so a still screen is
// neither captured nor encoded. A layout change or a stream KWin closes is noticed by a
// small watcher thread (reported through Watch()) and the streams are made again at the
// next call (at most once a second after a failure).
//
// KWin hides the protocol from programs it does not trust: the executable must be the Exec=
// of an installed .desktop file listing zkde_screencast_unstable_v1 in
// X-KDE-Wayland-Interfaces. ProbeCompositor() tells that case apart (kwin but no
// screencast) so the caller can say how to authorise. Input is not served here: the input
// controller uses KWin's fake input on its own.
//
// Thread-safety: every public method may be called from any thread; all of them and the
// watcher are serialised on one lock. Change reports come from PipeWire's thread too.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/changes.hpp"
#include "capture/display.hpp"
#include "capture/stream_monitors.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace tolvex {

// The compositor is KWin (it offers KDE's own globals) but hides its screencast protocol.
inline const Error ErrKWinScreencastHidden = Error::New("KWin screencast protocol hidden from this program");

class KWinDisplay : public DisplayBackend {
 public:
  static constexpr std::chrono::milliseconds kFirstPicture{3000};
  static constexpr std::chrono::milliseconds kRetryEvery{1000};
  static constexpr std::chrono::milliseconds kCreateTimeout{5000};

  struct Probe {
    bool connected = false;
    bool kwin = false;        // KDE's own globals are offered
    bool screencast = false;  // zkde_screencast_unstable_v1 is offered to us
    uint32_t screencastVersion = 0;
    int outputs = 0;
    Error error;  // why no connection
  };
  // socket: a Wayland socket name or path; empty means $WAYLAND_DISPLAY.
  static Probe ProbeCompositor(const std::string& socket = "");

  struct Options {
    std::string socket;          // as for ProbeCompositor
    std::string pipeWireRemote;  // KWin's PipeWire socket; empty: the default
  };
  explicit KWinDisplay(Options opts = {});
  ~KWinDisplay() override;
  KWinDisplay(const KWinDisplay&) = delete;
  KWinDisplay& operator=(const KWinDisplay&) = delete;

  int NumDisplays() override EXCLUDES(mu_);
  Rect Bounds(int i) override EXCLUDES(mu_);
  Error Capture(const Rect& rect, Image& dst) override EXCLUDES(mu_);
  Error CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) override EXCLUDES(mu_);
  std::shared_ptr<ChangeWatch> Watch() override;

  // The PipeWire nodes of the running streams (started when needed), or why there are none.
  Result<std::vector<uint32_t>> Nodes() EXCLUDES(mu_);
  // Times the streams were set up so far, for tests of the retry.
  int sessionsStarted() EXCLUDES(mu_);

  struct Connection;

 private:
  Error ensure() REQUIRES(mu_);
  void stop() REQUIRES(mu_);
  // Reads what KWin sent (without waiting) and notes closed streams and layout changes.
  void pump() REQUIRES(mu_);
  void watch(std::stop_token st);

  Options opts_;
  ChangeHub hub_;
  Mutex mu_;
  std::unique_ptr<Connection> conn_ GUARDED_BY(mu_);
  StreamMonitors streams_ GUARDED_BY(mu_);
  std::vector<Rect> monitors_ GUARDED_BY(mu_);
  bool broken_ GUARDED_BY(mu_) = false;  // a stream closed or the layout moved: start again
  std::chrono::steady_clock::time_point lastTry_ GUARDED_BY(mu_){};
  Error lastErr_ GUARDED_BY(mu_);
  int started_ GUARDED_BY(mu_) = 0;
  std::jthread watcher_;  // last: stopped first
};

}  // namespace tolvex
