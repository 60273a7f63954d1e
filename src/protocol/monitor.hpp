// SPDX-License-Identifier: Apache-2.0
// MonitorInfo: one display as the viewer sees it, carried in the "monitors" list of a
// "monitor_list" message. Kept apart from protocol.hpp so that capture can fill it without
// linking the protocol library. JSON keys: "index", "name", "width", "height", "primary",
// every one always written (see protocol.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace tolvex {

struct MonitorInfo {
  int64_t Index = 0;   // 0-based; the value a viewer sends back in "select_monitor"
  std::string Name;    // "Ekran 1" for display 0
  int64_t Width = 0;   // native size in pixels
  int64_t Height = 0;
  bool Primary = false;  // true for index 0 only

  bool operator==(const MonitorInfo&) const = default;
};

}  // namespace tolvex
