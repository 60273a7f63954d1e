// Failed-password bookkeeping per host ID. A six-digit password must not be guessable by
// trying: after `max_failures` wrong passwords within `window`, every attempt at that host
// is refused until `lockout` has passed since the last failure.
// Thread-safety: none; the hub calls it under its lock.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "util/clock.hpp"

namespace tolvex::gateway {

class AttemptLimiter {
 public:
  struct Limits {
    int max_failures = 5;
    Clock::Duration window = std::chrono::minutes(1);
    Clock::Duration lockout = std::chrono::minutes(5);
  };

  AttemptLimiter(Limits limits, Clock& clock) : limits_(limits), clock_(clock) {}

  // True while the host refuses every attempt.
  bool Locked(const std::string& host_id);
  // Records a wrong password; returns true when this failure locked the host.
  bool RecordFailure(const std::string& host_id);
  size_t tracked() const { return hosts_.size(); }

 private:
  struct Entry {
    std::deque<Clock::TimePoint> failures;  // within the window, oldest first
    Clock::TimePoint locked_until{};
  };
  void prune(Entry& e, Clock::TimePoint now);
  void pruneAll(Clock::TimePoint now);

  Limits limits_;
  Clock& clock_;
  std::map<std::string, Entry> hosts_;
};

}  // namespace tolvex::gateway
