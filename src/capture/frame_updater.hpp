// SPDX-License-Identifier: Apache-2.0
// FrameUpdater: keeps one display's working picture (captured, and scaled when asked) up to
// date at the cost of what changed. With a backend that reports changes, a still desktop
// costs no capture at all, and damage costs a capture of the damaged rows only (full-width
// bands, straight into their place in the captured picture) and a rescale of the rows they
// touch. Without change reports every refresh captures everything, as before.
//
// Used by ScreenCapture and DeltaEncoder under their own locks: not thread-safe itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "capture/changes.hpp"
#include "capture/display.hpp"
#include "capture/image.hpp"

namespace tolvex {

class FrameUpdater {
 public:
  explicit FrameUpdater(std::shared_ptr<DisplayBackend> backend);

  struct Update {
    bool changed = false;        // the working picture differs from the last refresh (maybe)
    bool all = false;            // every row may have changed
    std::vector<RowRange> rows;  // otherwise the working picture's rows that changed
    // The damaged rectangles inside rows, in the picture's pixels: pixels of rows outside
    // them did not change. Empty when only the rows are known (scaling).
    std::vector<Rect> areas;
    bool layout = false;         // the backend reported a layout change
  };
  // Brings the working picture up to date with `bounds` of the desktop, scaled to
  // scaled_w × scaled_h when `scaling` (an empty size is then an error). A capture or scaling error leaves the
  // picture marked stale, so the next refresh captures everything.
  Result<Update> Refresh(const Rect& bounds, bool scaling, int scaled_w, int scaled_h);
  // Whether small changes (ChangeWatch::HasSmall) wait that RefreshSmall can take ahead of
  // the rest: only with change reports, unscaled, and a picture that is otherwise up to date.
  bool HasSmallChange(int64_t maxArea);
  // Captures only those small changes into the working picture; the rest of the damage stays
  // for the next Refresh. The update names their rows and areas (unchanged: none waited).
  Result<Update> RefreshSmall(int64_t maxArea);
  // The working picture as of the last successful Refresh.
  const Image& picture() const;
  // The next Refresh captures everything.
  void Invalidate() { valid_ = false; }
  // Whether the backend reports changes (else every refresh is a change of everything).
  bool tracking() const { return watch_ != nullptr; }
  // Waits until the backend reports a change, d passes or st stops; true when one waits.
  // Without change reports it only waits (false).
  bool WaitForChange(std::chrono::nanoseconds d, std::stop_token st);
  // fn is called on the reporting thread after each change the backend reports (see
  // ChangeWatch::SetListener); null removes it. Without change reports it is never called.
  void SetChangeListener(std::function<void()> fn) {
    if (watch_) watch_->SetListener(std::move(fn));
  }

 private:
  // Captures the rows of damage (desktop coordinates) into the picture; u gets them.
  Error captureDamage(const std::vector<Rect>& damage, const Rect& bounds, bool scaling, Update& u);

  std::shared_ptr<DisplayBackend> backend_;
  std::shared_ptr<ChangeWatch> watch_;
  Image captured_;
  Image scaled_;
  bool scaling_ = false;
  bool valid_ = false;
  Rect bounds_;
};

}  // namespace tolvex
