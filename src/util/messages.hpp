// SPDX-License-Identifier: Apache-2.0
// The operator texts of the host, the console and the test client, in Turkish (the default:
// peers and scripts read these lines) and in English. Every text is one catalogue entry
// with both languages; a caller names the entry and never writes an operator text itself:
//
//   msg::Log(msg::kConnected, sessionID);          // a log line in the chosen language
//   out << msg::Format(msg::kClientMenu);           // a screen or prompt
//
// The language is chosen once at start (-lang, TOLVEX_LANG, "language" in config.json;
// ChooseLanguage) before any worker starts; reading it is safe from every thread.
// Placeholders are fmt's "{}"; both languages of an entry take the same arguments.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/message_catalogue.hpp"
#include "util/log.hpp"

namespace tolvex::msg {

enum class Lang { Turkish, English };

// One operator text: its name in the catalogue and its two languages.
struct Text {
  std::string_view id;
  std::string_view tr;
  std::string_view en;
};

#define TOLVEX_DECLARE_TEXT(name, tr, en) inline constexpr Text name{#name, tr, en};
TOLVEX_MESSAGES(TOLVEX_DECLARE_TEXT)
#undef TOLVEX_DECLARE_TEXT

// Every entry of the catalogue, in catalogue order (for checks).
std::span<const Text> All();

void SetLanguage(Lang lang);
Lang Language();

// "tr"/"turkish"/"türkçe" and "en"/"english", any letter case; a locale name such as
// "en_GB.UTF-8" counts by its language part. nullopt for anything else.
std::optional<Lang> ParseLanguage(std::string_view name);

// The language a program runs in: the first of the command line's -lang, TOLVEX_LANG and
// config.json's "language" that names one; Turkish when none does. An unknown -lang value
// is returned as an error text (a command-line error); unknown others are passed over.
struct LanguageChoice {
  Lang lang = Lang::Turkish;
  std::string error;  // non-empty: the -lang value was not a language
};
LanguageChoice ChooseLanguage(std::string_view flag, std::string_view env, std::string_view config);

// The entry's text in the current language.
std::string_view Get(const Text& t);

// Fills the entry's placeholders. A text whose placeholders do not fit its arguments (a
// catalogue fault) falls back to the Turkish text, then to the bare text: never throws.
std::string formatText(std::string_view text, std::string_view fallback, fmt::format_args args);
template <typename... Args>
std::string Format(const Text& t, const Args&... args) {
  return formatText(Get(t), t.tr, fmt::make_format_args(args...));
}

// One log line (see util/log.hpp) with the entry's text.
template <typename... Args>
void Log(const Text& t, const Args&... args) {
  log::Line(Format(t, args...));
}
template <typename... Args>
[[noreturn]] void Fatal(const Text& t, const Args&... args) {
  log::FatalLine(Format(t, args...));
}

}  // namespace tolvex::msg
