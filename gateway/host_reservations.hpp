// Host IDs reserved for the password hash they registered with: for `keep` (30 days)
// after the host was last online, a hello with that ID and another hash, or none, is
// refused, so nobody can take a host's ID by saying hello first (after a gateway restart,
// say). Kept in the state folder (Save/Load) with wall-clock times.
// Thread-safety: none; the hub calls it under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace tolvex::gateway {

class HostReservations {
 public:
  struct Limits {
    Clock::Duration keep = std::chrono::hours(24 * 30);
    // A host seen again is written back only when its record is older than this, so
    // reconnecting hosts do not rewrite the file each time.
    Clock::Duration refresh = std::chrono::hours(1);
    size_t maxIds = 200000;
  };

  HostReservations(Limits limits, Clock& clock) : limits_(limits), clock_(clock) {}

  // May a host say hello as `id` with `hash` (empty: none)? Case of the hex digits aside,
  // the hash must be the one reserved, when one is.
  bool Permits(const std::string& id, const std::string& hash);
  // The host `id` is online (or just went offline) with `hash`: (re)reserve it from now.
  // An empty hash reserves nothing.
  void Seen(const std::string& id, const std::string& hash);
  bool Reserved(const std::string& id);

  bool dirty() const { return dirty_; }
  std::string Save();
  Error Load(const std::string& json);
  size_t size() const { return ids_.size(); }

 private:
  struct Entry {
    std::string hash;  // lower case
    int64_t seenMs = 0;
  };
  int64_t nowMs() { return clock_.UnixMillis(); }
  static int64_t ms(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  void prune(int64_t now);

  const Limits limits_;
  Clock& clock_;
  std::map<std::string, Entry> ids_;
  bool dirty_ = false;
};

}  // namespace tolvex::gateway
