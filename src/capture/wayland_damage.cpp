// SPDX-License-Identifier: Apache-2.0
#include "capture/wayland_damage.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "capture/wayland_output.hpp"
#include "wayland/wlr-screencopy-unstable-v1-client-protocol.h"
#include "wayland/xdg-output-unstable-v1-client-protocol.h"

namespace tolvex {

namespace {

using SteadyClock = std::chrono::steady_clock;
// A frame the compositor refused (an output being reconfigured) is asked for again after
// this long, not in a tight loop.
constexpr auto kRetryAfterFailure = std::chrono::milliseconds(500);
// After a lost connection, reconnecting is tried at this interval, and the wait doubles as the
// stop check.
constexpr auto kReconnectEvery = std::chrono::seconds(1);

}  // namespace

// One output, its waiting frame and the buffer the compositor copies into.
struct DamageOutput : WaylandOutput {
  // Set by the connection's new-output hook; the frame listener uses it to reach copyWhenDamaged.
  WaylandDamage::Conn* conn = nullptr;

  zwlr_screencopy_frame_v1* frame = nullptr;
  // The state of the one waiting frame, filled by the listener events; dropFrame clears all of it.
  bool haveShm = false, bufferDone = false, yInvert = false, ready = false, failed = false;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  std::vector<Rect> damage;  // output pixels, as reported
  // Before this time, run does not arm a new frame for the output.
  SteadyClock::time_point retryAt{};

  ShmBuffer buf;  // what the compositor copies into; nothing here reads it


  // Clears all frame state so the next arm starts fresh; the destructor uses it too.
  void dropFrame() {
    if (frame) zwlr_screencopy_frame_v1_destroy(frame);
    frame = nullptr;
    haveShm = bufferDone = yInvert = ready = failed = false;
    damage.clear();
  }
  ~DamageOutput() { dropFrame(); }

  // Damage in virtual-desktop coordinates: the output's pixels mapped onto its logical
  // rectangle (an output the compositor scales has more pixels than logical units).
  std::vector<Rect> desktopDamage() const {
    std::vector<Rect> out;
    Rect b = bounds();
    // Without a buffer event, the pixel size is unknown and no damage can be mapped.
    if (width == 0 || height == 0) return out;
    // An output 3840 pixels wide with a logical width of 1920 gives sx 0.5. Damage x 100..301 then
    // maps to 50..151 after floor and ceil.
    const double sx = static_cast<double>(b.Width()) / width, sy = static_cast<double>(b.Height()) / height;
    for (Rect r : damage) {
      // With the y-invert flag, rows count from the bottom. With height 1080, rows 0..100 become
      // 980..1080.
      if (yInvert) r = Rect{r.minX, static_cast<int>(height) - r.maxY, r.maxX, static_cast<int>(height) - r.minY};
      Rect d{b.minX + static_cast<int>(std::floor(r.minX * sx)), b.minY + static_cast<int>(std::floor(r.minY * sy)),
             b.minX + static_cast<int>(std::ceil(r.maxX * sx)), b.minY + static_cast<int>(std::ceil(r.maxY * sy))};
      // After rounding outward, the rectangle is clipped to the output, and empty results are
      // dropped.
      d = Rect{std::max(d.minX, b.minX), std::max(d.minY, b.minY), std::min(d.maxX, b.maxX),
               std::min(d.maxY, b.maxY)};
      if (d.Width() > 0 && d.Height() > 0) out.push_back(d);
    }
    return out;
  }
};

struct WaylandDamage::Conn : ScreencopyGlobals<DamageOutput> {
  wl_display* dpy = nullptr;

  Conn() {
    // Every output created on this connection gets its back pointer here.
    onNewOutput = [this](DamageOutput& o) { o.conn = this; };
  }
  ~Conn() {
    ReleaseGlobals();
    if (dpy) wl_display_disconnect(dpy);
  }

  std::vector<Rect> layout() const { return Layout(); }

  // Reads and dispatches what the compositor sent; waits at most timeoutMs (-1: no limit)
  // on the connection and wakeFd. False when the connection broke.
  bool pump(int wakeFd, int timeoutMs) {
    // prepare_read fails while events are still queued, so those are dispatched until it succeeds.
    while (wl_display_prepare_read(dpy) != 0) {
      if (wl_display_dispatch_pending(dpy) < 0) return false;
    }
    // EAGAIN only means the send buffer is full and reading can go on. Any other failure must
    // cancel the prepared read.
    if (wl_display_flush(dpy) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(dpy);
      return false;
    }
    pollfd p[2] = {{wl_display_get_fd(dpy), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Waits on the compositor's socket and on wakeFd, which the destructor writes to stop the
    // thread.
    int r = ::poll(p, 2, timeoutMs);
    // Hang-up and error also go to read_events so the broken connection shows up as a failure.
    // Every prepared read ends in either read or cancel.
    if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (wl_display_read_events(dpy) < 0) return false;
    } else {
      wl_display_cancel_read(dpy);
    }
    return wl_display_dispatch_pending(dpy) >= 0;
  }

  bool ensureBuffer(DamageOutput& o) {
    // The buffer takes the format, size and stride from the frame's buffer event.
    return o.buf.Ensure(shm, o.format, o.width, o.height, o.stride, "tolvex-damage").ok();
  }

  // The buffer parameters are known: the frame waits for damage.
  void copyWhenDamaged(DamageOutput& o) {
    // No acceptable shm format, or a buffer that could not be made, marks the frame failed; run
    // then retries after kRetryAfterFailure.
    if (!o.haveShm || !ensureBuffer(o)) {
      o.failed = true;
      return;
    }
    // The compositor holds this copy until something on the output is drawn, then sends damage and
    // ready.
    zwlr_screencopy_frame_v1_copy_with_damage(o.frame, o.buf.buffer);
  }

  void arm(DamageOutput& o);
};

namespace {

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    .buffer =
        [](void* data, zwlr_screencopy_frame_v1* f, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
          auto* o = static_cast<DamageOutput*>(data);
          // Only the first copyable shm format is taken; later buffer events for the same frame
          // are ignored.
          if (o->haveShm || !IsCopyableShmFormat(format)) return;
          o->haveShm = true;
          o->format = format;
          o->width = w;
          o->height = h;
          o->stride = stride;
          // Before version 3 no buffer_done follows: the shared-memory buffer is all there is.
          if (zwlr_screencopy_frame_v1_get_version(f) < 3) o->conn->copyWhenDamaged(*o);
        },
    .flags =
        [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
          static_cast<DamageOutput*>(data)->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
        },
    .ready = [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t,
                uint32_t) { static_cast<DamageOutput*>(data)->ready = true; },
    .failed = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<DamageOutput*>(data)->failed = true; },
    .damage =
        [](void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
          auto* o = static_cast<DamageOutput*>(data);
          // Past kMaxRects, further damage events add nothing.
          if (o->damage.size() >= ChangeWatch::kMaxRects) return;  // the watches make it "everything" anyway
          // Each value is capped at 2^20, so x plus w cannot overflow an int.
          auto clampi = [](uint32_t v) { return static_cast<int>(std::min<uint32_t>(v, 1u << 20)); };
          o->damage.push_back(Rect{clampi(x), clampi(y), clampi(x) + clampi(w), clampi(y) + clampi(h)});
        },
    .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
    .buffer_done =
        [](void* data, zwlr_screencopy_frame_v1*) {
          auto* o = static_cast<DamageOutput*>(data);
          o->bufferDone = true;
          o->conn->copyWhenDamaged(*o);
        },
};

}  // namespace

void WaylandDamage::Conn::arm(DamageOutput& o) {
  o.dropFrame();
  // The 0 leaves the cursor out of the frame; arm first drops any frame still held.
  o.frame = zwlr_screencopy_manager_v1_capture_output(copyManager, 0, o.output);
  zwlr_screencopy_frame_v1_add_listener(o.frame, &kFrameListener, &o);
}

Result<std::unique_ptr<WaylandDamage>> WaylandDamage::Start(const std::string& socket) {
  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<WaylandDamage> d(new WaylandDamage());
  d->socket_ = socket;
  auto c = std::make_unique<Conn>();
  // An empty socket passes null, so libwayland picks its default display.
  c->dpy = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
  // errno can be 0 after a failed connect, so ENOENT stands in as the reported cause.
  if (!c->dpy) return ErrnoError("wayland damage: cannot connect to the compositor", errno ? errno : ENOENT);
  c->Listen(c->dpy);
  // Two round trips: the first delivers the globals, the second the events of objects bound during
  // the first, before copyManager is checked.
  if (wl_display_roundtrip(c->dpy) < 0 || wl_display_roundtrip(c->dpy) < 0)
    return Error::New("wayland damage: connection to the compositor lost");
  // copy_with_damage needs version 2 of the screencopy manager.
  if (!c->copyManager || zwlr_screencopy_manager_v1_get_version(c->copyManager) < 2)
    return Error::New("wayland damage: the compositor cannot report damage (screencopy version 2)");
  d->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->wakeFd_ < 0) return ErrnoError("eventfd", errno);
  d->conn_ = std::move(c);
  // The thread gets a raw pointer. thread_ is the last member and is joined in the destructor, so
  // everything it uses outlives it.
  WaylandDamage* self = d.get();
  d->thread_ = std::jthread([self] { self->run(); });
  return d;
}

WaylandDamage::~WaylandDamage() {
  if (thread_.joinable()) {
    // stop_ is set before the wake-up, so the woken thread sees it when it checks the loop
    // condition.
    stop_.store(true);
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  // The connection is released only after the join, because only the thread used it.
  conn_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void WaylandDamage::run() {
  // The baseline layout that later passes compare against to detect layout changes.
  std::vector<Rect> known = conn_->layout();
  while (!stop_.load()) {
    Conn& c = *conn_;
    auto now = SteadyClock::now();
    int timeoutMs = -1;
    for (auto& o : c.outputs) {
      // Outputs that already hold a frame, or are not usable, need nothing here.
      if (o->frame || !o->usable()) continue;
      if (now >= o->retryAt) {
        c.arm(*o);
      } else {
        // The poll timeout is the nearest pending retry, or −1 when none is pending, in which case
        // only compositor events or the wake-up end the wait.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(o->retryAt - now).count();
        timeoutMs = timeoutMs < 0 ? static_cast<int>(left) : std::min(timeoutMs, static_cast<int>(left));
      }
    }
    bool alive = c.pump(wakeFd_, timeoutMs);
    if (alive) {
      std::vector<Rect> damage;
      for (auto& o : c.outputs) {
        if (o->ready) {
          auto d = o->desktopDamage();
          // A copy without damage events (a compositor that does not list them) covers the output.
          if (o->damage.empty()) d.push_back(o->bounds());
          damage.insert(damage.end(), d.begin(), d.end());
          // retryAt has passed, so the next pass re-arms this output at once.
          o->dropFrame();  // asked again at once: the compositor gathers damage meanwhile
        } else if (o->failed) {
          o->dropFrame();
          o->retryAt = SteadyClock::now() + kRetryAfterFailure;
          // A refused frame may have hidden changes, so the whole output counts as damaged.
          if (o->usable()) damage.push_back(o->bounds());
        }
      }
      std::vector<Rect> layout = c.layout();
      if (layout != known) {
        known = std::move(layout);
        // The generation grows before the hub is told, as LayoutGeneration promises.
        layoutGen_.fetch_add(1);
        hub_.AddLayout();
      }
      // Damage from all outputs in one pass goes to the hub in a single call.
      if (!damage.empty()) hub_.AddDamage(damage);
      continue;
    }
    // Lost: nothing is known until the compositor is back, so everything changed.
    layoutGen_.fetch_add(1);
    hub_.AddAll();
    hub_.AddLayout();
    // The broken connection is released before reconnecting.
    conn_.reset();
    while (!stop_.load()) {
      pollfd p{wakeFd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReconnectEvery).count()));
      if (stop_.load()) return;
      auto again = std::make_unique<Conn>();
      again->dpy = wl_display_connect(socket_.empty() ? nullptr : socket_.c_str());
      if (!again->dpy) continue;
      again->Listen(again->dpy);
      // A compositor that answers but offers no screencopy manager is tried again after the next
      // interval.
      if (wl_display_roundtrip(again->dpy) < 0 || wl_display_roundtrip(again->dpy) < 0 || !again->copyManager)
        continue;
      conn_ = std::move(again);
      known = conn_->layout();
      // Whatever changed while disconnected is unknown, so the generation grows and all watches
      // are told that everything changed.
      layoutGen_.fetch_add(1);
      hub_.AddAll();
      hub_.AddLayout();
      break;
    }
  }
}

}  // namespace tolvex
