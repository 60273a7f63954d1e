// SPDX-License-Identifier: Apache-2.0
#include "clipboard/wayland_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/messages.hpp"
#include "wayland/wlr-data-control-unstable-v1-client-protocol.h"

namespace tolvex {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::seconds(2);
// How long a selection owner may take to hand over its text.
constexpr auto kReadTimeout = std::chrono::seconds(3);
// How long a client may take to read the text we own.
constexpr auto kServeTimeout = std::chrono::seconds(5);
// A lost compositor is looked for again at most this often.
constexpr auto kRetry = std::chrono::seconds(2);
// Pipes filled at once; further requests are refused until some are done.
constexpr size_t kMaxServing = 8;
// What an offer may announce: a peer cannot grow our memory with types.
constexpr size_t kMaxTypes = 64;
constexpr size_t kMaxTypeLength = 256;

// The text types we read, in the order we prefer them; we offer the same.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};

bool isTextType(const char* type) {
  for (const char* t : kTextTypes)
    if (strcmp(t, type) == 0) return true;
  return false;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void ignoreSigpipe() {
  // A client that closes its end early must give us EPIPE, not end the agent.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Reads a pipe until its end, the deadline, or more than `cap` bytes; nullopt when time ran
// out or the read failed.
std::optional<std::string> readPipe(int fd, SteadyClock::time_point deadline, size_t cap) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > cap) {
        out.resize(cap + 1);  // enough to tell the text is too large
        return out;
      }
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
  }
}

// One pipe being filled with the owned text for a client that asked for it.
struct Serving {
  Fd fd;
  std::shared_ptr<const std::string> text;
  size_t done = 0;
  SteadyClock::time_point deadline;
};

// Another client's offer: its types arrive before it becomes the selection.
struct Offer {
  WaylandClipboard::Conn* conn = nullptr;
  zwlr_data_control_offer_v1* proxy = nullptr;
  std::vector<std::string> types;
  ~Offer() {
    if (proxy) zwlr_data_control_offer_v1_destroy(proxy);
  }
};

}  // namespace

struct WaylandClipboard::Conn {
  wl_display* dpy = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  Fd wake;
  std::atomic<bool> dead{false};

  // Guards what both the event thread (listeners) and callers touch.
  Mutex mu;
  std::map<zwlr_data_control_offer_v1*, std::unique_ptr<Offer>> announced GUARDED_BY(mu);  // not yet a selection
  std::unique_ptr<Offer> selection GUARDED_BY(mu);
  uint64_t selectionSeq GUARDED_BY(mu) = 0;
  uint64_t cachedSeq GUARDED_BY(mu) = UINT64_MAX;  // the selection whose text `cached` holds
  std::string cached GUARDED_BY(mu);
  zwlr_data_control_source_v1* source GUARDED_BY(mu) = nullptr;  // ours, while we own the selection
  std::shared_ptr<const std::string> owned GUARDED_BY(mu);

  std::vector<Serving> serving;  // the event thread's own
  std::jthread thread;           // last: stopped first

  ~Conn() {
    if (thread.joinable()) {
      thread.request_stop();
      wakeUp();
      thread.join();
    }
    serving.clear();
    if (source) zwlr_data_control_source_v1_destroy(source);
    selection.reset();
    announced.clear();
    if (device) zwlr_data_control_device_v1_destroy(device);
    if (manager) zwlr_data_control_manager_v1_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (dpy) wl_display_disconnect(dpy);
  }

  void wakeUp() {
    uint64_t one = 1;
    if (wake.fd >= 0) (void)!::write(wake.fd, &one, sizeof one);
  }

  // Sends what callers queued; the event thread retries on its next turn.
  void flush() {
    if (wl_display_flush(dpy) < 0 && errno != EAGAIN) dead = true;
    wakeUp();
  }

  // Before the event thread runs: dispatches until done() or the deadline.
  Error dispatchUntil(const std::function<bool()>& done, SteadyClock::duration timeout) {
    auto deadline = SteadyClock::now() + timeout;
    while (!done()) {
      if (wl_display_dispatch_pending(dpy) < 0) return Error::New("wayland: connection to the compositor lost");
      if (done()) break;
      if (wl_display_flush(dpy) < 0 && errno != EAGAIN)
        return Error::New("wayland: connection to the compositor lost");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return Error::New("wayland: the compositor did not answer in time");
      pollfd p{wl_display_get_fd(dpy), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return ErrnoError("poll", errno);
      if (r > 0 && wl_display_dispatch(dpy) < 0) return Error::New("wayland: connection to the compositor lost");
    }
    return {};
  }

  Error roundTrip() {
    bool done = false;
    wl_callback* cb = wl_display_sync(dpy);
    static const wl_callback_listener kListener = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(cb, &kListener, &done);
    Error err = dispatchUntil([&] { return done; }, kConnectTimeout);
    wl_callback_destroy(cb);
    return err;
  }

  // The event thread: reads and dispatches the compositor's events, fills the pipes of
  // clients reading our text, until stopped or the connection breaks.
  void run(std::stop_token st) {
    int wlFd = wl_display_get_fd(dpy);
    while (!st.stop_requested() && !dead) {
      while (wl_display_prepare_read(dpy) != 0) {
        if (wl_display_dispatch_pending(dpy) < 0) return lost();
      }
      if (wl_display_flush(dpy) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(dpy);
        return lost();
      }
      std::vector<pollfd> pfds = {{wlFd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
      int timeout = -1;
      auto now = SteadyClock::now();
      for (const Serving& s : serving) {
        pfds.push_back({s.fd.fd, POLLOUT, 0});
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - now).count() + 1;
        ms = std::max<long long>(ms, 0);
        if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
      }
      int r = ::poll(pfds.data(), pfds.size(), timeout);
      if (r < 0 && errno != EINTR) {
        wl_display_cancel_read(dpy);
        return lost();
      }
      if (r > 0 && (pfds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
        if (wl_display_read_events(dpy) < 0) return lost();
      } else {
        wl_display_cancel_read(dpy);
      }
      if (wl_display_dispatch_pending(dpy) < 0) return lost();
      if (r > 0 && (pfds[1].revents & POLLIN)) {
        uint64_t n;
        (void)!::read(wake.fd, &n, sizeof n);
      }
      serveAll();
    }
  }

  void lost() { dead = true; }

  // Writes what each waiting client can take now; drops those done, failed or too slow.
  void serveAll() {
    auto now = SteadyClock::now();
    std::erase_if(serving, [&](Serving& s) {
      while (s.done < s.text->size()) {
        ssize_t n = ::write(s.fd.fd, s.text->data() + s.done, s.text->size() - s.done);
        if (n > 0) {
          s.done += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return now >= s.deadline;
        return true;  // the reader went away
      }
      return true;
    });
  }

  // A client asks for the text we own (on the event thread).
  void onSend(zwlr_data_control_source_v1* src, const char* type, int fd) {
    Fd f(fd);
    MutexLock lk(mu);
    if (src != source || !owned || !isTextType(type) || serving.size() >= kMaxServing) return;
    int flags = ::fcntl(f.fd, F_GETFL);
    if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags | O_NONBLOCK) < 0) return;
    serving.push_back(Serving{std::move(f), owned, 0, SteadyClock::now() + kServeTimeout});
  }
};

namespace {

using Conn = WaylandClipboard::Conn;

const zwlr_data_control_offer_v1_listener kOfferListener = {
    .offer =
        [](void* data, zwlr_data_control_offer_v1*, const char* type) {
          auto* o = static_cast<Offer*>(data);
          MutexLock lk(o->conn->mu);
          if (o->types.size() < kMaxTypes && strlen(type) <= kMaxTypeLength) o->types.emplace_back(type);
        },
};

const zwlr_data_control_device_v1_listener kDeviceListener = {
    .data_offer =
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
          auto* c = static_cast<Conn*>(data);
          auto o = std::make_unique<Offer>();
          o->conn = c;
          o->proxy = proxy;
          zwlr_data_control_offer_v1_add_listener(proxy, &kOfferListener, o.get());
          MutexLock lk(c->mu);
          c->announced[proxy] = std::move(o);
        },
    .selection =
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
          auto* c = static_cast<Conn*>(data);
          MutexLock lk(c->mu);
          c->selection.reset();
          if (proxy) {
            auto it = c->announced.find(proxy);
            if (it != c->announced.end()) {
              c->selection = std::move(it->second);
              c->announced.erase(it);
            }
          }
          ++c->selectionSeq;
        },
    .finished = [](void* data, zwlr_data_control_device_v1*) { static_cast<Conn*>(data)->dead = true; },
    .primary_selection =
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
          // Only the clipboard is kept in step; the primary selection's offer is let go.
          auto* c = static_cast<Conn*>(data);
          MutexLock lk(c->mu);
          if (proxy) c->announced.erase(proxy);
        },
};

const zwlr_data_control_source_v1_listener kSourceListener = {
    .send = [](void* data, zwlr_data_control_source_v1* src, const char* type,
               int32_t fd) { static_cast<Conn*>(data)->onSend(src, type, fd); },
    .cancelled =
        [](void* data, zwlr_data_control_source_v1* src) {
          // Another client took the selection.
          auto* c = static_cast<Conn*>(data);
          MutexLock lk(c->mu);
          if (src != c->source) return;
          zwlr_data_control_source_v1_destroy(src);
          c->source = nullptr;
          c->owned.reset();
        },
};

void onGlobal(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t /*version*/) {
  auto* c = static_cast<Conn*>(data);
  if (strcmp(iface, wl_seat_interface.name) == 0 && !c->seat) {
    c->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
  } else if (strcmp(iface, zwlr_data_control_manager_v1_interface.name) == 0 && !c->manager) {
    // Version 1: the clipboard only, no primary-selection events.
    c->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(reg, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}

const wl_registry_listener kRegistryListener = {.global = onGlobal, .global_remove = [](void*, wl_registry*, uint32_t) {}};

Result<std::unique_ptr<Conn>> connectTo(const std::string& socket) {
  auto c = std::make_unique<Conn>();
  c->dpy = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
  if (!c->dpy) return ErrnoError("wayland: cannot connect to the compositor", errno ? errno : ENOENT);
  c->registry = wl_display_get_registry(c->dpy);
  wl_registry_add_listener(c->registry, &kRegistryListener, c.get());
  if (Error err = c->roundTrip(); !err.ok()) return err;
  if (!c->manager) return ErrNoDataControl;
  if (!c->seat) return Error::New("wayland: the compositor offers no seat");
  c->device = zwlr_data_control_manager_v1_get_data_device(c->manager, c->seat);
  zwlr_data_control_device_v1_add_listener(c->device, &kDeviceListener, c.get());
  // The current selection arrives in answer to get_data_device.
  if (Error err = c->roundTrip(); !err.ok()) return err;
  c->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (c->wake.fd < 0) return ErrnoError("eventfd", errno);
  Conn* raw = c.get();
  c->thread = std::jthread([raw](std::stop_token st) { raw->run(st); });
  return c;
}

}  // namespace

WaylandClipboard::WaylandClipboard(std::string socket, std::unique_ptr<Conn> conn)
    : socket_(std::move(socket)), conn_(std::move(conn)) {}

WaylandClipboard::~WaylandClipboard() = default;

Result<std::unique_ptr<WaylandClipboard>> WaylandClipboard::Open(const std::string& socket) {
  ignoreSigpipe();
  auto c = connectTo(socket);
  if (!c.ok()) return c.error();
  return std::unique_ptr<WaylandClipboard>(new WaylandClipboard(socket, std::move(*c)));
}

WaylandClipboard::Conn* WaylandClipboard::conn() {
  if (conn_ && !conn_->dead) return conn_.get();
  if (conn_) {
    msg::Log(msg::kClipboardWaylandLost);
    conn_.reset();
  }
  auto now = SteadyClock::now();
  if (lastTry_ != SteadyClock::time_point{} && now - lastTry_ < kRetry) return nullptr;
  lastTry_ = now;
  auto c = connectTo(socket_);
  if (!c.ok()) return nullptr;
  conn_ = std::move(*c);
  return conn_.get();
}

std::string WaylandClipboard::Read() {
  MutexLock g(mu_);
  Conn* c = conn();
  if (!c) return "";
  Fd rd;
  uint64_t seq;
  {
    MutexLock lk(c->mu);
    if (c->owned) return *c->owned;
    seq = c->selectionSeq;
    if (c->cachedSeq == seq) return c->cached;
    const char* type = nullptr;
    if (c->selection) {
      for (const char* t : kTextTypes) {
        for (const auto& have : c->selection->types)
          if (have == t) type = t;
        if (type) break;
      }
    }
    if (!type) {  // no selection, or no text in it
      c->cachedSeq = seq;
      c->cached.clear();
      return "";
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return "";
    rd = Fd(p[0]);
    Fd wr(p[1]);
    // The request carries its own copy of the writing end; ours closes here, so the
    // reading end sees the end of the text when the owner closes its copy.
    zwlr_data_control_offer_v1_receive(c->selection->proxy, type, wr.fd);
  }
  c->flush();
  // An owner that does not answer in time is not asked again for the same selection.
  std::string text = readPipe(rd.fd, SteadyClock::now() + kReadTimeout, ClipboardMaxText).value_or("");
  MutexLock lk(c->mu);
  if (c->selectionSeq == seq) {
    c->cachedSeq = seq;
    c->cached = text;
  }
  return text;
}

Error WaylandClipboard::Write(const std::string& text) {
  if (text.size() > ClipboardMaxText)
    return Errorf("clipboard text too large ({} bytes, at most {})", text.size(), ClipboardMaxText);
  MutexLock g(mu_);
  Conn* c = conn();
  if (!c) return Error::New("wayland: no connection to the compositor");
  {
    MutexLock lk(c->mu);
    zwlr_data_control_source_v1* src = zwlr_data_control_manager_v1_create_data_source(c->manager);
    zwlr_data_control_source_v1_add_listener(src, &kSourceListener, c);
    for (const char* t : kTextTypes) zwlr_data_control_source_v1_offer(src, t);
    zwlr_data_control_device_v1_set_selection(c->device, src);
    if (c->source) zwlr_data_control_source_v1_destroy(c->source);
    c->source = src;
    c->owned = std::make_shared<const std::string>(text);
  }
  c->flush();
  if (c->dead) return Error::New("wayland: connection to the compositor lost");
  return {};
}

}  // namespace tolvex
