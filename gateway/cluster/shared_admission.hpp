// SPDX-License-Identifier: Apache-2.0
// The guessing counters and ID reservations kept in the cluster's store, so every node
// applies one rule: N nodes give no more guesses than one. Each operation loads the
// records it needs (one address, one host), runs the single-node rule (GuessGuard,
// HostReservations) on them and writes back what changed, compare-and-set, trying again
// when another node changed them meanwhile.
// Thread-safety: as the store's.
#pragma once

#include "admission.hpp"
#include "cluster/cluster_store.hpp"
#include "util/clock.hpp"

namespace tolvex::gateway {

class SharedAdmission : public AdmissionRules {
 public:
  SharedAdmission(ClusterStore& store, GuessGuard::Limits guessing, HostReservations::Limits reservations,
                  Clock& clock)
      : store_(store), guessing_(guessing), reservations_(reservations), clock_(clock) {}

  Result<bool> Permits(const std::string& id, const std::string& hash) override;
  Error Seen(const std::string& id, const std::string& hash) override;
  Result<GuessGuard::Verdict> Check(const std::string& addr, const std::string& host, int64_t* waitMs) override;
  Error RecordFailure(const std::string& addr, const std::string& host) override;
  Error RecordSuccess(const std::string& addr, const std::string& host) override;

 private:
  enum class Op { kCheck, kFailure, kSuccess };
  Result<GuessGuard::Verdict> guess(Op op, const std::string& addr, const std::string& host,
                                    int64_t* waitMs = nullptr);
  Result<std::string> reservationRecord(const std::string& id, HostReservations& r);

  ClusterStore& store_;
  const GuessGuard::Limits guessing_;
  const HostReservations::Limits reservations_;
  Clock& clock_;
};

}  // namespace tolvex::gateway
