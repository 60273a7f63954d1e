// SPDX-License-Identifier: Apache-2.0
// X11Display: the desktop of an X server (also XWayland) as a DisplayBackend.
//
// Displays are the server's RandR monitors in the server's order; without RandR 1.5 the
// whole root window is one display; with no server reachable there are none and captures
// fail. Captures use MIT-SHM: the picture lands in a shared segment (mode 0600, marked for
// removal as soon as both sides attached) that later captures of the same size reuse;
// where MIT-SHM does not work (a remote server) plain XGetImage is used instead.
//
// Changes: the first Watch() opens a second connection on which a worker thread follows
// XDamage on the root window (damaged rectangles) and RandR notifications (layout
// changes); while it runs, the monitor list is asked again only after a layout change.
// Without XDamage no watch is given and every capture is whole.
//
// X protocol errors become errors of the call that caused them; a lost connection makes
// calls fail, and the next call connects again. Pixels stay in the server's 32-bit layout.
// Thread-safety: all operations are serialised on one mutex per backend.
#pragma once

#include <memory>
#include <string>

#include "capture/changes.hpp"
#include "capture/display.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class X11Display : public DisplayBackend {
 public:
  // name: the X display to open (":0"); empty means $DISPLAY. Connects lazily.
  explicit X11Display(std::string name = "");
  ~X11Display() override;
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  int NumDisplays() override;
  Rect Bounds(int i) override;
  Error Capture(const Rect& rect, Image& dst) override;
  // With MIT-SHM the rows land straight in their place in dst's shared segment.
  Error CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) override;
  std::shared_ptr<ChangeWatch> Watch() override EXCLUDES(eventsMu_);

  // Whether captures currently go through MIT-SHM (false before the first connection).
  bool UsingShm();
  // Tests: forbid MIT-SHM, as on a remote server.
  void DisableShm();

  struct State;
  struct Events;

 private:
  std::string name_;
  std::shared_ptr<State> st_;
  Mutex eventsMu_;
  std::unique_ptr<Events> events_ GUARDED_BY(eventsMu_);  // started by the first Watch()
  bool eventsFailed_ GUARDED_BY(eventsMu_) = false;
};

}  // namespace tolvex
