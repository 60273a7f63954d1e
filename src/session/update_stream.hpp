// SPDX-License-Identifier: Apache-2.0
// UpdateStream: the screen stream of a viewer that takes region updates. One worker (Run)
// keeps the display's picture up to date at the cost of what changed, turns it into the next
// update (updates::UpdateBuilder) and sends it as a binary screen frame, paced by the
// viewer's acknowledgements (updates::AckWindow): while two updates (or 4 MiB) wait for an
// ack it sends nothing and keeps the damage for the next update, so a slow link gets fewer,
// fresher updates, never a backlog. Nothing acked for 2 s while full counts as a loss: the
// window is cleared and a keyframe follows. Keyframes also come first, on a refresh request,
// a display switch, a layout change and a resize.
//
// The frame rate paces large changes (UpdatePacer). While one waits for its turn, small
// changes clear of it (a typed character, a click beside a playing video) are captured and
// sent alone at once, on a pacer of their own; the large one keeps its damage for its turn.
//
// The worker sleeps until something it needs happens: the back end reports a change (or,
// without change reports, the next capture falls due at the frame interval), an ack opens
// the window, a keyframe is asked for, a settled region's re-send falls due, the pacer lets
// the next update go, or it is stopped. A still screen with change reports costs nothing.
//
// The rate controller works from the acks: an update's round trip beyond the least one seen
// in the last 10 s (its time queued behind earlier updates, in the link or the viewer) stands
// for a frame's time on the link. A full window only merges damage; it slows nothing by itself.
//
// Who calls this: session::ViewerSession, which runs Run on a worker of the viewer's stream
// part and calls Ack/RequestKeyframe from its message loop. Thread-safety: Ack,
// RequestKeyframe and the stats may be called from any thread; Run from one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "capture/adaptive.hpp"
#include "capture/region_stream.hpp"
#include "capture/screen.hpp"
#include "protocol/gateway_conn.hpp"
#include "util/clock.hpp"
#include "util/mutex.hpp"

namespace tolvex::session {

// The part of an acked update's round trip it spent queued behind earlier updates (in the
// link, the gateway or the viewer's painting): the round trip less the least one of the last
// 10 s, which stands for the link's own. Only that backlog says the stream is faster than the
// viewer takes it; a long but idle link is no reason to send fewer or coarser updates.
// Thread-safety: none (the stream holds it under its lock).
class QueueingDelay {
 public:
  static constexpr std::chrono::nanoseconds kWindow = std::chrono::seconds(10);
  std::chrono::nanoseconds Add(std::chrono::nanoseconds rtt, Clock::TimePoint now);

 private:
  // Round trips of the last kWindow, each taken out once a later one is no larger: the front
  // is the least (a sliding-window minimum).
  std::deque<std::pair<Clock::TimePoint, std::chrono::nanoseconds>> rtts_;
};

// When the next update may go out. The frame rate bounds the updates on average, not each
// gap: up to kBurst may go back to back (the first change after a still moment, and one right
// after a lone update, go at once); only a longer run is spaced one frame interval apart. A
// token bucket, kept as the time the next update would be due at the steady rate.
// Thread-safety: none (the stream's worker only).
class UpdatePacer {
 public:
  static constexpr int kBurst = 2;
  // The earliest time the next update may go; one already past means at once.
  Clock::TimePoint NextAt(std::chrono::nanoseconds interval) const;
  // An update went out at now.
  void Sent(Clock::TimePoint now, std::chrono::nanoseconds interval);

 private:
  std::optional<Clock::TimePoint> due_;
};

// What the update worker knows when it decides what to do next.
struct WorkerState {
  bool keyframe = false;  // a keyframe was asked for
  bool damage = false;    // the back end reported a change not captured yet
  bool tracking = true;   // the back end reports changes (else a capture every interval)
  bool windowFull = false;
  size_t inFlight = 0;  // updates not acknowledged yet
  std::optional<Clock::TimePoint> refineDue;    // the next settled-region re-send
  std::optional<Clock::TimePoint> lastCapture;  // without change reports: the last capture
  Clock::TimePoint lossAt{};                    // a full window counts as lost then
  Clock::TimePoint tokenAt{};                   // the pacer lets the next update go then
  // Small changes clear of the rest wait (FrameUpdater::HasSmallChange): they need not wait
  // for the pacer, which paces the large ones, only for their own (smallTokenAt).
  bool small = false;
  Clock::TimePoint smallTokenAt{};
};

// The worker's next step: capture now, or wait for one kind of event, until `until` at the
// latest (none: only the event ends the wait).
struct NextStep {
  enum class Kind {
    Capture,
    WaitForChange,  // nothing to do: a change report, an ack or a keyframe request ends it
    WaitForAck,     // work waits for room in the window: an ack or a keyframe request
    WaitForToken,   // work waits for the pacer only: a timed wait, which a change report
                    // also ends (it may be a small one that can go ahead)
  };
  Kind kind = Kind::Capture;
  std::optional<Clock::TimePoint> until;
  bool small = false;  // a capture of the small changes only, ahead of the pacer
};
// captureInterval: how often a back end without change reports is captured.
NextStep PlanNext(const WorkerState& s, Clock::TimePoint now, std::chrono::nanoseconds captureInterval);

class UpdateStream {
 public:
  struct Params {
    int fps = 10;
    int quality = 50;
    bool quiet = false;
    std::chrono::nanoseconds statsWindow = std::chrono::seconds(5);
    // As CaptureWorkerArgs::onLayoutChange (called on the worker).
    std::function<void(bool fellBack)> onLayoutChange;
  };
  // Sends through send (a binary screen frame body); a failed send ends Run.
  using SendFunc = std::function<Error(std::string_view body)>;
  UpdateStream(std::shared_ptr<ScreenCapture> screen, SendFunc send, Clock& clock, Params p);

  // Until st stops or a send fails.
  void Run(std::stop_token st) EXCLUDES(mu_);
  // The viewer painted every update up to seq.
  void Ack(int64_t seq) EXCLUDES(mu_);
  // The next update is a keyframe and the window starts empty (refresh, display switch).
  void RequestKeyframe() EXCLUDES(mu_);

  struct Stats {
    uint64_t updates = 0, keyframes = 0, bytes = 0, acked = 0, losses = 0;
    // Summed over the updates: from the start of the capture to the send, and the round trip
    // of the acked ones; the time spent waiting for room in the window.
    std::chrono::nanoseconds buildTime{0}, rttSum{0}, fullWait{0};
    // Captures taken, and waits the worker went into.
    uint64_t captures = 0, waits = 0;
    // Updates of small changes that went ahead of the pacer.
    uint64_t smallUpdates = 0;
  };
  Stats GetStats() EXCLUDES(mu_);

 private:
  // A small change covers at most this many pixels (a few words of text, a cursor, a
  // button), and so do all that go ahead in one update together.
  static constexpr int64_t kSmallArea = 128 * 128;
  enum class Work { Stop, Capture, CaptureSmall };
  // Waits until PlanNext says capture (base: what the worker knows itself; smallChange: whether
  // small changes wait).
  Work waitForWork(std::stop_token st, WorkerState base, std::chrono::nanoseconds captureInterval,
                   const std::function<bool()>& smallChange) EXCLUDES(mu_);
  // Waits on cv_ until pred holds, st stops or `until` (on clock_) passes.
  template <typename Pred>
  void waitUntil(MutexLock& lk, std::stop_token st, std::optional<Clock::TimePoint> until, Pred pred)
      REQUIRES(mu_);
  // A re-send of settled regions is due but updates are in flight: it waits.
  bool refineWaits(const updates::UpdateBuilder& builder) EXCLUDES(mu_);
  // The back end reported a change (its reporting thread).
  void onChange() EXCLUDES(mu_);

  std::shared_ptr<ScreenCapture> screen_;
  SendFunc send_;
  Clock& clock_;
  Params p_;
  AdaptiveController rate_;
  Mutex mu_;
  StopCondVar cv_;
  updates::AckWindow window_ GUARDED_BY(mu_);
  bool keyframe_ GUARDED_BY(mu_) = true;
  bool damage_ GUARDED_BY(mu_) = true;
  // The worker waits for a change report (only then does one wake it).
  bool waitingForChange_ GUARDED_BY(mu_) = false;
  // Counts change reports, so a wait sees that one came.
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  // Counts acks and keyframe requests, so a wait sees that one came.
  uint64_t windowEvents_ GUARDED_BY(mu_) = 0;
  Stats stats_ GUARDED_BY(mu_);
  QueueingDelay queueing_ GUARDED_BY(mu_);
  UpdatePacer pacer_;       // the worker's only
  UpdatePacer smallPacer_;  // the worker's only: small changes that go ahead of pacer_
};

}  // namespace tolvex::session
