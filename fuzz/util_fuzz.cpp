// SPDX-License-Identifier: Apache-2.0
// Outside text through the util decoders: strict base64 accepts exactly the canonical
// encodings, quoting and option parsing never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/codec.hpp"
#include "util/flags.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = tolvex::Base64Decode(text);
  // Any text the decoder accepts must encode back to exactly itself, so a non-canonical input that
  // still decodes aborts.
  if (decoded.ok() && tolvex::Base64Encode(*decoded) != text) std::abort();
  std::string q = tolvex::Quote(text);
  // Even empty input must come back wrapped in a pair of double quotes.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();

  std::vector<std::string> args;
  size_t start = 0;
  // Splits on every single space: empty text gives one empty argument, and "a  b" gives "a", "",
  // "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  tolvex::FlagSet fs("fuzz");
  std::string s;
  int64_t n = 0;
  double d = 0;
  bool b = false;
  fs.StringVar(&s, "mode", "", "");
  fs.IntVar(&n, "fps", 10, "");
  fs.FloatVar(&d, "scale", 1, "");
  fs.BoolVar(&b, "delta", false, "");
  (void)fs.Parse(args);
  return 0;
}
