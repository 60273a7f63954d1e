// SPDX-License-Identifier: Apache-2.0
// ScreenCapture: the host's grabber for one display of the desktop. It remembers the
// selected display, its native size, the JPEG quality (1..100) and the scale factor
// (0.25..1.0), and turns the selected display into one JPEG per CaptureJPEG call. It also
// answers the geometry questions of the host: the selected display's size and origin (for
// input injection), the display list sent to the viewer, and a generation counter that
// changes with every accepted SetDisplay so a frame grabbed across a switch can be dropped.
//
// One grabber per host session or console connection, shared by the message loop and the
// capture worker: every operation is thread-safe, and a capture holds the grabber's lock
// from grab to encoded bytes, so a frame always has one display, scale and quality.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "capture/changes.hpp"
#include "capture/display.hpp"
#include "capture/frame_updater.hpp"
#include "capture/image.hpp"
#include "capture/jpeg_splice.hpp"
#include "protocol/monitor.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class ScreenCapture {
 public:
  // Display 0, quality 50, scale 1.0, generation 0; reads display 0's size (1920×1080
  // when there is no display at all).
  explicit ScreenCapture(std::shared_ptr<DisplayBackend> backend);

  std::pair<int, int> GetResolution() EXCLUDES(mu_);
  void SetQuality(int q) EXCLUDES(mu_);
  void SetScale(double s) EXCLUDES(mu_);
  // Selects display n when 0 <= n < GetNumDisplays() (the generation then grows by one,
  // also when n is already selected); any other n is ignored.
  void SetDisplay(int n) EXCLUDES(mu_);
  int GetNumDisplays();
  int GetCurrentDisplay() EXCLUDES(mu_);
  // Origin of the selected display in the virtual desktop, as the desktop reports it now.
  std::pair<int, int> GetDisplayOffset() EXCLUDES(mu_);
  uint64_t GetMonitorGen() EXCLUDES(mu_);
  // One entry per active display, in the desktop's order; display 0 is the primary.
  std::vector<MonitorInfo> GetMonitorList();
  // Captures, scales (below 1.0) and encodes the selected display. Capture and encoder
  // errors come back unchanged; the grabber's state is untouched. With a backend that
  // reports changes, only what changed is captured and re-encoded, and a still display
  // gives the previous frame's bytes again without any capture or encode.
  Result<Bytes> CaptureJPEG() EXCLUDES(mu_);

  enum class LayoutChange { Unchanged, Changed, FellBack };
  // Whether the desktop's layout changed since the last call (backends that report
  // changes only). On a change the selected display's size is read again; when the
  // selected display is gone, display 0 is selected (the generation grows) and FellBack
  // is returned.
  LayoutChange CheckLayout() EXCLUDES(mu_);
  // Waits until the desktop reports a change, d passes or st stops (backends that report
  // changes; others just wait). True when a change waits.
  bool WaitForChange(std::chrono::nanoseconds d, std::stop_token st);
  // Whether the backend reports changes.
  bool TracksChanges() const { return layoutWatch_ != nullptr; }

  int GetQuality() EXCLUDES(mu_);
  double GetScale() EXCLUDES(mu_);
  // The backend, so a DeltaEncoder can capture through the same desktop connection.
  const std::shared_ptr<DisplayBackend>& backend() const { return backend_; }

 private:
  void detectResolution() REQUIRES(mu_);

  std::shared_ptr<DisplayBackend> backend_;
  Mutex mu_;
  int width_ GUARDED_BY(mu_) = 0;
  int height_ GUARDED_BY(mu_) = 0;
  int quality_ GUARDED_BY(mu_) = 50;
  double scale_ GUARDED_BY(mu_) = 1.0;
  int displayN_ GUARDED_BY(mu_) = 0;
  uint64_t monitorGen_ GUARDED_BY(mu_) = 0;
  // Reused from frame to frame: the captured and scaled pictures, kept up to date with
  // what changed, and the encoder with the last frame's rows.
  FrameUpdater updater_ GUARDED_BY(mu_);
  SplicedJpegEncoder encoder_ GUARDED_BY(mu_);
  Bytes lastJpeg_ GUARDED_BY(mu_);  // the last frame sent, given again while nothing changes
  int lastQuality_ GUARDED_BY(mu_) = 0;
  // Layout changes only; damage is taken by the updater's own watch.
  const std::shared_ptr<ChangeWatch> layoutWatch_;  // set at construction; needs no lock
};

}  // namespace tolvex
