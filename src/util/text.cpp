// SPDX-License-Identifier: Apache-2.0
#include "util/text.hpp"

#include "util/error.hpp"

#include <algorithm>
#include <cstdint>

namespace tolvex {
namespace {

// Characters shown as escapes although they are valid: C1 controls and the invisible
// format characters a reader could not see in a log line.
bool printableRune(char32_t r) {
  // Only multi-byte runes reach this test, so the lower bound escapes exactly the C1 controls
  // U+0080..U+009F. U+00A0 itself is kept.
  if (r < 0xA0) return false;
  switch (r) {
    case 0xAD: case 0x200B: case 0x200C: case 0x200D: case 0x200E: case 0x200F:
    case 0x2028: case 0x2029: case 0x2060: case 0xFEFF:
      return false;
    default:
      // Private-use runes U+E000..U+F8FF and U+FFF9..U+FFFB are escaped too, along with the
      // zero-width and direction marks listed above.
      return !(r >= 0xFFF9 && r <= 0xFFFB) && !(r >= 0xE000 && r <= 0xF8FF);
  }
}

// Lower-case digits, so byte 0xFF quotes as \xff.
const char kHex[] = "0123456789abcdef";

// Appends the prec lowest decimal digits of v to a reversed buffer. Leading zeros in this order
// are trailing zeros once reversed, so they are skipped. The dot is added only if some digit was
// written, and v is left divided by 10^prec. Example: v=1500000, prec 6 writes "5." and leaves
// v=1.
void appendFrac(std::string& rev, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
}

// Digits come least significant first. Zero still writes "0", so a zero minute reads "1m0s".
void appendInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

// i must be below s.size(), because the lead byte is read unchecked. A continuation byte or a
// 0xF8..0xFF byte in lead position gives 0.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  char32_t r;
  char32_t min;
  if (c < 0x80) {
    *out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A truncated sequence is rejected. For "a\xc3" at i=1, two bytes are needed but only one is
  // left.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. The other tests reject
  // values past U+10FFFF and UTF-16 surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return len;
}


std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    // Only the first bad byte is escaped, and decoding restarts at the next byte. So "\xc0\x80"
    // becomes two \x escapes.
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (printableRune(r)) {
      out.append(s.substr(i, n));
    } else if (r <= 0xFFFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

// C0 controls, DEL and the C1 range, all compared as decoded runes.
bool controlRune(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

void appendHexByte(std::string& out, const char* prefix, unsigned v) {
  out += prefix;
  out.push_back(kHex[(v >> 4) & 15]);
  out.push_back(kHex[v & 15]);
}

}  // namespace

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (controlRune(r)) {
      appendHexByte(out, r < 0x80 ? "\\x" : "\\u00", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string ReplaceControl(std::string_view s, char with) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    // An invalid byte is replaced and consumed alone. A control rune is replaced once for its
    // whole sequence, so "\xc2\x9b31m" gives "_31m".
    if (n == 0 || controlRune(r)) {
      out.push_back(with);
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negated in unsigned arithmetic, so the most negative int64 keeps its magnitude instead of
  // overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Built back to front, then reversed; "µ" is pushed as its two bytes in reverse.
  std::string rev;
  if (u < 1000000000ULL) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    // The unit is chosen so the whole part stays below 1000. For 1234ns: prec 3 writes "234.",
    // then appendInt writes "1", giving "1.234µs".
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev.push_back('\xB5');
      rev.push_back('\xC2');
    } else {
      prec = 6;
      rev.push_back('m');
    }
    appendFrac(rev, u, prec);
    appendInt(rev, u);
  } else {
    // Nine fraction digits of seconds, then whole seconds mod 60 and minutes mod 60; hours are not
    // capped. For 3661.5s, u becomes 3661 after the fraction, giving "1h1m1.5s".
    rev.push_back('s');
    appendFrac(rev, u, 9);
    appendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      appendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        appendInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only bytes A..Z change. UTF-8 sequence bytes are all 0x80 or above and lie outside that
    // range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  // When every byte is space, b meets e and the result is empty.
  return std::string(s.substr(b, e - b));
}

namespace detail {

std::string PrintableErrorText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(text, i, &r);
    // The text comes back unchanged unless it holds a control or invalid byte. Only then is all of
    // it escaped, backslashes included.
    if (n == 0 || controlRune(r)) return EscapeControl(text);
    i += n;
  }
  return std::string(text);
}

}  // namespace detail

}  // namespace tolvex
