// SPDX-License-Identifier: Apache-2.0
// The rule against guessing a host's access password (six symbols: a few hundred thousand
// values, so trying must be made slow, not merely paced):
// - per source address, across all hosts: the first `addressFree` wrong passwords cost
//   nothing, each further one blocks the address for a time that doubles from
//   `addressFirstBlock` up to `addressMaxBlock` (a day); one failure is forgiven per
//   `addressForget` of quiet, so in the long run an address gets about one guess a day;
// - per host: at most `hostDaily` wrong passwords within `hostWindow` from addresses
//   that never gave the right password for it; then such addresses are refused for it;
// - an address that gave the right password for a host within `trustFor` (30 days) is
//   never refused for that host because of other addresses' failures.
// While refused, an attempt is not checked at all, so refusals tell nothing of the password.
// Times are wall-clock milliseconds so that the state survives a restart (Save/Load).
// Thread-safety: none; the hub calls it under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace tolvex::gateway {

class GuessGuard {
 public:
  struct Limits {
    int addressFree = 3;
    Clock::Duration addressFirstBlock = std::chrono::minutes(15);
    Clock::Duration addressMaxBlock = std::chrono::hours(24);
    Clock::Duration addressForget = std::chrono::hours(24);
    int addressMaxLevel = 14;  // failures remembered at most (3 days of quiet past the cap)
    int hostDaily = 20;
    Clock::Duration hostWindow = std::chrono::hours(24);
    Clock::Duration trustFor = std::chrono::hours(24 * 30);
    size_t maxAddresses = 100000;     // table bound; entries that matter least go first
    size_t maxTrustedPerHost = 32;  // oldest trust goes first
  };

  enum class Verdict { kAllowed, kAddressBlocked, kHostLocked };

  GuessGuard(Limits limits, Clock& clock) : limits_(limits), clock_(clock) {}

  // May `addr` try a password for `host` now? When refused and waitMs is given: the
  // milliseconds until it may (the address's block ends, or the oldest counted failure for
  // the host leaves its window).
  Verdict Check(const std::string& addr, const std::string& host, int64_t* waitMs = nullptr);
  void RecordFailure(const std::string& addr, const std::string& host);
  void RecordSuccess(const std::string& addr, const std::string& host);
  // Milliseconds until `addr` may try again (0: now).
  int64_t AddressWaitMs(const std::string& addr);

  // Changed since the last Save()?
  bool dirty() const { return dirty_; }
  std::string Save();
  Error Load(const std::string& json);
  size_t addresses() const { return addresses_.size(); }

 private:
  struct Address {
    int level = 0;          // failures remembered
    int64_t lastMs = 0;    // last failure, or when the level was last lowered
    int64_t untilMs = 0;   // blocked until
  };
  struct Host {
    std::deque<int64_t> failures;           // untrusted failures within the window
    std::map<std::string, int64_t> trusted;  // address -> last right password
  };

  int64_t nowMs() { return clock_.UnixMillis(); }
  static int64_t ms(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  void decay(Address& a, int64_t now);
  bool trusted(Host& h, const std::string& addr, int64_t now);
  void pruneHost(Host& h, int64_t now);
  void pruneAddresses(int64_t now);

  const Limits limits_;
  Clock& clock_;
  std::map<std::string, Address> addresses_;
  std::map<std::string, Host> hosts_;
  bool dirty_ = false;
};

}  // namespace tolvex::gateway
