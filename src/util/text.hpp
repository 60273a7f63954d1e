// SPDX-License-Identifier: Apache-2.0
// Text helpers that reproduce the system's printed forms.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex {

// Go-style %q: the text in double quotes with \" \\ \n \t \r escaped, other control
// bytes as \x.., invalid UTF-8 bytes as \x.., valid non-ASCII kept as is.
std::string Quote(std::string_view s);

// A peer's text made safe for a terminal or a log line: C0 control bytes and DEL become
// \n, \t, \r or \xNN, a backslash becomes \\, C1 controls (U+0080..U+009F) become \u00NN and
// invalid UTF-8 bytes \xNN; everything else, non-ASCII letters included, stays as it is.
std::string EscapeControl(std::string_view s);
// The same text with every control character (C0, DEL, C1) and every invalid UTF-8 byte
// replaced by `with`; for names stored on disk.
std::string ReplaceControl(std::string_view s, char with = '_');

// Text that came from the network (a session or client ID, a gateway's "err" text, a name a
// peer chose) on its way to a log line or the terminal: formatting it gives EscapeControl's
// form, so whatever the peer sent cannot move the cursor, set a title, write the clipboard
// (OSC 52) or forge a line.
struct PeerText {
  std::string_view text;
};

// Go-style short duration text: "0s", "500ms", "1s", "1.5s", "30s", "1m0s", "1m30s", "1h0m0s",
// "1.234µs", "17ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// How much of total current is, in whole percent rounded down (progress lines); 0 when total
// is not positive.
inline int PercentOf(int64_t current, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int>(static_cast<double>(current) / static_cast<double>(total) * 100.0);
}

// %v of a boolean.
inline const char* BoolText(bool b) { return b ? "true" : "false"; }

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, char32_t* out);

// ASCII lower-case.
std::string ToLower(std::string_view s);
// Strips leading and trailing white space (space, \t, \n, \r, \v, \f).
std::string TrimSpace(std::string_view s);

}  // namespace tolvex

template <>
struct fmt::formatter<tolvex::PeerText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tolvex::PeerText& p, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(tolvex::EscapeControl(p.text), ctx);
  }
};
