// SPDX-License-Identifier: Apache-2.0
// The "list_hosts" payload a viewer gets: a JSON array of "ID" or "ID (hostname)". The reply
// carries it in base64 inside a JSON message, so the list is cut to what fits one frame.
// Used by the hub for its own hosts and for the cluster's list from the store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/frame.hpp"

namespace tolvex::gateway {

// C0 controls, DEL and the C1 controls (U+0080..U+009F, two bytes in UTF-8).
inline bool HasControlChar(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// A host's ID and name within the bounds a hello must keep (ID 1 to 64 bytes, name up to
// 256, no control characters); texts read back from the cluster's store are held to them
// again, since anyone who reaches the store could have written them.
inline bool HostTextsClean(std::string_view id, std::string_view hostname) {
  constexpr size_t kMaxID = 64, kMaxHostname = 256;
  return !id.empty() && id.size() <= kMaxID && hostname.size() <= kMaxHostname && !HasControlChar(id) &&
         !HasControlChar(hostname);
}

class HostList {
 public:
  // Adds one host; false (and nothing added) once it would not fit.
  bool Add(const std::string& id, const std::string& hostname) {
    constexpr size_t kEnvelope = 64;
    constexpr size_t kBudget = (MaxFrameSize - kEnvelope) / 4 * 3;
    std::string entry = nlohmann::json(hostname.empty() ? id : fmt::format("{} ({})", id, hostname))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (out_.size() + entry.size() + 2 > kBudget) return false;
    if (listed_ > 0) out_ += ',';
    out_ += entry;
    ++listed_;
    return true;
  }
  size_t Listed() const { return listed_; }
  // The JSON array.
  std::string Text() const { return out_ + ']'; }

 private:
  std::string out_ = "[";
  size_t listed_ = 0;
};

}  // namespace tolvex::gateway
