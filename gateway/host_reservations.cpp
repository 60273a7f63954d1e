// SPDX-License-Identifier: Apache-2.0
#include "host_reservations.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace tolvex::gateway {

namespace {

// Compares in time that does not depend on where the bytes differ; unequal lengths return false
// before any byte is read.
bool sameHash(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Erases every record whose host was last seen more than `keep` ago, marking the set changed if
// any went.
void HostReservations::prune(int64_t now) {
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (now - it->second.seenMs > ms(limits_.keep)) {
      it = ids_.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

bool HostReservations::Reserved(const std::string& id) {
  auto it = ids_.find(id);
  return it != ids_.end() && nowMs() - it->second.seenMs <= ms(limits_.keep);
}

bool HostReservations::Permits(const std::string& id, const std::string& hash) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return true;
  // An expired reservation is erased here rather than left for prune, so the first hello after
  // `keep` may use the ID with any hash.
  if (nowMs() - it->second.seenMs > ms(limits_.keep)) {
    ids_.erase(it);
    dirty_ = true;
    return true;
  }
  // Stored hashes are lower case (Seen, Load), so lowering the offered one lets "ABCD" match
  // "abcd".
  return sameHash(it->second.hash, ToLower(hash));
}

void HostReservations::Seen(const std::string& id, const std::string& hash) {
  if (hash.empty()) return;
  int64_t now = nowMs();
  std::string h = ToLower(hash);
  auto it = ids_.find(id);
  if (it == ids_.end() || it->second.hash != h) {
    // Only a newcomer triggers pruning when full; an existing ID whose hash changes is overwritten
    // even at the bound.
    if (it == ids_.end() && ids_.size() >= limits_.maxIds) {
      prune(now);
      if (ids_.size() >= limits_.maxIds) return;  // full of live reservations: the newcomer is not kept
    }
    ids_[id] = Entry{h, now};
    dirty_ = true;
    return;
  }
  // seenMs moves on every call, but the set is marked for saving only when the previous sighting
  // is over `refresh` old: seen at 0:00 then 0:30, not marked; at 0:00 then 1:30, marked.
  if (now - it->second.seenMs > ms(limits_.refresh)) dirty_ = true;
  it->second.seenMs = now;
}

HostReservations::Snapshot HostReservations::TakeSnapshot() {
  const int64_t now = nowMs();
  Snapshot out;
  out.reserve(ids_.size());
  for (auto it = ids_.begin(); it != ids_.end();) {
    // Expired records go without setting dirty_, since it is cleared below and the snapshot leaves
    // them out.
    if (now - it->second.seenMs > ms(limits_.keep)) {
      it = ids_.erase(it);
    } else {
      out.emplace_back(it->first, it->second);
      ++it;
    }
  }
  dirty_ = false;
  return out;
}

std::string HostReservations::Serialize(const Snapshot& snap) {
  nlohmann::json ids = nlohmann::json::object();
  for (const auto& [id, e] : snap) ids[id] = {{"hash", e.hash}, {"seen", e.seenMs}};
  return nlohmann::json{{"version", 1}, {"hosts", ids}}.dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace);
}

double NewIdLimiter::tokensAt(const Bucket& b, Clock::TimePoint now) const {
  // Tokens grow by one per `refill`, capped at `burst`: 10.5 tokens 90 s ago with a one-minute
  // refill gives 12.0; the max keeps a clock that went back from taking tokens away.
  double refilled = std::chrono::duration<double>(now - b.at) / std::chrono::duration<double>(limits_.refill);
  return std::min(static_cast<double>(limits_.burst), b.tokens + std::max(0.0, refilled));
}

bool NewIdLimiter::Take(const std::string& key, Clock::TimePoint now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= limits_.maxAddresses) {
      std::erase_if(buckets_, [&](const auto& kv) { return tokensAt(kv.second, now) >= limits_.burst; });
      if (buckets_.size() >= limits_.maxAddresses) return false;
    }
    it = buckets_.emplace(key, Bucket{static_cast<double>(limits_.burst), now}).first;
  }
  double t = tokensAt(it->second, now);
  if (t < 1.0) return false;
  // The fraction of a token already earned is kept by storing the refilled count with now as its
  // time.
  it->second = Bucket{t - 1.0, now};
  return true;
}

Error HostReservations::Load(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    std::map<std::string, Entry> ids;
    // The table is built aside and swapped in only if every entry parses, so a bad file leaves the
    // current reservations untouched.
    for (const auto& [id, v] : j.at("hosts").items()) {
      ids[id] = Entry{ToLower(v.at("hash").get<std::string>()), v.at("seen").get<int64_t>()};
    }
    ids_ = std::move(ids);
    dirty_ = false;
    return {};
  } catch (const std::exception& e) {
    return Errorf("host reservations: {}", e.what());
  }
}

}  // namespace tolvex::gateway
