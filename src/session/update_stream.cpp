// SPDX-License-Identifier: Apache-2.0
#include "session/update_stream.hpp"

#include <algorithm>

#include "capture/frame_updater.hpp"
#include "util/log.hpp"

namespace tolvex::session {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

UpdateStream::UpdateStream(std::shared_ptr<ScreenCapture> screen, SendFunc send, Clock& clock, Params p)
    : screen_(std::move(screen)),
      send_(std::move(send)),
      clock_(clock),
      p_(std::move(p)),
      rate_(clock, p_.fps < 1 ? 1 : p_.fps, p_.quality) {}

void UpdateStream::Ack(int64_t seq) {
  if (seq < 1 || seq > 0xffffffffLL) return;
  std::optional<nanoseconds> queued;
  {
    MutexLock lk(mu_);
    auto now = clock_.Now();
    auto rtt = window_.Ack(static_cast<uint32_t>(seq), now);
    if (rtt) {
      ++stats_.acked;
      stats_.rttSum += *rtt;
      queued = queueing_.Add(*rtt, now);
    }
  }
  cv_.NotifyAll();
  if (queued) rate_.RecordSendTime(*queued);
}

nanoseconds QueueingDelay::Add(nanoseconds rtt, Clock::TimePoint now) {
  while (!rtts_.empty() && now - rtts_.front().first > kWindow) rtts_.pop_front();
  while (!rtts_.empty() && rtts_.back().second >= rtt) rtts_.pop_back();
  rtts_.emplace_back(now, rtt);
  return rtt - rtts_.front().second;
}
Clock::TimePoint UpdatePacer::NextAt(nanoseconds interval) const {
  if (!due_) return Clock::TimePoint::min();
  return *due_ - (kBurst - 1) * interval;
}

void UpdatePacer::Sent(Clock::TimePoint now, nanoseconds interval) {
  due_ = std::max(due_.value_or(now), now) + interval;
}

void UpdateStream::RequestKeyframe() {
  {
    MutexLock lk(mu_);
    keyframe_ = true;
    window_.Clear();
  }
  cv_.NotifyAll();
}

UpdateStream::Stats UpdateStream::GetStats() {
  MutexLock lk(mu_);
  return stats_;
}

bool UpdateStream::refineWaits(const updates::UpdateBuilder& builder) {
  auto due = builder.RefineDue();
  if (!due || *due > clock_.Now()) return false;
  MutexLock lk(mu_);
  return !keyframe_ && window_.UpdatesInFlight() > 0;
}

bool UpdateStream::waitForRoom(std::stop_token st) {
  MutexLock lk(mu_);
  auto start = clock_.Now();
  for (;;) {
    if (st.stop_requested()) return false;
    if (window_.Lost(clock_.Now())) {
      // Nothing came back for too long: the viewer gets a fresh picture.
      window_.Clear();
      keyframe_ = true;
      ++stats_.losses;
    }
    if (!window_.Full()) break;
    // Short waits, so the loss rule is checked against the clock in use.
    (void)cv_.WaitFor(lk, st, milliseconds(20), [&]() REQUIRES(mu_) { return !window_.Full(); });
  }
  stats_.fullWait += clock_.Now() - start;
  // A full window is the flow control at work (what would have gone out merges into the
  // next update), not a lost frame: the acks' queueing delay tells the rate controller.
  return true;
}

void UpdateStream::Run(std::stop_token st) {
  const auto& backend = screen_->backend();
  FrameUpdater updater(backend);
  updates::UpdateBuilder builder;
  int display = -1;
  uint64_t gen = 0;
  nanoseconds baseInterval(1'000'000'000LL / std::max(1, p_.fps));
  if (!p_.quiet) log::Printf("[STREAM] Bölge güncellemeleri başladı");
  auto statsStart = clock_.Now();
  Stats last{};

  while (!st.stop_requested()) {
    if (auto lc = screen_->CheckLayout(); lc != ScreenCapture::LayoutChange::Unchanged) {
      if (p_.onLayoutChange) p_.onLayoutChange(lc == ScreenCapture::LayoutChange::FellBack);
      RequestKeyframe();
    }
    if (!waitForRoom(st)) break;
    // Updates faster than the frame rate wait here, before the capture, so what changes
    // meanwhile goes into the one that follows.
    if (auto at = pacer_.NextAt(rate_.GetFrameInterval()), now = clock_.Now(); at > now) {
      if (!clock_.SleepFor(at - now, st)) break;
      continue;
    }

    int d = screen_->GetCurrentDisplay();
    uint64_t g = screen_->GetMonitorGen();
    if (d != display || g != gen) {  // a display switch: everything anew
      display = d;
      gen = g;
      updater.Invalidate();
      MutexLock lk(mu_);
      keyframe_ = true;
    }
    auto captureStart = clock_.Now();
    Rect b = backend->Bounds(display);
    double scale = screen_->GetScale();
    bool scaling = scale < 1.0;
    auto up = updater.Refresh(b, scaling, ScaledSize(b.Width(), scale), ScaledSize(b.Height(), scale));
    if (!up.ok()) {
      clock_.SleepFor(baseInterval, st);
      continue;
    }
    if (!up->all && !up->changed && refineWaits(builder)) {
      // Sharpening settled regions is the least urgent update: it waits until the viewer has
      // painted what is in flight, so it never holds a window slot a change could use.
      (void)updater.WaitForChange(kRefineRecheck, st);
      continue;
    }
    std::vector<RowRange> none;
    const std::vector<RowRange>* rows = up->all ? nullptr : (up->changed ? &up->rows : &none);
    bool key;
    {
      MutexLock lk(mu_);
      key = keyframe_;
      keyframe_ = false;
    }
    auto built = builder.Build(updater.picture(), rows, key, rate_.GetQuality(), clock_.Now(), &up->areas);
    if (!built.ok() || !built->has_value()) {
      if (!built.ok()) {
        log::Printf("[STREAM] Güncelleme hazırlanamadı: {}", built.error());
        updater.Invalidate();
        MutexLock lk(mu_);
        keyframe_ = true;
      }
      // Nothing to send: wait for the desktop's next change (or the re-send of a settled
      // region) instead of polling; without change reports the next capture comes after
      // the interval.
      nanoseconds wait = baseInterval;
      if (auto due = builder.RefineDue()) wait = std::clamp(*due - clock_.Now(), nanoseconds(0), wait);
      if (updater.tracking()) (void)updater.WaitForChange(wait, st);
      else clock_.SleepFor(wait, st);
      continue;
    }
    updates::Update& u = **built;
    size_t size = 0;
    {
      MutexLock lk(mu_);
      u.seq = window_.NextSeq();
    }
    auto body = updates::EncodeUpdate(u);
    if (!body.ok()) {
      log::Printf("[STREAM] Güncelleme hazırlanamadı: {}", body.error());
      builder.Reset();
      continue;
    }
    size = body->size();
    pacer_.Sent(captureStart, rate_.GetFrameInterval());
    {
      // Counted before the write, so an ack that races the write finds it.
      MutexLock lk(mu_);
      window_.Sent(size, clock_.Now());
      ++stats_.updates;
      stats_.bytes += size;
      stats_.buildTime += clock_.Now() - captureStart;
      if (u.keyframe) ++stats_.keyframes;
    }
    Error err = send_({reinterpret_cast<const char*>(body->data()), body->size()});
    if (!err.ok()) {
      if (!p_.quiet) log::Printf("[STREAM] Gönderim hatası: {}", err);
      break;
    }

    auto v = rate_.Adjust();
    if (v.changed) log::Printf("[ADAPTIVE] FPS: {} → Quality: {}", v.fps, v.quality);
    auto elapsed = clock_.Now() - statsStart;
    if (elapsed >= p_.statsWindow && !p_.quiet) {
      Stats s = GetStats();
      double secs = std::chrono::duration<double>(elapsed).count();
      auto perMs = [](nanoseconds sum, uint64_t n) {
        return n ? std::chrono::duration<double, std::milli>(sum).count() / static_cast<double>(n) : 0.0;
      };
      log::Printf("[STREAM] Güncelleme/s: {:.1f} | {} kbit/s | Key:{} Ack:{} Kayıp:{} | Hazırlık {:.1f} ms | "
                  "Gidiş-dönüş {:.1f} ms | Pencere dolu {:.0f} ms/s",
                  static_cast<double>(s.updates - last.updates) / secs,
                  static_cast<long long>(static_cast<double>(s.bytes - last.bytes) * 8 / 1000 / secs),
                  s.keyframes - last.keyframes, s.acked - last.acked, s.losses - last.losses,
                  perMs(s.buildTime - last.buildTime, s.updates - last.updates),
                  perMs(s.rttSum - last.rttSum, s.acked - last.acked),
                  std::chrono::duration<double, std::milli>(s.fullWait - last.fullWait).count() / secs);
      last = s;
      statsStart = clock_.Now();
    }
  }
  if (!p_.quiet) log::Printf("[STREAM] Sonlandı");
}

}  // namespace tolvex::session
