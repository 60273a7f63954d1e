// SPDX-License-Identifier: Apache-2.0
#include "capture/kwin_display.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "capture/pipewire_stream.hpp"
#include "capture/wayland_output.hpp"
#include "util/kwin_globals.hpp"
#include "util/log.hpp"
#include "wayland/zkde-screencast-unstable-v1-client-protocol.h"

namespace tolvex {

namespace {
// Version 1 has stream_output, all this back end asks for.
constexpr uint32_t kScreencastVersion = 1;

// Builds the error reported when a stream gives no picture within the wait; StreamMonitors is
// given it.
Error noPicture(const std::string& output, std::chrono::milliseconds waited) {
  return Errorf("KWin ekranı {} {} ms içinde görüntü göndermedi", output, waited.count());
}

}  // namespace

// One connection to KWin: its outputs, the screencast manager and the streams asked for.
struct KWinDisplay::Connection {
  // The state of one output's screencast stream, filled in by its listener. It is kept behind a
  // unique_ptr so the listener's data pointer stays valid as the vector grows.
  struct Stream {
    zkde_screencast_stream_unstable_v1* stream = nullptr;
    std::optional<uint32_t> node;
    std::string failed;
    bool closed = false;
  };

  wl_display* dpy = nullptr;
  wl_registry* registry = nullptr;
  zxdg_output_manager_v1* xdgManager = nullptr;
  zkde_screencast_unstable_v1* screencast = nullptr;
  uint32_t screencastVersion = 0;
  bool kdeGlobals = false;
  std::vector<std::unique_ptr<WaylandOutput>> outputs;
  std::vector<std::unique_ptr<Stream>> streams;

  // Streams are closed before the manager, registry and display are destroyed. The flush sends the
  // close requests before the disconnect.
  ~Connection() {
    for (auto& s : streams)
      if (s->stream) zkde_screencast_stream_unstable_v1_close(s->stream);
    streams.clear();
    outputs.clear();
    if (screencast) zkde_screencast_unstable_v1_destroy(screencast);
    if (xdgManager) zxdg_output_manager_v1_destroy(xdgManager);
    if (registry) wl_registry_destroy(registry);
    if (dpy) {
      wl_display_flush(dpy);
      wl_display_disconnect(dpy);
    }
  }

  // EPROTO from libwayland means the compositor reported a protocol error; anything else is
  // reported as an errno.
  Error broken() const {
    int err = wl_display_get_error(dpy);
    return err == EPROTO ? Error::New("KWin bağlantısı protokol hatasıyla koptu") : ErrnoError("KWin bağlantısı koptu", err);
  }

  // Reads and dispatches what KWin sends within wait (0: only what is there already).
  Error dispatch(std::chrono::milliseconds wait) {
    // prepare_read fails while queued events are waiting, so those are dispatched first. Every
    // successful prepare_read is then paired with either read_events or cancel_read.
    while (wl_display_prepare_read(dpy) != 0) {
      if (wl_display_dispatch_pending(dpy) < 0) return broken();
    }
    // EAGAIN only means the socket is full; the remaining requests go out on a later flush.
    if (wl_display_flush(dpy) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(dpy);
      return broken();
    }
    pollfd p{wl_display_get_fd(dpy), POLLIN, 0};
    // With wait 0, poll returns at once, so only data already on the socket is read.
    int r = poll(&p, 1, static_cast<int>(wait.count()));
    if (r > 0) {
      if (wl_display_read_events(dpy) < 0) return broken();
    } else {
      wl_display_cancel_read(dpy);
    }
    if (wl_display_dispatch_pending(dpy) < 0) return broken();
    return {};
  }

  // A round trip that gives up at the deadline.
  Error roundtrip(std::chrono::steady_clock::time_point deadline) {
    // done lives on the stack. The callback is destroyed on every exit, so a reply arriving after
    // a timeout cannot write into it.
    bool done = false;
    wl_callback* cb = wl_display_sync(dpy);
    static const wl_callback_listener kListener = {
        .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(cb, &kListener, &done);
    Error err;
    while (!done && err.ok()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = Error::New("KWin yanıt vermedi");
        break;
      }
      err = dispatch(left);
    }
    wl_callback_destroy(cb);
    return err;
  }

  // The usable outputs' rectangles, left to right, top to bottom.
  std::vector<WaylandOutput*> usableOutputs() const {
    std::vector<WaylandOutput*> v;
    for (auto& o : outputs)
      if (o->usable()) v.push_back(o.get());
    // The sort is by left edge, then by top edge; stable_sort keeps registry order for ties. This
    // order pairs outputs with streams and monitor rectangles.
    std::stable_sort(v.begin(), v.end(), [](WaylandOutput* a, WaylandOutput* b) {
      Rect ra = a->bounds(), rb = b->bounds();
      return ra.minX != rb.minX ? ra.minX < rb.minX : ra.minY < rb.minY;
    });
    return v;
  }
  std::vector<Rect> layout() const {
    std::vector<Rect> v;
    for (WaylandOutput* o : usableOutputs()) v.push_back(o->bounds());
    return v;
  }

  static void onGlobal(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
    auto* c = static_cast<Connection*>(data);
    // Only the first screencast manager is bound, at no more than the version this back end uses.
    if (std::strcmp(iface, zkde_screencast_unstable_v1_interface.name) == 0 && !c->screencast) {
      c->screencastVersion = version;
      c->screencast = static_cast<zkde_screencast_unstable_v1*>(
          wl_registry_bind(reg, name, &zkde_screencast_unstable_v1_interface, std::min(version, kScreencastVersion)));
    } else if (std::strcmp(iface, zxdg_output_manager_v1_interface.name) == 0 && !c->xdgManager) {
      c->xdgManager = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(reg, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
      // Outputs announced before the xdg manager start watching their logical geometry only now.
      for (auto& o : c->outputs) o->WatchLogical(c->xdgManager);
    } else if (std::strcmp(iface, wl_output_interface.name) == 0) {
      auto o = std::make_unique<WaylandOutput>();
      o->Bind(reg, name, version);
      // Uses whatever manager is known so far; a later manager is given to every output when it
      // arrives.
      o->WatchLogical(c->xdgManager);
      c->outputs.push_back(std::move(o));
    } else if (IsKWinGlobal(iface)) {
      // Any other KWin global is remembered, so that KWin with the screencast hidden can be told
      // apart from a compositor that is not KWin.
      c->kdeGlobals = true;
    }
  }
  static void onGlobalRemove(void* data, wl_registry*, uint32_t name) {
    auto* c = static_cast<Connection*>(data);
    // Only the output is removed; its stream, if any, is handled through the stream's own events.
    std::erase_if(c->outputs, [name](const std::unique_ptr<WaylandOutput>& o) { return o->global == name; });
  }

  // Connects and learns the globals and the outputs' geometry.
  static Result<std::unique_ptr<Connection>> Open(const std::string& socket) {
    auto c = std::make_unique<Connection>();
    // errno is cleared so that a failed connect that sets no errno is reported as ENOENT.
    errno = 0;
    // An empty socket name passes null, so libwayland picks the default display.
    c->dpy = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
    if (!c->dpy) return ErrnoError("KWin'e bağlanılamadı", errno ? errno : ENOENT);
    c->registry = wl_display_get_registry(c->dpy);
    static const wl_registry_listener kListener = {.global = onGlobal, .global_remove = onGlobalRemove};
    wl_registry_add_listener(c->registry, &kListener, c.get());
    auto deadline = std::chrono::steady_clock::now() + kCreateTimeout;
    // Globals, then the outputs' modes and logical geometry.
    for (int i = 0; i < 2; ++i) {
      if (Error err = c->roundtrip(deadline); !err.ok()) return err;
    }
    return c;
  }

  // Asks for one stream per usable output and waits until KWin named every node.
  Error startStreams() {
    static const zkde_screencast_stream_unstable_v1_listener kListener = {
        .closed = [](void* data, zkde_screencast_stream_unstable_v1*) { static_cast<Stream*>(data)->closed = true; },
        .created = [](void* data, zkde_screencast_stream_unstable_v1*,
                      uint32_t node) { static_cast<Stream*>(data)->node = node; },
        .failed =
            [](void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
              static_cast<Stream*>(data)->failed = error && *error ? error : "(no reason given)";
            },
    };
    for (WaylandOutput* o : usableOutputs()) {
      auto s = std::make_unique<Stream>();
      s->stream =
          zkde_screencast_unstable_v1_stream_output(screencast, o->output, ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_EMBEDDED);
      zkde_screencast_stream_unstable_v1_add_listener(s->stream, &kListener, s.get());
      streams.push_back(std::move(s));
    }
    if (streams.empty()) return Error::New("KWin ekran listesi boş");
    auto deadline = std::chrono::steady_clock::now() + kCreateTimeout;
    // Every pass checks all streams for failure or closing first, then waits until every stream
    // has its node, all within a single deadline.
    for (;;) {
      bool all = true;
      for (auto& s : streams) {
        if (!s->failed.empty()) return Errorf("KWin ekran akışı açamadı: {}", s->failed);
        if (s->closed) return Error::New("KWin ekran akışını hemen kapattı");
        if (!s->node) all = false;
      }
      if (all) return {};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Errorf("KWin {} ms içinde ekran akışı (PipeWire düğümü) bildirmedi", kCreateTimeout.count());
      }
      if (Error err = dispatch(left); !err.ok()) return err;
    }
  }
};

// Uses a temporary connection that closes when the function returns; no stream is asked for.
KWinDisplay::Probe KWinDisplay::ProbeCompositor(const std::string& socket) {
  Probe p;
  auto c = Connection::Open(socket);
  if (!c.ok()) {
    p.error = c.error();
    return p;
  }
  p.connected = true;
  p.kwin = (*c)->kdeGlobals || (*c)->screencast != nullptr;
  p.screencast = (*c)->screencast != nullptr;
  p.screencastVersion = (*c)->screencastVersion;
  p.outputs = static_cast<int>((*c)->usableOutputs().size());
  return p;
}

// The watcher starts right away; until ensure sets up a connection, it sleeps in 200 ms steps.
KWinDisplay::KWinDisplay(Options opts) : opts_(std::move(opts)) {
  watcher_ = std::jthread([this](std::stop_token st) { watch(st); });
}

// The watcher is stopped before teardown so that it no longer touches conn_; the teardown itself
// runs under mu_.
KWinDisplay::~KWinDisplay() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  MutexLock lk(mu_);
  stop();
}

void KWinDisplay::stop() {
  streams_ = {};  // before the connection: KWin ends the nodes with it
  conn_.reset();
}

// Runs with mu_ held, from both watch and ensure. It only marks broken_ and notifies watchers; the
// rebuild happens on the next ensure.
void KWinDisplay::pump() {
  if (!conn_ || broken_) return;
  if (Error err = conn_->dispatch(std::chrono::milliseconds(0)); !err.ok()) {
    log::Printf("[CAPTURE] KWin bağlantısı koptu ({}): yeniden kurulacak", err);
    broken_ = true;
    hub_.AddAll();
    return;
  }
  if (std::any_of(conn_->streams.begin(), conn_->streams.end(), [](auto& s) { return s->closed; })) {
    log::Printf("[CAPTURE] KWin ekran akışını kapattı: yeniden başlatılıyor");
    broken_ = true;
    hub_.AddAll();
    return;
  }
  // A changed layout also marks the connection broken, so the streams are rebuilt for the new
  // outputs.
  if (conn_->layout() != monitors_) {
    broken_ = true;
    hub_.AddLayout();
  }
}

void KWinDisplay::watch(std::stop_token st) {
  while (!st.stop_requested()) {
    int fd = -1;
    {
      MutexLock lk(mu_);
      // Only the fd is read under the lock. The poll runs unlocked so that capture calls are not
      // held up.
      if (conn_ && !broken_) fd = wl_display_get_fd(conn_->dpy);
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // The fd may be closed by a restart meanwhile: poll then wakes early, which is harmless.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    MutexLock lk(mu_);
    pump();
  }
}

// Reuses a healthy connection whose PipeWire streams are alive; anything else is torn down and
// rebuilt.
Error KWinDisplay::ensure() {
  pump();
  if (conn_ && !broken_) {
    bool streamLost = streams_.anyLost();
    if (!streamLost) return {};
    log::Printf("[CAPTURE] KWin ekran akışı (PipeWire) koptu: yeniden başlatılıyor");
  }
  stop();
  auto now = std::chrono::steady_clock::now();
  // After the first success, or after any failure, a rebuild is tried at most once per
  // kRetryEvery. In between, the last error, or a "being rebuilt" error, is returned. The very
  // first attempt is never held back.
  if ((started_ > 0 || !lastErr_.ok()) && now - lastTry_ < kRetryEvery) {
    return lastErr_.ok() ? Error::New("KWin ekran akışları yeniden kuruluyor") : lastErr_;
  }
  lastTry_ = now;
  broken_ = false;
  auto c = Connection::Open(opts_.socket);
  if (!c.ok()) {
    lastErr_ = c.error();
    return lastErr_;
  }
  std::unique_ptr<Connection> conn = std::move(c).value();
  // The error depends on kdeGlobals: KWin with the screencast global hidden gives one error, any
  // other compositor another.
  if (!conn->screencast) {
    lastErr_ = conn->kdeGlobals ? ErrKWinScreencastHidden : Error::New("bileşik yönetici KWin ekran yayını sunmuyor");
    return lastErr_;
  }
  if (Error err = conn->startStreams(); !err.ok()) {
    lastErr_ = err;
    return lastErr_;
  }
  std::vector<Rect> mons = conn->layout();
  // New streams are built in a local and committed only after all of them start. On failure, conn_
  // and streams_ stay empty from the earlier stop.
  StreamMonitors streams(hub_, kFirstPicture, &noPicture);
  for (size_t i = 0; i < mons.size(); ++i) {
    PipeWireStream::Options po;
    po.remote = opts_.pipeWireRemote;
    // startStreams guarantees every node is set. streams[i] matches mons[i] because both follow
    // usableOutputs' order.
    po.nodeID = *conn->streams[i]->node;
    po.name = "tolvex-kwin-" + std::to_string(i);
    if (Error err = streams.Add(std::move(po), mons[i], std::to_string(i)); !err.ok()) {
      lastErr_ = err;
      return lastErr_;
    }
  }
  // This is true only on a rebuild whose rectangles differ from the last ones; the first start
  // never counts as a move.
  bool layoutMoved = started_ > 0 && mons != monitors_;
  monitors_ = std::move(mons);
  conn_ = std::move(conn);
  streams_ = std::move(streams);
  lastErr_ = {};
  ++started_;
  log::Printf("[CAPTURE] KDE (KWin ekran yayını) {}: {} ekran", started_ == 1 ? "açıldı" : "yeniden açıldı",
              monitors_.size());
  if (layoutMoved) hub_.AddLayout();
  hub_.AddAll();
  return {};
}

// Reports 0 displays while the connection cannot be set up.
int KWinDisplay::NumDisplays() {
  MutexLock lk(mu_);
  return ensure().ok() ? streams_.size() : 0;
}

Rect KWinDisplay::Bounds(int i) {
  MutexLock lk(mu_);
  return ensure().ok() ? streams_.Bounds(i) : Rect{};
}

Error KWinDisplay::Capture(const Rect& rect, Image& dst) {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  return streams_.Capture(rect, dst);
}

Error KWinDisplay::CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  return streams_.CaptureRows(rect, rows, dst);
}

std::shared_ptr<ChangeWatch> KWinDisplay::Watch() { return hub_.NewWatch(); }

// The PipeWire node ids in stream order, that is, the outputs sorted left to right, then top to
// bottom.
Result<std::vector<uint32_t>> KWinDisplay::Nodes() {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  std::vector<uint32_t> v;
  for (auto& s : conn_->streams) v.push_back(*s->node);
  return v;
}

int KWinDisplay::sessionsStarted() {
  MutexLock lk(mu_);
  return started_;
}

}  // namespace tolvex
