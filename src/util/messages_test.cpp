// SPDX-License-Identifier: Apache-2.0
#include "util/messages.hpp"

#include <fmt/args.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tolvex::msg {
namespace {

// The placeholders of a text in order ("{}", "{:x}" ...), "{{" and "}}" left out.
std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> out;
  std::string s(text);
  // "{{" and "}}" come first in the alternation, so an escaped brace is taken as a pair and never
  // starts a field. Example: "a {{b}} {:x}" yields only "{:x}".
  static const std::regex kField(R"(\{\{|\}\}|\{[^{}]*\})");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kField); it != std::sregex_iterator(); ++it) {
    std::string m = it->str();
    if (m != "{{" && m != "}}") out.push_back(m);
  }
  return out;
}

// For each entry this checks four things: the id is unique, both texts are non-empty, both texts
// have the same placeholder list in the same order, and each text formats with exactly that many
// arguments.
TEST(Messages, EveryEntryHasBothLanguagesWithTheSamePlaceholders) {
  std::set<std::string_view> ids;
  ASSERT_FALSE(All().empty());
  for (const Text& t : All()) {
    SCOPED_TRACE(std::string(t.id));
    EXPECT_TRUE(ids.insert(t.id).second) << "duplicate entry";
    EXPECT_FALSE(t.tr.empty());
    EXPECT_FALSE(t.en.empty());
    EXPECT_EQ(placeholders(t.tr), placeholders(t.en));
    // Each text formats with as many arguments as it has placeholders.
    std::vector<std::string> args(placeholders(t.tr).size(), "x");
    // A dynamic store lets the argument count be set at run time. Every argument is the string
    // "x", so each placeholder's format spec must also accept a string.
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    for (const auto& a : args) store.push_back(a);
    EXPECT_NO_THROW((void)fmt::vformat(t.tr, store));
    EXPECT_NO_THROW((void)fmt::vformat(t.en, store));
  }
}

// The language is one process-wide value. This test assumes no earlier test left English set, and
// it restores Turkish so later tests start from the default.
TEST(Messages, TurkishIsTheDefaultAndEnglishIsChosen) {
  EXPECT_EQ(Language(), Lang::Turkish);
  EXPECT_EQ(Format(kReconnectingIn, "2s"), "⟳ Yeniden bağlanılıyor... 2s sonra");
  SetLanguage(Lang::English);
  EXPECT_EQ(Format(kReconnectingIn, "2s"), "⟳ Reconnecting in 2s...");
  EXPECT_EQ(Get(kInvalidChoice), "Invalid choice");
  SetLanguage(Lang::Turkish);
  EXPECT_EQ(Get(kInvalidChoice), "Geçersiz seçim");
}

// With English set, "one {} {} {}" cannot take two arguments, so the Turkish text serves. With one
// argument, neither text fits, and the English text comes back as it is.
TEST(Messages, AWrongArgumentCountNeverThrows) {
  constexpr Text bad{"bad", "iki {} {}", "one {} {} {}"};
  SetLanguage(Lang::English);
  EXPECT_EQ(Format(bad, 1, 2), "iki 1 2");  // the Turkish text serves
  EXPECT_EQ(Format(bad, 1), "one {} {} {}");
  SetLanguage(Lang::Turkish);
}

// "english!" fails because '!' is not one of the cut characters "_.@-". "C", "de" and "" name no
// language.
TEST(Messages, ParsesLanguageNames) {
  struct Case {
    const char* in;
    std::optional<Lang> want;
  } cases[] = {
      {"en", Lang::English},      {"EN", Lang::English},          {"english", Lang::English},
      {"en_GB.UTF-8", Lang::English}, {"tr", Lang::Turkish},      {"tr_TR.UTF-8", Lang::Turkish},
      {"Turkish", Lang::Turkish}, {"türkçe", Lang::Turkish},      {"", std::nullopt},
      {"de", std::nullopt},       {"english!", std::nullopt},     {"C", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLanguage(c.in), c.want) << c.in;
}

// "C.UTF-8" is cut to "c", names nothing, and leaves the Turkish default. With "klingon" the error
// is set, yet the language still comes from the environment's "en".
TEST(Messages, TheCommandLineWinsOverTheEnvironmentOverTheFile) {
  struct Case {
    const char *flag, *env, *file;
    Lang want;
    bool error;
  } cases[] = {
      {"", "", "", Lang::Turkish, false},
      {"en", "tr", "tr", Lang::English, false},
      {"tr", "en", "en", Lang::Turkish, false},
      {"", "en", "tr", Lang::English, false},
      {"", "", "en", Lang::English, false},
      {"", "xx", "en", Lang::English, false},  // an unknown TOLVEX_LANG is passed over
      {"", "C.UTF-8", "", Lang::Turkish, false},
      {"klingon", "en", "", Lang::English, true},  // a command-line error
  };
  for (const auto& c : cases) {
    auto got = ChooseLanguage(c.flag, c.env, c.file);
    EXPECT_EQ(got.lang, c.want) << c.flag << "/" << c.env << "/" << c.file;
    EXPECT_EQ(!got.error.empty(), c.error) << got.error;
  }
}

}  // namespace
}  // namespace tolvex::msg
