// SPDX-License-Identifier: Apache-2.0
#include "capture/portal_display.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "capture/pipewire_stream.hpp"
#include "capture/session_bus.hpp"
#include "util/log.hpp"

namespace tolvex {

namespace {

// Bus name, object path and interfaces that every portal call here addresses. The cursor constants
// are tested as bits of AvailableCursorModes below, and kRestoreTokenVersion is the lowest
// ScreenCast version for which persist_mode and restore_token are sent.
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorHidden = 1, kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kRestoreTokenVersion = 4;

// Errors of portal calls say whose they are.
struct BusErr : BusError {
  // Prefixes the operation name with the portal label, so a failed call reads as a portal error;
  // e.e is the D-Bus error that the wrapped sd-bus call fills in.
  Error err(const char* what, int r) const { return BusError::err(fmt::format("masaüstü portalı {}", what), r); }
};

// Every portal connection gets the short call timeout. The Start request waits longer through its
// own dispatch loop in request(), not through this setting.
Result<sd_bus*> openBus(const std::string& address) { return OpenSessionBus(address, PortalDisplay::kCallTimeout); }

// Reads the ScreenCast version property. A failure here, such as no portal on the bus, is what
// ProbeBus reports as not offered.
Result<uint32_t> readVersion(sd_bus* bus) {
  BusErr e;
  uint32_t v = 0;
  int r = sd_bus_get_property_trivial(bus, kPortal, kPortalPath, kScreenCast, "version", &e.e, 'u', &v);
  if (r < 0) return e.err("ScreenCast.version", r);
  return v;
}

// Walks an a{sv}: for each key, f(key, message) reads the variant and returns >= 0, or
// returns 0 without reading to have it skipped.
template <typename F>
int readDict(sd_bus_message* m, F&& f) {
  // Enters the array, then each dict entry in turn. The loop stops when entering returns 0 (no
  // more entries) or a negative error, and that error is checked after the loop.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    // A null key becomes an empty string, which no caller matches, so its value is skipped.
    int used = f(std::string(key ? key : ""), m);
    if (used < 0) return used;
    // When f returned 0 the variant is still unread and must be skipped, or leaving the entry
    // container would fail.
    if (used == 0 && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Error that StreamMonitors reports for a monitor that sends no picture within kFirstPicture.
Error noPicture(const std::string& monitor, std::chrono::milliseconds waited) {
  return Errorf("portal ekranı {} {} ms içinde görüntü göndermedi", monitor, waited.count());
}

}  // namespace

// One portal session and the connection that made it (the portal ends it with the
// connection).
struct PortalDisplay::Session {
  // node is the PipeWire node id the portal gave for a monitor; bounds is that monitor's place on
  // the combined desktop.
  struct StreamInfo {
    uint32_t node = 0;
    Rect bounds;
  };
  sd_bus* bus = nullptr;
  // Request object paths embed the sender in this form: for example, the unique name ":1.42"
  // becomes "1_42".
  std::string sender;  // unique name with '.' → '_' and no ':'
  std::string handle;  // the session's object path
  std::vector<StreamInfo> streams;
  std::string restoreToken;
  // Set by the Closed signal handler while sd_bus_process runs; when set, the destructor does not
  // send Close.
  bool closed = false;
  sd_bus_slot* closedSlot = nullptr;
  // Counter behind newToken, so each handle_token on this connection differs: "tolvex1",
  // "tolvex2", and so on.
  int tokens = 0;

  // Close is sent only for a session that was created and not already closed.
  // sd_bus_flush_close_unref flushes the queued call before closing, and the Closed match is
  // released before the bus goes.
  ~Session() {
    if (!handle.empty() && !closed) {
      sd_bus_call_method_async(bus, nullptr, kPortal, handle.c_str(), kSessionIface, "Close", nullptr, nullptr, "");
    }
    sd_bus_slot_unref(closedSlot);
    sd_bus_flush_close_unref(bus);
  }

  std::string newToken() { return "tolvex" + std::to_string(++tokens); }

  // Calls method with handle_token added to the options that fill() appends last, waits
  // for the request's Response and hands its results to onResults.
  template <typename Fill, typename OnResults>
  Error request(const char* method, std::chrono::milliseconds timeout, Fill&& fill, OnResults&& onResults) {
    // The portal publishes the Request at a path built from the sender and handle_token. Matching
    // that path before the call means a Response that comes before the call's reply is still
    // caught.
    std::string token = newToken();
    std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    struct Answer {
      bool done = false;
      // A code other than 0 or 1 is reported as a generic failure.
      uint32_t code = 2;
      sd_bus_message* results = nullptr;
    } answer;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(
        bus, &slot, kPortal, path.c_str(), kRequest, "Response",
        [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
          auto* a = static_cast<Answer*>(data);
          // Only the first readable Response counts. The message is referenced so that its results
          // dict outlives the callback and can be read after the loop.
          if (a->done || sd_bus_message_read(m, "u", &a->code) < 0) return 0;
          a->done = true;
          a->results = sd_bus_message_ref(m);
          return 0;
        },
        &answer);
    if (r < 0) return Errorf("masaüstü portalı {}: sinyal eşlenemedi: {}", method, std::strerror(-r));
    BusMessage call;
    BusErr e;
    BusMessage reply;
    if ((r = sd_bus_message_new_method_call(bus, &call.m, kPortal, kPortalPath, kScreenCast, method)) < 0 ||
        (r = fill(call.m, token)) < 0) {
      sd_bus_slot_unref(slot);
      return Errorf("masaüstü portalı {}: ileti yazılamadı: {}", method, std::strerror(-r));
    }
    // The reply carries only the request handle; the actual results arrive later in the Response
    // signal.
    r = sd_bus_call(bus, call.m, 0, &e.e, &reply.m);
    if (r < 0) {
      sd_bus_slot_unref(slot);
      return e.err(method, r);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Error err;
    // sd_bus_process returns more than 0 while it handled something, so it is called again at
    // once. Only on 0 does the loop wait, for the time left: with a 5000 ms timeout and 4200 ms
    // spent, it waits at most 800000 µs.
    while (!answer.done && err.ok()) {
      r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        err = Errorf("masaüstü portalı {}: veri yolu koptu: {}", method, std::strerror(-r));
        break;
      }
      if (r > 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = Errorf("masaüstü portalı {} {} ms içinde yanıt vermedi", method, timeout.count());
        break;
      }
      // Errors from waiting are ignored; a broken bus shows up in the next sd_bus_process.
      sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
    }
    // From here the match is gone, and results owns the reference from answer.results, so the
    // message is released on every return path, error paths included.
    sd_bus_slot_unref(slot);
    BusMessage results{answer.results};
    if (!err.ok()) return err;
    // Response code 1 is the user's refusal; other nonzero codes are other failures.
    if (answer.code == 1) return Errorf("masaüstü portalı {}: kullanıcı ekran paylaşımını reddetti", method);
    if (answer.code != 0) return Errorf("masaüstü portalı {}: istek başarısız (yanıt {})", method, answer.code);
    if ((r = onResults(results.m)) < 0) {
      return Errorf("masaüstü portalı {}: yanıt okunamadı: {}", method, std::strerror(-r));
    }
    return {};
  }

  // Runs CreateSession, SelectSources and Start in that order on one new connection; the later
  // calls need the session handle from the first. Any failed step returns early and destroys s,
  // which closes a half-made session.
  static Result<std::unique_ptr<Session>> Start(const std::string& address, const std::string& restoreToken) {
    auto b = openBus(address);
    if (!b.ok()) return b.error();
    auto s = std::make_unique<Session>();
    s->bus = *b;
    const char* unique = nullptr;
    if (int r = sd_bus_get_unique_name(s->bus, &unique); r < 0 || !unique) {
      return Errorf("oturum veri yolunda ad alınamadı: {}", std::strerror(-r));
    }
    // Drops a leading ':' and turns every '.' into '_'.
    for (const char* p = unique + (unique[0] == ':' ? 1 : 0); *p; ++p) s->sender += *p == '.' ? '_' : *p;
    auto version = readVersion(s->bus);
    if (!version.ok()) return version.error();
    uint32_t cursorModes = 0;
    {
      BusErr e;
      // A failed cursor-mode query is ignored: cursorModes stays 0, and the cursor is then hidden.
      sd_bus_get_property_trivial(s->bus, kPortal, kPortalPath, kScreenCast, "AvailableCursorModes", &e.e, 'u',
                                  &cursorModes);
    }
    uint32_t cursor = (cursorModes & kCursorEmbedded) ? kCursorEmbedded : kCursorHidden;

    // CreateSession
    std::string sessionToken = s->newToken();
    // handle_token names this request; session_handle_token names the session object the portal
    // creates.
    Error err = s->request(
        "CreateSession", kCallTimeout,
        [&](sd_bus_message* m, const std::string& token) {
          return sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", token.c_str(), "session_handle_token",
                                       "s", sessionToken.c_str());
        },
        [&](sd_bus_message* m) {
          return readDict(m, [&](const std::string& key, sd_bus_message* v) {
            // Only session_handle is read; every other key is skipped by readDict.
            if (key != "session_handle") return 0;
            const char* h = nullptr;
            int r = sd_bus_message_read(v, "v", "s", &h);
            if (r >= 0 && h) s->handle = h;
            return r < 0 ? r : 1;
          });
        });
    if (!err.ok()) return err;
    // A successful Response without session_handle still counts as a failure.
    if (s->handle.empty()) return Error::New("masaüstü portalı CreateSession: oturum adı gelmedi");
    // The handler runs during later request() or pump() processing. It gets the Session pointer,
    // which stays valid because the destructor releases closedSlot before the Session goes.
    sd_bus_match_signal(
        s->bus, &s->closedSlot, kPortal, s->handle.c_str(), kSessionIface, "Closed",
        [](sd_bus_message*, void* data, sd_bus_error*) -> int {
          static_cast<Session*>(data)->closed = true;
          return 0;
        },
        s.get());

    // SelectSources: every monitor, with the token of the last session when there is one.
    bool persist = *version >= kRestoreTokenVersion;
    err = s->request(
        "SelectSources", kCallTimeout,
        [&](sd_bus_message* m, const std::string& token) {
          int r = sd_bus_message_append(m, "o", s->handle.c_str());
          if (r < 0) return r;
          if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
          if ((r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str())) < 0) return r;
          if ((r = sd_bus_message_append(m, "{sv}", "types", "u", kSourceMonitor)) < 0) return r;
          if ((r = sd_bus_message_append(m, "{sv}", "multiple", "b", 1)) < 0) return r;
          if ((r = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", cursor)) < 0) return r;
          // Portals older than kRestoreTokenVersion get neither persist_mode nor restore_token, so
          // on them each start shows the dialog again.
          if (persist) {
            if ((r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked)) < 0) return r;
            if (!restoreToken.empty() &&
                (r = sd_bus_message_append(m, "{sv}", "restore_token", "s", restoreToken.c_str())) < 0) {
              return r;
            }
          }
          return sd_bus_message_close_container(m);
        },
        [](sd_bus_message*) { return 0; });
    if (!err.ok()) return err;

    // Start: the dialog (first time) and the streams.
    err = s->request(
        "Start", kStartTimeout,
        [&](sd_bus_message* m, const std::string& token) {
          // Start takes the session handle, an empty parent window and only handle_token.
          return sd_bus_message_append(m, "osa{sv}", s->handle.c_str(), "", 1, "handle_token", "s", token.c_str());
        },
        [&](sd_bus_message* m) {
          return readDict(m, [&](const std::string& key, sd_bus_message* v) -> int {
            // A restore_token that comes back is kept so that ensure() can hand it to saveToken.
            if (key == "restore_token") {
              const char* t = nullptr;
              int r = sd_bus_message_read(v, "v", "s", &t);
              if (r >= 0 && t) s->restoreToken = t;
              return r < 0 ? r : 1;
            }
            if (key != "streams") return 0;
            // The streams value is a variant holding an array of (node id, properties) structs,
            // and it is entered level by level.
            int r = sd_bus_message_enter_container(v, 'v', "a(ua{sv})");
            if (r < 0) return r;
            if ((r = sd_bus_message_enter_container(v, 'a', "(ua{sv})")) < 0) return r;
            while ((r = sd_bus_message_enter_container(v, 'r', "ua{sv}")) > 0) {
              StreamInfo info;
              bool havePos = false;
              int x = 0, y = 0, w = 0, h = 0;
              if ((r = sd_bus_message_read(v, "u", &info.node)) < 0) return r;
              r = readDict(v, [&](const std::string& k, sd_bus_message* vv) -> int {
                // position and size are read only when the variant holds (ii). Any other type is
                // left for readDict to skip.
                if (k == "position" && sd_bus_message_verify_type(vv, 'v', "(ii)") > 0) {
                  havePos = true;
                  return sd_bus_message_read(vv, "v", "(ii)", &x, &y) < 0 ? -EBADMSG : 1;
                }
                if (k == "size" && sd_bus_message_verify_type(vv, 'v', "(ii)") > 0) {
                  return sd_bus_message_read(vv, "v", "(ii)", &w, &h) < 0 ? -EBADMSG : 1;
                }
                return 0;
              });
              if (r < 0) return r;
              if ((r = sd_bus_message_exit_container(v)) < 0) return r;
              // Entries with a size of 0, a negative size or a size over 65535 are dropped, so an
              // empty streams vector is possible even when the portal listed some.
              if (w <= 0 || h <= 0 || w > 65535 || h > 65535) continue;  // no usable size: not a monitor
              if (!havePos) {
                // Side by side, as the portal did not say where.
                x = s->streams.empty() ? 0 : s->streams.back().bounds.maxX;
                y = 0;
              }
              info.bounds = Rect{x, y, x + w, y + h};
              s->streams.push_back(info);
            }
            if (r < 0) return r;
            if ((r = sd_bus_message_exit_container(v)) < 0) return r;
            if ((r = sd_bus_message_exit_container(v)) < 0) return r;
            return 1;
          });
        });
    if (!err.ok()) return err;
    // Either no streams came back or every one was dropped by the size check.
    if (s->streams.empty()) return Error::New("masaüstü portalı hiçbir ekran paylaşmadı");
    return s;
  }

  // The portal's PipeWire connection for this session (an fd we own).
  Result<int> openRemote() {
    // Each call returns a new fd. The fd read from reply belongs to the message and is closed with
    // it, so a duplicate (CLOEXEC, at 3 or above) is what is returned and owned.
    BusErr e;
    BusMessage reply;
    int r = sd_bus_call_method(bus, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote", &e.e, &reply.m,
                               "oa{sv}", handle.c_str(), 0);
    if (r < 0) return e.err("OpenPipeWireRemote", r);
    int fd = -1;
    if ((r = sd_bus_message_read(reply.m, "h", &fd)) < 0) return e.err("OpenPipeWireRemote", r);
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return ErrnoError("OpenPipeWireRemote: fd", errno);
    return own;
  }

  // Handles signals that arrived (the session's Closed); false when the bus is gone.
  bool pump() {
    // Dispatches queued messages until none are left. A negative result means the connection
    // broke.
    for (;;) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) return false;
      if (r == 0) return true;
    }
  }
};

// Uses its own short-lived connection that only reads the version; offered is set only when that
// read succeeds.
PortalDisplay::Probe PortalDisplay::ProbeBus(const std::string& bus) {
  Probe p;
  auto b = openBus(bus);
  if (!b.ok()) {
    p.error = b.error();
    return p;
  }
  auto v = readVersion(*b);
  sd_bus_flush_close_unref(*b);
  if (!v.ok()) {
    p.error = v.error();
    return p;
  }
  p.offered = true;
  p.version = *v;
  return p;
}

PortalDisplay::PortalDisplay(Options opts) : opts_(std::move(opts)) {}

PortalDisplay::~PortalDisplay() {
  // The lock is taken to satisfy stop()'s REQUIRES(mu_).
  MutexLock lk(mu_);
  stop();
}

void PortalDisplay::stop() {
  // The streams are dropped before the session and its bus.
  streams_ = {};
  session_.reset();
}

// Returns at once while the session is healthy. Otherwise it tears down, applies the retry limit
// and builds a new session with one stream per monitor, and it commits to the members only once
// every step has worked.
Error PortalDisplay::ensure() {
  if (session_) {
    // pump() runs any pending Closed signal, so closed is up to date when it is checked next.
    bool busOk = session_->pump();
    bool streamLost = streams_.anyLost();
    if (busOk && !session_->closed && !streamLost) return {};
    log::Printf("[CAPTURE] Masaüstü portalı ekran paylaşımı bitti: yeniden başlatılıyor");
    // Tells watchers that everything must be read again, since the old pictures are gone.
    hub_.AddAll();
  }
  stop();
  auto now = std::chrono::steady_clock::now();
  // Throttling: after a first start or a failure, calls within kRetryEvery of the last attempt get
  // lastErr_ (or a "restarting" error) without trying. For example, after a failure at t=0, a call
  // at 300 ms is refused and one at 1000 ms tries again.
  if ((started_ > 0 || !lastErr_.ok()) && now - lastTry_ < kRetryEvery) {
    return lastErr_.ok() ? Error::New("masaüstü portalı oturumu yeniden kuruluyor") : lastErr_;
  }
  lastTry_ = now;
  std::string token = opts_.loadToken ? opts_.loadToken() : "";
  if (token.empty()) {
    log::Printf("[CAPTURE] Masaüstü portalı ekran paylaşımını soruyor: masaüstündeki kişi bir kez izin vermeli "
                "(sonraki başlangıçlarda sorulmaz)");
  }
  auto s = Session::Start(opts_.bus, token);
  if (!s.ok()) {
    lastErr_ = s.error();
    return lastErr_;
  }
  std::unique_ptr<Session> session = std::move(s).value();
  // A token may be spent on use: keep a new one, or forget the old one when none came back.
  if (opts_.saveToken && session->restoreToken != token) opts_.saveToken(session->restoreToken);
  StreamMonitors streams(hub_, kFirstPicture, &noPicture);
  std::vector<Rect> mons;
  for (size_t i = 0; i < session->streams.size(); ++i) {
    // One remote fd per monitor, and each fd is given to that monitor's PipeWireStream through
    // remoteFd.
    auto fd = session->openRemote();
    if (!fd.ok()) {
      lastErr_ = fd.error();
      return lastErr_;
    }
    PipeWireStream::Options po;
    po.remoteFd = *fd;
    po.nodeID = session->streams[i].node;
    po.name = "tolvex-portal-" + std::to_string(i);
    Rect b = session->streams[i].bounds;
    if (Error err = streams.Add(std::move(po), b, std::to_string(i)); !err.ok()) {
      lastErr_ = err;
      return lastErr_;
    }
    mons.push_back(b);
  }
  // Compared only on restarts: if the monitor rectangles differ from the previous session,
  // watchers first get a layout change and then a full change.
  bool layoutMoved = started_ > 0 && mons != monitors_;
  monitors_ = std::move(mons);
  session_ = std::move(session);
  streams_ = std::move(streams);
  lastErr_ = {};
  ++started_;
  log::Printf("[CAPTURE] Masaüstü portalı ekran paylaşımı {}: {} ekran", started_ == 1 ? "açıldı" : "yeniden açıldı",
              monitors_.size());
  if (layoutMoved) hub_.AddLayout();
  hub_.AddAll();
  return {};
}

int PortalDisplay::NumDisplays() {
  MutexLock lk(mu_);
  // Any public call may start or restart the session; a failure shows here as 0 displays.
  return ensure().ok() ? streams_.size() : 0;
}

Rect PortalDisplay::Bounds(int i) {
  MutexLock lk(mu_);
  // An empty Rect stands for no session.
  return ensure().ok() ? streams_.Bounds(i) : Rect{};
}

Error PortalDisplay::Capture(const Rect& rect, Image& dst) {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  return streams_.Capture(rect, dst);
}

Error PortalDisplay::CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  return streams_.CaptureRows(rect, rows, dst);
}

// Takes no lock: hub_ is not guarded by mu_, and a watch can be made before any session exists.
std::shared_ptr<ChangeWatch> PortalDisplay::Watch() { return hub_.NewWatch(); }

Result<std::vector<uint32_t>> PortalDisplay::Nodes() {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  std::vector<uint32_t> v;
  // Nodes come in the order of the portal's streams list, after the size filter.
  for (auto& s : session_->streams) v.push_back(s.node);
  return v;
}

// Counts successful session starts: 1 after the first, plus one for each restart.
int PortalDisplay::sessionsStarted() {
  MutexLock lk(mu_);
  return started_;
}

}  // namespace tolvex
