// SPDX-License-Identifier: Apache-2.0
#include "capture/wayland_output.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvex {

// Destroys the xdg handle before the wl_output it was made from; when the bound version has the
// release request, it is used so the compositor also frees its side, otherwise only the client
// proxy is destroyed.
WaylandOutput::~WaylandOutput() {
  if (xdg) zxdg_output_v1_destroy(xdg);
  if (output) {
    if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) wl_output_release(output);
    else wl_output_destroy(output);
  }
}

void WaylandOutput::Bind(wl_registry* reg, uint32_t name, uint32_t version) {
  global = name;
  // Bound at version 4 at most, the highest whose events (up to name and description) the listener
  // below covers.
  output = static_cast<wl_output*>(wl_registry_bind(reg, name, &wl_output_interface, std::min<uint32_t>(version, 4)));
  static const wl_output_listener kListener = {
      .geometry = [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                     int32_t) {},
      .mode =
          [](void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
            // Only the current mode sets modeW and modeH; the other modes an output lists are
            // ignored.
            if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
            auto* o = static_cast<WaylandOutput*>(data);
            o->modeW = w;
            o->modeH = h;
          },
      .done = [](void*, wl_output*) {},
      .scale = [](void*, wl_output*, int32_t) {},
      .name = [](void*, wl_output*, const char*) {},
      .description = [](void*, wl_output*, const char*) {},
  };
  wl_output_add_listener(output, &kListener, this);
}

void WaylandOutput::WatchLogical(zxdg_output_manager_v1* manager) {
  // Returns early without a manager or a bound output, and once an xdg output exists, so a
  // repeated call never makes a second one.
  if (!manager || xdg || !output) return;
  xdg = zxdg_output_manager_v1_get_xdg_output(manager, output);
  static const zxdg_output_v1_listener kListener = {
      .logical_position =
          [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
            auto* o = static_cast<WaylandOutput*>(data);
            o->lx = x;
            o->ly = y;
            o->haveLogicalPos = true;
          },
      .logical_size =
          [](void* data, zxdg_output_v1*, int32_t w, int32_t h) {
            auto* o = static_cast<WaylandOutput*>(data);
            o->lw = w;
            o->lh = h;
            o->haveLogicalSize = true;
          },
      .done = [](void*, zxdg_output_v1*) {},
      .name = [](void*, zxdg_output_v1*, const char*) {},
      .description = [](void*, zxdg_output_v1*, const char*) {},
  };
  zxdg_output_v1_add_listener(xdg, &kListener, this);
}

Error ShmBuffer::Ensure(wl_shm* shm, uint32_t f, uint32_t w, uint32_t h, uint32_t s, const char* name) {
  // Same format, size and stride reuse the existing buffer, memfd and pool; any difference drops
  // them and builds new ones.
  if (buffer && format == f && width == w && height == h && stride == s) return {};
  Drop();
  if (!shm) return Error::New("wayland: the compositor offers no wl_shm");
  size_t size = static_cast<size_t>(s) * h;
  // Example: 1280x720 at stride 5120 needs 3,686,400 bytes; a stride under four bytes per pixel,
  // or more than 1 GiB in all, is refused, which also keeps the int32_t casts below in range.
  if (w == 0 || h == 0 || s < w * 4 || size > (size_t{1} << 30))
    return Errorf("wayland: unusable buffer {}x{} stride {}", w, h, s);
  fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return ErrnoError("memfd_create", errno);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    Error err = ErrnoError("ftruncate", errno);
    // Drop closes the memfd, so a failed Ensure leaves nothing behind and the next call starts
    // afresh.
    Drop();
    return err;
  }
  map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    map = nullptr;
    Error err = ErrnoError("mmap", errno);
    Drop();
    return err;
  }
  mapSize = size;
  pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
  buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(w), static_cast<int32_t>(h),
                                     static_cast<int32_t>(s), f);
  format = f;
  width = w;
  height = h;
  stride = s;
  return {};
}

// Every field ends zeroed, with fd at -1, so Ensure's reuse check cannot match afterwards and a
// second Drop does nothing more.
void ShmBuffer::Drop() {
  if (buffer) wl_buffer_destroy(buffer);
  if (pool) wl_shm_pool_destroy(pool);
  if (map) munmap(map, mapSize);
  if (fd >= 0) close(fd);
  buffer = nullptr;
  pool = nullptr;
  map = nullptr;
  mapSize = 0;
  fd = -1;
  format = width = height = stride = 0;
}

}  // namespace tolvex
