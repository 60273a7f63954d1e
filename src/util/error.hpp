// Errors as values. A default Error means success and costs one null pointer.
// Fixed errors (ErrInvalidMagic, ...) are created once as `inline const` values and
// compared by identity with Is(), also through any number of Wrap() layers.
// Thread-safety: an Error is immutable once built and may be shared freely.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvex {

class Error {
 public:
  Error() = default;  // success

  // A new error with its own identity.
  static Error New(std::string text);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when it IS an error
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

// errno (or any error number) as an Error: "<what>: <strerror text>".
Error ErrnoError(std::string_view what, int errnum);

// A value or an Error, never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (err_.ok()) err_ = Error::New("Result built from a success error");
  }

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tolvex

// `{}` on an Error prints its text ("<nil>" for success, as %v would).
template <>
struct fmt::formatter<tolvex::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tolvex::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : std::string_view(e.text()), ctx);
  }
};
