// SPDX-License-Identifier: Apache-2.0
#include "capture/mutter_display.hpp"

#include <algorithm>

#include "capture/pipewire_stream.hpp"
#include "util/log.hpp"

namespace tolvex {

namespace {

// The keysym xkb gives a character: Latin-1 as itself, the rest as 0x01000000 + code point.
uint32_t keysymFor(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<uint32_t>(c);
  if (c == '\n' || c == '\r') return 0xff0d;  // Return
  if (c == '\t') return 0xff09;               // Tab
  return 0x01000000u | static_cast<uint32_t>(c);
}

class MutterInput : public DesktopInput {
 public:
  explicit MutterInput(MutterDisplay* d) : display_(d) {}
  std::string Name() const override { return "GNOME (mutter RemoteDesktop)"; }
  Error MoveTo(int x, int y) override {
    auto s = display_->Session();
    if (!s.ok()) return s.error();
    return (*s)->PointerMove(x, y);
  }
  Error Button(uint32_t linux_button, bool down) override {
    auto s = display_->Session();
    if (!s.ok()) return s.error();
    return (*s)->PointerButton(static_cast<int32_t>(linux_button), down);
  }
  Error Scroll(int direction) override {
    auto s = display_->Session();
    if (!s.ok()) return s.error();
    return (*s)->PointerAxisDiscrete(0, direction < 0 ? 1 : -1);
  }
  Error Key(uint32_t linux_code, bool down) override {
    auto s = display_->Session();
    if (!s.ok()) return s.error();
    return (*s)->KeyboardKeycode(linux_code, down);
  }
  Error Type(char32_t c) override {
    auto s = display_->Session();
    if (!s.ok()) return s.error();
    uint32_t sym = keysymFor(c);
    if (Error err = (*s)->KeyboardKeysym(sym, true); !err.ok()) return err;
    return (*s)->KeyboardKeysym(sym, false);
  }

 private:
  MutterDisplay* display_;
};

Error noPicture(const std::string& connector, std::chrono::milliseconds waited) {
  return Errorf("GNOME ekranı {} {} ms içinde görüntü göndermedi", connector, waited.count());
}

}  // namespace

MutterDisplay::MutterDisplay(Options opts) : opts_(std::move(opts)) {}

MutterDisplay::~MutterDisplay() {
  MutexLock lk(mu_);
  stop();
}

void MutterDisplay::stop() {
  streams_ = {};  // before the session: mutter ends the nodes with it
  session_.reset();
}

Error MutterDisplay::ensure() {
  bool layout = layoutChanged_.exchange(false);
  if (session_ && !layout && !closed_.load()) {
    bool streamLost = streams_.anyLost();
    if (!streamLost) return {};
    log::Printf("[CAPTURE] GNOME ekran akışı koptu: yeniden başlatılıyor");
  }
  if (session_ && layout) {
    auto now = session_->CurrentLayout();
    if (now.ok() && *now == monitors_ && !closed_.load()) return {};
  }
  if (session_ && closed_.load()) log::Printf("[CAPTURE] GNOME uzak masaüstü oturumu bitti ({}): yeniden başlatılıyor",
                                              session_->lost());
  stop();
  auto now = std::chrono::steady_clock::now();
  if (started_ > 0 || !lastErr_.ok()) {
    if (now - lastTry_ < kRetryEvery) return lastErr_.ok() ? Error::New("GNOME oturumu yeniden kuruluyor") : lastErr_;
  }
  lastTry_ = now;
  closed_ = false;
  MutterSession::Options so;
  so.bus = opts_.bus;
  so.onLayoutChanged = [this] {
    layoutChanged_ = true;
    hub_.AddLayout();
  };
  so.onClosed = [this] {
    closed_ = true;
    hub_.AddAll();
  };
  auto s = MutterSession::Start(std::move(so));
  if (!s.ok()) {
    lastErr_ = s.error();
    return lastErr_;
  }
  std::shared_ptr<MutterSession> session = std::move(s).value();
  StreamMonitors streams(hub_, kFirstPicture, &noPicture);
  const auto& mons = session->monitors();
  for (size_t i = 0; i < mons.size(); ++i) {
    PipeWireStream::Options po;
    po.remote = opts_.pipeWireRemote;
    po.nodeID = session->nodeID(i);
    po.name = "tolvex-" + mons[i].connector;
    if (Error err = streams.Add(std::move(po), mons[i].bounds, mons[i].connector); !err.ok()) {
      lastErr_ = err;
      return lastErr_;
    }
  }
  bool layoutMoved = started_ > 0 && mons != monitors_;
  monitors_ = mons;
  session_ = std::move(session);
  streams_ = std::move(streams);
  lastErr_ = {};
  ++started_;
  if (started_ == 1) {
    log::Printf("[CAPTURE] GNOME (mutter) uzak masaüstü oturumu açıldı: {} ekran", monitors_.size());
  } else {
    log::Printf("[CAPTURE] GNOME (mutter) uzak masaüstü oturumu yeniden açıldı: {} ekran", monitors_.size());
  }
  if (layoutMoved) hub_.AddLayout();
  hub_.AddAll();
  return {};
}

int MutterDisplay::NumDisplays() {
  MutexLock lk(mu_);
  return ensure().ok() ? streams_.size() : 0;
}

Rect MutterDisplay::Bounds(int i) {
  MutexLock lk(mu_);
  return ensure().ok() ? streams_.Bounds(i) : Rect{};
}

Error MutterDisplay::Capture(const Rect& rect, Image& dst) {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  return streams_.Capture(rect, dst);
}

Error MutterDisplay::CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  return streams_.CaptureRows(rect, rows, dst);
}

std::shared_ptr<ChangeWatch> MutterDisplay::Watch() { return hub_.NewWatch(); }

std::unique_ptr<DesktopInput> MutterDisplay::OpenInput() { return std::make_unique<MutterInput>(this); }

Result<std::shared_ptr<MutterSession>> MutterDisplay::Session() {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  return session_;
}

uint64_t MutterDisplay::picturesReceived() {
  MutexLock lk(mu_);
  return streams_.pictures();
}

int MutterDisplay::sessionsStarted() {
  MutexLock lk(mu_);
  return started_;
}

}  // namespace tolvex
