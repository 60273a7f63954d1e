// SPDX-License-Identifier: Apache-2.0
#include "util/codec.hpp"

#include <array>
#include <cstdint>

namespace tolvex {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

Error corrupt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = kAlphabet[v >> 6 & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    o[3] = '=';
  }
  return out;
}

namespace {

// Quantum by quantum, reporting the offset of the first bad byte the way the peers' own
// decoder does, so logged texts match across implementations.
Result<std::string> decodeChecked(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t len = 4;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) return corrupt(si - j);  // missing padding
      unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      uint8_t v = kDecodeMap[in];
      if (v != 0xFF) {
        q[j] = v;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      if (j < 2) return corrupt(si - 1);  // padding too early
      if (j == 2) {
        if (si == src.size()) return corrupt(src.size());  // "=" needs a second "="
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      if (si < src.size()) return corrupt(si);  // data after the padding
      len = j;
      break;
    }
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    out.push_back(static_cast<char>(v >> 16));
    if (len >= 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (len == 4) out.push_back(static_cast<char>(v & 0xFF));
    // Bits the padding leaves over must be zero, or two texts would decode alike.
    if (len == 3 && (v & 0xFF) != 0) return corrupt(si - 2);
    if (len == 2 && (v & 0xFFFF) != 0) return corrupt(si - 3);
  }
  return out;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view src) {
  // Fast path for the common case (file chunks, screen data): every quantum before the last
  // is four alphabet bytes. Anything unusual goes through the checked decoder, which also
  // words the error.
  if (src.size() < 8 || src.size() % 4 != 0) return decodeChecked(src);
  size_t body = src.size() - 4;
  std::string out(body / 4 * 3, '\0');
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  char* o = out.data();
  uint8_t bad = 0;
  for (size_t i = 0; i < body; i += 4) {
    uint8_t a = kDecodeMap[s[i]], b = kDecodeMap[s[i + 1]], c = kDecodeMap[s[i + 2]], d = kDecodeMap[s[i + 3]];
    bad |= a | b | c | d;
    uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8 & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
    o += 3;
  }
  if (bad & 0x80) return decodeChecked(src);
  auto tail = decodeChecked(src.substr(body));
  if (!tail.ok()) return decodeChecked(src);
  out += *tail;
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace tolvex
