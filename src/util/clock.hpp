// SPDX-License-Identifier: Apache-2.0
// Time goes through a Clock so that rules measured in seconds (30 s, 95 s, 120 s,
// back-off delays, the 3 s rate evaluation) can be tested without sleeping.
// RealClock() is the process clock; FakeClock only moves when a test calls Advance().
// Thread-safety: both implementations may be used from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>

#include "util/mutex.hpp"

namespace tolvex {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual TimePoint Now() = 0;
  // Wall-clock time, for time stamps on the wire.
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Waits for d. Returns false at once when st is (or becomes) stopped, true otherwise.
  virtual bool SleepFor(Duration d, std::stop_token st = {}) = 0;

  // Milliseconds since 1970-01-01 UTC.
  long long UnixMillis();
};

// The real steady/system clocks.
Clock& RealClock();

// A clock for tests: time stands still until Advance(). Sleepers wake when the time
// reaches their deadline. WaitForSleepers lets a test wait (in real time) until a worker
// has reached its sleep before it advances the time.
class FakeClock : public Clock {
 public:
  FakeClock();
  TimePoint Now() override EXCLUDES(mu_);
  std::chrono::system_clock::time_point WallNow() override EXCLUDES(mu_);
  bool SleepFor(Duration d, std::stop_token st = {}) override EXCLUDES(mu_);

  void Advance(Duration d) EXCLUDES(mu_);
  // Number of threads inside SleepFor right now.
  size_t Sleepers() EXCLUDES(mu_);
  // Waits up to `real_timeout` of real time until at least n threads sleep; false on time-out.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10))
      EXCLUDES(mu_);
  // Total of all durations requested from SleepFor so far (tests read back-off delays).
  Duration TotalSlept() EXCLUDES(mu_);

 private:
  Mutex mu_;
  StopCondVar cv_;
  TimePoint now_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point wall_ GUARDED_BY(mu_);
  size_t sleepers_ GUARDED_BY(mu_) = 0;
  Duration totalSlept_ GUARDED_BY(mu_){0};
};

}  // namespace tolvex
