// SPDX-License-Identifier: Apache-2.0
#include "capture/mutter_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/session_bus.hpp"
#include "util/log.hpp"
#include "util/mutex.hpp"
#include "util/unique_fd.hpp"

namespace tolvex {

namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

constexpr uint32_t kDeviceKeyboard = 1, kDevicePointer = 2;
constexpr int kMinScreenCastVersion = 4, kMinRemoteDesktopVersion = 1;
// Keys sent this soon after mutter made its devices are lost.
constexpr std::chrono::milliseconds kWarmUp{100};

struct Bus {
  sd_bus* b = nullptr;
  ~Bus() { sd_bus_flush_close_unref(b); }
};

Result<sd_bus*> openBus(const std::string& address) { return OpenSessionBus(address, MutterSession::kCallTimeout); }

bool hasName(sd_bus* bus, const char* name) {
  BusError e;
  BusMessage reply;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &e.e, &reply.m, "s", name);
  int has = 0;
  return r >= 0 && sd_bus_message_read(reply.m, "b", &has) >= 0 && has;
}

// DisplayConfig.GetCurrentState: the logical monitors with the size of their first
// monitor's current mode (divided by the scale in the logical layout mode).
Result<std::vector<MutterMonitor>> readLayout(sd_bus* bus) {
  BusError e;
  BusMessage reply;
  int r = sd_bus_call_method(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState", &e.e,
                             &reply.m, "");
  if (r < 0) return e.err("DisplayConfig.GetCurrentState", r);
  sd_bus_message* m = reply.m;
  auto bad = [](int r) { return Errorf("DisplayConfig yanıtı okunamadı: {}", std::strerror(-r)); };
  uint32_t serial = 0;
  if ((r = sd_bus_message_read(m, "u", &serial)) < 0) return bad(r);
  struct Mode {
    int w = 0, h = 0;
  };
  std::vector<std::pair<std::string, Mode>> current;
  if ((r = sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})")) < 0) return bad(r);
  while ((r = sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
    const char *conn = nullptr, *vendor = nullptr, *product = nullptr, *ser = nullptr;
    if ((r = sd_bus_message_read(m, "(ssss)", &conn, &vendor, &product, &ser)) < 0) return bad(r);
    std::string connector = conn ? conn : "";
    Mode cur;
    if ((r = sd_bus_message_enter_container(m, 'a', "(siiddada{sv})")) < 0) return bad(r);
    while ((r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}")) > 0) {
      const char* id = nullptr;
      int w = 0, h = 0;
      double rate = 0, pref = 0;
      if ((r = sd_bus_message_read(m, "siidd", &id, &w, &h, &rate, &pref)) < 0) return bad(r);
      if ((r = sd_bus_message_skip(m, "ad")) < 0) return bad(r);
      if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return bad(r);
      while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return bad(r);
        if (key && std::strcmp(key, "is-current") == 0 && sd_bus_message_verify_type(m, 'v', "b") > 0) {
          int b = 0;
          if ((r = sd_bus_message_read(m, "v", "b", &b)) < 0) return bad(r);
          if (b) cur = Mode{w, h};
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
          return bad(r);
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
      }
      if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);
      if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);
    if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return bad(r);
    if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
    current.emplace_back(connector, cur);
  }
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);

  struct Logical {
    int x = 0, y = 0;
    double scale = 1;
    uint32_t transform = 0;
    bool primary = false;
    std::string connector;
  };
  std::vector<Logical> logical;
  if ((r = sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})")) < 0) return bad(r);
  while ((r = sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}")) > 0) {
    Logical l;
    int primary = 0;
    if ((r = sd_bus_message_read(m, "iidub", &l.x, &l.y, &l.scale, &l.transform, &primary)) < 0) return bad(r);
    l.primary = primary;
    if ((r = sd_bus_message_enter_container(m, 'a', "(ssss)")) < 0) return bad(r);
    const char *conn = nullptr, *vendor = nullptr, *product = nullptr, *ser = nullptr;
    while ((r = sd_bus_message_read(m, "(ssss)", &conn, &vendor, &product, &ser)) > 0) {
      if (l.connector.empty() && conn) l.connector = conn;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);
    if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return bad(r);
    if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
    logical.push_back(l);
  }
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);
  uint32_t layoutMode = 1;  // logical
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return bad(r);
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return bad(r);
    if (key && std::strcmp(key, "layout-mode") == 0 && sd_bus_message_verify_type(m, 'v', "u") > 0) {
      if ((r = sd_bus_message_read(m, "v", "u", &layoutMode)) < 0) return bad(r);
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return bad(r);
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
  }

  std::vector<MutterMonitor> out;
  for (const Logical& l : logical) {
    auto it = std::find_if(current.begin(), current.end(), [&](const auto& c) { return c.first == l.connector; });
    if (it == current.end() || it->second.w <= 0 || it->second.h <= 0) continue;
    int w = it->second.w, h = it->second.h;
    if (l.transform % 2 == 1) std::swap(w, h);  // 90 and 270 degrees
    if (layoutMode == 1 && l.scale > 0) {
      w = static_cast<int>(std::lround(w / l.scale));
      h = static_cast<int>(std::lround(h / l.scale));
    }
    out.push_back(MutterMonitor{l.connector, Rect{l.x, l.y, l.x + w, l.y + h}, l.primary});
  }
  // The desktop's primary monitor is the viewer's first display.
  std::stable_partition(out.begin(), out.end(), [](const MutterMonitor& mm) { return mm.primary; });
  return out;
}

Result<int> intProperty(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* name) {
  BusError e;
  int32_t v = 0;
  int r = sd_bus_get_property_trivial(bus, dest, path, iface, name, &e.e, 'i', &v);
  if (r < 0) return e.err(name, r);
  return static_cast<int>(v);
}

Result<uint32_t> uintProperty(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* name) {
  BusError e;
  uint32_t v = 0;
  int r = sd_bus_get_property_trivial(bus, dest, path, iface, name, &e.e, 'u', &v);
  if (r < 0) return e.err(name, r);
  return v;
}

MutterSession::Probe probeOn(sd_bus* bus) {
  MutterSession::Probe p;
  p.offered = hasName(bus, kRemoteDesktop) && hasName(bus, kScreenCast);
  if (!p.offered) {
    p.error = Error::New("mutter'ın uzak masaüstü arayüzü oturum veri yolunda yok");
    return p;
  }
  auto sc = intProperty(bus, kScreenCast, kScreenCastPath, kScreenCast, "Version");
  auto rd = intProperty(bus, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "Version");
  auto dt = uintProperty(bus, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "SupportedDeviceTypes");
  if (!sc.ok()) return p.error = sc.error(), p;
  if (!rd.ok()) return p.error = rd.error(), p;
  if (!dt.ok()) return p.error = dt.error(), p;
  p.screenCastVersion = *sc;
  p.remoteDesktopVersion = *rd;
  p.deviceTypes = *dt;
  if (p.screenCastVersion < kMinScreenCastVersion || p.remoteDesktopVersion < kMinRemoteDesktopVersion) {
    p.error = Errorf("mutter'ın arayüz sürümü eski (ScreenCast {}, RemoteDesktop {}; en az {} ve {} gerekir)",
                     p.screenCastVersion, p.remoteDesktopVersion, kMinScreenCastVersion, kMinRemoteDesktopVersion);
    return p;
  }
  if ((p.deviceTypes & (kDeviceKeyboard | kDevicePointer)) != (kDeviceKeyboard | kDevicePointer)) {
    p.error = Errorf("mutter klavye ve fare girişi sunmuyor (aygıt türleri {})", p.deviceTypes);
    return p;
  }
  p.usable = true;
  return p;
}

}  // namespace

struct MutterSession::State {
  Options opts;
  Mutex busMu;
  sd_bus* bus GUARDED_BY(busMu) = nullptr;
  std::string rdPath, scPath;
  std::vector<MutterMonitor> monitors;
  std::vector<std::string> streamPaths;

  Mutex mu;
  CondVar cv;
  std::vector<uint32_t> nodes GUARDED_BY(mu);  // 0: not yet added
  Error lost GUARDED_BY(mu);
  std::string clipText GUARDED_BY(mu);     // what we offer, or what was read last
  bool clipNewOwner GUARDED_BY(mu) = false;  // another client took the clipboard since
  bool clipHasText GUARDED_BY(mu) = false;   // and it offers text

  UniqueFd wake;
  std::jthread thread;

  void setLost(Error err) EXCLUDES(mu) {
    bool first = false;
    {
      MutexLock lk(mu);
      if (lost.ok()) {
        lost = std::move(err);
        first = true;
      }
    }
    cv.NotifyAll();
    if (first && opts.onClosed) opts.onClosed();
  }
  void nudge() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
  }
  void run(std::stop_token st);
  // Index of the monitor under (x, y), or of the nearest one.
  size_t monitorAt(double x, double y) const;
};

void MutterSession::State::run(std::stop_token st) {
  while (!st.stop_requested()) {
    int fd = -1;
    short events = 0;
    uint64_t timeoutUs = 0;
    {
      MutexLock lk(busMu);
      for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
          lk.Unlock();
          setLost(Errorf("oturum veri yolu bağlantısı koptu: {}", std::strerror(-r)));
          return;
        }
        if (r == 0) break;
      }
      fd = sd_bus_get_fd(bus);
      events = static_cast<short>(sd_bus_get_events(bus));
      if (sd_bus_get_timeout(bus, &timeoutUs) < 0) timeoutUs = UINT64_MAX;
    }
    // Signals that another thread's call read off the socket sit in the queue without
    // waking poll: look again soon in any case.
    int timeoutMs = 200;
    if (timeoutUs != UINT64_MAX) {
      uint64_t now = 0;
      timeoutMs = 0;
      // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time.
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
      if (timeoutUs > now) timeoutMs = static_cast<int>(std::min<uint64_t>((timeoutUs - now) / 1000 + 1, 200));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      ssize_t ignored = ::read(wake.get(), &v, sizeof v);
      (void)ignored;
    }
  }
}

size_t MutterSession::State::monitorAt(double x, double y) const {
  size_t best = 0;
  double bestDist = INFINITY;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Rect& b = monitors[i].bounds;
    double dx = x < b.minX ? b.minX - x : x >= b.maxX ? x - (b.maxX - 1) : 0;
    double dy = y < b.minY ? b.minY - y : y >= b.maxY ? y - (b.maxY - 1) : 0;
    double d = dx * dx + dy * dy;
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

namespace {

int onStreamAdded(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* st = static_cast<MutterSession::State*>(userdata);
  uint32_t node = 0;
  if (sd_bus_message_read(m, "u", &node) < 0) return 0;
  const char* path = sd_bus_message_get_path(m);
  {
    MutexLock lk(st->mu);
    for (size_t i = 0; i < st->streamPaths.size(); ++i) {
      if (path && st->streamPaths[i] == path) st->nodes[i] = node;
    }
  }
  st->cv.NotifyAll();
  return 0;
}

constexpr const char* kTextMimes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
constexpr auto kClipboardIO = std::chrono::seconds(3);

bool isTextMime(const std::string& m) {
  for (const char* t : kTextMimes) {
    if (m == t) return true;
  }
  return false;
}

// Writes all of text to fd within the deadline (the fd may be non-blocking).
bool writeAll(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  return true;
}

int onSelectionOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* st = static_cast<MutterSession::State*>(userdata);
  bool ours = false, text = false;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return 0;
    if (key && std::strcmp(key, "session-is-owner") == 0 && sd_bus_message_verify_type(m, 'v', "b") > 0) {
      int b = 0;
      if (sd_bus_message_read(m, "v", "b", &b) < 0) return 0;
      ours = b;
    } else if (key && std::strcmp(key, "mime-types") == 0 &&
               (sd_bus_message_verify_type(m, 'v', "(as)") > 0 || sd_bus_message_verify_type(m, 'v', "as") > 0)) {
      // mutter sends the list inside a struct; a bare list is taken too.
      bool inStruct = sd_bus_message_verify_type(m, 'v', "(as)") > 0;
      if (sd_bus_message_enter_container(m, 'v', inStruct ? "(as)" : "as") < 0) return 0;
      if (inStruct && sd_bus_message_enter_container(m, 'r', "as") < 0) return 0;
      if (sd_bus_message_enter_container(m, 'a', "s") < 0) return 0;
      const char* mime = nullptr;
      while (sd_bus_message_read(m, "s", &mime) > 0) {
        if (mime && isTextMime(mime)) text = true;
      }
      if (sd_bus_message_exit_container(m) < 0 || (inStruct && sd_bus_message_exit_container(m) < 0) ||
          sd_bus_message_exit_container(m) < 0) {
        return 0;
      }
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return 0;
    }
    if (sd_bus_message_exit_container(m) < 0) return 0;
  }
  if (ours) return 0;  // our own SetSelection
  MutexLock lk(st->mu);
  st->clipNewOwner = true;
  st->clipHasText = text;
  return 0;
}

// A client pastes what this session offered: write it into the fd mutter gives.
int onSelectionTransfer(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* st = static_cast<MutterSession::State*>(userdata);
  const char* mime = nullptr;
  uint32_t serial = 0;
  if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return 0;
  std::string text;
  {
    MutexLock lk(st->mu);
    text = st->clipText;
  }
  sd_bus* bus = sd_bus_message_get_bus(m);
  BusError e;
  BusMessage reply;
  bool ok = false;
  if (sd_bus_call_method(bus, kRemoteDesktop, st->rdPath.c_str(), kRemoteDesktopSession, "SelectionWrite", &e.e,
                         &reply.m, "u", serial) >= 0) {
    int fd = -1;
    if (sd_bus_message_read(reply.m, "h", &fd) >= 0 && fd >= 0) {
      UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
      if (own) ok = writeAll(own.get(), text, std::chrono::steady_clock::now() + kClipboardIO);
    }
  }
  BusError de;
  (void)sd_bus_call_method(bus, kRemoteDesktop, st->rdPath.c_str(), kRemoteDesktopSession, "SelectionWriteDone",
                           &de.e, nullptr, "ub", serial, static_cast<int>(ok));
  return 0;
}

int onSessionClosed(sd_bus_message* /*m*/, void* userdata, sd_bus_error* /*ret*/) {
  static_cast<MutterSession::State*>(userdata)->setLost(Error::New("mutter uzak masaüstü oturumunu kapattı"));
  return 0;
}

int onMonitorsChanged(sd_bus_message* /*m*/, void* userdata, sd_bus_error* /*ret*/) {
  auto* st = static_cast<MutterSession::State*>(userdata);
  if (st->opts.onLayoutChanged) st->opts.onLayoutChanged();
  return 0;
}

}  // namespace

MutterSession::Probe MutterSession::ProbeBus(const std::string& address) {
  auto b = openBus(address);
  if (!b.ok()) {
    Probe p;
    p.error = b.error();
    return p;
  }
  Bus bus{*b};
  return probeOn(bus.b);
}

Result<std::unique_ptr<MutterSession>> MutterSession::Start(Options opts) {
  auto st = std::make_unique<State>();
  State& S = *st;
  S.opts = std::move(opts);
  auto opened = openBus(S.opts.bus);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<MutterSession> s(new MutterSession(std::move(st)));
  MutexLock lk(S.busMu);
  S.bus = *opened;
  Probe p = probeOn(S.bus);
  if (!p.usable) return p.error;
  auto layout = readLayout(S.bus);
  if (!layout.ok()) return layout.error();
  if (layout->empty() && S.opts.screenCast) return Error::New("mutter hiç ekran bildirmiyor");
  S.monitors = *layout;

  int r = 0;
  BusError e;
  {
    BusMessage reply;
    r = sd_bus_call_method(S.bus, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession", &e.e,
                           &reply.m, "");
    if (r < 0) return e.err("RemoteDesktop.CreateSession", r);
    const char* path = nullptr;
    if ((r = sd_bus_message_read(reply.m, "o", &path)) < 0) return e.err("RemoteDesktop.CreateSession", r);
    S.rdPath = path;
  }
  char* sessionID = nullptr;
  r = sd_bus_get_property_string(S.bus, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession, "SessionId", &e.e,
                                 &sessionID);
  if (r < 0) return e.err("RemoteDesktop.Session.SessionId", r);
  std::string id = sessionID;
  std::free(sessionID);
  if (S.opts.screenCast) {
    BusMessage reply;
    r = sd_bus_call_method(S.bus, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession", &e.e, &reply.m,
                           "a{sv}", 1, "remote-desktop-session-id", "s", id.c_str());
    if (r < 0) return e.err("ScreenCast.CreateSession", r);
    const char* path = nullptr;
    if ((r = sd_bus_message_read(reply.m, "o", &path)) < 0) return e.err("ScreenCast.CreateSession", r);
    S.scPath = path;
  }
  // Signals are matched before Start, so no stream's node can slip by.
  if ((r = sd_bus_match_signal(S.bus, nullptr, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession, "Closed",
                               onSessionClosed, &S)) < 0 ||
      (S.opts.screenCast && (r = sd_bus_match_signal(S.bus, nullptr, kScreenCast, S.scPath.c_str(),
                                                      kScreenCastSession, "Closed", onSessionClosed, &S)) < 0) ||
      (S.opts.clipboard &&
       ((r = sd_bus_match_signal(S.bus, nullptr, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession,
                                 "SelectionOwnerChanged", onSelectionOwnerChanged, &S)) < 0 ||
        (r = sd_bus_match_signal(S.bus, nullptr, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession,
                                 "SelectionTransfer", onSelectionTransfer, &S)) < 0)) ||
      (r = sd_bus_match_signal(S.bus, nullptr, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                               "MonitorsChanged", onMonitorsChanged, &S)) < 0) {
    return Errorf("D-Bus sinyalleri dinlenemedi: {}", std::strerror(-r));
  }
  for (const MutterMonitor& mon : S.opts.screenCast ? S.monitors : std::vector<MutterMonitor>{}) {
    BusMessage reply;
    r = sd_bus_call_method(S.bus, kScreenCast, S.scPath.c_str(), kScreenCastSession, "RecordMonitor", &e.e, &reply.m,
                           "sa{sv}", mon.connector.c_str(), 1, "cursor-mode", "u", 1u);
    if (r < 0) return e.err("ScreenCast.Session.RecordMonitor", r);
    const char* path = nullptr;
    if ((r = sd_bus_message_read(reply.m, "o", &path)) < 0) return e.err("ScreenCast.Session.RecordMonitor", r);
    S.streamPaths.emplace_back(path);
    if ((r = sd_bus_match_signal(S.bus, nullptr, kScreenCast, path, kScreenCastStream, "PipeWireStreamAdded",
                                 onStreamAdded, &S)) < 0) {
      return Errorf("D-Bus sinyalleri dinlenemedi: {}", std::strerror(-r));
    }
  }
  {
    MutexLock slk(S.mu);
    S.nodes.assign(S.streamPaths.size(), 0);
  }
  {
    BusMessage reply;
    r = sd_bus_call_method(S.bus, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession, "Start", &e.e, &reply.m,
                           "");
    if (r < 0) return e.err("RemoteDesktop.Session.Start", r);
  }
  if (S.opts.clipboard) {
    r = sd_bus_call_method(S.bus, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession, "EnableClipboard", &e.e,
                           nullptr, "a{sv}", 0);
    if (r < 0) return e.err("RemoteDesktop.Session.EnableClipboard", r);
  }
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) return ErrnoError("eventfd", errno);
  S.wake.reset(wfd);
  lk.Unlock();
  S.thread = std::jthread([&S](std::stop_token t) { S.run(t); });

  {
    MutexLock slk(S.mu);
    bool all = S.cv.WaitFor(slk, kStartTimeout, [&]() REQUIRES(S.mu) {
      return !S.lost.ok() || std::all_of(S.nodes.begin(), S.nodes.end(), [](uint32_t n) { return n != 0; });
    });
    if (!S.lost.ok()) return S.lost;
    if (!all) return Error::New("mutter ekran akışlarını zamanında açmadı (PipeWireStreamAdded gelmedi)");
  }
  if (!S.opts.screenCast) return s;
  // mutter makes its virtual devices at the first event and drops what comes right after.
  {
    MutexLock blk(S.busMu);
    BusError we;
    (void)sd_bus_call_method(S.bus, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession,
                             "NotifyPointerMotionRelative", &we.e, nullptr, "dd", 0.0, 0.0);
    // A tap of left Shift: a release alone makes no device.
    for (int down : {1, 0}) {
      BusError ke;
      (void)sd_bus_call_method(S.bus, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession,
                               "NotifyKeyboardKeycode", &ke.e, nullptr, "ub", 42u, down);
    }
  }
  std::this_thread::sleep_for(kWarmUp);
  return s;
}

MutterSession::MutterSession(std::unique_ptr<State> st) : st_(std::move(st)) {}

MutterSession::~MutterSession() {
  State& S = *st_;
  if (S.thread.joinable()) {
    S.thread.request_stop();
    S.nudge();
    S.thread.join();
  }
  MutexLock lk(S.busMu);
  if (S.bus && !S.rdPath.empty()) {
    BusError e;
    (void)sd_bus_call_method(S.bus, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession, "Stop", &e.e, nullptr,
                             "");
  }
  if (S.bus) sd_bus_flush_close_unref(S.bus);
  S.bus = nullptr;
}

const std::vector<MutterMonitor>& MutterSession::monitors() const { return st_->monitors; }

uint32_t MutterSession::nodeID(size_t i) const {
  MutexLock lk(st_->mu);
  return i < st_->nodes.size() ? st_->nodes[i] : 0;
}

Error MutterSession::lost() const {
  MutexLock lk(st_->mu);
  return st_->lost;
}

Error MutterSession::Stop() {
  MutexLock lk(st_->busMu);
  BusError e;
  int r = sd_bus_call_method(st_->bus, kRemoteDesktop, st_->rdPath.c_str(), kRemoteDesktopSession, "Stop", &e.e,
                             nullptr, "");
  st_->nudge();
  if (r < 0) return e.err("RemoteDesktop.Session.Stop", r);
  return {};
}

Result<std::vector<MutterMonitor>> MutterSession::CurrentLayout() {
  MutexLock lk(st_->busMu);
  auto r = readLayout(st_->bus);
  st_->nudge();
  return r;
}

namespace {

template <typename... Args>
Error notify(MutterSession::State& S, const char* method, const char* types, Args... args) REQUIRES(S.busMu) {
  BusError e;
  int r = sd_bus_call_method(S.bus, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession, method, &e.e, nullptr,
                             types, args...);
  S.nudge();
  if (r < 0) return e.err(method, r);
  return {};
}

}  // namespace

Error MutterSession::PointerMove(double x, double y) {
  State& S = *st_;
  if (Error err = lost(); !err.ok()) return err;
  size_t i = S.monitorAt(x, y);
  const Rect& b = S.monitors[i].bounds;
  double rx = std::clamp(x, static_cast<double>(b.minX), static_cast<double>(b.maxX - 1)) - b.minX;
  double ry = std::clamp(y, static_cast<double>(b.minY), static_cast<double>(b.maxY - 1)) - b.minY;
  MutexLock lk(S.busMu);
  return notify(S, "NotifyPointerMotionAbsolute", "sdd", S.streamPaths[i].c_str(), rx, ry);
}

Error MutterSession::PointerButton(int32_t linux_button, bool down) {
  if (Error err = lost(); !err.ok()) return err;
  MutexLock lk(st_->busMu);
  return notify(*st_, "NotifyPointerButton", "ib", linux_button, static_cast<int>(down));
}

Error MutterSession::PointerAxisDiscrete(uint32_t axis, int32_t steps) {
  if (Error err = lost(); !err.ok()) return err;
  MutexLock lk(st_->busMu);
  return notify(*st_, "NotifyPointerAxisDiscrete", "ui", axis, steps);
}

Error MutterSession::KeyboardKeycode(uint32_t linux_code, bool down) {
  if (Error err = lost(); !err.ok()) return err;
  MutexLock lk(st_->busMu);
  return notify(*st_, "NotifyKeyboardKeycode", "ub", linux_code, static_cast<int>(down));
}

Error MutterSession::KeyboardKeysym(uint32_t keysym, bool down) {
  if (Error err = lost(); !err.ok()) return err;
  MutexLock lk(st_->busMu);
  return notify(*st_, "NotifyKeyboardKeysym", "ub", keysym, static_cast<int>(down));
}

Error MutterSession::SetClipboardText(const std::string& text) {
  State& S = *st_;
  if (Error err = lost(); !err.ok()) return err;
  {
    MutexLock lk(S.mu);
    S.clipText = text;
    S.clipNewOwner = false;
  }
  MutexLock lk(S.busMu);
  BusError e;
  BusMessage m;
  int r = sd_bus_message_new_method_call(S.bus, &m.m, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession,
                                         "SetSelection");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m.m, "s", "mime-types");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "s");
  for (const char* t : kTextMimes) {
    if (r >= 0) r = sd_bus_message_append(m.m, "s", t);
  }
  for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m.m);
  if (r < 0) return Errorf("SetSelection: {}", std::strerror(-r));
  r = sd_bus_call(S.bus, m.m, 0, &e.e, nullptr);
  S.nudge();
  if (r < 0) return e.err("RemoteDesktop.Session.SetSelection", r);
  return {};
}

Result<std::string> MutterSession::ClipboardText(size_t max_bytes) {
  State& S = *st_;
  if (Error err = lost(); !err.ok()) return err;
  {
    MutexLock lk(S.mu);
    if (!S.clipNewOwner) return S.clipText;
    S.clipNewOwner = false;
    if (!S.clipHasText) {
      S.clipText.clear();
      return std::string();
    }
  }
  UniqueFd fd;
  {
    MutexLock lk(S.busMu);
    BusError e;
    BusMessage reply;
    int r = sd_bus_call_method(S.bus, kRemoteDesktop, S.rdPath.c_str(), kRemoteDesktopSession, "SelectionRead", &e.e,
                               &reply.m, "s", kTextMimes[0]);
    S.nudge();
    if (r < 0) {
      // Right after our own SetSelection mutter may still think the selection is ours.
      if (sd_bus_error_is_set(&e.e) && e.e.message && std::strstr(e.e.message, "own selection")) {
        MutexLock slk(S.mu);
        return S.clipText;
      }
      return e.err("RemoteDesktop.Session.SelectionRead", r);
    }
    int raw = -1;
    if ((r = sd_bus_message_read(reply.m, "h", &raw)) < 0 || raw < 0) return Error::New("SelectionRead: no fd");
    fd.reset(::fcntl(raw, F_DUPFD_CLOEXEC, 3));
    if (!fd) return ErrnoError("SelectionRead", errno);
  }
  // The fd is non-blocking: read until its end, within the deadline and the size cap.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kClipboardIO;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > max_bytes) return Errorf("pano metni {} bayttan uzun", max_bytes);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ErrnoError("SelectionRead", errno);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("pano okunamadı: süre doldu");
    pollfd p{fd.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  MutexLock lk(S.mu);
  S.clipText = out;
  return out;
}

}  // namespace tolvex
