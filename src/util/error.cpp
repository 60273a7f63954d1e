// SPDX-License-Identifier: Apache-2.0
#include "util/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace tolvex {

namespace detail {
void DieOnBadResultAccess(const Error& err) {
  std::fprintf(stderr, "fatal: the value of a failed Result was used (error: %s)\n", err.text().c_str());
  std::abort();
}
}  // namespace detail

Error Error::New(std::string text) {
  // Each call makes a fresh Rep with no cause; that Rep's address is the error's identity.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

const std::string& Error::text() const {
  static const std::string empty;
  // A success has no Rep, so a static empty string keeps the returned reference valid.
  return rep_ ? rep_->text : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

// Walks the cause chain comparing Rep addresses, never text, so two errors with equal text still
// differ.
bool Is(const Error& err, const Error& target) {
  if (target.ok()) return err.ok();
  for (const Error::Rep* r = err.rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view format_with_w) {
  if (cause.ok()) return Error();
  std::string text;
  // Only the first "%w" is replaced; without one the cause text is appended with no separator, so
  // Wrap(e, "open: ") reads "open: " plus e's text.
  size_t pos = format_with_w.find("%w");
  if (pos == std::string_view::npos) {
    text = std::string(format_with_w) + cause.text();
  } else {
    text.append(format_with_w.substr(0, pos));
    text.append(cause.text());
    text.append(format_with_w.substr(pos + 2));
  }
  // The new Rep shares the cause's Rep as its cause, which is how Is() finds it through any number
  // of layers.
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), cause.rep_}));
}

Error ErrnoError(std::string_view what, int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string rather than filling buf, so msg is used, not
  // buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU variant returns the text
  if (what.empty()) return Error::New(msg);
  return Error::New(fmt::format("{}: {}", what, msg));
}

std::ostream& operator<<(std::ostream& os, const Error& err) { return os << (err.ok() ? "<nil>" : err.text()); }

}  // namespace tolvex
