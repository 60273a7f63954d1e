// SPDX-License-Identifier: Apache-2.0
#include "capture/frame_updater.hpp"

#include <algorithm>
#include <thread>

namespace tolvex {

FrameUpdater::FrameUpdater(std::shared_ptr<DisplayBackend> backend)
    : backend_(std::move(backend)), watch_(backend_->Watch()) {}

const Image& FrameUpdater::picture() const { return scaling_ ? scaled_ : captured_; }

bool FrameUpdater::WaitForChange(std::chrono::nanoseconds d, std::stop_token st) {
  if (!watch_) return false;
  return watch_->WaitFor(d, st);
}

Result<FrameUpdater::Update> FrameUpdater::Refresh(const Rect& bounds, bool scaling, int scaled_w, int scaled_h) {
  ChangeWatch::Changes ch;
  if (watch_) ch = watch_->Take();
  else ch.all = true;
  Update u;
  u.layout = ch.layout;
  bool whole = !valid_ || ch.all || ch.layout || bounds != bounds_ || scaling != scaling_ ||
               (scaling && (scaled_.width() != scaled_w || scaled_.height() != scaled_h));
  std::vector<RowRange> rows;
  std::vector<Rect> areas;
  if (!whole) {
    for (const Rect& r : ch.damage) {
      int x0 = std::max(r.minX, bounds.minX), x1 = std::min(r.maxX, bounds.maxX);
      int y0 = std::max(r.minY, bounds.minY), y1 = std::min(r.maxY, bounds.maxY);
      if (x0 < x1 && y0 < y1) {
        rows.push_back({y0 - bounds.minY, y1 - bounds.minY});
        areas.push_back({x0 - bounds.minX, y0 - bounds.minY, x1 - bounds.minX, y1 - bounds.minY});
      }
    }
    if (rows.empty()) return u;  // nothing of this display changed
    std::sort(rows.begin(), rows.end(), [](const RowRange& a, const RowRange& b) { return a.begin < b.begin; });
    std::vector<RowRange> merged;
    for (const RowRange& r : rows) {
      if (!merged.empty() && r.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, r.end);
      else merged.push_back(r);
    }
    rows = std::move(merged);
  }

  valid_ = false;  // until this refresh has succeeded
  u.changed = true;
  if (whole) {
    if (Error err = backend_->Capture(bounds, captured_); !err.ok()) return err;
    if (scaling) {
      if (Error err = ScaleImage(captured_, scaled_w, scaled_h, scaled_); !err.ok()) return err;
    }
    u.all = true;
  } else {
    if (Error err = backend_->CaptureRows(bounds, rows, captured_); !err.ok()) return err;
    if (scaling) {
      auto scaledRows = ScaleRows(captured_, rows, scaled_);
      if (!scaledRows.ok()) return scaledRows.error();
      u.rows = std::move(scaledRows).value();
    } else {
      u.rows = std::move(rows);
      u.areas = std::move(areas);
    }
  }
  scaling_ = scaling;
  bounds_ = bounds;
  valid_ = true;
  return u;
}

}  // namespace tolvex
