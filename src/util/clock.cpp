// SPDX-License-Identifier: Apache-2.0
#include "util/clock.hpp"

#include <thread>

namespace tolvex {

// Goes through the virtual WallNow(), so on a FakeClock this returns the fake wall time, not the
// system's.
long long Clock::UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch()).count();
}

namespace {

class SystemClockImpl : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  bool SleepFor(Duration d, std::stop_token st) override {
    // A token that can never be stopped needs no wake-up path, so a plain sleep is enough and
    // always reports true.
    if (!st.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    Mutex mu;
    StopCondVar cv;
    MutexLock lock(mu);
    // The predicate never holds, so the wait ends only on the time-out or a stop; true is returned
    // only when the wait did not end by the predicate and no stop was requested.
    return !cv.WaitFor(lock, st, d, [] { return false; }) && !st.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: workers may still sleep on it while the process exits.
  static SystemClockImpl* clock = new SystemClockImpl;
  return *clock;
}

// Every FakeClock starts at the same fixed readings: 1000 hours past the steady epoch and
// 24*365*50 hours past the system epoch.
FakeClock::FakeClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
                         wall_(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50)) {}

Clock::TimePoint FakeClock::Now() {
  MutexLock lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() {
  MutexLock lock(mu_);
  return wall_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token st) {
  MutexLock lock(mu_);
  // Counts the requested duration at entry, so a sleep later cut short by a stop is still added in
  // full.
  totalSlept_ += d;
  TimePoint deadline = now_ + d;
  ++sleepers_;
  // Wakes WaitForSleepers, which waits on the same condition variable for sleepers_ to grow.
  cv_.NotifyAll();
  // The deadline is fixed at entry: a 30 s sleeper stays asleep after Advance(29s) and wakes on a
  // following Advance(1s).
  bool reached = cv_.Wait(lock, st, [&]() REQUIRES(mu_) { return now_ >= deadline; });
  --sleepers_;
  return reached && !st.stop_requested();
}

void FakeClock::Advance(Duration d) {
  {
    MutexLock lock(mu_);
    now_ += d;
    // The steady duration is converted because the system clock's duration type may differ.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  cv_.NotifyAll();
}

size_t FakeClock::Sleepers() {
  MutexLock lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds real_timeout) {
  auto until = std::chrono::steady_clock::now() + real_timeout;
  MutexLock lock(mu_);
  // Looping re-checks the count after every wake, since Advance and each new sleeper also notify;
  // false only once the real deadline passes with fewer than n sleepers.
  while (sleepers_ < n) {
    if (!cv_.WaitUntil(lock, until) && sleepers_ < n) return false;
  }
  return true;
}

Clock::Duration FakeClock::TotalSlept() {
  MutexLock lock(mu_);
  return totalSlept_;
}

}  // namespace tolvex
