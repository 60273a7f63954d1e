// SPDX-License-Identifier: Apache-2.0
#include "protocol/ping_tracker.hpp"

namespace tolvex {

PingTracker::PingTracker(Clock& clock) : clock_(clock) {
  lastPingTime_ = lastPongTime_ = clock_.Now();
}

void PingTracker::RecordPing() {
  MutexLock lock(mu_);
  lastPingTime_ = clock_.Now();
  ++missedPongs_;
}

void PingTracker::RecordPong() {
  MutexLock lock(mu_);
  auto now = clock_.Now();
  rtt_ = now - lastPingTime_;
  lastPongTime_ = now;
  missedPongs_ = 0;
}

bool PingTracker::IsConnectionDead() {
  MutexLock lock(mu_);
  return clock_.Now() - lastPongTime_ > DeadAfter;
}

std::chrono::nanoseconds PingTracker::RTT() {
  MutexLock lock(mu_);
  return rtt_;
}

int PingTracker::MissedPongs() {
  MutexLock lock(mu_);
  return missedPongs_;
}

}  // namespace tolvex
