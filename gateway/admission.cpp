/*
 * Counts each host ID's failed attempts inside a sliding time window and locks the ID once the
 * count reaches the limit. RecordFailure drops timestamps older than the window before adding the
 * new one, while Locked only compares the clock with the lock's end.
 */
#include "admission.hpp"

namespace tolvex::gateway {

void AttemptLimiter::prune(Entry& e, Clock::TimePoint now) {
  while (!e.failures.empty() && now - e.failures.front() >= limits_.window) e.failures.pop_front();
}

void AttemptLimiter::pruneAll(Clock::TimePoint now) {
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    prune(it->second, now);
    // An entry goes only once it has no failures left and its lock has ended.
    if (it->second.failures.empty() && now >= it->second.locked_until) {
      it = hosts_.erase(it);
    } else {
      ++it;
    }
  }
}

bool AttemptLimiter::Locked(const std::string& host_id) {
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) return false;
  return clock_.Now() < it->second.locked_until;
}

bool AttemptLimiter::RecordFailure(const std::string& host_id) {
  Clock::TimePoint now = clock_.Now();
  // Entries of hosts nobody tries any more go away, so the table stays small.
  if (hosts_.size() >= 1024) pruneAll(now);
  Entry& e = hosts_[host_id];
  prune(e, now);
  e.failures.push_back(now);
  // With max_failures 5, the fifth failure inside the window locks the ID; clearing the list makes
  // counting restart from zero afterwards.
  if (static_cast<int>(e.failures.size()) >= limits_.max_failures) {
    e.locked_until = now + limits_.lockout;
    e.failures.clear();
    return true;
  }
  return false;
}

}  // namespace tolvex::gateway
