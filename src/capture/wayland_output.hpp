// SPDX-License-Identifier: Apache-2.0
// What the capturing connection and the damage watcher's connection share: one compositor
// output as the capture code sees it (registry name, current mode, logical rectangle in the
// output layout from xdg-output), the globals a screencopy connection binds, and the
// shared-memory buffer a frame is copied into. Each connection keeps its own of all three.
#pragma once

#include <wayland-client.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "capture/display.hpp"
#include "util/error.hpp"
#include "wayland/wlr-screencopy-unstable-v1-client-protocol.h"
#include "wayland/xdg-output-unstable-v1-client-protocol.h"

namespace tolvex {

struct WaylandOutput {
  uint32_t global = 0;  // registry name
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  int modeW = 0, modeH = 0;
  bool haveLogicalPos = false, haveLogicalSize = false;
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
    int w = haveLogicalSize ? lw : modeW;
    int h = haveLogicalSize ? lh : modeH;
    int x = haveLogicalPos ? lx : 0;
    int y = haveLogicalPos ? ly : 0;
    return Rect{x, y, x + w, y + h};
  }
  bool usable() const { return bounds().Width() > 0 && bounds().Height() > 0; }
};

// The 32-bit shared-memory formats a screencopy buffer may have for us.
inline bool IsCopyableShmFormat(uint32_t f) {
  return f == WL_SHM_FORMAT_XRGB8888 || f == WL_SHM_FORMAT_ARGB8888 || f == WL_SHM_FORMAT_XBGR8888 ||
         f == WL_SHM_FORMAT_ABGR8888;
}

// A memfd-backed wl_shm buffer, reused while the compositor asks for the same parameters.
struct ShmBuffer {
  int fd = -1;
  void* map = nullptr;
  size_t mapSize = 0;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;
  uint32_t format = 0, width = 0, height = 0, stride = 0;

  ShmBuffer() = default;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;
  ~ShmBuffer() { Drop(); }

  // Keeps the buffer when it has these parameters, else makes a new one (memfd named name).
  Error Ensure(wl_shm* shm, uint32_t format, uint32_t width, uint32_t height, uint32_t stride, const char* name);
  void Drop();
};

// The globals of one screencopy connection and its outputs, kept up to date by the registry
// listener that Listen installs. OutputT derives from WaylandOutput; onNewOutput, when set,
// sees each new output before it joins the list.
template <typename OutputT>
struct ScreencopyGlobals {
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zxdg_output_manager_v1* xdgManager = nullptr;
  zwlr_screencopy_manager_v1* copyManager = nullptr;
  std::vector<std::unique_ptr<OutputT>> outputs;
  std::function<void(OutputT&)> onNewOutput;

  // Asks dpy for its globals; they arrive with the next round trip, the outputs' geometry
  // with the one after.
  void Listen(wl_display* dpy) {
    registry = wl_display_get_registry(dpy);
    static const wl_registry_listener kListener = {.global = onGlobal, .global_remove = onGlobalRemove};
    wl_registry_add_listener(registry, &kListener, this);
  }

  // Destroys the outputs and the globals (not the display itself).
  void ReleaseGlobals() {
    outputs.clear();
    if (copyManager) zwlr_screencopy_manager_v1_destroy(copyManager);
    if (xdgManager) zxdg_output_manager_v1_destroy(xdgManager);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    copyManager = nullptr;
    xdgManager = nullptr;
    shm = nullptr;
    registry = nullptr;
  }

  std::vector<Rect> Layout() const {
    std::vector<Rect> v;
    for (auto& o : outputs)
      if (o->usable()) v.push_back(o->bounds());
    return v;
  }

 private:
  static void onGlobal(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
    auto* g = static_cast<ScreencopyGlobals*>(data);
    if (std::strcmp(iface, wl_shm_interface.name) == 0 && !g->shm) {
      g->shm = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
    } else if (std::strcmp(iface, zxdg_output_manager_v1_interface.name) == 0 && !g->xdgManager) {
      g->xdgManager = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(reg, name, &zxdg_output_manager_v1_interface, version < 3 ? version : 3));
      for (auto& o : g->outputs) o->WatchLogical(g->xdgManager);
    } else if (std::strcmp(iface, zwlr_screencopy_manager_v1_interface.name) == 0 && !g->copyManager) {
      g->copyManager = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(reg, name, &zwlr_screencopy_manager_v1_interface, version < 3 ? version : 3));
    } else if (std::strcmp(iface, wl_output_interface.name) == 0) {
      auto o = std::make_unique<OutputT>();
      if (g->onNewOutput) g->onNewOutput(*o);
      o->Bind(reg, name, version);
      o->WatchLogical(g->xdgManager);
      g->outputs.push_back(std::move(o));
    }
  }

  static void onGlobalRemove(void* data, wl_registry*, uint32_t name) {
    auto* g = static_cast<ScreencopyGlobals*>(data);
    std::erase_if(g->outputs, [name](const std::unique_ptr<OutputT>& o) { return o->global == name; });
  }
};

}  // namespace tolvex
