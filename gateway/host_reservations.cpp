#include "host_reservations.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace tolvex::gateway {

namespace {

bool sameHash(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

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
  if (nowMs() - it->second.seenMs > ms(limits_.keep)) {
    ids_.erase(it);
    dirty_ = true;
    return true;
  }
  return sameHash(it->second.hash, ToLower(hash));
}

void HostReservations::Seen(const std::string& id, const std::string& hash) {
  if (hash.empty()) return;
  int64_t now = nowMs();
  std::string h = ToLower(hash);
  auto it = ids_.find(id);
  if (it == ids_.end() || it->second.hash != h) {
    if (it == ids_.end() && ids_.size() >= limits_.maxIds) {
      prune(now);
      if (ids_.size() >= limits_.maxIds) return;  // full of live reservations: the newcomer is not kept
    }
    ids_[id] = Entry{h, now};
    dirty_ = true;
    return;
  }
  if (now - it->second.seenMs > ms(limits_.refresh)) dirty_ = true;
  it->second.seenMs = now;
}

std::string HostReservations::Save() {
  prune(nowMs());
  nlohmann::json ids = nlohmann::json::object();
  for (const auto& [id, e] : ids_) ids[id] = {{"hash", e.hash}, {"seen", e.seenMs}};
  dirty_ = false;
  return nlohmann::json{{"version", 1}, {"hosts", ids}}.dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace);
}

Error HostReservations::Load(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    std::map<std::string, Entry> ids;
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
