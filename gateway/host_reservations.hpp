// SPDX-License-Identifier: Apache-2.0
// Host IDs reserved for the password hash they registered with: for `keep` (30 days)
// after the host was last online, a hello with that ID and another hash, or none, is
// refused, so nobody can take a host's ID by saying hello first (after a gateway restart,
// say). Kept in the state folder (Save/Load) with wall-clock times.
// Thread-safety: none; the hub calls it under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

  struct Entry {
    std::string hash;  // lower case
    int64_t seenMs = 0;
  };
  // The records as they are now (expired ones left out); taking it marks them saved. The
  // hub takes it under its lock and turns it into text (Serialize) after letting go.
  using Snapshot = std::vector<std::pair<std::string, Entry>>;
  Snapshot TakeSnapshot();
  static std::string Serialize(const Snapshot& s);

  bool dirty() const { return dirty_; }
  std::string Save() { return Serialize(TakeSnapshot()); }
  Error Load(const std::string& json);
  size_t size() const { return ids_.size(); }

 private:
  int64_t nowMs() { return clock_.UnixMillis(); }
  static int64_t ms(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  void prune(int64_t now);

  const Limits limits_;
  Clock& clock_;
  std::map<std::string, Entry> ids_;
  bool dirty_ = false;
};

// How many host IDs never seen before one address may register: a burst, then one per
// `refill`, so nobody can fill the reservations with throwaway IDs. Addresses are keyed
// by AddressKey; their number is bounded (when full, those back at a full burst are
// forgotten; while still full, new IDs are refused).
// Thread-safety: none; the hub calls it under its lock.
class NewIdLimiter {
 public:
  struct Limits {
    size_t burst = 60;
    Clock::Duration refill = std::chrono::minutes(1);
    size_t maxAddresses = 65536;
  };
  explicit NewIdLimiter(Limits limits) : limits_(limits) {}
  // Takes one registration for `key`; false when it has none left.
  bool Take(const std::string& key, Clock::TimePoint now);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::TimePoint at{};
  };
  double tokensAt(const Bucket& b, Clock::TimePoint now) const;

  const Limits limits_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace tolvex::gateway
