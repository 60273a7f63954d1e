// The "list_hosts" payload a viewer gets: a JSON array of "ID" or "ID (hostname)". The reply
// carries it in base64 inside a JSON message, so the list is cut to what fits one frame.
// Used by the hub for its own hosts and for the cluster's list from the store.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/frame.hpp"

namespace tolvex::gateway {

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
