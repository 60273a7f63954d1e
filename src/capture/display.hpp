// SPDX-License-Identifier: Apache-2.0
// DisplayBackend: the desktop's displays as the host's grabbers see them. A backend lists
// the displays in its own stable order, tells each one's bounds in virtual-desktop
// coordinates, and captures a rectangle of the desktop into a 32-bit image.
//
// Who calls it: ScreenCapture and DeltaEncoder, from the message loop (display list,
// bounds) and from the capture worker (captures) at the same time. Every implementation is
// therefore thread-safe. Failures come back as errors; a backend never ends the process.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/desktop_input.hpp"
#include "capture/image.hpp"
#include "util/error.hpp"

namespace tolvex {

// A rectangle of the virtual desktop, from its minimum corner (inclusive) to its maximum
// corner (exclusive).
struct Rect {
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
  int Width() const { return maxX - minX; }
  int Height() const { return maxY - minY; }
  bool operator==(const Rect&) const = default;
};

class ChangeWatch;

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;

  // Number of active displays; 0 when none can be found (no desktop reachable).
  virtual int NumDisplays() = 0;
  // Bounds of display i. An index out of range gives an empty rectangle.
  virtual Rect Bounds(int i) = 0;
  // Captures rect into dst, which gets the rectangle's size. dst may keep memory of the
  // backend's own (a shared segment) that later captures of the same size reuse, so a
  // caller that keeps a picture across captures uses a second Image. On error dst's
  // contents are unspecified and the error says why.
  virtual Error Capture(const Rect& rect, Image& dst) = 0;
  // Captures only the given rows (relative to rect) of rect into the same rows of dst,
  // which holds an earlier capture of the same rect; the other rows are left alone. A
  // backend that cannot capture rows captures the whole rectangle.
  virtual Error CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) {
    return Capture(rect, dst);
  }
  // A new watch on the desktop's changes (damage and layout), or null when this backend
  // cannot tell what changed: every capture then counts as a change of everything.
  virtual std::shared_ptr<ChangeWatch> Watch() { return nullptr; }
  // Input through this backend's own desktop session (GNOME's remote desktop), or null
  // when it has none. The input may be used while the backend lives.
  virtual std::unique_ptr<DesktopInput> OpenInput() { return nullptr; }
};

}  // namespace tolvex
