// SPDX-License-Identifier: Apache-2.0
#include "log_limit.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace tolvex::gateway {

bool LogLimiter::Allow(uint64_t* held) {
  auto now = clock_.Now();
  MutexLock lock(mu_);
  if (any_) {
    // A clock behind the last look (tests that share a limiter) opens the gate too.
    double refill = now < last_ ? burst_ : std::chrono::duration<double>(now - last_) / std::chrono::duration<double>(every_);
    tokens_ = std::min(burst_, tokens_ + refill);
  }
  any_ = true;
  last_ = now;
  if (tokens_ < 1.0) {
    ++held_;
    return false;
  }
  tokens_ -= 1.0;
  *held = held_;
  held_ = 0;
  return true;
}

uint64_t LogLimiter::heldBack() {
  MutexLock lock(mu_);
  return held_;
}

std::string PeerText(std::string_view s, size_t max) {
  if (s.size() <= max) return Quote(s);
  size_t cut = max;
  // Back to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return Quote(s.substr(0, cut)) + "...";
}

}  // namespace tolvex::gateway
