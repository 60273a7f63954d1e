// SPDX-License-Identifier: Apache-2.0
#include "guess_guard.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tolvex::gateway {

// Lowers the level by one for each full addressForget step of quiet time. For example, with a step
// of 60000, lastMs 0, untilMs 30000 and now 150000: from is 30000, n is 2, level 5 becomes 3, and
// lastMs becomes 150000. lastMs moves by whole steps only, so a partial step carries over to the
// next call.
void GuessGuard::decay(Address& a, int64_t now) {
  int64_t step = ms(limits_.addressForget);
  if (a.level <= 0 || step <= 0 || now <= a.lastMs) return;
  // Quiet counts from the end of a block: waiting out a block forgives nothing.
  int64_t from = std::max(a.lastMs, a.untilMs);
  if (now <= from) return;
  int64_t n = (now - from) / step;
  if (n <= 0) return;
  a.level = static_cast<int>(std::max<int64_t>(0, a.level - n));
  a.lastMs = from + n * step;
  a.untilMs = std::min(a.untilMs, a.lastMs);
  dirty_ = true;
}

// An address is trusted for a host only if it succeeded there within trustFor.
bool GuessGuard::trusted(Host& h, const std::string& addr, int64_t now) {
  auto it = h.trusted.find(addr);
  return it != h.trusted.end() && now - it->second <= ms(limits_.trustFor);
}

void GuessGuard::pruneHost(Host& h, int64_t now) {
  // Failures are stored in time order, so popping from the front removes those older than
  // hostWindow.
  while (!h.failures.empty() && now - h.failures.front() >= ms(limits_.hostWindow)) {
    h.failures.pop_front();
    dirty_ = true;
  }
  for (auto it = h.trusted.begin(); it != h.trusted.end();) {
    if (now - it->second > ms(limits_.trustFor)) {
      it = h.trusted.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

// First forgets addresses that have decayed to level 0 and are no longer blocked. If the map is
// still at its cap, it cuts down to three quarters of the cap, lowest levels first; for example,
// with a cap of 1000 it drops 250. Ties are broken by address string.
void GuessGuard::pruneAddresses(int64_t now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    decay(it->second, now);
    if (it->second.level == 0 && it->second.untilMs <= now) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
  // Still too many (a flood from very many addresses): the lowest levels go first, so the
  // addresses that guessed most are the ones remembered.
  if (addresses_.size() >= limits_.maxAddresses) {
    std::vector<std::pair<int, std::string>> byLevel;
    for (const auto& [k, a] : addresses_) byLevel.emplace_back(a.level, k);
    std::sort(byLevel.begin(), byLevel.end());
    size_t drop = addresses_.size() - limits_.maxAddresses * 3 / 4;
    for (size_t i = 0; i < drop && i < byLevel.size(); ++i) addresses_.erase(byLevel[i].second);
  }
  dirty_ = true;
}

// The address block is checked before the host lock. A trusted address gets past a host lock but
// not past its own address block.
GuessGuard::Verdict GuessGuard::Check(const std::string& addr, const std::string& host, int64_t* waitMs) {
  int64_t now = nowMs();
  if (waitMs) *waitMs = 0;
  if (auto it = addresses_.find(addr); it != addresses_.end()) {
    decay(it->second, now);
    if (now < it->second.untilMs) {
      if (waitMs) *waitMs = it->second.untilMs - now;
      return Verdict::kAddressBlocked;
    }
  }
  auto h = hosts_.find(host);
  if (h == hosts_.end()) return Verdict::kAllowed;
  pruneHost(h->second, now);
  if (static_cast<int>(h->second.failures.size()) >= limits_.hostDaily && !trusted(h->second, addr, now)) {
    // The wait lasts until the oldest counted failure leaves the window, and is at least 1 ms.
    if (waitMs) *waitMs = std::max<int64_t>(1, h->second.failures.front() + ms(limits_.hostWindow) - now);
    return Verdict::kHostLocked;
  }
  return Verdict::kAllowed;
}

int64_t GuessGuard::AddressWaitMs(const std::string& addr) {
  auto it = addresses_.find(addr);
  if (it == addresses_.end()) return 0;
  return std::max<int64_t>(0, it->second.untilMs - nowMs());
}

void GuessGuard::RecordFailure(const std::string& addr, const std::string& host) {
  int64_t now = nowMs();
  // Pruning runs only when a new address would push the map past its cap.
  if (addresses_.size() >= limits_.maxAddresses && !addresses_.count(addr)) pruneAddresses(now);
  Address& a = addresses_[addr];
  decay(a, now);
  a.level = std::min(a.level + 1, limits_.addressMaxLevel);
  a.lastMs = now;
  // Blocks begin at the first level above addressFree and double with each level, capped at
  // addressMaxBlock. With addressFree 3 and a 1 s first block, level 5 gives a block of 1 s << 1 =
  // 2 s. Limiting doublings to 30 keeps the shift in range.
  if (a.level > limits_.addressFree) {
    int doublings = std::min(a.level - limits_.addressFree - 1, 30);
    int64_t block = std::min(ms(limits_.addressFirstBlock) << doublings, ms(limits_.addressMaxBlock));
    a.untilMs = now + block;
  }
  Host& h = hosts_[host];
  pruneHost(h, now);
  // Failures from a trusted address do not count toward the host lock. The list keeps at most
  // hostDaily entries.
  if (!trusted(h, addr, now)) {
    h.failures.push_back(now);
    while (static_cast<int>(h.failures.size()) > limits_.hostDaily) h.failures.pop_front();
  }
  dirty_ = true;
}

void GuessGuard::RecordSuccess(const std::string& addr, const std::string& host) {
  int64_t now = nowMs();
  Host& h = hosts_[host];
  pruneHost(h, now);
  h.trusted[addr] = now;
  // Past maxTrustedPerHost, the address trusted longest ago is evicted.
  while (h.trusted.size() > limits_.maxTrustedPerHost) {
    auto oldest = std::min_element(h.trusted.begin(), h.trusted.end(),
                                   [](const auto& x, const auto& y) { return x.second < y.second; });
    h.trusted.erase(oldest);
  }
  dirty_ = true;
}

// Decays and prunes before writing, so expired entries are left out of the saved text. Hosts with
// nothing left are also removed from memory. The replace handler substitutes invalid UTF-8 in keys
// instead of throwing.
std::string GuessGuard::Save() {
  int64_t now = nowMs();
  nlohmann::json addrs = nlohmann::json::object();
  for (auto& [k, a] : addresses_) {
    decay(a, now);
    if (a.level == 0 && a.untilMs <= now) continue;
    addrs[k] = {{"level", a.level}, {"last", a.lastMs}, {"until", a.untilMs}};
  }
  nlohmann::json hosts = nlohmann::json::object();
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    pruneHost(it->second, now);
    if (it->second.failures.empty() && it->second.trusted.empty()) {
      it = hosts_.erase(it);
      continue;
    }
    hosts[it->first] = {{"failures", it->second.failures}, {"trusted", it->second.trusted}};
    ++it;
  }
  dirty_ = false;
  return nlohmann::json{{"version", 1}, {"addresses", addrs}, {"hosts", hosts}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses into temporary maps and installs them only after every entry is read, so a failed load
// leaves the current state unchanged. Any missing key or wrong type throws from at or get and is
// returned as an error.
Error GuessGuard::Load(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    std::map<std::string, Address> addrs;
    std::map<std::string, Host> hosts;
    for (const auto& [k, v] : j.at("addresses").items()) {
      Address a;
      a.level = std::clamp(v.at("level").get<int>(), 0, limits_.addressMaxLevel);
      a.lastMs = v.at("last").get<int64_t>();
      a.untilMs = v.at("until").get<int64_t>();
      addrs[k] = a;
      // Stops reading addresses once maxAddresses is reached.
      if (addrs.size() >= limits_.maxAddresses) break;
    }
    for (const auto& [k, v] : j.at("hosts").items()) {
      Host h;
      for (const auto& t : v.at("failures")) h.failures.push_back(t.get<int64_t>());
      // Sorting restores time order, which pruneHost depends on when it pops from the front.
      std::sort(h.failures.begin(), h.failures.end());
      while (static_cast<int>(h.failures.size()) > limits_.hostDaily) h.failures.pop_front();
      for (const auto& [a, t] : v.at("trusted").items()) h.trusted[a] = t.get<int64_t>();
      hosts[k] = std::move(h);
    }
    addresses_ = std::move(addrs);
    hosts_ = std::move(hosts);
    dirty_ = false;
    return {};
  } catch (const std::exception& e) {
    return Errorf("guessing counters: {}", e.what());
  }
}

}  // namespace tolvex::gateway
