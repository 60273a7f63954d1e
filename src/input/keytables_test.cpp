// SPDX-License-Identifier: Apache-2.0
#include "input/keytables.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolvex {
namespace {

// Each case checks both translations of one browser code. The nullopt and "" cases (0, 12, 108,
// 173, 300, -65) are codes that neither table has, so both lookups must miss.
TEST(KeyTables, SpotChecksOfBothTranslations) {
  struct Case {
    int64_t browser;
    std::optional<uint16_t> linuxCode;
    std::string name;
  };
  const Case cases[] = {
      {8, 14, "BackSpace"},  {13, 28, "Return"},      {16, 42, "Shift_L"},
      {17, 29, "Control_L"}, {18, 56, "Alt_L"},       {19, 119, "Pause"},
      {27, 1, "Escape"},     {32, 57, "space"},       {44, 99, ""},  // Print Screen: no name
      {48, 11, "0"},         {65, 30, "a"},           {67, 46, "c"},
      {90, 44, "z"},         {91, 125, "Super_L"},    {93, 127, "Menu"},
      {96, 82, "KP_0"},      {111, 98, "KP_Divide"},  {112, 59, "F1"},
      {122, 87, "F11"},      {123, 88, "F12"},        {186, 39, "semicolon"},
      {187, 13, "equal"},    {222, 40, "apostrophe"}, {0, std::nullopt, ""},
      {12, std::nullopt, ""}, {108, std::nullopt, ""}, {173, std::nullopt, ""},
      {300, std::nullopt, ""}, {-65, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    EXPECT_EQ(lookupLinuxKey(c.browser), c.linuxCode);
    EXPECT_EQ(keycodeToXdotool(c.browser), c.name);
  }
}

// The map holds 100 entries, and 44 is the only one without a keysym name. Since allLinuxKeys has
// 100 entries and 100 distinct values, no two browser codes share a Linux code. The loop at the
// end checks that 54, 97 and 100 are never enabled.
TEST(KeyTables, SizesAndTheKeysTheKeyboardEnables) {
  EXPECT_EQ(jsToLinuxKey.size(), 100u);
  int named = 0;
  for (const auto& [browser, linuxCode] : jsToLinuxKey) {
    // A browser code with an empty name is counted apart, and it must be 44.
    if (!keycodeToXdotool(browser).empty()) ++named;
    else EXPECT_EQ(browser, 44);
  }
  EXPECT_EQ(named, 99);

  std::set<uint16_t> distinct(allLinuxKeys.begin(), allLinuxKeys.end());
  EXPECT_EQ(allLinuxKeys.size(), 100u);
  EXPECT_EQ(distinct.size(), 100u);
  EXPECT_TRUE(distinct.count(99));
  EXPECT_TRUE(distinct.count(119));
  for (uint16_t right_modifier : {54, 97, 100}) EXPECT_FALSE(distinct.count(right_modifier));
}

}  // namespace
}  // namespace tolvex
