// SPDX-License-Identifier: Apache-2.0
// The hosts of the gateway load benchmarks: each sends one screen picture every 1/30 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "protocol/gateway_conn.hpp"

namespace tolvex::bench {

// Sends `jpeg` from `host` at 30 pictures a second until `stop` or a failed write. Host
// number `index` starts `index % 33` ms late, so the hosts of one load do not send in step.
// Counts each picture sent in `sent` when given.
inline void SendPicturesAt30Fps(GatewayConn& host, const std::string& jpeg, int index, const std::atomic<bool>& stop,
                                std::atomic<uint64_t>* sent = nullptr) {
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(index % 33);
  while (!stop.load()) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(33333);
    if (!host.SendScreenFrame(jpeg).ok()) return;
    if (sent != nullptr) sent->fetch_add(1);
  }
}

}  // namespace tolvex::bench
