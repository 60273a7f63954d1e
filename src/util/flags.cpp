// SPDX-License-Identifier: Apache-2.0
#include "util/flags.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/text.hpp"

namespace tolvex {
namespace {

std::string formatFloat(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars gives the shortest text that reads back to the same value, so 2.0 becomes "2" and 0.5
  // becomes "0.5".
  return std::string(buf, r.ptr);
}

// Integers in decimal, or with a 0x / 0o / 0b / 0 prefix, optionally signed; "_" may
// separate digits (or follow the prefix). 0 on success, otherwise EINVAL or ERANGE.
int parseInt(const std::string& s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  // The sign comes before any prefix, so "-0x10" parses as -16.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  char last = '^';  // '^' start, 'p' after a prefix, 'd' digit, '_' separator
  // A "0" prefix needs at least one more character: "0" alone stays decimal, while "017" is octal
  // 15.
  if (i + 1 < s.size() && s[i] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X", "0O" and "0B" are accepted too.
    char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'x') base = 16, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else base = 8, i += 1;
    last = 'p';
  }
  std::string digits;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      // A separator may follow only a digit or the prefix, so "1__2" and "_1" fail while "0x_ff"
      // passes.
      if (last != 'd' && last != 'p') return EINVAL;
      last = '_';
      continue;
    }
    last = 'd';
    digits.push_back(s[i]);
  }
  // Rejects a trailing separator and a prefix with no digits, such as "0x" or "1_".
  if (last != 'd' || digits.empty()) return EINVAL;
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // from_chars stops at the first character it cannot use, so anything left unread makes the text
  // invalid.
  if (r.ptr != digits.data() + digits.size()) return EINVAL;
  if (r.ec == std::errc::result_out_of_range) return ERANGE;
  // The negative side allows one more, so "-9223372036854775808" parses while
  // "9223372036854775808" is ERANGE.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return ERANGE;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return 0;
}

int parseFloat(const std::string& s, double* out) {
  // strtod would skip leading whitespace, so it is rejected here; underscores are then dropped
  // wherever they are.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return EINVAL;
  std::string clean;
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return EINVAL;
  // Only overflow to infinity is ERANGE; an underflow that also sets ERANGE is accepted with
  // strtod's result.
  if (errno == ERANGE && std::isinf(v)) return ERANGE;
  *out = v;
  return 0;
}

// Matching is exact, so "yes" or "tRUE" is a parse error.
int parseBool(const std::string& s, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (s == y) return *out = true, 0;
  }
  for (const char* n : no) {
    if (s == n) return *out = false, 0;
  }
  return EINVAL;
}

const char* reason(int code) { return code == ERANGE ? "value out of range" : "parse error"; }

}  // namespace

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  // find() returns the first flag of a name, so a later duplicate is never set but still appears
  // in Usage.
  flags_.push_back({std::move(name), std::move(usage), Kind::String, p, def});
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), Kind::Int, p, std::to_string(def)});
}

void FlagSet::FloatVar(double* p, std::string name, double def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), Kind::Float, p, formatFloat(def)});
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), Kind::Bool, p, BoolText(def)});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// True only after a successful setValue; an unknown name gives false.
bool FlagSet::IsSet(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.set;
  }
  return false;
}

Error FlagSet::setValue(Flag& f, const std::string& value) {
  int code = 0;
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::Int: {
      int64_t v = 0;
      code = parseInt(value, &v);
      if (code == 0) *static_cast<int64_t*>(f.target) = v;
      break;
    }
    case Kind::Float: {
      double v = 0;
      code = parseFloat(value, &v);
      if (code == 0) *static_cast<double*>(f.target) = v;
      break;
    }
    case Kind::Bool: {
      bool v = false;
      code = parseBool(value, &v);
      // Booleans get their own wording; on any failure the target keeps its old value and the flag
      // stays unset.
      if (code != 0) return Errorf("invalid boolean value {} for -{}: {}", Quote(value), f.name, reason(code));
      *static_cast<bool*>(f.target) = v;
      break;
    }
  }
  if (code != 0) return Errorf("invalid value {} for flag -{}: {}", Quote(value), f.name, reason(code));
  f.set = true;
  return Error();
}

Error FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
  const std::string& s = args[i];
  // A lone "-" or any argument without a leading dash ends the options without being consumed, so
  // it starts rest_.
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Error();
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      ++i;
      done = true;
      return Error();
    }
  }
  std::string name = s.substr(dashes);
  // Rejects names like "---x" or "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", s);
  ++i;
  bool has_value = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  Flag* f = find(name);
  if (f == nullptr) {
    // help and h count only when not defined; a registered flag of that name is used instead.
    if (name == "help" || name == "h") return ErrHelp;
    return Errorf("flag provided but not defined: -{}", name);
  }
  if (f->kind == Kind::Bool) {
    // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
    // the options.
    if (!has_value) value = "true";
    return setValue(*f, value);
  }
  if (!has_value) {
    if (i >= args.size()) return Errorf("flag needs an argument: -{}", name);
    // The next argument is taken even if it starts with a dash, so "-n -5" sets n to -5.
    value = args[i++];
  }
  return setValue(*f, value);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    bool done = false;
    if (Error err = parseOne(args, i, done); !err.ok()) return err;
    if (done) break;
  }
  // i may be past the last argument after "--" or a flag value, hence the clamp.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Error();
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  Error err = Parse(args);
  if (err.ok()) return;
  std::string out;
  // A help request prints the usage alone, without an error line.
  if (!Is(err, ErrHelp)) out = err.text() + "\n";
  out += Usage();
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    // Stops on an error or zero-length write rather than looping forever.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Exit status 0 after help, 2 after any other parse error.
  std::exit(Is(err, ErrHelp) ? 0 : 2);
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Flags are listed by name, not in registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    const char* kind = "";
    switch (f->kind) {
      case Kind::String: kind = "string"; break;
      case Kind::Int: kind = "int"; break;
      case Kind::Float: kind = "float"; break;
      case Kind::Bool: kind = ""; break;
    }
    if (*kind) line += std::string(" ") + kind;
    // A short entry keeps its help on the same line, as the usual option lists do.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // Each embedded newline becomes "\n    \t" so continuation lines line up; p += 6 skips the
    // inserted text.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    // Empty, "0" and "false" defaults are not shown, and a float default of 0.0 also prints as
    // "0".
    bool zero = f->defText.empty() || f->defText == "0" || f->defText == "false";
    if (!zero) {
      // String defaults are quoted so an empty-looking or spaced value stays visible.
      line += f->kind == Kind::String ? " (default " + Quote(f->defText) + ")" : " (default " + f->defText + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tolvex
