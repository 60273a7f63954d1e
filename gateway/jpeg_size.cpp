// SPDX-License-Identifier: Apache-2.0
#include "jpeg_size.hpp"

#include <cstdint>

namespace tolvex::gateway {

namespace {
int be16(std::string_view s, size_t at) {
  return (static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]);
}
}  // namespace

std::optional<JpegSize> ParseJpegSize(std::string_view jpeg) {
  if (jpeg.size() < 4 || static_cast<uint8_t>(jpeg[0]) != 0xFF || static_cast<uint8_t>(jpeg[1]) != 0xD8) {
    return std::nullopt;
  }
  size_t pos = 2;
  while (pos + 1 < jpeg.size()) {
    if (static_cast<uint8_t>(jpeg[pos]) != 0xFF) return std::nullopt;
    uint8_t marker = static_cast<uint8_t>(jpeg[pos + 1]);
    if (marker == 0xFF) {  // fill byte before a marker
      ++pos;
      continue;
    }
    pos += 2;
    // Markers without a length: TEM, RSTn, SOI, EOI.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end or scan before any SOF
    if (pos + 2 > jpeg.size()) return std::nullopt;
    int len = be16(jpeg, pos);
    if (len < 2 || pos + static_cast<size_t>(len) > jpeg.size()) return std::nullopt;
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // length(2) precision(1) height(2) width(2) components(1)
      if (len < 8) return std::nullopt;
      int height = be16(jpeg, pos + 3);
      int width = be16(jpeg, pos + 5);
      if (width == 0 || height == 0) return std::nullopt;
      return JpegSize{width, height};
    }
    pos += static_cast<size_t>(len);
  }
  return std::nullopt;
}

}  // namespace tolvex::gateway
