// SPDX-License-Identifier: Apache-2.0
// The console's framed screens (status, certificate question): rows in a double-line box as
// wide as its widest row, so a long gateway address or a fingerprint never breaks the frame.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::console {

// Columns a UTF-8 text takes on the terminal: one per code point (the box texts hold no
// wide characters).
size_t DisplayWidth(std::string_view utf8);

// One box: kBoxRule as a row draws a separator line; every other row is padded on the right
// to the box's inner width, which is the widest row's and at least minInner.
inline constexpr std::string_view kBoxRule = "\x1f";
std::string DrawBox(const std::vector<std::string>& rows, size_t minInner = 43);

}  // namespace tolvex::console
