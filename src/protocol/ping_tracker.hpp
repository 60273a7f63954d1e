// Liveness of one gateway link: when the last ping went out and the last pong came back.
#pragma once

#include <chrono>
#include <mutex>

#include "util/clock.hpp"

namespace tolvex {

// Ping/pong bookkeeping of one link. The link is dead when more than 95 s have passed since
// the last pong (exactly 95 s is alive). Thread-safety: every method takes the mutex.
class PingTracker {
 public:
  static constexpr std::chrono::nanoseconds DeadAfter = std::chrono::seconds(95);

  explicit PingTracker(Clock& clock = RealClock());  // both times = now
  void RecordPing();
  void RecordPong();
  bool IsConnectionDead();
  std::chrono::nanoseconds RTT();
  int MissedPongs();

 private:
  Clock& clock_;
  std::mutex mu_;
  Clock::TimePoint last_ping_time_;
  Clock::TimePoint last_pong_time_;
  std::chrono::nanoseconds rtt_{0};
  int missed_pongs_ = 0;
};

}  // namespace tolvex
