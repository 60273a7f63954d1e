// SPDX-License-Identifier: Apache-2.0
#include "capture/region_codec.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <memory>

namespace tolvex::updates {

namespace {

// Writes only the low 16 bits, high byte first, so 640 becomes 0x02 0x80; callers' bounds
// (kMaxSide, kMaxRects, rects inside the picture) keep every value written here below 0x10000.
void putU16(Bytes& out, int v) {
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}
// Big-endian like putU16: seq 7 becomes 00 00 00 07.
void putU32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>((v >> s) & 0xff));
}

// A bounds-checked reader over the body.
struct Reader {
  std::string_view b;
  size_t pos = 0;
  // Written as a subtraction so a huge n cannot wrap pos + n; pos never passes b.size() because
  // every read below is preceded by a has() for its width.
  bool has(size_t n) const { return b.size() - pos >= n; }
  // u8, u16 and u32 do not check bounds themselves: the caller must have asked has() for at least
  // their width first.
  uint8_t u8() { return static_cast<uint8_t>(b[pos++]); }
  int u16() {
    int v = (static_cast<uint8_t>(b[pos]) << 8) | static_cast<uint8_t>(b[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[pos + i]);
    pos += 4;
    return v;
  }
};

// Names an encoding for error text; the "?" fallback covers a value outside the four enumerators.
const char* encName(Enc e) {
  switch (e) {
    case Enc::Solid: return "solid";
    case Enc::Jpeg: return "JPEG";
    case Enc::Png: return "PNG";
    case Enc::Copy: return "copy";
  }
  return "?";
}

// The checks a rect must pass against the picture, shared by writer and reader; "" when fine.
std::string rectProblem(const UpdateRect& r, int width, int height) {
  // Sums are in int and the fields come from u16 or bounded callers, so x + w cannot overflow: a
  // 100x50 picture with x 90, w 20 gives 110 > 100, "outside the picture".
  if (r.w < 1 || r.h < 1) return "has an empty size";
  if (r.x < 0 || r.y < 0 || r.x + r.w > width || r.y + r.h > height) return "outside the picture";
  // A copy's source uses the rect's own w and h, so both the source and the destination must fit.
  if (r.enc == Enc::Copy && (r.srcX < 0 || r.srcY < 0 || r.srcX + r.w > width || r.srcY + r.h > height))
    return "copies from outside the picture";
  return "";
}

struct TjHandle {
  // One decompressor per decode; h may be null when turbojpeg cannot start, which DecodeJpeg
  // checks before use.
  tjhandle h = tjInitDecompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

Result<Bytes> EncodeUpdate(const Update& u) {
  if (u.width < 1 || u.width > kMaxSide || u.height < 1 || u.height > kMaxSide)
    return Errorf("update picture size {}x{} out of range", u.width, u.height);
  if (u.rects.empty() || u.rects.size() > static_cast<size_t>(kMaxRects))
    return Errorf("update rect count {} out of range", u.rects.size());
  // An upper bound on the size: 9 bytes of x,y,w,h,enc plus at most 4 more (length or srcX,srcY;
  // solid needs 3), plus the data.
  size_t total = kHeaderSize;
  for (const auto& r : u.rects) total += 13 + r.data.size();
  Bytes out;
  out.reserve(total);
  // Header is magic 4 + version 1 + flags 1 + seq 4 + width 2 + height 2 + count 2 = 16 bytes,
  // kHeaderSize.
  out.insert(out.end(), kMagic, kMagic + 4);
  out.push_back(kVersion);
  out.push_back(u.keyframe ? kFlagKeyframe : 0);
  putU32(out, u.seq);
  putU16(out, u.width);
  putU16(out, u.height);
  putU16(out, static_cast<int>(u.rects.size()));
  for (size_t i = 0; i < u.rects.size(); ++i) {
    const auto& r = u.rects[i];
    // Checked while writing, so a bad rect discards the partial output and nothing reaches the
    // wire.
    if (auto p = rectProblem(r, u.width, u.height); !p.empty()) return Errorf("update rect {} {}", i, p);
    putU16(out, r.x);
    putU16(out, r.y);
    putU16(out, r.w);
    putU16(out, r.h);
    out.push_back(static_cast<uint8_t>(r.enc));
    switch (r.enc) {
      case Enc::Solid:
        out.push_back(r.r);
        out.push_back(r.g);
        out.push_back(r.b);
        break;
      case Enc::Jpeg:
      case Enc::Png:
        // The length travels as u32, so data over 0xffffffff bytes cannot be described and is
        // refused, as is an empty image, which the reader would refuse.
        if (r.data.empty() || r.data.size() > 0xffffffffu) return Errorf("update rect {} has no image", i);
        putU32(out, static_cast<uint32_t>(r.data.size()));
        out.insert(out.end(), r.data.begin(), r.data.end());
        break;
      case Enc::Copy:
        putU16(out, r.srcX);
        putU16(out, r.srcY);
        break;
      // Reached only when enc holds a value outside the four enumerators.
      default:
        return Errorf("update rect {} has unknown encoding {}", i, static_cast<int>(r.enc));
    }
  }
  return out;
}

Result<Update> ParseUpdate(std::string_view body) {
  Reader rd{body};
  if (!rd.has(kHeaderSize)) return Errorf("update too short: {} bytes, the header takes {}", body.size(), kHeaderSize);
  if (std::memcmp(body.data(), kMagic, 4) != 0) return Error::New("update has a bad magic");
  // Skips the magic, already compared in place.
  rd.pos = 4;
  if (uint8_t v = rd.u8(); v != kVersion) return Errorf("update version {} unknown", v);
  Update u;
  // Only the keyframe bit is read; other flag bits are ignored.
  u.keyframe = (rd.u8() & kFlagKeyframe) != 0;
  u.seq = rd.u32();
  u.width = rd.u16();
  u.height = rd.u16();
  int n = rd.u16();
  // Checked only after the whole header is read, and before reserve, so at most 4096 rects are
  // reserved.
  if (u.width < 1 || u.width > kMaxSide || u.height < 1 || u.height > kMaxSide)
    return Errorf("update picture size {}x{} out of range", u.width, u.height);
  if (n < 1 || n > kMaxRects) return Errorf("update rect count {} out of range", n);
  u.rects.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The fixed part of a rect: four u16 and the enc byte; the variable part is checked per
    // encoding below.
    if (!rd.has(9)) return Errorf("update rect {} runs past the end", i);
    UpdateRect r;
    r.x = rd.u16();
    r.y = rd.u16();
    r.w = rd.u16();
    r.h = rd.u16();
    uint8_t enc = rd.u8();
    // Refused before the cast so the switch below meets only known encodings.
    if (enc > static_cast<uint8_t>(Enc::Copy)) return Errorf("update rect {} has unknown encoding {}", i, enc);
    r.enc = static_cast<Enc>(enc);
    switch (r.enc) {
      case Enc::Solid:
        if (!rd.has(3)) return Errorf("update rect {} runs past the end", i);
        r.r = rd.u8();
        r.g = rd.u8();
        r.b = rd.u8();
        break;
      case Enc::Jpeg:
      case Enc::Png: {
        if (!rd.has(4)) return Errorf("update rect {} runs past the end", i);
        uint32_t len = rd.u32();
        if (len == 0) return Errorf("update rect {} has an empty {}", i, encName(r.enc));
        // Compared as size_t against what is left, so a length like 0x7f000000 is refused without
        // any arithmetic that could wrap.
        if (!rd.has(len)) return Errorf("update rect {}: {} length {} runs past the end", i, encName(r.enc), len);
        r.data.assign(body.begin() + static_cast<std::ptrdiff_t>(rd.pos),
                      body.begin() + static_cast<std::ptrdiff_t>(rd.pos + len));
        rd.pos += len;
        break;
      }
      case Enc::Copy:
        if (!rd.has(4)) return Errorf("update rect {} runs past the end", i);
        r.srcX = rd.u16();
        r.srcY = rd.u16();
        break;
    }
    // Run after the whole rect is read, so a copy's srcX and srcY are known to the check.
    if (auto p = rectProblem(r, u.width, u.height); !p.empty()) return Errorf("update rect {} {}", i, p);
    u.rects.push_back(std::move(r));
  }
  // Nothing may follow the last rect: one extra byte gives "1 trailing bytes".
  if (rd.pos != body.size()) return Errorf("update has {} trailing bytes", body.size() - rd.pos);
  return u;
}

Result<Image> DecodeJpeg(const Bytes& data) {
  TjHandle tj;
  if (!tj.h) return Error::New("JPEG decoder unavailable");
  int w = 0, h = 0, sub = 0, cs = 0;
  // Only the header is read first, so the size can be checked before anything is allocated for it.
  if (tjDecompressHeader3(tj.h, data.data(), static_cast<unsigned long>(data.size()), &w, &h, &sub, &cs) != 0)
    return Errorf("bad JPEG: {}", tjGetErrorStr2(tj.h));
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return Errorf("JPEG size {}x{} out of range", w, h);
  Image img;
  img.Allocate(w, h, PixelOrder::BGRX);
  // The image's stride is passed as the row pitch, so padded rows are written correctly.
  if (tjDecompress2(tj.h, data.data(), static_cast<unsigned long>(data.size()), img.data(), w, img.stride(), h,
                    TJPF_BGRX, TJFLAG_ACCURATEDCT) != 0)
    return Errorf("bad JPEG: {}", tjGetErrorStr2(tj.h));
  return img;
}

Result<Image> DecodePng(const Bytes& data) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  // libpng's simplified API: begin reads the header, then the size is checked before the buffer is
  // allocated.
  if (!png_image_begin_read_from_memory(&pi, data.data(), data.size())) {
    std::string msg = pi.message;
    png_image_free(&pi);
    return Errorf("bad PNG: {}", msg);
  }
  if (pi.width < 1 || pi.height < 1 || pi.width > kMaxSide || pi.height > kMaxSide) {
    png_image_free(&pi);
    return Errorf("PNG size {}x{} out of range", pi.width, pi.height);
  }
  // Set after begin so libpng converts whatever the file holds into four bytes per pixel, blue
  // first, matching BGRX.
  pi.format = PNG_FORMAT_BGRA;
  Image img;
  img.Allocate(static_cast<int>(pi.width), static_cast<int>(pi.height), PixelOrder::BGRX);
  if (!png_image_finish_read(&pi, nullptr, img.data(), img.stride(), nullptr)) {
    std::string msg = pi.message;
    png_image_free(&pi);
    return Errorf("bad PNG: {}", msg);
  }
  return img;
}

Result<Bytes> EncodePng(const Image& img, int x, int y, int w, int h) {
  if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > img.width() || y + h > img.height())
    return Errorf("PNG rect {}x{}+{}+{} outside the {}x{} picture", w, h, x, y, img.width(), img.height());
  // Channel positions of red and blue in img: BGRX has red at 2, RGBX at 0; colours are then
  // packed as 0xRRGGBB whatever the order.
  const int ri = img.order() == PixelOrder::BGRX ? 2 : 0, bi = 2 - ri;
  // Up to 256 colours: a palette (open addressing on the 24-bit colour).
  constexpr size_t kSlots = 1024;
  std::array<uint32_t, kSlots> keys;
  std::array<uint8_t, kSlots> idx{};
  // 0xffffffff marks an empty slot; a packed colour is at most 0xffffff, so no colour can look
  // empty.
  keys.fill(0xffffffffu);
  std::vector<uint8_t> palette;  // RGB triples
  palette.reserve(256 * 3);
  std::vector<uint8_t> indices(static_cast<size_t>(w) * static_cast<size_t>(h));
  bool paletted = true;
  for (int yy = 0; yy < h && paletted; ++yy) {
    const uint8_t* row = img.data() + static_cast<size_t>(y + yy) * img.stride() + static_cast<size_t>(x) * 4;
    // Caches the previous pixel's colour so a run of one colour skips the hash; reset for each
    // row.
    uint32_t last = 0xffffffffu;
    uint8_t lastIdx = 0;
    for (int xx = 0; xx < w; ++xx) {
      const uint8_t* p = row + xx * 4;
      uint32_t c = (static_cast<uint32_t>(p[ri]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[bi];
      if (c != last) {
        // The product wraps in 32 bits and the shift keeps its top 10 bits, 0..1023, one of
        // kSlots; black (0) lands in slot 0.
        size_t s = (c * 2654435761u) >> 22;
        while (keys[s] != 0xffffffffu && keys[s] != c) s = (s + 1) & (kSlots - 1);
        if (keys[s] != c) {
          // A 257th colour ends both loops (the outer condition tests paletted) and the RGB path
          // is taken; indices are then unused.
          if (palette.size() == 256 * 3) {
            paletted = false;
            break;
          }
          keys[s] = c;
          // The index is the palette's length in entries before the push, so the first colour is 0
          // and the 256th is 255, fitting uint8_t.
          idx[s] = static_cast<uint8_t>(palette.size() / 3);
          palette.push_back(static_cast<uint8_t>(c >> 16));
          palette.push_back(static_cast<uint8_t>(c >> 8));
          palette.push_back(static_cast<uint8_t>(c));
        }
        last = c;
        lastIdx = idx[s];
      }
      indices[static_cast<size_t>(yy) * static_cast<size_t>(w) + static_cast<size_t>(xx)] = lastIdx;
    }
  }

  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(w);
  pi.height = static_cast<png_uint_32>(h);
  const void* buffer = nullptr;
  png_int_32 stride = 0;
  std::vector<uint8_t> rgb;
  if (paletted) {
    pi.format = PNG_FORMAT_RGB_COLORMAP;
    pi.colormap_entries = static_cast<png_uint_32>(palette.size() / 3);
    buffer = indices.data();
    // Paletted rows are one index byte per pixel; RGB rows below are three bytes per pixel, red
    // first.
    stride = w;
  } else {
    rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    for (int yy = 0; yy < h; ++yy) {
      const uint8_t* row = img.data() + static_cast<size_t>(y + yy) * img.stride() + static_cast<size_t>(x) * 4;
      uint8_t* o = rgb.data() + static_cast<size_t>(yy) * static_cast<size_t>(w) * 3;
      for (int xx = 0; xx < w; ++xx) {
        o[xx * 3] = row[xx * 4 + ri];
        o[xx * 3 + 1] = row[xx * 4 + 1];
        o[xx * 3 + 2] = row[xx * 4 + bi];
      }
    }
    pi.format = PNG_FORMAT_RGB;
    buffer = rgb.data();
    stride = w * 3;
  }
  // Compressed once, into room for the worst case (asking libpng for the size first would
  // compress twice); the room is not cleared, only what was written is copied out.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(pi);
  std::unique_ptr<uint8_t[]> room(new uint8_t[size]);
  // size goes in as the room's length and comes back as the bytes written; the palette is passed
  // only as the colormap of a paletted image.
  if (!png_image_write_to_memory(&pi, room.get(), &size, 0, buffer, stride, paletted ? palette.data() : nullptr)) {
    std::string msg = pi.message;
    png_image_free(&pi);
    return Errorf("PNG encode: {}", msg);
  }
  return Bytes(room.get(), room.get() + size);
}

Error PaintUpdate(const Update& u, Image& canvas) {
  // A keyframe may arrive on an empty or other-sized canvas; any other update must match the
  // canvas exactly.
  if (!u.keyframe && (canvas.empty() || canvas.width() != u.width || canvas.height() != u.height))
    return Errorf("update for a {}x{} picture, the canvas is {}x{}", u.width, u.height, canvas.width(),
                  canvas.height());
  // Checked here too, for an Update that did not come through ParseUpdate.
  if (u.rects.empty() || u.rects.size() > static_cast<size_t>(kMaxRects))
    return Errorf("update rect count {} out of range", u.rects.size());
  // Decode and check everything first: a refused update paints nothing.
  std::vector<Image> decoded(u.rects.size());
  for (size_t i = 0; i < u.rects.size(); ++i) {
    const auto& r = u.rects[i];
    if (auto p = rectProblem(r, u.width, u.height); !p.empty()) return Errorf("update rect {} {}", i, p);
    if (r.enc != Enc::Jpeg && r.enc != Enc::Png) continue;
    auto img = r.enc == Enc::Jpeg ? DecodeJpeg(r.data) : DecodePng(r.data);
    if (!img.ok()) return Errorf("update rect {}: {}", i, img.error());
    if (img->width() != r.w || img->height() != r.h)
      return Errorf("update rect {}: {} is {}x{}, rect is {}x{}", i, encName(r.enc), img->width(), img->height(), r.w,
                    r.h);
    decoded[i] = std::move(*img);
  }
  if (u.keyframe) {
    // A canvas of another size, or one whose storage() is set, is Reset before Allocate.
    if (canvas.empty() || canvas.width() != u.width || canvas.height() != u.height || canvas.storage())
      canvas.Reset();
    canvas.Allocate(u.width, u.height, PixelOrder::BGRX);
    // Cleared so areas no rect covers come out black.
    std::memset(canvas.data(), 0, canvas.size());
  }
  // Solid fills follow the canvas's channel order, red at 2 for BGRX.
  const int ri = canvas.order() == PixelOrder::BGRX ? 2 : 0, bi = 2 - ri;
  const size_t stride = static_cast<size_t>(canvas.stride());
  for (size_t i = 0; i < u.rects.size(); ++i) {
    const auto& r = u.rects[i];
    const size_t rowBytes = static_cast<size_t>(r.w) * 4;
    switch (r.enc) {
      case Enc::Solid: {
        uint8_t px[4];
        px[ri] = r.r;
        px[1] = r.g;
        px[bi] = r.b;
        // The fourth byte is written as 0xff.
        px[3] = 0xff;
        for (int y = r.y; y < r.y + r.h; ++y) {
          uint8_t* row = canvas.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(r.x) * 4;
          for (int x = 0; x < r.w; ++x) std::memcpy(row + x * 4, px, 4);
        }
        break;
      }
      case Enc::Jpeg:
      case Enc::Png: {
        const Image& img = decoded[i];
        for (int y = 0; y < r.h; ++y)
          std::memcpy(canvas.data() + static_cast<size_t>(r.y + y) * stride + static_cast<size_t>(r.x) * 4,
                      img.data() + static_cast<size_t>(y) * img.stride(), rowBytes);
        break;
      }
      // Copies read the canvas as painted by the earlier rects of this same update, so rect order
      // matters.
      case Enc::Copy: {
        // Overlapping source and destination: rows in the order that reads each before it
        // is overwritten, memmove within a row.
        bool down = r.y > r.srcY;
        for (int k = 0; k < r.h; ++k) {
          int yy = down ? r.h - 1 - k : k;
          std::memmove(canvas.data() + static_cast<size_t>(r.y + yy) * stride + static_cast<size_t>(r.x) * 4,
                       canvas.data() + static_cast<size_t>(r.srcY + yy) * stride + static_cast<size_t>(r.srcX) * 4,
                       rowBytes);
        }
        break;
      }
    }
  }
  return Error{};
}

}  // namespace tolvex::updates
