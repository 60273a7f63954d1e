// SPDX-License-Identifier: Apache-2.0
#include "capture/frame_updater.hpp"

#include <algorithm>
#include <thread>

namespace tolvex {

// Keeps one display's picture current by capturing only what the backend's ChangeWatch reports as
// damaged, or everything when nothing is known. Refresh chooses between a whole capture and a
// partial one. RefreshSmall takes only the small damage ahead and leaves the rest in the watch for
// the next Refresh. Both send partial captures through captureDamage, which captures full-width
// row bands into captured_ and rescales into scaled_ when scaling. valid_ is cleared before any
// capture and set only on success, so a failed step makes the next Refresh whole. With a null
// watch_, every Refresh is whole and the small path stays off.
FrameUpdater::FrameUpdater(std::shared_ptr<DisplayBackend> backend)
    : backend_(std::move(backend)), watch_(backend_->Watch()) {}

const Image& FrameUpdater::picture() const { return scaling_ ? scaled_ : captured_; }

bool FrameUpdater::WaitForChange(std::chrono::nanoseconds d, std::stop_token st) {
  if (!watch_) return false;
  return watch_->WaitFor(d, st);
}

bool FrameUpdater::HasSmallChange(int64_t maxArea) {
  return watch_ && valid_ && !scaling_ && watch_->HasSmall(maxArea);
}

Result<FrameUpdater::Update> FrameUpdater::RefreshSmall(int64_t maxArea) {
  Update u;
  // No small capture on a stale or scaled picture; the returned Update has changed false, so
  // callers see nothing to send.
  if (!watch_ || !valid_ || scaling_) return u;
  auto damage = watch_->TakeSmall(maxArea);
  if (damage.empty()) return u;
  if (Error err = captureDamage(damage, bounds_, false, u); !err.ok()) {
    // Their rows may be half captured: the next refresh takes everything again.
    valid_ = false;
    return err;
  }
  return u;
}

Error FrameUpdater::captureDamage(const std::vector<Rect>& damage, const Rect& bounds, bool scaling, Update& u) {
  std::vector<RowRange> rows;
  std::vector<Rect> areas;
  for (const Rect& r : damage) {
    int x0 = std::max(r.minX, bounds.minX), x1 = std::min(r.maxX, bounds.maxX);
    int y0 = std::max(r.minY, bounds.minY), y1 = std::min(r.maxY, bounds.maxY);
    if (x0 < x1 && y0 < y1) {
      // Rows and areas are relative to bounds' top-left: with bounds {333,0,533,100}, damage
      // {400,10,420,20} gives area {67,10,87,20} and rows {10,20}.
      rows.push_back({y0 - bounds.minY, y1 - bounds.minY});
      areas.push_back({x0 - bounds.minX, y0 - bounds.minY, x1 - bounds.minX, y1 - bounds.minY});
    }
  }
  // Damage only on other displays returns success with changed false and captures nothing.
  if (rows.empty()) return {};  // nothing of this display changed
  std::sort(rows.begin(), rows.end(), [](const RowRange& a, const RowRange& b) { return a.begin < b.begin; });
  std::vector<RowRange> merged;
  for (const RowRange& r : rows) {
    // Overlapping or touching bands join, so each row is captured once: {10,20},{15,30},{30,40}
    // become {10,40}.
    if (!merged.empty() && r.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, r.end);
    else merged.push_back(r);
  }
  u.changed = true;
  if (Error err = backend_->CaptureRows(bounds, merged, captured_); !err.ok()) return err;
  if (scaling) {
    // The bilinear kernel spreads each change, so the update names the widened scaled rows and
    // leaves areas empty.
    auto scaledRows = ScaleRows(captured_, merged, scaled_);
    if (!scaledRows.ok()) return scaledRows.error();
    u.rows = std::move(scaledRows).value();
  } else {
    u.rows = std::move(merged);
    u.areas = std::move(areas);
  }
  return {};
}

Result<FrameUpdater::Update> FrameUpdater::Refresh(const Rect& bounds, bool scaling, int scaled_w, int scaled_h) {
  ChangeWatch::Changes ch;
  if (watch_) ch = watch_->Take();
  else ch.all = true;
  Update u;
  u.layout = ch.layout;
  bool whole = !valid_ || ch.all || ch.layout || bounds != bounds_ || scaling != scaling_ ||
               (scaling && (scaled_.width() != scaled_w || scaled_.height() != scaled_h));
  // Any early error return below leaves the picture stale.
  valid_ = false;  // until this refresh has succeeded
  if (whole) {
    u.changed = true;
    if (Error err = backend_->Capture(bounds, captured_); !err.ok()) return err;
    if (scaling) {
      if (Error err = ScaleImage(captured_, scaled_w, scaled_h, scaled_); !err.ok()) return err;
    }
    u.all = true;
  } else if (Error err = captureDamage(ch.damage, bounds, scaling, u); !err.ok()) {
    return err;
  }
  scaling_ = scaling;
  bounds_ = bounds;
  valid_ = true;
  return u;
}

}  // namespace tolvex
