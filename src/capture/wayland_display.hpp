// SPDX-License-Identifier: Apache-2.0
// WaylandDisplay: the desktop of a wlroots compositor (sway, Hyprland, river, Wayfire,
// labwc ...) as a DisplayBackend.
//
// Displays are the compositor's outputs in the order it announced them; their bounds are
// the logical position and size from xdg-output (without it: position 0,0 and the current
// mode's size). Captures use wlr-screencopy (version 3, down to 1): the compositor copies
// an output, or a region of it, into one wl_shm buffer on a memfd that later captures of
// the same format and size reuse; the picture is then copied into dst's own memory, so
// dst never shares memory with the backend. On an output scaled by the compositor the
// picture has the output's pixel size, which may be larger than the logical rectangle.
//
// Compositor failures ("failed" frames, a vanished output) become errors of the call; a
// broken connection makes calls fail and the next call connects again. Every wait for the
// compositor has a deadline. Thread-safety: all operations are serialised on one mutex
// (the change reports have a connection and a thread of their own).
#pragma once

#include <memory>
#include <string>

#include "capture/display.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class WaylandDamage;

class WaylandDisplay : public DisplayBackend {
 public:
  // socket: the compositor's socket, a name under $XDG_RUNTIME_DIR ("wayland-1") or an
  // absolute path; empty means $WAYLAND_DISPLAY. Connects lazily.
  explicit WaylandDisplay(std::string socket = "");
  ~WaylandDisplay() override;
  WaylandDisplay(const WaylandDisplay&) = delete;
  WaylandDisplay& operator=(const WaylandDisplay&) = delete;

  int NumDisplays() override;
  Rect Bounds(int i) override;
  Error Capture(const Rect& rect, Image& dst) override;
  // One capture of the band from the first to the last given row, copied into those rows.
  Error CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) override;
  // Damage and layout changes through WaylandDamage (started on the first call); null when
  // the compositor cannot report damage.
  std::shared_ptr<ChangeWatch> Watch() override EXCLUDES(damageMu_);

  // What a compositor offers, for choosing a back end.
  struct Probe {
    bool connected = false;   // the socket answered
    bool screencopy = false;  // zwlr_screencopy_manager_v1 is offered
    int outputs = 0;
    Error error;              // why the connection failed
  };
  static Probe ProbeCompositor(const std::string& socket = "");

  struct State;

 private:
  // Takes in the compositor's news about its outputs when needed. Needs st_->mu (said where
  // it is defined: State is not complete here).
  Error refreshLayout() EXCLUDES(damageMu_);

  std::string socket_;
  std::unique_ptr<State> st_;
  Mutex damageMu_;
  std::unique_ptr<WaylandDamage> damage_ GUARDED_BY(damageMu_);
  bool damageFailed_ GUARDED_BY(damageMu_) = false;
};

}  // namespace tolvex
