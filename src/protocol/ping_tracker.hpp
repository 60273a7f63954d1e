// SPDX-License-Identifier: Apache-2.0
// Liveness of one gateway link: when the last ping went out and the last pong came back.
#pragma once

#include <chrono>

#include "util/clock.hpp"
#include "util/mutex.hpp"

namespace tolvex {

// Ping/pong bookkeeping of one link. The link is dead when more than 95 s have passed since
// the last pong (exactly 95 s is alive). Thread-safety: every method takes the mutex.
class PingTracker {
 public:
  static constexpr std::chrono::nanoseconds DeadAfter = std::chrono::seconds(95);

  explicit PingTracker(Clock& clock = RealClock());  // both times = now
  void RecordPing() EXCLUDES(mu_);
  void RecordPong() EXCLUDES(mu_);
  bool IsConnectionDead() EXCLUDES(mu_);
  std::chrono::nanoseconds RTT() EXCLUDES(mu_);
  int MissedPongs() EXCLUDES(mu_);

 private:
  Clock& clock_;
  Mutex mu_;
  Clock::TimePoint lastPingTime_ GUARDED_BY(mu_);
  Clock::TimePoint lastPongTime_ GUARDED_BY(mu_);
  std::chrono::nanoseconds rtt_ GUARDED_BY(mu_){0};
  int missedPongs_ GUARDED_BY(mu_) = 0;
};

}  // namespace tolvex
