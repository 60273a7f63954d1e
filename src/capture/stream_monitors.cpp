// SPDX-License-Identifier: Apache-2.0
#include "capture/stream_monitors.hpp"

#include <algorithm>

namespace tolvex {

Error StreamMonitors::Add(PipeWireStream::Options po, const Rect& bounds, std::string label) {
  // The hub pointer and the bounds are copied into the callback, which runs on PipeWire's thread,
  // so it uses nothing else of this object.
  ChangeHub* hub = hub_;
  Rect b = bounds;
  po.onChange = [hub, b](const std::vector<RowRange>& rows, bool whole) {
    if (whole) {
      hub->AddDamage({b});
      return;
    }
    std::vector<Rect> rects;
    rects.reserve(rows.size());
    // Rows are relative to the monitor's top and span its full width. For bounds {1920, 0, 3200,
    // 1024}, rows 10..20 become {1920, 10, 3200, 20}.
    for (const RowRange& r : rows) rects.push_back(Rect{b.minX, b.minY + r.begin, b.maxX, b.minY + r.end});
    hub->AddDamage(rects);
  };
  auto ps = PipeWireStream::Start(std::move(po));
  if (!ps.ok()) return ps.error();
  // The monitor is appended only once its stream started, so a failed Add leaves the list as it
  // was.
  monitors_.push_back(Monitor{bounds, std::move(label), std::move(ps).value()});
  return {};
}

Rect StreamMonitors::Bounds(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= monitors_.size()) return {};
  return monitors_[static_cast<size_t>(i)].bounds;
}

bool StreamMonitors::anyLost() const {
  return std::any_of(monitors_.begin(), monitors_.end(), [](const Monitor& m) { return !m.stream->lost().ok(); });
}

uint64_t StreamMonitors::pictures() const {
  uint64_t n = 0;
  for (const Monitor& m : monitors_) n += m.stream->pictures();
  return n;
}

Error StreamMonitors::copy(const Rect& rect, int rowBegin, int rowEnd, Image& dst) {
  for (const Monitor& m : monitors_) {
    const Rect& b = m.bounds;
    // Rectangles are half-open, so a monitor that merely touches the rectangle's edge is skipped.
    if (b.maxX <= rect.minX || b.minX >= rect.maxX || b.maxY <= rect.minY || b.minY >= rect.maxY) continue;
    PipeWireStream& s = *m.stream;
    // The wait applies only to a monitor that never delivered a picture. A lost stream's error is
    // returned as is; otherwise the owner's text is wrapped with ErrNoPictureYet.
    if (s.pictures() == 0 && !s.WaitForPicture(firstPicture_)) {
      Error lost = s.lost();
      return lost.ok() ? Wrap(ErrNoPictureYet, noPicture_(m.label, firstPicture_).text()) : lost;
    }
    // The row band is clipped to the monitor. For a rect starting at y 0 with rows 100..200 and a
    // monitor starting at y 1080, y0 = 1080 ≥ y1 = 200, so it is skipped.
    int y0 = std::max(rect.minY + rowBegin, b.minY), y1 = std::min(rect.minY + rowEnd, b.maxY);
    if (y0 >= y1) continue;
    // Where the monitor's part of the rectangle lands in dst: rows from y0, columns from x0.
    int x0 = std::max(rect.minX, b.minX), x1 = std::min(rect.maxX, b.maxX);
    // Source coordinates are relative to the monitor, destination coordinates relative to the
    // rectangle.
    if (Error err = s.CopyTo(x0 - b.minX, y0 - b.minY, x1 - x0, y1 - y0, dst, x0 - rect.minX, y0 - rect.minY);
        !err.ok()) {
      return err;
    }
  }
  return {};
}

Error StreamMonitors::Capture(const Rect& rect, Image& dst) {
  if (rect.Width() <= 0 || rect.Height() <= 0) return Error::New("boş ekran alanı");
  // With no monitors, BGRX is used, and the result is an all-black picture.
  PixelOrder order = monitors_.empty() ? PixelOrder::BGRX : monitors_[0].stream->format().order;
  if (dst.storage() != nullptr) (void)dst.Reset();
  dst.Allocate(rect.Width(), rect.Height(), order);
  // The zero fill is what leaves areas no monitor covers black.
  std::fill(dst.data(), dst.data() + dst.size(), uint8_t{0});
  return copy(rect, 0, rect.Height(), dst);
}

Error StreamMonitors::CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) {
  // A dst of a different size, or an empty one, cannot hold the rest of the rectangle, so the
  // whole of it is captured instead.
  if (dst.empty() || dst.width() != rect.Width() || dst.height() != rect.Height()) return Capture(rect, dst);
  for (const RowRange& r : rows) {
    // Rows are clamped to 0..height so copy never reads outside the rectangle.
    if (Error err = copy(rect, std::max(r.begin, 0), std::min(r.end, rect.Height()), dst); !err.ok()) return err;
  }
  return {};
}

}  // namespace tolvex
