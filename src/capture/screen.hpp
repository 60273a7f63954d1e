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
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "capture/changes.hpp"
#include "capture/display.hpp"
#include "capture/frame_updater.hpp"
#include "capture/image.hpp"
#include "capture/jpeg_splice.hpp"
#include "protocol/monitor.hpp"

namespace tolvex {

class ScreenCapture {
 public:
  // Display 0, quality 50, scale 1.0, generation 0; reads display 0's size (1920×1080
  // when there is no display at all).
  explicit ScreenCapture(std::shared_ptr<DisplayBackend> backend);

  std::pair<int, int> GetResolution();
  void SetQuality(int q);
  void SetScale(double s);
  // Selects display n when 0 <= n < GetNumDisplays() (the generation then grows by one,
  // also when n is already selected); any other n is ignored.
  void SetDisplay(int n);
  int GetNumDisplays();
  int GetCurrentDisplay();
  // Origin of the selected display in the virtual desktop, as the desktop reports it now.
  std::pair<int, int> GetDisplayOffset();
  uint64_t GetMonitorGen();
  // One entry per active display, in the desktop's order; display 0 is the primary.
  std::vector<MonitorInfo> GetMonitorList();
  // Captures, scales (below 1.0) and encodes the selected display. Capture and encoder
  // errors come back unchanged; the grabber's state is untouched. With a backend that
  // reports changes, only what changed is captured and re-encoded, and a still display
  // gives the previous frame's bytes again without any capture or encode.
  Result<Bytes> CaptureJPEG();

  enum class LayoutChange { Unchanged, Changed, FellBack };
  // Whether the desktop's layout changed since the last call (backends that report
  // changes only). On a change the selected display's size is read again; when the
  // selected display is gone, display 0 is selected (the generation grows) and FellBack
  // is returned.
  LayoutChange CheckLayout();
  // Waits until the desktop reports a change, d passes or st stops (backends that report
  // changes; others just wait). True when a change waits.
  bool WaitForChange(std::chrono::nanoseconds d, std::stop_token st);
  // Whether the backend reports changes.
  bool TracksChanges() const { return layout_watch_ != nullptr; }

  int GetQuality();
  double GetScale();
  // The backend, so a DeltaEncoder can capture through the same desktop connection.
  const std::shared_ptr<DisplayBackend>& backend() const { return backend_; }

 private:
  void detectResolution();  // requires mu_ held (or construction)

  std::shared_ptr<DisplayBackend> backend_;
  std::mutex mu_;
  int width_ = 0;
  int height_ = 0;
  int quality_ = 50;
  double scale_ = 1.0;
  int display_n_ = 0;
  uint64_t monitor_gen_ = 0;
  // Reused from frame to frame: the captured and scaled pictures, kept up to date with
  // what changed, and the encoder with the last frame's rows.
  FrameUpdater updater_;
  SplicedJpegEncoder encoder_;
  Bytes last_jpeg_;  // the last frame sent, given again while nothing changes
  int last_quality_ = 0;
  // Layout changes only; damage is taken by the updater's own watch.
  std::shared_ptr<ChangeWatch> layout_watch_;
};

}  // namespace tolvex
