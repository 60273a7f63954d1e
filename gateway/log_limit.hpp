// SPDX-License-Identifier: Apache-2.0
// Log lines about what unknown peers do (refused requests, closed links without hello, a
// full store queue) are limited per kind: at most one line a second (after a first burst,
// one line unless the kind asks for more), which says how many lines of its kind were held
// back since the last one, so a crowd of peers cannot flood the log. PeerText cuts and escapes a text a peer chose before it goes into a line.
// Thread-safety: Allow and Printf may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/mutex.hpp"

namespace tolvex::gateway {

class LogLimiter {
 public:
  explicit LogLimiter(Clock& clock, double burst = 1, Clock::Duration every = std::chrono::seconds(1))
      : clock_(clock), every_(every), burst_(burst), tokens_(burst) {}

  // True when a line of this kind may be written now; `held` is then the number of lines
  // held back since the last one (and the count starts again).
  bool Allow(uint64_t* held) EXCLUDES(mu_);

  // Writes the line when allowed, with " (N similar lines held back)" when some were.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) EXCLUDES(mu_) {
    uint64_t held = 0;
    if (!Allow(&held)) return;
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    if (held > 0) line += fmt::format(" ({} similar lines held back)", held);
    log::Line(line);
  }

  uint64_t heldBack() EXCLUDES(mu_);

 private:
  Clock& clock_;
  const Clock::Duration every_;
  const double burst_;
  Mutex mu_;
  double tokens_ GUARDED_BY(mu_);  // lines that may go out now
  bool any_ GUARDED_BY(mu_) = false;
  Clock::TimePoint last_ GUARDED_BY(mu_){};
  uint64_t held_ GUARDED_BY(mu_) = 0;
};

// A peer's text for a log line: at most `max` bytes of it (cut on a character boundary,
// "..." added), quoted, control characters and invalid UTF-8 escaped.
std::string PeerText(std::string_view s, size_t max = 64);

}  // namespace tolvex::gateway
