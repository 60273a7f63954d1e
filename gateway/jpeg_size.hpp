// SPDX-License-Identifier: Apache-2.0
// Reads the picture size from a JPEG's start-of-frame marker without decoding it. The
// gateway needs the size to describe a host's screen image to a viewer.
#pragma once

#include <optional>
#include <string_view>

namespace tolvex::gateway {

struct JpegSize {
  int width = 0;
  int height = 0;
};

// The width and height of the first SOF0..SOF15 segment (not DHT, JPG, DAC), or nullopt
// when `jpeg` does not start with SOI, a segment runs past the end, or no SOF comes before
// the scan starts. Never reads outside `jpeg`.
std::optional<JpegSize> ParseJpegSize(std::string_view jpeg);

}  // namespace tolvex::gateway
