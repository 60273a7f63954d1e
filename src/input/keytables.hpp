// SPDX-License-Identifier: Apache-2.0
// Translations of the viewer's browser key codes (KeyboardEvent.keyCode numbering) into
// the two vocabularies input injection speaks: Linux input key codes for the virtual
// keyboard, and X keysym names for xdotool and xte. Lookups are exact; a code missing
// from a table cannot be injected through that path.
// Thread-safety: the tables are built during static initialisation and never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvex {

// Browser key code -> Linux input key code (100 entries).
extern const std::unordered_map<int64_t, uint16_t> jsToLinuxKey;

// Every distinct Linux code of jsToLinuxKey; the virtual keyboard enables exactly these.
extern const std::vector<uint16_t> allLinuxKeys;

// The Linux key code for a browser key code, or nullopt when the table lacks it.
std::optional<uint16_t> lookupLinuxKey(int64_t browser_code);

// The X keysym name xdotool and xte understand for a browser key code, or "" when the
// code has none (every entry of jsToLinuxKey except 44, Print Screen).
std::string keycodeToXdotool(int64_t browser_code);

}  // namespace tolvex
