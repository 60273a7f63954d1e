// One compositor output as the capture code sees it: its registry name, its current mode and
// its logical rectangle in the output layout (xdg-output). Shared by the capturing connection
// and the damage watcher's connection, which each keep their own list of outputs.
#pragma once

#include <wayland-client.h>

#include <cstdint>

#include "capture/display.hpp"
#include "wayland/xdg-output-unstable-v1-client-protocol.h"

namespace tolvex {

struct WaylandOutput {
  uint32_t global = 0;  // registry name
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  int mode_w = 0, mode_h = 0;
  bool have_logical_pos = false, have_logical_size = false;
  int lx = 0, ly = 0, lw = 0, lh = 0;

  WaylandOutput() = default;
  WaylandOutput(const WaylandOutput&) = delete;
  WaylandOutput& operator=(const WaylandOutput&) = delete;
  ~WaylandOutput();

  // Binds the wl_output global `name` and follows its current mode. Once per output.
  void Bind(wl_registry* reg, uint32_t name, uint32_t version);
  // Follows the logical position and size through xdg-output; nothing without a manager or
  // when already followed.
  void WatchLogical(zxdg_output_manager_v1* manager);

  // The logical rectangle; the mode at the origin until xdg-output has told.
  Rect bounds() const {
    int w = have_logical_size ? lw : mode_w;
    int h = have_logical_size ? lh : mode_h;
    int x = have_logical_pos ? lx : 0;
    int y = have_logical_pos ? ly : 0;
    return Rect{x, y, x + w, y + h};
  }
  bool usable() const { return bounds().Width() > 0 && bounds().Height() > 0; }
};

// The 32-bit shared-memory formats a screencopy buffer may have for us.
inline bool IsCopyableShmFormat(uint32_t f) {
  return f == WL_SHM_FORMAT_XRGB8888 || f == WL_SHM_FORMAT_ARGB8888 || f == WL_SHM_FORMAT_XBGR8888 ||
         f == WL_SHM_FORMAT_ABGR8888;
}

}  // namespace tolvex
