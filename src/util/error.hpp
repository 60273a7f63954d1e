// SPDX-License-Identifier: Apache-2.0
// Errors as values. A default Error means success and costs one null pointer; test it with
// ok(). Both Error and Result are [[nodiscard]]: a call whose error is of no interest says so
// with (void).
// Fixed errors (ErrInvalidMagic, ...) are created once as `inline const` values and
// compared by identity with Is(), also through any number of Wrap() layers.
// Thread-safety: an Error is immutable once built and may be shared freely.
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvex {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity.
  static Error New(std::string text);

  bool ok() const { return rep_ == nullptr; }
  const std::string& text() const;
  // The wrapped cause, or success when nothing is wrapped.
  Error cause() const;

  friend bool Is(const Error& err, const Error& target);
  friend Error Wrap(const Error& cause, std::string_view format_with_w);

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err is target, or wraps target somewhere in its chain. Is(x, Error{}) is x.ok().
bool Is(const Error& err, const Error& target);

// A new error whose text is format_with_w with "%w" replaced by cause's text; cause stays
// reachable through Is(). Wrap of a success is success.
Error Wrap(const Error& cause, std::string_view format_with_w);

// Formats with {fmt} syntax: Errorf("open {}: {}", path, err).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Prints the text ("<nil>" for success), for test failure messages.
std::ostream& operator<<(std::ostream& os, const Error& err);

// errno (or any error number) as an Error: "<what>: <strerror text>".
Error ErrnoError(std::string_view what, int errnum);

namespace detail {
// Ends the process with a message naming err: the caller used the value of a failed Result.
[[noreturn]] void DieOnBadResultAccess(const Error& err);
}  // namespace detail

// A value or an Error, never both. Using the value of a failed Result stops the process with
// a message instead of reading an empty value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (err_.ok()) err_ = Error::New("Result built from a success error");
  }

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

 private:
  T& checked() {
    if (!value_) detail::DieOnBadResultAccess(err_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) detail::DieOnBadResultAccess(err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace tolvex

namespace tolvex::detail {
// An error's text for a log line or the terminal: unchanged unless it holds a control
// character or invalid UTF-8, which an error carrying a peer's text (a gateway's refusal, a
// reply's type) may; then EscapeControl's form.
std::string PrintableErrorText(std::string_view text);
}  // namespace tolvex::detail

// `{}` on an Error prints its text ("<nil>" for success, as %v would), made printable.
template <>
struct fmt::formatter<tolvex::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tolvex::Error& e, Ctx& ctx) const {
    if (e.ok()) return fmt::formatter<std::string_view>::format(std::string_view("<nil>"), ctx);
    return fmt::formatter<std::string_view>::format(tolvex::detail::PrintableErrorText(e.text()), ctx);
  }
};
