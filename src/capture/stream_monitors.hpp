// SPDX-License-Identifier: Apache-2.0
// StreamMonitors: the monitors of a desktop whose pictures arrive as one PipeWireStream per
// monitor (mutter, KWin, the desktop portal), and the captures made from them.
//
// The owning display back end makes a new set for every session and starts one stream per
// monitor through Add(), in display order; each stream's changed rows reach the owner's
// ChangeHub as rectangles of the desktop. Capture() and CaptureRows() copy a rectangle of
// the desktop out of the streams that overlap it, waiting up to firstPicture for a monitor
// that sent nothing yet (the owner words that error); parts no monitor covers stay black.
//
// Thread-safety: none of its own; the owner keeps it under its lock. The change reports run
// on PipeWire's thread and touch only the hub, which must outlive the streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/changes.hpp"
#include "capture/display.hpp"
#include "capture/pipewire_stream.hpp"
#include "util/error.hpp"

namespace tolvex {

// Found (Is()) in the error of a capture whose monitor is streaming but has not sent a first
// picture yet: some compositors send one only once the screen changes, so the caller may go
// on and try again later. It adds nothing to the error's text.
inline const Error ErrNoPictureYet = Error::New("");

class StreamMonitors {
 public:
  // The error for a monitor (by its label) that sent no picture within `waited`.
  using NoPicture = Error (*)(const std::string& label, std::chrono::milliseconds waited);

  // No monitors: what the owner holds while it has no session.
  StreamMonitors() = default;
  StreamMonitors(ChangeHub& hub, std::chrono::milliseconds firstPicture, NoPicture noPicture)
      : hub_(&hub), firstPicture_(firstPicture), noPicture_(noPicture) {}

  // Starts the stream of the next monitor (po.onChange is set here).
  Error Add(PipeWireStream::Options po, const Rect& bounds, std::string label);

  int size() const { return static_cast<int>(monitors_.size()); }
  // The monitor's place in the desktop; empty for an index out of range.
  Rect Bounds(int i) const;
  // Whether a stream was lost (the session must be made again).
  bool anyLost() const;
  // Pictures all streams received so far.
  uint64_t pictures() const;

  // dst becomes the rectangle, in the pixel order of the first stream.
  Error Capture(const Rect& rect, Image& dst);
  // Copies the rows of the rectangle into dst, which already holds the rest of it; a dst of
  // another size gets the whole rectangle.
  Error CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst);

 private:
  struct Monitor {
    Rect bounds;
    std::string label;
    std::unique_ptr<PipeWireStream> stream;
  };
  Error copy(const Rect& rect, int rowBegin, int rowEnd, Image& dst);

  ChangeHub* hub_ = nullptr;
  std::chrono::milliseconds firstPicture_{0};
  NoPicture noPicture_ = nullptr;
  std::vector<Monitor> monitors_;
};

}  // namespace tolvex
