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

}  // namespace

MutterDisplay::MutterDisplay(Options opts) : opts_(std::move(opts)) {}

MutterDisplay::~MutterDisplay() {
  MutexLock lk(mu_);
  stop();
}

void MutterDisplay::stop() {
  streams_.clear();  // before the session: mutter ends the nodes with it
  session_.reset();
}

Error MutterDisplay::ensure() {
  bool layout = layoutChanged_.exchange(false);
  if (session_ && !layout && !closed_.load()) {
    bool streamLost = std::any_of(streams_.begin(), streams_.end(), [](auto& s) { return !s->lost().ok(); });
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
  std::vector<std::unique_ptr<PipeWireStream>> streams;
  const auto& mons = session->monitors();
  for (size_t i = 0; i < mons.size(); ++i) {
    PipeWireStream::Options po;
    po.remote = opts_.pipeWireRemote;
    po.nodeID = session->nodeID(i);
    po.name = "tolvex-" + mons[i].connector;
    Rect b = mons[i].bounds;
    po.onChange = [this, b](const std::vector<RowRange>& rows, bool whole) {
      if (whole) {
        hub_.AddDamage({b});
        return;
      }
      std::vector<Rect> rects;
      rects.reserve(rows.size());
      for (const RowRange& r : rows) rects.push_back(Rect{b.minX, b.minY + r.begin, b.maxX, b.minY + r.end});
      hub_.AddDamage(rects);
    };
    auto ps = PipeWireStream::Start(std::move(po));
    if (!ps.ok()) {
      lastErr_ = ps.error();
      return lastErr_;
    }
    streams.push_back(std::move(ps).value());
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
  if (!ensure().ok()) return 0;
  return static_cast<int>(monitors_.size());
}

Rect MutterDisplay::Bounds(int i) {
  MutexLock lk(mu_);
  if (!ensure().ok()) return {};
  if (i < 0 || static_cast<size_t>(i) >= monitors_.size()) return {};
  return monitors_[static_cast<size_t>(i)].bounds;
}

Error MutterDisplay::copy(const Rect& rect, int rowBegin, int rowEnd, Image& dst) {
  for (size_t i = 0; i < monitors_.size(); ++i) {
    const Rect& b = monitors_[i].bounds;
    if (b.maxX <= rect.minX || b.minX >= rect.maxX || b.maxY <= rect.minY || b.minY >= rect.maxY) continue;
    PipeWireStream& s = *streams_[i];
    if (s.pictures() == 0 && !s.WaitForPicture(kFirstPicture)) {
      Error lost = s.lost();
      return lost.ok() ? Errorf("GNOME ekranı {} {} ms içinde görüntü göndermedi", monitors_[i].connector,
                                kFirstPicture.count())
                       : lost;
    }
    int y0 = std::max(rect.minY + rowBegin, b.minY), y1 = std::min(rect.minY + rowEnd, b.maxY);
    if (y0 >= y1) continue;
    // Where the monitor's part of the rectangle lands in dst: rows from y0, columns from x.
    int x0 = std::max(rect.minX, b.minX), x1 = std::min(rect.maxX, b.maxX);
    if (Error err = s.CopyTo(x0 - b.minX, y0 - b.minY, x1 - x0, y1 - y0, dst, x0 - rect.minX, y0 - rect.minY);
        !err.ok()) {
      return err;
    }
  }
  return {};
}

Error MutterDisplay::Capture(const Rect& rect, Image& dst) {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  if (rect.Width() <= 0 || rect.Height() <= 0) return Error::New("boş ekran alanı");
  PixelOrder order = streams_.empty() ? PixelOrder::BGRX : streams_[0]->format().order;
  if (dst.storage() != nullptr) (void)dst.Reset();
  dst.Allocate(rect.Width(), rect.Height(), order);
  std::fill(dst.data(), dst.data() + dst.size(), uint8_t{0});
  return copy(rect, 0, rect.Height(), dst);
}

Error MutterDisplay::CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) {
  MutexLock lk(mu_);
  if (Error err = ensure(); !err.ok()) return err;
  if (dst.empty() || dst.width() != rect.Width() || dst.height() != rect.Height()) {
    lk.Unlock();
    return Capture(rect, dst);
  }
  for (const RowRange& r : rows) {
    if (Error err = copy(rect, std::max(r.begin, 0), std::min(r.end, rect.Height()), dst); !err.ok()) return err;
  }
  return {};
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
  uint64_t n = 0;
  for (auto& s : streams_) n += s->pictures();
  return n;
}

int MutterDisplay::sessionsStarted() {
  MutexLock lk(mu_);
  return started_;
}

}  // namespace tolvex
