// SPDX-License-Identifier: Apache-2.0
// Region updates: what a viewer that takes them gets instead of whole JPEG pictures. One
// update is a list of rectangles painted in order onto the viewer's canvas, each a solid
// fill, a JPEG, a PNG or a copy of another part of the canvas (a scroll):
//
//   "TUPD", version 1, flags (bit 0: keyframe), seq u32, width u16, height u16, count u16,
//   then per rect x,y,w,h u16 and enc u8 followed by r,g,b (SOLID), len u32 + JPEG bytes,
//   len u32 + PNG bytes, or srcX,srcY u16 (COPY). Big-endian; nothing after the last rect.
//
// EncodeUpdate writes an update, ParseUpdate reads one strictly (every bound checked, an
// Error naming what is wrong), PaintUpdate decodes its images and paints it onto a canvas
// (all or nothing). EncodePng/DecodeImage are the lossless and decoding helpers the region
// encoder and the decoder share.
//
// Used by the update stream (encoding) and by tests and test viewers (decoding). Free
// functions; no shared state, any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "capture/image.hpp"
#include "util/error.hpp"

namespace tolvex::updates {

inline constexpr char kMagic[4] = {'T', 'U', 'P', 'D'};
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kFlagKeyframe = 1;
inline constexpr int kMaxSide = 16384;
inline constexpr int kMaxRects = 4096;
inline constexpr size_t kHeaderSize = 16;

enum class Enc : uint8_t { Solid = 0, Jpeg = 1, Png = 2, Copy = 3 };

struct UpdateRect {
  int x = 0, y = 0, w = 0, h = 0;
  Enc enc = Enc::Solid;
  uint8_t r = 0, g = 0, b = 0;  // Solid
  Bytes data;                   // Jpeg, Png
  int srcX = 0, srcY = 0;       // Copy
  bool operator==(const UpdateRect&) const = default;
};

struct Update {
  bool keyframe = false;
  uint32_t seq = 0;
  int width = 0, height = 0;
  std::vector<UpdateRect> rects;
  bool operator==(const Update&) const = default;
};

// The wire bytes of u. Fails when u breaks a bound a reader checks (so the host never sends
// what a viewer must refuse).
Result<Bytes> EncodeUpdate(const Update& u);

// Reads one update's structure strictly: magic, version, sizes, every rect inside the
// picture, known encodings, lengths inside the body, no trailing bytes. Images are not
// decoded here.
Result<Update> ParseUpdate(std::string_view body);

// Paints u onto canvas (a BGRX picture). A keyframe first makes the canvas width x height
// (black); any other update must match the canvas's size. Every image is decoded and
// checked against its rect before anything is painted, so a refused update leaves the
// canvas as it was. Errors name the rect ("update rect 3: JPEG is 16x8, rect is 16x16").
Error PaintUpdate(const Update& u, Image& canvas);

// A PNG of the w x h rect at (x,y) of img: a palette PNG when the rect has at most 256
// colours, else RGB. level is zlib's compression level (0..9).
Result<Bytes> EncodePng(const Image& img, int x, int y, int w, int h, int level = 6);

// Decodes a JPEG or PNG into a fresh BGRX picture of its own size.
Result<Image> DecodeJpeg(const Bytes& data);
Result<Image> DecodePng(const Bytes& data);

}  // namespace tolvex::updates
