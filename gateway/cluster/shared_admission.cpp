// SPDX-License-Identifier: Apache-2.0
#include "cluster/shared_admission.hpp"

#include <nlohmann/json.hpp>

namespace tolvex::gateway {

namespace {

using json = nlohmann::json;
// The number of read-compute-swap rounds guess tries before giving up when other nodes keep
// changing the same records.
constexpr int kAttempts = 8;

// An absent key gives an empty string, which SwapRecords takes as a delete. Invalid UTF-8 is
// replaced rather than thrown on.
std::string dumpOrEmpty(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// A record another node wrote is trusted as far as its shape; a damaged one counts as none.
json parsedOr(const std::string& text) {
  // With exceptions off, a parse failure yields a discarded value rather than an object. That case
  // and any non-object both map to null.
  if (text.empty()) return nullptr;
  auto j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json(nullptr);
}

}  // namespace

// Builds a GuessGuard state holding only this address and this host, from their two records, then
// applies op. For a write op it swaps both records back only if neither changed since they were
// read, and rereads and recomputes after a conflict.
Result<GuessGuard::Verdict> SharedAdmission::guess(Op op, const std::string& addr, const std::string& host,
                                                   int64_t* waitMs) {
  const std::string akey = ClusterStore::GuessAddressKey(addr);
  const std::string hkey = ClusterStore::GuessHostKey(host);
  // An address is remembered while it may still be blocked or forgiven; a host while its
  // trusted addresses count.
  const auto aTtl = std::chrono::duration_cast<ClusterStore::Ms>(
      guessing_.addressForget * (guessing_.addressMaxLevel + 1) + guessing_.addressMaxBlock);
  // Worked example: a trustFor of 7 days and a hostWindow of 1 day keep the host record for 8 days
  // after its last write.
  const auto hTtl = std::chrono::duration_cast<ClusterStore::Ms>(guessing_.trustFor + guessing_.hostWindow);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto cur = store_.GetRecords({akey, hkey});
    if (!cur.ok()) return cur.error();
    json state{{"version", 1}, {"addresses", json::object()}, {"hosts", json::object()}};
    // A missing or damaged record simply leaves its entry out, so GuessGuard treats it as new.
    if (json a = parsedOr((*cur)[0]); !a.is_null()) state["addresses"][addr] = a;
    if (json h = parsedOr((*cur)[1]); !h.is_null()) state["hosts"][host] = h;
    GuessGuard g(guessing_, clock_);
    if (g.Load(state.dump()).ok() == false) {
      // Damaged records: start this address and host afresh rather than refuse for ever.
      (void)g.Load(R"({"version":1,"addresses":{},"hosts":{}})");
    }
    GuessGuard::Verdict v = GuessGuard::Verdict::kAllowed;
    switch (op) {
      case Op::kCheck:
        v = g.Check(addr, host, waitMs);
        break;
      case Op::kFailure:
        g.RecordFailure(addr, host);
        break;
      case Op::kSuccess:
        g.RecordSuccess(addr, host);
        break;
    }
    json saved = json::parse(g.Save());
    std::string newA = dumpOrEmpty(saved["addresses"], addr);
    std::string newH = dumpOrEmpty(saved["hosts"], host);
    // waitMs has already been filled by Check, and a check is answered from the records as read.
    if (op == Op::kCheck) return v;  // a check changes nothing worth a write
    // The comparison uses the raw text that was read, so even a damaged record is overwritten only
    // if no other node rewrote it meanwhile.
    auto swapped = store_.SwapRecords(akey, (*cur)[0], newA, aTtl, hkey, (*cur)[1], newH, hTtl);
    if (!swapped.ok()) return swapped.error();
    if (*swapped) return v;
  }
  return Error::New("guessing counters: too many concurrent changes");
}

Result<GuessGuard::Verdict> SharedAdmission::Check(const std::string& addr, const std::string& host,
                                                   int64_t* waitMs) {
  return guess(Op::kCheck, addr, host, waitMs);
}

Error SharedAdmission::RecordFailure(const std::string& addr, const std::string& host) {
  auto r = guess(Op::kFailure, addr, host);
  return r.ok() ? Error() : r.error();
}

Error SharedAdmission::RecordSuccess(const std::string& addr, const std::string& host) {
  auto r = guess(Op::kSuccess, addr, host);
  return r.ok() ? Error() : r.error();
}

// Loads this ID's reservation, or an empty state if it is absent or damaged, into r. It returns
// the stored text unchanged.
Result<std::string> SharedAdmission::reservationRecord(const std::string& id, HostReservations& r) {
  auto cur = store_.GetRecord(ClusterStore::ReservationKey(id));
  if (!cur.ok()) return cur.error();
  json state{{"version", 1}, {"hosts", json::object()}};
  if (json e = parsedOr(*cur); !e.is_null()) state["hosts"][id] = e;
  if (!r.Load(state.dump()).ok()) (void)r.Load(R"({"version":1,"hosts":{}})");
  return *cur;
}

Result<bool> SharedAdmission::Permits(const std::string& id, const std::string& hash) {
  HostReservations r(reservations_, clock_);
  auto cur = reservationRecord(id, r);
  if (!cur.ok()) return cur.error();
  return r.Permits(id, hash);
}

Error SharedAdmission::Seen(const std::string& id, const std::string& hash) {
  // An empty hash records nothing and costs no round trip.
  if (hash.empty()) return {};
  HostReservations r(reservations_, clock_);
  auto cur = reservationRecord(id, r);
  if (!cur.ok()) return cur.error();
  r.Seen(id, hash);
  json saved = json::parse(r.Save());
  // The whole record is rewritten with a fresh expiry of reservations_.keep, so each Seen restarts
  // the expiry period.
  return store_.PutRecord(ClusterStore::ReservationKey(id), dumpOrEmpty(saved["hosts"], id),
                          std::chrono::duration_cast<ClusterStore::Ms>(reservations_.keep));
}

}  // namespace tolvex::gateway
