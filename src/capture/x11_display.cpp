// SPDX-License-Identifier: Apache-2.0
#include "capture/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvex {

// Connection state shared by the backend and the shared segments it handed out, so that a
// segment can detach itself from the connection it belongs to whenever it is released.
struct X11Display::State {
  Mutex mu;
  Display* dpy GUARDED_BY(mu) = nullptr;
  uint64_t connID GUARDED_BY(mu) = 0;  // grows with every connection, so stale segments are recognised
  bool dead GUARDED_BY(mu) = false;     // the connection broke; close and reconnect on the next call
  int fd GUARDED_BY(mu) = -1;           // the connection's socket, and its identity
  dev_t fdDev GUARDED_BY(mu) = 0;
  ino_t fdIno GUARDED_BY(mu) = 0;
  bool shm GUARDED_BY(mu) = false;
  bool shmForbidden GUARDED_BY(mu) = false;
  bool randr GUARDED_BY(mu) = false;
  Window root GUARDED_BY(mu) = 0;
  Visual* visual GUARDED_BY(mu) = nullptr;
  int depth GUARDED_BY(mu) = 0;
  // The monitor list as last asked, reused while change reports say the layout stayed
  // (layoutGen counts the reported changes; live: reports are coming in).
  std::vector<Rect> mons GUARDED_BY(mu);
  uint64_t monsGen GUARDED_BY(mu) = 0;
  uint64_t monsConn GUARDED_BY(mu) = 0;
  bool monsValid GUARDED_BY(mu) = false;
  std::atomic<uint64_t> layoutGen{0};
  std::atomic<bool> live{false};
  // The first X protocol error since clearError(), filled by the error handler.
  bool hasError GUARDED_BY(mu) = false;
  int error_code GUARDED_BY(mu) = 0;
  int request_code GUARDED_BY(mu) = 0;
  int minor_code GUARDED_BY(mu) = 0;
};

namespace {

using State = X11Display::State;

// X error handlers are process-wide. Ours looks the display up in this registry and
// records the error in the display's state; errors of displays that are not ours go to
// whatever handler was installed before.
Mutex g_registry_mu;
std::unordered_map<Display*, State*>& registry() REQUIRES(g_registry_mu) {
  static auto* m = new std::unordered_map<Display*, State*>();
  return *m;
}
XErrorHandler gPrevError GUARDED_BY(g_registry_mu) = nullptr;
XIOErrorHandler gPrevIo GUARDED_BY(g_registry_mu) = nullptr;

int onXError(Display* dpy, XErrorEvent* ev) {
  XErrorHandler prev = nullptr;
  {
    MutexLock g(g_registry_mu);
    auto it = registry().find(dpy);
    if (it != registry().end()) {
      // The state's own mutex is held by the thread making the failing call.
      State* st = it->second;
      st->mu.AssertHeld();
      if (!st->hasError) {
        st->hasError = true;
        st->error_code = ev->error_code;
        st->request_code = ev->request_code;
        st->minor_code = ev->minor_code;
      }
      return 0;
    }
    prev = gPrevError;
  }
  return prev ? prev(dpy, ev) : 0;
}

int onXIOError(Display* dpy) {
  XIOErrorHandler prev = nullptr;
  {
    MutexLock g(g_registry_mu);
    if (registry().count(dpy)) return 0;  // our exit handler marks the connection dead
    prev = gPrevIo;
  }
  return prev ? prev(dpy) : 0;
}

// Called instead of exit() when our connection breaks; Xlib then fails every further call
// on this display.
// Xlib calls it inside the failing call, made with the state's mutex held.
void onXIOExit(Display* /*dpy*/, void* data) {
  State* st = static_cast<State*>(data);
  st->mu.AssertHeld();
  st->dead = true;
}

void installHandlers() {
  // Xlib's own lock is taken by XSet*Handler; ours is taken only to publish the previous
  // handlers, never around an Xlib call.
  static Mutex installMu;
  MutexLock install(installMu);
  // Another part of the process may have put its own handler in since; take ours back and
  // pass that one the errors that are not ours.
  XErrorHandler prev = XSetErrorHandler(onXError);
  if (prev != onXError) {
    MutexLock g(g_registry_mu);
    gPrevError = prev;
  }
  static bool ioInstalled GUARDED_BY(installMu) = false;
  if (!ioInstalled) {
    XIOErrorHandler prevIo = XSetIOErrorHandler(onXIOError);
    ioInstalled = true;
    MutexLock g(g_registry_mu);
    gPrevIo = prevIo;
  }
}

void clearError(State& st) REQUIRES(st.mu) { st.hasError = false; }

Error xError(State& st, const char* what) REQUIRES(st.mu) {
  char text[256] = {0};
  XGetErrorText(st.dpy, st.error_code, text, sizeof text);
  return Errorf("{}: X error {} ({}, request {}.{})", what, st.error_code, text, st.request_code, st.minor_code);
}

// Displays whose connection broke. Xlib leaves such a display locked by the thread that
// saw the failure, so any later call on it from another thread (XCloseDisplay included)
// would wait forever. We make no further call on it: its socket is closed by hand and the
// small structure is parked here for the rest of the process.
std::vector<Display*>& deadDisplays() {
  static auto* v = new std::vector<Display*>();
  return *v;
}

void closeLocked(State& st) REQUIRES(st.mu) {
  if (!st.dpy) return;
  Display* dpy = st.dpy;
  const bool dead = st.dead;
  if (dead) {
    // Close the socket only if the descriptor is still the one we connected with.
    struct stat sb{};
    if (st.fd >= 0 && fstat(st.fd, &sb) == 0 && sb.st_dev == st.fdDev && sb.st_ino == st.fdIno) ::close(st.fd);
  } else {
    // Still registered while closing: a server that dies right now reaches our handlers,
    // not the default one that would end the process.
    XCloseDisplay(dpy);
  }
  {
    MutexLock g(g_registry_mu);
    // Once freed, the address may already belong to another backend's new connection.
    auto it = registry().find(dpy);
    if (it != registry().end() && it->second == &st) registry().erase(it);
    if (dead) deadDisplays().push_back(dpy);
  }
  st.dpy = nullptr;
  st.fd = -1;
  st.dead = false;
  st.shm = false;
  st.randr = false;
}

const Error& errNoServer() {
  static const Error e = Error::New("capture: no X display available");
  return e;
}
const Error& errLost() {
  static const Error e = Error::New("capture: X connection lost");
  return e;
}

Error connectLocked(State& st, const std::string& name) REQUIRES(st.mu) {
  if (st.dpy && !st.dead) return {};
  if (st.dpy) closeLocked(st);
  installHandlers();
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) return errNoServer();
  {
    MutexLock g(g_registry_mu);
    registry()[dpy] = &st;
  }
  XSetIOErrorExitHandler(dpy, onXIOExit, &st);
  st.dpy = dpy;
  st.dead = false;
  ++st.connID;
  st.fd = ConnectionNumber(dpy);
  struct stat sb{};
  if (fstat(st.fd, &sb) == 0) {
    st.fdDev = sb.st_dev;
    st.fdIno = sb.st_ino;
  }
  int scr = DefaultScreen(dpy);
  st.root = RootWindow(dpy, scr);
  st.visual = DefaultVisual(dpy, scr);
  st.depth = DefaultDepth(dpy, scr);
  int ev = 0, er = 0, major = 0, minor = 0;
  st.randr = XRRQueryExtension(dpy, &ev, &er) && XRRQueryVersion(dpy, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 5));
  st.shm = !st.shmForbidden && XShmQueryExtension(dpy);
  if (st.dead) {
    closeLocked(st);
    return errLost();
  }
  return {};
}

Result<std::vector<Rect>> queryMonitorsLocked(State& st) REQUIRES(st.mu);

// The server's monitors, or the root window when RandR cannot list them. While layout
// changes are being reported, the list is asked again only after one.
Result<std::vector<Rect>> monitorsLocked(State& st) REQUIRES(st.mu) {
  const bool live = st.live.load();
  const uint64_t gen = st.layoutGen.load();
  if (live && st.monsValid && st.monsGen == gen && st.monsConn == st.connID) return st.mons;
  auto mons = queryMonitorsLocked(st);
  if (mons.ok()) {
    st.mons = *mons;
    st.monsGen = gen;
    st.monsConn = st.connID;
    st.monsValid = true;
  } else {
    st.monsValid = false;
  }
  return mons;
}

Result<std::vector<Rect>> queryMonitorsLocked(State& st) REQUIRES(st.mu) {
  std::vector<Rect> out;
  if (st.randr) {
    clearError(st);
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(st.dpy, st.root, True, &n);
    if (st.dead) {
      if (mons) XRRFreeMonitors(mons);
      closeLocked(st);
      return errLost();
    }
    if (mons) {
      for (int i = 0; i < n; ++i)
        out.push_back(Rect{mons[i].x, mons[i].y, mons[i].x + mons[i].width, mons[i].y + mons[i].height});
      XRRFreeMonitors(mons);
    }
    if (!out.empty()) return out;
  }
  XWindowAttributes wa;
  clearError(st);
  Status ok = XGetWindowAttributes(st.dpy, st.root, &wa);
  if (st.dead) {
    closeLocked(st);
    return errLost();
  }
  if (!ok || st.hasError) return xError(st, "capture: root window");
  out.push_back(Rect{0, 0, wa.width, wa.height});
  return out;
}

Result<PixelOrder> pixelOrder(const XImage* img) {
  if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst)
    return Errorf("capture: unsupported pixel layout ({} bits per pixel)", img->bits_per_pixel);
  if (img->red_mask == 0xff0000 && img->green_mask == 0xff00 && img->blue_mask == 0xff) return PixelOrder::BGRX;
  if (img->red_mask == 0xff && img->green_mask == 0xff00 && img->blue_mask == 0xff0000) return PixelOrder::RGBX;
  return Error::New("capture: unsupported pixel layout (colour masks)");
}

// A shared-memory picture attached to both sides of one connection.
// Owners of the X-side objects of a capture: each frees its object in the one way it must be.
struct XImageFree {
  void operator()(XImage* img) const { XDestroyImage(img); }
};
using XImagePtr = std::unique_ptr<XImage, XImageFree>;
// A shared-memory image: its pixels are the segment's, not Xlib's to free.
struct ShmXImageFree {
  void operator()(XImage* img) const {
    img->data = nullptr;
    XDestroyImage(img);
  }
};
// Our mapping of a shared-memory segment.
struct ShmUnmap {
  void operator()(char* addr) const { shmdt(addr); }
};

struct ShmStorage : Image::Storage {
  std::shared_ptr<State> st;
  uint64_t connID = 0;
  XShmSegmentInfo info{};
  std::unique_ptr<XImage, ShmXImageFree> ximg;
  std::unique_ptr<char, ShmUnmap> mapping;  // info.shmaddr while mapped
  bool attached = false;
  int w = 0, h = 0;
  PixelOrder order = PixelOrder::BGRX;

  ~ShmStorage() override {
    if (released) return;
    MutexLock g(st->mu);
    releaseLocked();
  }

  void releaseLocked() REQUIRES(st->mu) {
    released = true;
    if (attached && st->dpy && !st->dead && st->connID == connID) XShmDetach(st->dpy, &info);
    attached = false;
    ximg.reset();
    mapping.reset();
    info.shmaddr = nullptr;
  }
  bool released = false;
};

// Makes a segment for a w × h capture. A failure to attach on the server side (a remote
// server) is reported through *attachFailed so the caller can fall back to XGetImage.
Error newShmInto(ShmStorage* s, State& st, int w, int h, bool* attachFailed) REQUIRES(st.mu);

// A half-made segment is released here, under the state's lock.
Result<std::unique_ptr<ShmStorage>> newShm(const std::shared_ptr<State>& stp, int w, int h, bool* attachFailed)
    REQUIRES(stp->mu) {
  auto s = std::make_unique<ShmStorage>();
  s->st = stp;
  if (Error err = newShmInto(s.get(), *stp, w, h, attachFailed); !err.ok()) {
    s->st->mu.AssertHeld();  // s->st is stp, held by the caller
    s->releaseLocked();
    return err;
  }
  return s;
}

Error newShmInto(ShmStorage* s, State& st, int w, int h, bool* attachFailed) REQUIRES(st.mu) {
  s->connID = st.connID;
  s->w = w;
  s->h = h;
  s->info.shmid = -1;
  s->ximg.reset(XShmCreateImage(st.dpy, st.visual, st.depth, ZPixmap, nullptr, &s->info, w, h));
  if (!s->ximg) return Error::New("capture: cannot create shared image");
  Result<PixelOrder> order = pixelOrder(s->ximg.get());
  if (!order.ok()) return order.error();
  s->order = *order;
  size_t size = static_cast<size_t>(s->ximg->bytes_per_line) * h;
  // Private to our user: no other local account can read the screen through it.
  s->info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (s->info.shmid < 0) return ErrnoError("capture: shmget", errno);
  char* addr = static_cast<char*>(shmat(s->info.shmid, nullptr, 0));
  if (addr == reinterpret_cast<char*>(-1)) {
    int e = errno;
    shmctl(s->info.shmid, IPC_RMID, nullptr);
    return ErrnoError("capture: shmat", e);
  }
  s->mapping.reset(addr);
  s->info.shmaddr = addr;
  s->ximg->data = s->info.shmaddr;
  s->info.readOnly = False;
  clearError(st);
  Status ok = XShmAttach(st.dpy, &s->info);
  XSync(st.dpy, False);
  // Both sides are attached now (or the server refused): the segment goes away with the
  // last detach, also when we crash.
  shmctl(s->info.shmid, IPC_RMID, nullptr);
  if (st.dead) return errLost();
  if (!ok || st.hasError) {
    *attachFailed = true;
    return xError(st, "capture: XShmAttach");
  }
  s->attached = true;
  s->data = reinterpret_cast<uint8_t*>(s->info.shmaddr);
  s->stride = s->ximg->bytes_per_line;
  return {};
}

}  // namespace

// The change reports: a connection of their own, read by one worker thread.
struct X11Display::Events {
  std::shared_ptr<State> main;  // the capture connection's state: layoutGen and live
  std::shared_ptr<State> ev = std::make_shared<State>();
  std::string name;
  ChangeHub hub;
  int damageBase = 0, rr_base = 0;
  Damage damage = 0;
  XserverRegion region = 0;
  std::jthread thread;
  // The monitor list as last seen here. Monitors set by a client (xrandr --setmonitor) come
  // with no notification, so the list is also compared once a second: one round trip.
  std::vector<Rect> known;
  std::chrono::steady_clock::time_point lastCheck{};
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // written once, to stop the worker

  ~Events() {
    if (thread.joinable()) {
      thread.request_stop();
      uint64_t one = 1;
      if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    if (wakeFd >= 0) ::close(wakeFd);
    MutexLock g(ev->mu);
    releaseLocked();
  }

  void releaseLocked() REQUIRES(ev->mu) {
    if (ev->dpy && !ev->dead) {
      if (damage) XDamageDestroy(ev->dpy, damage);
      if (region) XFixesDestroyRegion(ev->dpy, region);
    }
    damage = 0;
    region = 0;
    closeLocked(*ev);
  }

  // Connects and subscribes to damage and layout changes.
  Error setupLocked() REQUIRES(ev->mu) {
    if (Error err = connectLocked(*ev, name); !err.ok()) return err;
    Display* dpy = ev->dpy;
    int damageErr = 0, fixes_base = 0, fixes_err = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(dpy, &damageBase, &damageErr) || !XFixesQueryExtension(dpy, &fixes_base, &fixes_err)) {
      releaseLocked();
      return Error::New("capture: the X server cannot report damage");
    }
    XDamageQueryVersion(dpy, &major, &minor);
    XFixesQueryVersion(dpy, &major, &minor);
    clearError(*ev);
    damage = XDamageCreate(dpy, ev->root, XDamageReportNonEmpty);
    region = XFixesCreateRegion(dpy, nullptr, 0);
    int rrErr = 0;
    if (XRRQueryExtension(dpy, &rr_base, &rrErr))
      XRRSelectInput(dpy, ev->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSync(dpy, False);
    if (ev->dead) {
      releaseLocked();
      return errLost();
    }
    if (ev->hasError) {
      Error err = xError(*ev, "capture: XDamageCreate");
      releaseLocked();
      return err;
    }
    return {};
  }

  // Reads what arrived and tells the watches. False when the connection is gone.
  bool pump() {
    bool damaged = false, layout = false;
    std::vector<Rect> rects;
    {
      MutexLock g(ev->mu);
      if (!ev->dpy || ev->dead) return false;
      auto now = std::chrono::steady_clock::now();
      if (now - lastCheck >= std::chrono::milliseconds(900)) {
        lastCheck = now;
        auto mons = queryMonitorsLocked(*ev);
        if (ev->dead) return false;
        if (mons.ok() && *mons != known) {
          if (!known.empty()) layout = true;
          known = std::move(mons).value();
        }
      }
      Display* dpy = ev->dpy;
      while (!ev->dead && XPending(dpy) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == damageBase + XDamageNotify) {
          damaged = true;
        } else if (e.type == rr_base + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&e);
          layout = true;
        } else if (e.type == rr_base + RRNotify) {
          layout = true;
        }
      }
      if (damaged && !ev->dead) {
        // Takes the damage gathered so far and empties it; the next drawing notifies again.
        XDamageSubtract(dpy, damage, None, region);
        int n = 0;
        XRectangle* r = XFixesFetchRegion(dpy, region, &n);
        if (r) {
          for (int i = 0; i < n; ++i) rects.push_back(Rect{r[i].x, r[i].y, r[i].x + r[i].width, r[i].y + r[i].height});
          XFree(r);
        }
      }
      if (ev->dead) return false;
    }
    if (layout) {
      main->layoutGen.fetch_add(1);
      hub.AddLayout();
    }
    if (!rects.empty()) hub.AddDamage(rects);
    return true;
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!pump()) {
        // Lost: nothing is known until the reports come back, so everything changed.
        main->live.store(false);
        hub.AddAll();
        hub.AddLayout();
        for (;;) {
          if (stop.stop_requested()) return;
          Error err;
          {
            MutexLock g(ev->mu);
            releaseLocked();
            err = setupLocked();
          }
          if (err.ok()) break;
          pollfd p{wakeFd, POLLIN, 0};
          ::poll(&p, 1, 1000);
        }
        main->live.store(true);
        main->layoutGen.fetch_add(1);
        hub.AddAll();
        hub.AddLayout();
        continue;
      }
      int fd;
      {
        MutexLock g(ev->mu);
        fd = ev->fd;
        // Replies read meanwhile may have brought events into Xlib's queue, where a wait
        // on the socket would not see them.
        if (ev->dpy && !ev->dead && XEventsQueued(ev->dpy, QueuedAlready) > 0) continue;
      }
      // Wakes on events, on the stop, or for the once-a-second monitor check.
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      ::poll(p, 2, 1000);
    }
  }
};

X11Display::X11Display(std::string name) : name_(std::move(name)), st_(std::make_shared<State>()) {}

X11Display::~X11Display() {
  {
    MutexLock g(eventsMu_);
    events_.reset();
  }
  MutexLock g(st_->mu);
  closeLocked(*st_);
}

std::shared_ptr<ChangeWatch> X11Display::Watch() {
  MutexLock g(eventsMu_);
  if (!events_ && !eventsFailed_) {
    auto e = std::make_unique<Events>();
    e->main = st_;
    e->name = name_;
    Error err;
    {
      MutexLock eg(e->ev->mu);
      err = e->setupLocked();
    }
    if (!err.ok()) {
      eventsFailed_ = true;
    } else {
      st_->live.store(true);
      st_->layoutGen.fetch_add(1);
      Events* p = e.get();
      e->thread = std::jthread([p](std::stop_token stop) { p->run(stop); });
      events_ = std::move(e);
    }
  }
  return events_ ? events_->hub.NewWatch() : nullptr;
}

Error X11Display::CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) {
  {
    State& st = *st_;
    MutexLock g(st.mu);
    auto* s = dynamic_cast<ShmStorage*>(dst.storage());
    if (!st.dpy || st.dead || !st.shm || !s || s->st != st_ || s->connID != st.connID || s->w != rect.Width() ||
        s->h != rect.Height())
      s = nullptr;
    if (s) {
      for (const RowRange& r : rows) {
        const int y0 = std::max(0, r.begin), y1 = std::min(rect.Height(), r.end);
        if (y0 >= y1) continue;
        // A view of the rows inside the segment: the server writes at its offset.
        XImage band = *s->ximg;
        band.data = s->ximg->data + static_cast<size_t>(y0) * s->ximg->bytes_per_line;
        band.height = y1 - y0;
        clearError(st);
        Bool ok = XShmGetImage(st.dpy, st.root, &band, rect.minX, rect.minY + y0, AllPlanes);
        if (st.dead) {
          closeLocked(st);
          return errLost();
        }
        if (!ok || st.hasError) return xError(st, "capture: XShmGetImage");
      }
      return {};
    }
  }
  return Capture(rect, dst);
}

int X11Display::NumDisplays() {
  MutexLock g(st_->mu);
  if (!connectLocked(*st_, name_).ok()) return 0;
  auto mons = monitorsLocked(*st_);
  return mons.ok() ? static_cast<int>(mons->size()) : 0;
}

Rect X11Display::Bounds(int i) {
  MutexLock g(st_->mu);
  if (!connectLocked(*st_, name_).ok()) return {};
  auto mons = monitorsLocked(*st_);
  if (!mons.ok() || i < 0 || i >= static_cast<int>(mons->size())) return {};
  return (*mons)[i];
}

bool X11Display::UsingShm() {
  MutexLock g(st_->mu);
  return st_->dpy && st_->shm;
}

void X11Display::DisableShm() {
  MutexLock g(st_->mu);
  st_->shmForbidden = true;
  st_->shm = false;
}

Error X11Display::Capture(const Rect& rect, Image& dst) {
  // Storage that dst lets go of is released after our lock: its destructor takes it.
  std::unique_ptr<Image::Storage> released;
  State& st = *st_;
  MutexLock g(st.mu);
  if (Error err = connectLocked(st, name_); !err.ok()) return err;
  const int w = rect.Width(), h = rect.Height();
  if (w <= 0 || h <= 0) return Errorf("capture: empty rectangle {}x{}", w, h);

  if (st.shm) {
    auto* s = dynamic_cast<ShmStorage*>(dst.storage());
    if (!s || s->st != st_ || s->connID != st.connID || s->w != w || s->h != h) {
      bool attachFailed = false;
      st_->mu.AssertHeld();  // the analysis does not see that st is *st_
      auto made = newShm(st_, w, h, &attachFailed);
      if (!made.ok()) {
        if (st.dead) {
          closeLocked(st);
          return errLost();
        }
        if (!attachFailed) return made.error();
        st.shm = false;  // the server cannot share memory with us: copy through the socket
      } else {
        s = made->get();
        PixelOrder order = s->order;
        released = dst.Attach(std::move(*made), w, h, order);
      }
    }
    if (st.shm) {
      clearError(st);
      Bool ok = XShmGetImage(st.dpy, st.root, s->ximg.get(), rect.minX, rect.minY, AllPlanes);
      if (st.dead) {
        closeLocked(st);
        return errLost();
      }
      if (!ok || st.hasError) return xError(st, "capture: XShmGetImage");
      return {};
    }
  }

  clearError(st);
  XImagePtr img(XGetImage(st.dpy, st.root, rect.minX, rect.minY, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap));
  if (st.dead) {
    closeLocked(st);
    return errLost();
  }
  if (!img || st.hasError) return xError(st, "capture: XGetImage");
  Result<PixelOrder> order = pixelOrder(img.get());
  if (!order.ok()) return order.error();
  if (dst.storage()) released = dst.Reset();
  dst.Allocate(w, h, *order);
  for (int y = 0; y < h; ++y)
    std::memcpy(dst.data() + static_cast<size_t>(y) * dst.stride(),
                img->data + static_cast<size_t>(y) * img->bytes_per_line, static_cast<size_t>(w) * 4);
  return {};
}

}  // namespace tolvex
