// SPDX-License-Identifier: Apache-2.0
#include "console/screen_box.hpp"

#include <algorithm>

namespace tolvex::console {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", two bytes, counts as
// one column.
size_t DisplayWidth(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;  // not a continuation byte
  }
  return n;
}

std::string DrawBox(const std::vector<std::string>& rows, size_t minInner) {
  // The inner width is the widest non-rule row plus two columns, never below minInner: with
  // minInner 43, a 50-column row gives 52.
  size_t inner = minInner;
  for (const auto& r : rows) {
    if (r != kBoxRule) inner = std::max(inner, DisplayWidth(r) + 2);
  }
  auto rule = [&](std::string_view left, std::string_view right) {
    std::string s(left);
    for (size_t i = 0; i < inner; ++i) s += "═";
    s += right;
    s += "\n";
    return s;
  };
  std::string out = rule("╔", "╗");
  for (const auto& r : rows) {
    if (r == kBoxRule) {
      out += rule("╠", "╣");
      continue;
    }
    // inner is at least each row's width plus two, so this subtraction never wraps.
    out += "║" + r + std::string(inner - DisplayWidth(r), ' ') + "║\n";
  }
  out += rule("╚", "╝");
  return out;
}

}  // namespace tolvex::console
