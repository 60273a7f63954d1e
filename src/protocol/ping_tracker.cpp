#include "protocol/ping_tracker.hpp"

namespace tolvex {

PingTracker::PingTracker(Clock& clock) : clock_(clock) {
  last_ping_time_ = last_pong_time_ = clock_.Now();
}

void PingTracker::RecordPing() {
  MutexLock lock(mu_);
  last_ping_time_ = clock_.Now();
  ++missed_pongs_;
}

void PingTracker::RecordPong() {
  MutexLock lock(mu_);
  auto now = clock_.Now();
  rtt_ = now - last_ping_time_;
  last_pong_time_ = now;
  missed_pongs_ = 0;
}

bool PingTracker::IsConnectionDead() {
  MutexLock lock(mu_);
  return clock_.Now() - last_pong_time_ > DeadAfter;
}

std::chrono::nanoseconds PingTracker::RTT() {
  MutexLock lock(mu_);
  return rtt_;
}

int PingTracker::MissedPongs() {
  MutexLock lock(mu_);
  return missed_pongs_;
}

}  // namespace tolvex
