// SPDX-License-Identifier: Apache-2.0
#include "capture/wayland_display.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "capture/wayland_damage.hpp"
#include "capture/wayland_output.hpp"
#include "util/log.hpp"
#include "wayland/wlr-screencopy-unstable-v1-client-protocol.h"
#include "wayland/xdg-output-unstable-v1-client-protocol.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRoundTripTimeout = std::chrono::seconds(2);
// A frame waits for the compositor's next repaint; a headless compositor under load may
// take a while, a hung one must not stall the capture worker for ever.
constexpr auto kFrameTimeout = std::chrono::seconds(3);

using Output = WaylandOutput;

// The state of one screencopy frame, filled by its events.
struct FrameState {
  bool haveShm = false;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool bufferDone = false;
  bool yInvert = false;
  bool ready = false;
  bool failed = false;
};

}  // namespace

struct WaylandDisplay::State : ScreencopyGlobals<Output> {
  Mutex mu;
  // Guards these and the globals (a base the analysis cannot see into).
  wl_display* dpy GUARDED_BY(mu) = nullptr;
  bool dead GUARDED_BY(mu) = false;  // the connection broke; disconnect and connect again on the next call
  uint64_t layoutGen GUARDED_BY(mu) = ~uint64_t{0};  // the change reports' layout generation last refreshed at
  ShmBuffer buf GUARDED_BY(mu);  // the reused capture buffer

  ~State() {
    MutexLock g(mu);
    disconnect();
  }

  void disconnect() REQUIRES(mu) {
    buf.Drop();
    ReleaseGlobals();
    if (dpy) wl_display_disconnect(dpy);
    dpy = nullptr;
    dead = false;
  }

  // Dispatches events until done() or the deadline; an error when the connection broke
  // (the state is then disconnected) or time ran out.
  Error dispatchUntil(const std::function<bool()>& done, Clock::duration timeout) REQUIRES(mu) {
    if (dead) return Error::New("wayland: connection to the compositor lost");
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (wl_display_dispatch_pending(dpy) < 0) return broken();
      if (done()) break;
      while (wl_display_prepare_read(dpy) != 0) {
        if (wl_display_dispatch_pending(dpy) < 0) return broken();
      }
      if (done()) {
        wl_display_cancel_read(dpy);
        break;
      }
      if (wl_display_flush(dpy) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(dpy);
        return broken();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        wl_display_cancel_read(dpy);
        return Error::New("wayland: the compositor did not answer in time");
      }
      pollfd pfd{wl_display_get_fd(dpy), POLLIN, 0};
      int r = poll(&pfd, 1, static_cast<int>(left));
      if (r <= 0) {
        wl_display_cancel_read(dpy);
        if (r < 0 && errno != EINTR) return broken();
        continue;
      }
      if (wl_display_read_events(dpy) < 0) return broken();
    }
    return {};
  }

  // Marks the connection dead. Proxies stay valid until disconnect(), so the caller still
  // destroys what it made.
  Error broken() REQUIRES(mu) {
    dead = true;
    int code = wl_display_get_error(dpy);
    return code ? ErrnoError("wayland: connection to the compositor lost", code)
                : Error::New("wayland: connection to the compositor lost");
  }

  Error roundTrip() REQUIRES(mu) {
    bool done = false;
    wl_callback* cb = wl_display_sync(dpy);
    static const wl_callback_listener kListener = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(cb, &kListener, &done);
    Error err = dispatchUntil([&] { return done; }, kRoundTripTimeout);
    wl_callback_destroy(cb);
    return err;
  }

  Error connect(const std::string& socket) REQUIRES(mu) {
    if (dead) disconnect();
    if (dpy) return {};
    dpy = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
    if (!dpy) return ErrnoError("wayland: cannot connect to the compositor", errno ? errno : ENOENT);
    Listen(dpy);
    // First the globals, then what the outputs tell about themselves.
    Error err = roundTrip();
    if (err.ok()) err = roundTrip();
    if (!err.ok()) dead = true;  // start afresh next time
    return err;
  }

  // Connects when needed and takes in the compositor's news (outputs added or moved).
  Error refresh(const std::string& socket) REQUIRES(mu) {
    if (!dpy || dead) return connect(socket);
    size_t before = outputs.size();
    if (Error err = roundTrip(); !err.ok()) return err;
    // Outputs bound in that round trip tell their geometry in the next one.
    if (outputs.size() != before) return roundTrip();
    return {};
  }

  std::vector<Output*> usableOutputs() REQUIRES(mu) {
    std::vector<Output*> v;
    for (auto& o : outputs)
      if (o->usable()) v.push_back(o.get());
    return v;
  }

  Error ensureBuffer(const FrameState& f) REQUIRES(mu) {
    return buf.Ensure(shm, f.format, f.width, f.height, f.stride, "tolvex-screencopy");
  }
};

namespace {

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    .buffer =
        [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
          auto* f = static_cast<FrameState*>(data);
          // The first 32-bit layout we can read wins; others (10-bit, 16-bit) are skipped.
          if (f->haveShm || !IsCopyableShmFormat(format)) return;
          f->haveShm = true;
          f->format = format;
          f->width = w;
          f->height = h;
          f->stride = stride;
        },
    .flags =
        [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
          static_cast<FrameState*>(data)->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
        },
    .ready = [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t,
                uint32_t) { static_cast<FrameState*>(data)->ready = true; },
    .failed = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->failed = true; },
    .damage = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
    .buffer_done = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->bufferDone = true; },
};

}  // namespace

WaylandDisplay::WaylandDisplay(std::string socket) : socket_(std::move(socket)), st_(std::make_unique<State>()) {}

WaylandDisplay::~WaylandDisplay() = default;

Error WaylandDisplay::refreshLayout() REQUIRES(st_->mu) {
  // While the change reports run, they say when the layout changed: the outputs known here
  // hold until then, and a frame costs the compositor no round trip for them.
  uint64_t gen = 0;
  bool watched = false;
  {
    MutexLock g(damageMu_);
    if (damage_) {
      watched = true;
      gen = damage_->LayoutGeneration();
    }
  }
  if (watched && st_->dpy && !st_->dead && st_->layoutGen == gen) return {};
  Error err = st_->refresh(socket_);
  if (err.ok()) st_->layoutGen = gen;
  else st_->layoutGen = ~uint64_t{0};
  return err;
}

std::shared_ptr<ChangeWatch> WaylandDisplay::Watch() {
  MutexLock g(damageMu_);
  if (!damage_ && !damageFailed_) {
    auto d = WaylandDamage::Start(socket_);
    if (d.ok()) {
      damage_ = std::move(d).value();
    } else {
      // Every capture then counts as a change of everything, as before.
      damageFailed_ = true;
      log::Printf("[STREAM] Wayland damage unavailable, capturing every frame: {}", d.error());
    }
  }
  return damage_ ? damage_->NewWatch() : nullptr;
}

Error WaylandDisplay::CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) {
  if (dst.empty() || dst.width() != rect.Width() || dst.height() != rect.Height()) return Capture(rect, dst);
  int y0 = rect.Height(), y1 = 0;
  for (const RowRange& r : rows) {
    y0 = std::min(y0, std::max(0, r.begin));
    y1 = std::max(y1, std::min(rect.Height(), r.end));
  }
  if (y0 >= y1) return {};
  Image band;
  if (Error err = Capture(Rect{rect.minX, rect.minY + y0, rect.maxX, rect.minY + y1}, band); !err.ok()) return err;
  // A scaled output gives more pixels than logical units: then the whole picture again.
  if (band.width() != dst.width() || band.height() != y1 - y0 || band.order() != dst.order()) return Capture(rect, dst);
  const size_t row = static_cast<size_t>(dst.width()) * 4;
  for (int y = y0; y < y1; ++y)
    std::memcpy(dst.data() + static_cast<size_t>(y) * static_cast<size_t>(dst.stride()),
                band.data() + static_cast<size_t>(y - y0) * static_cast<size_t>(band.stride()), row);
  return {};
}

int WaylandDisplay::NumDisplays() {
  MutexLock g(st_->mu);
  if (!refreshLayout().ok()) return 0;
  return static_cast<int>(st_->usableOutputs().size());
}

Rect WaylandDisplay::Bounds(int i) {
  MutexLock g(st_->mu);
  if (!refreshLayout().ok()) return {};
  auto outs = st_->usableOutputs();
  if (i < 0 || i >= static_cast<int>(outs.size())) return {};
  return outs[static_cast<size_t>(i)]->bounds();
}

Error WaylandDisplay::Capture(const Rect& rect, Image& dst) {
  State& st = *st_;
  MutexLock g(st.mu);
  if (Error err = st.connect(socket_); !err.ok()) return err;
  if (!st.copyManager) return Error::New("wayland: the compositor offers no screencopy");
  if (rect.Width() <= 0 || rect.Height() <= 0) return Error::New("wayland: empty capture rectangle");
  Output* out = nullptr;
  for (Output* o : st.usableOutputs()) {
    Rect b = o->bounds();
    if (rect.minX >= b.minX && rect.minY >= b.minY && rect.maxX <= b.maxX && rect.maxY <= b.maxY) {
      out = o;
      break;
    }
  }
  if (!out) return Error::New("wayland: the rectangle is not within one output");
  Rect b = out->bounds();

  FrameState f;
  zwlr_screencopy_frame_v1* frame =
      rect == b ? zwlr_screencopy_manager_v1_capture_output(st.copyManager, 0, out->output)
                : zwlr_screencopy_manager_v1_capture_output_region(st.copyManager, 0, out->output,
                                                                   rect.minX - b.minX, rect.minY - b.minY,
                                                                   rect.Width(), rect.Height());
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &f);
  // Version 3 announces every buffer kind and then bufferDone; older versions only the
  // shared-memory one.
  bool v3 = zwlr_screencopy_manager_v1_get_version(st.copyManager) >= 3;
  Error err = st.dispatchUntil([&] { return f.failed || (v3 ? f.bufferDone : f.haveShm); }, kFrameTimeout);
  if (err.ok() && !f.failed) {
    if (!f.haveShm)
      err = Error::New("wayland: the compositor offers no 32-bit shared-memory buffer for this output");
    else
      err = st.ensureBuffer(f);
  }
  if (err.ok() && !f.failed) {
    zwlr_screencopy_frame_v1_copy(frame, st.buf.buffer);
    err = st.dispatchUntil([&] { return f.ready || f.failed; }, kFrameTimeout);
  }
  zwlr_screencopy_frame_v1_destroy(frame);
  if (!err.ok()) return Wrap(err, "screencopy: %w");
  if (f.failed) return Error::New("wayland: the compositor could not copy the output");

  PixelOrder order = (f.format == WL_SHM_FORMAT_XBGR8888 || f.format == WL_SHM_FORMAT_ABGR8888) ? PixelOrder::RGBX
                                                                                              : PixelOrder::BGRX;
  int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
  dst.Reset();
  dst.Allocate(w, h, order);
  const auto* src = static_cast<const uint8_t*>(st.buf.map);
  size_t row = static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y) {
    int sy = f.yInvert ? h - 1 - y : y;
    std::memcpy(dst.data() + static_cast<size_t>(y) * static_cast<size_t>(dst.stride()),
                src + static_cast<size_t>(sy) * f.stride, row);
  }
  return {};
}

WaylandDisplay::Probe WaylandDisplay::ProbeCompositor(const std::string& socket) {
  Probe p;
  State st;
  MutexLock g(st.mu);
  p.error = st.connect(socket);
  if (!p.error.ok()) return p;
  p.connected = true;
  p.screencopy = st.copyManager != nullptr;
  p.outputs = static_cast<int>(st.usableOutputs().size());
  return p;
}

}  // namespace tolvex
