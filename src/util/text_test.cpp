// SPDX-License-Identifier: Apache-2.0
#include "util/text.hpp"

#include <gtest/gtest.h>

#include "util/codec.hpp"
#include "util/error.hpp"
#include "util/crypto.hpp"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGoQuotedForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"ş", R"("ş")"},
      {"Ğüİ€", R"("Ğüİ€")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},              // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},        // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},          // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"😀", R"("😀")"},
  };
  // The expected form goes to the failure message, which points out the failing case among similar
  // ones.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(EscapeControl, PeerTextsCannotDriveTheTerminal) {
  struct Case {
    std::string in, escaped, replaced;
  } cases[] = {
      {"masa-pc", "masa-pc", "masa-pc"},
      {"Çağrı'nın PC'si 😀", "Çağrı'nın PC'si 😀", "Çağrı'nın PC'si 😀"},
      // A forged menu line and a screen clear in a host name.
      {"pc\n  3. Çıkış\x1b[2J", R"(pc\n  3. Çıkış\x1b[2J)", "pc_  3. Çıkış_[2J"},
      {"a\rb\tc\x7f", R"(a\rb\tc\x7f)", "a_b_c_"},
      {"back\\slash", R"(back\\slash)", "back\\slash"},
      {"\xc2\x9b" "31m", R"(\u009b31m)", "_31m"},  // C1 CSI
      {"bad\xff", R"(bad\xff)", "bad_"},
      {std::string("nul\0x", 5), R"(nul\x00x)", "nul_x"},
  };
  for (const auto& c : cases) {
    // Each input is checked four ways: escaped, replaced, formatted as PeerText, and formatted
    // inside an Error.
    EXPECT_EQ(EscapeControl(c.in), c.escaped) << c.escaped;
    // The default replacement is '_'. ESC becomes one underscore while the "[2J" after it is kept.
    EXPECT_EQ(ReplaceControl(c.in), c.replaced) << c.escaped;
    // Formatted as a peer's text or inside an error, the same form; an error without
    // control characters keeps its text as it is.
    EXPECT_EQ(fmt::format("{}", PeerText{c.in}), c.escaped) << c.escaped;
    // (A backslash alone is no control character: an error keeps it.)
    EXPECT_EQ(fmt::format("{}", Error::New(c.in)), c.in == "back\\slash" ? c.in : c.escaped) << c.escaped;
  }
  // A text without control characters keeps its colons and digits exactly as given.
  EXPECT_EQ(fmt::format("{}", Error::New("dial tcp 1.2.3.4:7070: connection refused")),
            "dial tcp 1.2.3.4:7070: connection refused");
  // A lone backslash is kept as one backslash here, whereas EscapeControl would double it.
  EXPECT_EQ(fmt::format("{}", Error::New("C:\\path")), "C:\\path");
}

TEST(FormatDuration, MatchesGoShortForms) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {17ns, "17ns"},
      {1234ns, "1.234µs"},
      {1000ns, "1µs"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3661s + 500ms, "1h1m1.5s"},
      {-1500ms, "-1.5s"},
      {100h, "100h0m0s"},
  };
  // Cover each unit, a zero value, fractions with trailing zeros dropped, a negative value and
  // hours above 24.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  // "İ" is a two-byte sequence whose bytes lie outside A..Z, so ToLower leaves it alone.
  EXPECT_EQ(ToLower("MoDe-İ"), "mode-İ");  // only ASCII changes
}

TEST(Base64, RoundTripsEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Tails of 0 to 7 bytes, each ending at byte 249, cover every length mod 3 and so each padding
  // form twice.
  for (size_t n = 0; n <= 7; ++n) {
    auto enc = Base64Encode(all.substr(250 - n, n));
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(*dec, all.substr(250 - n, n));
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  // The full 0..255 byte range must survive a round trip.
  auto dec = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, all);
}

TEST(Base64, RejectsMalformedInputWithOffset) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"Zm8", "illegal base64 data at input byte 0"},     // no padding
      {"Zg=", "illegal base64 data at input byte 3"},     // half the padding
      {"Z===", "illegal base64 data at input byte 1"},    // padding too early
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // data after padding
      {"Zg=x", "illegal base64 data at input byte 2"},
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"Zh==", "illegal base64 data at input byte 1"},    // non-zero leftover bits
      {"Zm9=", "illegal base64 data at input byte 2"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
  };
  // Each malformed input must fail, and the error text must name the exact byte offset expected.
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.err) << c.in;
  }
  // Empty input is valid and decodes to empty.
  auto empty = Base64Decode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(Crypto, Sha256KnownValuesAndIncrementalAgree) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  // An empty Update in the middle must not change the incremental digest.
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Crypto, SecureRandomBelowStaysInRange) {
  auto bytes = SecureRandomBytes(32);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 32u);
  // Two independent 32-byte draws are expected to differ.
  EXPECT_NE(*bytes, *SecureRandomBytes(32));
  bool seen[10] = {};
  for (int i = 0; i < 500; ++i) {
    auto v = SecureRandomBelow(10);
    ASSERT_TRUE(v.ok());
    ASSERT_LT(*v, 10u);
    seen[*v] = true;
  }
  // Each of the ten values must appear in 500 draws below 10.
  for (bool s : seen) EXPECT_TRUE(s);
  // A bound of zero has no value below it, so it must be an error.
  EXPECT_FALSE(SecureRandomBelow(0).ok());
}

}  // namespace
}  // namespace tolvex
