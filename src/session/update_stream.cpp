// SPDX-License-Identifier: Apache-2.0
#include "session/update_stream.hpp"

#include <pthread.h>

#include <algorithm>

#include "capture/frame_updater.hpp"
#include "util/log.hpp"

namespace tolvex::session {

using std::chrono::duration_cast;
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
    ++windowEvents_;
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
    ++windowEvents_;
  }
  cv_.NotifyAll();
}

void UpdateStream::onChange() {
  bool wake;
  {
    MutexLock lk(mu_);
    damage_ = true;
    ++changes_;
    wake = waitingForChange_;
  }
  // Changes while the worker waits for an ack are taken with the next capture: they need not
  // wake it.
  if (wake) cv_.NotifyAll();
}

NextStep PlanNext(const WorkerState& s, Clock::TimePoint now, nanoseconds captureInterval) {
  using Kind = NextStep::Kind;
  std::optional<Clock::TimePoint> nextCapture;
  if (!s.tracking) nextCapture = s.lastCapture ? *s.lastCapture + captureInterval : now;
  // A re-send of settled regions waits until nothing is in flight (an ack ends that wait).
  std::optional<Clock::TimePoint> refine = s.inFlight == 0 ? s.refineDue : std::nullopt;
  bool work = s.keyframe || s.damage || (nextCapture && *nextCapture <= now) || (refine && *refine <= now);
  if (!work) {
    std::optional<Clock::TimePoint> until = nextCapture;
    if (refine && (!until || *refine < *until)) until = refine;
    return {Kind::WaitForChange, until};
  }
  if (s.windowFull) return {Kind::WaitForAck, s.lossAt};
  if (s.tokenAt > now) {
    // The pacer paces what is large (a playing video takes every token); a small change
    // clear of it, a typed character or a click, goes ahead on a pacer of its own.
    if (!s.small || s.keyframe) return {Kind::WaitForToken, s.tokenAt};
    if (s.smallTokenAt <= now) return {Kind::Capture, std::nullopt, true};
    return {Kind::WaitForToken, std::min(s.tokenAt, s.smallTokenAt)};
  }
  return {Kind::Capture, std::nullopt};
}

template <typename Pred>
void UpdateStream::waitUntil(MutexLock& lk, std::stop_token st, std::optional<Clock::TimePoint> until, Pred pred) {
  if (!until) {
    (void)cv_.Wait(lk, std::move(st), pred);
    return;
  }
  // The deadline is on clock_; the wait runs on the steady clock.
  auto left = *until - clock_.Now();
  if (left <= nanoseconds(0)) return;
  (void)cv_.WaitUntil(lk, std::move(st), std::chrono::steady_clock::now() + left, pred);
}

UpdateStream::Work UpdateStream::waitForWork(std::stop_token st, WorkerState base, nanoseconds captureInterval,
                                             const std::function<bool()>& smallChange) {
  using Kind = NextStep::Kind;
  bool full = false;
  Clock::TimePoint fullSince{};
  for (;;) {
    base.tokenAt = pacer_.NextAt(rate_.GetFrameInterval());
    base.smallTokenAt = smallPacer_.NextAt(rate_.GetFrameInterval());
    NextStep next;
    {
      MutexLock lk(mu_);
      if (st.stop_requested()) return Work::Stop;
      auto now = clock_.Now();
      if (window_.Lost(now)) {
        // Nothing came back for too long: the viewer gets a fresh picture.
        window_.Clear();
        keyframe_ = true;
        ++stats_.losses;
      }
      WorkerState s = base;
      s.keyframe = keyframe_;
      s.damage = damage_;
      s.windowFull = window_.Full();
      s.inFlight = window_.UpdatesInFlight();
      s.lossAt = window_.LostAt();
      next = PlanNext(s, now, captureInterval);
      if (next.kind == Kind::WaitForToken && s.tracking && !s.keyframe) {
        // Work waits for the token: only then may small changes go ahead. Looked at under the
        // lock, so a report after the look counts in changes_ before the wait below can miss it.
        s.small = smallChange();
        if (s.small) next = PlanNext(s, now, captureInterval);
      }
      if (next.kind == Kind::WaitForAck && !full) {
        full = true;
        fullSince = now;
      } else if (next.kind != Kind::WaitForAck && full) {
        // A full window is the flow control at work (what would have gone out merges into
        // the next update), not a lost frame: the acks' queueing delay tells the rate
        // controller.
        stats_.fullWait += now - fullSince;
        full = false;
      }
      if (next.kind == Kind::Capture) return next.small ? Work::CaptureSmall : Work::Capture;
      ++stats_.waits;
      uint64_t seen = windowEvents_;
      uint64_t changesSeen = changes_;
      if (next.kind == Kind::WaitForChange) {
        // An ack matters here only to a re-send waiting for the window to empty.
        bool ackMatters = s.inFlight > 0 && s.refineDue;
        waitingForChange_ = true;
        waitUntil(lk, st, next.until, [&]() REQUIRES(mu_) {
          return damage_ || keyframe_ || (ackMatters && windowEvents_ != seen);
        });
        waitingForChange_ = false;
        continue;
      }
      if (next.kind == Kind::WaitForAck) {
        waitUntil(lk, st, next.until, [&]() REQUIRES(mu_) { return keyframe_ || windowEvents_ != seen; });
        continue;
      }
      if (base.tracking) {
        // Work waits for the pacer only; a change report may be a small change that need not.
        waitingForChange_ = true;
        waitUntil(lk, st, next.until, [&]() REQUIRES(mu_) { return keyframe_ || changes_ != changesSeen; });
        waitingForChange_ = false;
        continue;
      }
    }
    // Work waits for the pacer only: what changes meanwhile goes into the update that follows.
    if (!clock_.SleepFor(*next.until - clock_.Now(), st)) return Work::Stop;
  }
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

void UpdateStream::Run(std::stop_token st) {
  const auto& backend = screen_->backend();
  FrameUpdater updater(backend);
  updates::UpdateBuilder builder;
  int display = -1;
  uint64_t gen = 0;
  nanoseconds baseInterval(1'000'000'000LL / std::max(1, p_.fps));
  pthread_setname_np(pthread_self(), "tolvex-updates");  // for per-thread figures (top -H, /proc)
  if (!p_.quiet) log::Printf("[STREAM] Bölge güncellemeleri başladı");
  auto statsStart = clock_.Now();
  Stats last{};

  WorkerState base;
  base.tracking = updater.tracking();
  updater.SetChangeListener([this] { onChange(); });
  // The listener calls into this stream: it is gone before the updater's watch may outlive Run.
  struct Unlisten {
    FrameUpdater& u;
    ~Unlisten() { u.SetChangeListener(nullptr); }
  } unlisten{updater};

  auto smallChange = [&updater] { return updater.HasSmallChange(kSmallArea); };
  while (!st.stop_requested()) {
    base.refineDue = builder.RefineDue();
    Work work = waitForWork(st, base, baseInterval, smallChange);
    if (work == Work::Stop) break;
    // A layout change is reported to the updater's watch too, so it ends the wait.
    if (auto lc = screen_->CheckLayout(); lc != ScreenCapture::LayoutChange::Unchanged) {
      if (p_.onLayoutChange) p_.onLayoutChange(lc == ScreenCapture::LayoutChange::FellBack);
      RequestKeyframe();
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
    bool small = work == Work::CaptureSmall;
    auto captureStart = clock_.Now();
    {
      MutexLock lk(mu_);
      // A keyframe asked for meanwhile comes first, with everything.
      if (keyframe_) small = false;
      // Cleared before the capture takes the reports: one that comes during it wakes the next.
      // Small changes leave the rest waiting.
      if (!small) damage_ = false;
      ++stats_.captures;
    }
    Result<FrameUpdater::Update> up = FrameUpdater::Update{};
    if (small) {
      up = updater.RefreshSmall(kSmallArea);
      // Nothing else may wait (the small changes were all there was): then the pacer's token
      // finds no work. Cleared before the look, so a report that comes meanwhile counts.
      {
        MutexLock lk(mu_);
        damage_ = false;
      }
      if (updater.WaitForChange(nanoseconds(0), st)) {
        MutexLock lk(mu_);
        damage_ = true;
      }
    } else {
      base.lastCapture = captureStart;
      Rect b = backend->Bounds(display);
      double scale = screen_->GetScale();
      bool scaling = scale < 1.0;
      up = updater.Refresh(b, scaling, ScaledSize(b.Width(), scale), ScaledSize(b.Height(), scale));
    }
    if (!up.ok()) {
      // Tried again after a frame interval.
      if (!clock_.SleepFor(baseInterval, st)) break;
      MutexLock lk(mu_);
      damage_ = true;
      continue;
    }
    // Sharpening settled regions is the least urgent update: it waits until the viewer has
    // painted what is in flight, so it never holds a window slot a change could use.
    // Small changes that went (a larger one came beside them since the look): nothing to do.
    if (small && !up->changed) continue;
    if (!up->all && !up->changed && refineWaits(builder)) continue;
    std::vector<RowRange> none;
    const std::vector<RowRange>* rows = up->all ? nullptr : (up->changed ? &up->rows : &none);
    bool key = false;
    if (!small) {
      MutexLock lk(mu_);
      key = keyframe_;
      keyframe_ = false;
    }
    auto built = builder.Build(updater.picture(), rows, key, rate_.GetQuality(), clock_.Now(), &up->areas);
    if (!built.ok() || !built->has_value()) {
      if (!built.ok()) {
        log::Printf("[STREAM] Güncelleme hazırlanamadı: {}", built.error());
        updater.Invalidate();
        {
          MutexLock lk(mu_);
          keyframe_ = true;
        }
        // The keyframe is tried after a frame interval, not at once over and over.
        if (!clock_.SleepFor(baseInterval, st)) break;
      }
      // Nothing to send: the next turn waits for what comes next.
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
    (small ? smallPacer_ : pacer_).Sent(captureStart, rate_.GetFrameInterval());
    {
      // Counted before the write, so an ack that races the write finds it.
      MutexLock lk(mu_);
      window_.Sent(size, clock_.Now());
      ++stats_.updates;
      if (small) ++stats_.smallUpdates;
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
      log::Printf("[STREAM] Güncelleme/s: {:.1f} | {} kbit/s | Key:{} Ack:{} Kayıp:{} Küçük:{} | Hazırlık {:.1f} ms | "
                  "Gidiş-dönüş {:.1f} ms | Pencere dolu {:.0f} ms/s | Bekleme {:.1f}/güncelleme",
                  static_cast<double>(s.updates - last.updates) / secs,
                  static_cast<long long>(static_cast<double>(s.bytes - last.bytes) * 8 / 1000 / secs),
                  s.keyframes - last.keyframes, s.acked - last.acked, s.losses - last.losses, s.smallUpdates - last.smallUpdates,
                  perMs(s.buildTime - last.buildTime, s.updates - last.updates),
                  perMs(s.rttSum - last.rttSum, s.acked - last.acked),
                  std::chrono::duration<double, std::milli>(s.fullWait - last.fullWait).count() / secs,
                  s.updates > last.updates
                      ? static_cast<double>(s.waits - last.waits) / static_cast<double>(s.updates - last.updates)
                      : 0.0);
      last = s;
      statsStart = clock_.Now();
    }
  }
  if (!p_.quiet) log::Printf("[STREAM] Sonlandı");
}

}  // namespace tolvex::session
