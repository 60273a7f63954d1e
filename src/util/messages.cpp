// SPDX-License-Identifier: Apache-2.0
#include "util/messages.hpp"

#include <array>
#include <atomic>
#include <cctype>

namespace tolvex::msg {
namespace {

// The language every Get and Format reads. It is atomic with relaxed order, so any thread may read
// it without a lock, but a store orders nothing else around it. It starts as Turkish, the same
// default as LanguageChoice.
std::atomic<Lang> currentLang{Lang::Turkish};

#define TOLVEX_LIST_TEXT(name, tr, en) name,
// Each catalogue entry expands to the name of its inline constexpr Text from the header, so the
// array holds every entry in catalogue order. All() hands out a span over this static array.
constexpr std::array kAll{TOLVEX_MESSAGES(TOLVEX_LIST_TEXT)};
#undef TOLVEX_LIST_TEXT

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127, such as the UTF-8 bytes in "türkçe", inside
  // the range std::tolower accepts.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::span<const Text> All() { return kAll; }

void SetLanguage(Lang lang) { currentLang.store(lang, std::memory_order_relaxed); }

Lang Language() { return currentLang.load(std::memory_order_relaxed); }

std::optional<Lang> ParseLanguage(std::string_view name) {
  // Example: "EN_gb" lowers to "en_gb", is cut at '_' to "en", and gives English. An empty name
  // stays empty and ends in nullopt.
  std::string n = lower(name);
  // "en_GB.UTF-8", "tr_TR@euro": the language part only.
  if (auto cut = n.find_first_of("_.@-"); cut != std::string::npos) n.erase(cut);
  if (n == "tr" || n == "turkish" || n == "türkçe" || n == "turkce") return Lang::Turkish;
  if (n == "en" || n == "english") return Lang::English;
  return std::nullopt;
}

LanguageChoice ChooseLanguage(std::string_view flag, std::string_view env, std::string_view config) {
  LanguageChoice c;
  if (!flag.empty()) {
    if (auto l = ParseLanguage(flag)) {
      c.lang = *l;
      return c;
    }
    // After a bad flag the search still goes on to env and config, so the caller gets both this
    // error and a usable language.
    c.error = fmt::format("invalid value \"{}\" for flag -lang: must be tr or en", flag);
  }
  // The environment is tried before the config value. A value that names no language is skipped
  // without any error.
  for (std::string_view v : {env, config}) {
    if (auto l = ParseLanguage(v); l && !v.empty()) {
      c.lang = *l;
      return c;
    }
  }
  return c;
}

std::string_view Get(const Text& t) { return Language() == Lang::English ? t.en : t.tr; }

// First the current-language text is tried, then the fallback (Format passes the Turkish text),
// then the bare text is returned unformatted. Example: an English "one {} {} {}" given two
// arguments throws, and "iki {} {}" then gives "iki 1 2".
std::string formatText(std::string_view text, std::string_view fallback, fmt::format_args args) {
  try {
    return fmt::vformat(text, args);
  } catch (const fmt::format_error&) {
  }
  try {
    return fmt::vformat(fallback, args);
  } catch (const fmt::format_error&) {
  }
  return std::string(text);
}

}  // namespace tolvex::msg
