// SPDX-License-Identifier: Apache-2.0
// The process-wide logger. Each line goes to standard error as
// "2025/03/07 09:05:31 text\n" (local time) in a single write, so lines from different
// threads never interleave. Fatal() logs and ends the process with status 1.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tolvex::log {

// Writes one line (a trailing newline is added when missing).
void Line(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

[[noreturn]] void FatalLine(std::string_view text);

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests: route whole lines (with prefix, without newline) to sink instead of standard
// error; an empty function restores standard error. Returns the previous sink.
using Sink = std::function<void(const std::string& line)>;
Sink SetSink(Sink sink);

// The "2025/03/07 09:05:31 " prefix for the current local time.
std::string Prefix();

}  // namespace tolvex::log
