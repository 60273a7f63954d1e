// SPDX-License-Identifier: Apache-2.0
// The password-guessing rule (GuessGuard) and the host ID reservations (HostReservations)
// as the hub asks them: kept in this process (LocalAdmission, the default), or shared by
// the nodes of a cluster (SharedAdmission, cluster/shared_admission.hpp), with the same
// rules. An Error means the shared store could not be asked; the hub then refuses.
// Thread-safety: the hub calls these under its lock; implementations need no more.
#pragma once

#include <string>

#include "guess_guard.hpp"
#include "host_reservations.hpp"
#include "util/error.hpp"

namespace tolvex::gateway {

class AdmissionRules {
 public:
  virtual ~AdmissionRules() = default;
  // HostReservations::Permits / Seen.
  virtual Result<bool> Permits(const std::string& id, const std::string& hash) = 0;
  virtual Error Seen(const std::string& id, const std::string& hash) = 0;
  // GuessGuard::Check / RecordFailure / RecordSuccess.
  virtual Result<GuessGuard::Verdict> Check(const std::string& addr, const std::string& host, int64_t* waitMs) = 0;
  virtual Error RecordFailure(const std::string& addr, const std::string& host) = 0;
  virtual Error RecordSuccess(const std::string& addr, const std::string& host) = 0;
};

class LocalAdmission : public AdmissionRules {
 public:
  LocalAdmission(GuessGuard& guard, HostReservations& reservations) : guard_(guard), reservations_(reservations) {}
  Result<bool> Permits(const std::string& id, const std::string& hash) override {
    return reservations_.Permits(id, hash);
  }
  Error Seen(const std::string& id, const std::string& hash) override {
    reservations_.Seen(id, hash);
    return {};
  }
  Result<GuessGuard::Verdict> Check(const std::string& addr, const std::string& host, int64_t* waitMs) override {
    return guard_.Check(addr, host, waitMs);
  }
  Error RecordFailure(const std::string& addr, const std::string& host) override {
    guard_.RecordFailure(addr, host);
    return {};
  }
  Error RecordSuccess(const std::string& addr, const std::string& host) override {
    guard_.RecordSuccess(addr, host);
    return {};
  }

 private:
  GuessGuard& guard_;
  HostReservations& reservations_;
};

}  // namespace tolvex::gateway
