// SPDX-License-Identifier: Apache-2.0
#include "capture/region_codec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "capture/region_finder.hpp"

namespace tolvex::updates {
namespace {

// Text-like stripes on the left, noise on the right (BGRX).
Image testPicture(int w, int h, PixelOrder order = PixelOrder::BGRX) {
  Image img;
  img.Allocate(w, h, order);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.data() + static_cast<size_t>(y) * img.stride() + x * 4;
      if (x < w / 2) {
        uint8_t v = ((x / 3 + y / 5) % 4 == 0) ? 20 : 230;
        p[0] = v, p[1] = v, p[2] = static_cast<uint8_t>(v / 2), p[3] = 0;
      } else {
        p[0] = static_cast<uint8_t>(x * 2 + y + rng() % 24), p[1] = static_cast<uint8_t>(x * 2);
        p[2] = static_cast<uint8_t>(y * 2 + rng() % 24);
        p[3] = 0;
      }
    }
  return img;
}

// Largest colour difference between the rect of a and the rect of b (same size).
int maxDiff(const Image& a, int ax, int ay, const Image& b, int bx, int by, int w, int h) {
  int m = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        int va = a.data()[static_cast<size_t>(ay + y) * a.stride() + (ax + x) * 4 + c];
        int vb = b.data()[static_cast<size_t>(by + y) * b.stride() + (bx + x) * 4 + c];
        m = std::max(m, std::abs(va - vb));
      }
  return m;
}

std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A keyframe with each encoding: solid band, PNG of the text half, JPEG of the noise half,
// and a copy of the text half one row-band down.
Update sampleUpdate(const Image& src) {
  RegionEncoder enc;
  Update u;
  u.keyframe = true;
  u.seq = 7;
  u.width = src.width();
  u.height = src.height();
  u.rects.push_back({0, 0, src.width(), src.height(), Enc::Solid, 10, 20, 30, {}, 0, 0});
  UpdateRect png{0, 0, 32, 32, Enc::Png};
  png.data = EncodePng(src, 0, 0, 32, 32).value();
  u.rects.push_back(png);
  UpdateRect jpg{32, 0, 32, 40, Enc::Jpeg};
  jpg.data = enc.Jpeg(src, {32, 0, 32, 40}, 90).value();
  u.rects.push_back(jpg);
  UpdateRect copy{0, 32, 32, 16, Enc::Copy};
  copy.srcX = 0, copy.srcY = 8;
  u.rects.push_back(copy);
  return u;
}

TEST(RegionCodec, RoundTripAndPaint) {
  Image src = testPicture(64, 48);
  Update u = sampleUpdate(src);
  auto body = EncodeUpdate(u);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(body->data()), 4), "TUPD");
  auto back = ParseUpdate(view(*body));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, u);

  Image canvas;
  ASSERT_TRUE(PaintUpdate(*back, canvas).ok());
  ASSERT_EQ(canvas.width(), 64);
  ASSERT_EQ(canvas.height(), 48);
  // The PNG is exact; the copy took rows 8..24 of it (as painted before the copy).
  EXPECT_EQ(maxDiff(canvas, 0, 0, src, 0, 0, 32, 32), 0);
  EXPECT_EQ(maxDiff(canvas, 0, 32, src, 0, 8, 32, 16), 0);
  EXPECT_LE(maxDiff(canvas, 32, 0, src, 32, 0, 32, 40), 40);  // JPEG tolerance on noise
  // The solid fill shows where nothing was painted over it (BGRX: b,g,r).
  const uint8_t* p = canvas.data() + static_cast<size_t>(47) * canvas.stride() + 40 * 4;
  EXPECT_EQ(p[0], 30);
  EXPECT_EQ(p[1], 20);
  EXPECT_EQ(p[2], 10);
}

TEST(RegionCodec, PngIsLosslessPalettedAndTrueColour) {
  for (auto order : {PixelOrder::BGRX, PixelOrder::RGBX}) {
    Image src = testPicture(64, 40, order);
    for (auto [x, w] : {std::pair{0, 32}, std::pair{32, 32}}) {  // paletted text, true-colour noise
      auto png = EncodePng(src, x, 4, w, 30);
      ASSERT_TRUE(png.ok()) << png.error();
      auto img = DecodePng(*png);
      ASSERT_TRUE(img.ok()) << img.error();
      ASSERT_EQ(img->width(), w);
      ASSERT_EQ(img->height(), 30);
      // The decoder gives BGRX; compare by channel meaning.
      for (int y = 0; y < 30; ++y)
        for (int xx = 0; xx < w; ++xx) {
          const uint8_t* s = src.data() + static_cast<size_t>(4 + y) * src.stride() + (x + xx) * 4;
          const uint8_t* d = img->data() + static_cast<size_t>(y) * img->stride() + xx * 4;
          int sr = order == PixelOrder::BGRX ? s[2] : s[0], sb = order == PixelOrder::BGRX ? s[0] : s[2];
          ASSERT_EQ(d[2], sr);
          ASSERT_EQ(d[1], s[1]);
          ASSERT_EQ(d[0], sb);
        }
    }
  }
}

// A rect of few colours goes as whichever of its PNG and its JPEG is smaller (the PNG on a
// tie), as the two encoders make them; many colours as JPEG, one colour as SOLID.
TEST(RegionEncoder, PicksTheSmallerEncoding) {
  Image img;
  img.Allocate(256, 64);
  std::mt19937 rng(3);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 256; ++x) {
      uint8_t* p = img.data() + static_cast<size_t>(y) * img.stride() + x * 4;
      uint8_t v;
      if (x < 16) v = 0x18;                                                     // one colour
      else if (x < 64) v = ((x / 3 + y / 4) % 5 == 0) ? 0xc8 : 0x18;            // a glyph or two
      else if (x < 192) v = static_cast<uint8_t>((x + y) / 2 + rng() % 5);      // grey grain, < 256 colours
      else v = 0;
      p[0] = v, p[1] = v, p[2] = v, p[3] = 0;
      if (x >= 192) p[0] = static_cast<uint8_t>(rng()), p[1] = static_cast<uint8_t>(x), p[2] = static_cast<uint8_t>(y);
    }
  RegionEncoder enc;
  struct Case {
    const char* name;
    Box b;
    Enc want;  // Png: whichever is smaller
  };
  const Case cases[] = {
      {"solid", {0, 0, 16, 64}, Enc::Solid},
      {"glyphs in one tile", {16, 16, 16, 16}, Enc::Png},
      {"a line of glyphs", {16, 0, 48, 16}, Enc::Png},
      {"grain", {64, 0, 128, 64}, Enc::Png},
      {"grain, one tile", {64, 0, 16, 16}, Enc::Png},
      {"many colours", {192, 0, 64, 64}, Enc::Jpeg},
  };
  bool sawJpegWin = false, sawPngWin = false;
  for (const auto& c : cases) {
    auto r = enc.Encode(img, c.b, 60);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    if (c.want != Enc::Png) {
      EXPECT_EQ(r->enc, c.want) << c.name;
      continue;
    }
    Bytes png = EncodePng(img, c.b.x, c.b.y, c.b.w, c.b.h).value();
    Bytes jpg = enc.Jpeg(img, c.b, 60).value();
    bool jpegWins = jpg.size() < png.size();
    (jpegWins ? sawJpegWin : sawPngWin) = true;
    EXPECT_EQ(r->enc, jpegWins ? Enc::Jpeg : Enc::Png) << c.name << ": PNG " << png.size() << ", JPEG " << jpg.size();
    EXPECT_EQ(r->data, jpegWins ? jpg : png) << c.name;
    // Asked for lossless, the PNG whatever its size.
    auto exact = enc.Encode(img, c.b, 60, true);
    ASSERT_TRUE(exact.ok()) << c.name;
    EXPECT_EQ(exact->enc, Enc::Png) << c.name;
    EXPECT_EQ(exact->data, png) << c.name;
  }
  EXPECT_TRUE(sawJpegWin && sawPngWin) << "the cases should cover both outcomes";
}

TEST(RegionCodec, WriterRefusesWhatReadersRefuse) {
  Update u;
  u.width = 100, u.height = 50;
  u.rects.push_back({90, 0, 20, 10, Enc::Solid});
  auto r = EncodeUpdate(u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "update rect 0 outside the picture");
  u.rects.clear();
  EXPECT_FALSE(EncodeUpdate(u).ok());  // no rects
}

// Malformed bodies, each made from a valid one: refused with an error naming the fault.
TEST(RegionCodec, MalformedUpdatesRefused) {
  Image src = testPicture(64, 48);
  const Bytes good = EncodeUpdate(sampleUpdate(src)).value();
  // Offsets: header 16; rect 0 (solid) at 16..28; rect 1 (PNG) at 29, its length at 38.
  auto setU16 = [](Bytes& b, size_t at, int v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    const char* want;
  };
  const Case cases[] = {
      {"short", [](Bytes& b) { b.resize(10); }, "update too short"},
      {"magic", [](Bytes& b) { b[0] = 0xff; }, "bad magic"},
      {"version", [](Bytes& b) { b[4] = 2; }, "update version 2 unknown"},
      {"width 0", [&](Bytes& b) { setU16(b, 10, 0); }, "picture size 0x48 out of range"},
      {"height too big", [&](Bytes& b) { setU16(b, 12, 16385); }, "out of range"},
      {"no rects", [&](Bytes& b) { setU16(b, 14, 0); }, "rect count 0"},
      {"count past end", [&](Bytes& b) { setU16(b, 14, 5); }, "update rect 4 runs past the end"},
      {"rect outside", [&](Bytes& b) { setU16(b, 16, 1); }, "update rect 0 outside the picture"},
      {"empty rect", [&](Bytes& b) { setU16(b, 22, 0); }, "update rect 0 has an empty size"},
      {"unknown enc", [](Bytes& b) { b[24] = 9; }, "update rect 0 has unknown encoding 9"},
      {"length past end", [](Bytes& b) { b[38] = 0x7f; }, "update rect 1: PNG length"},
      {"trailing", [](Bytes& b) { b.push_back(0); }, "1 trailing bytes"},
      {"copy source outside", [&](Bytes& b) { setU16(b, b.size() - 2, 40); }, "copies from outside the picture"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.mutate(b);
    auto r = ParseUpdate(view(b));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
  }
}

// Images that do not decode or do not fit their rect refuse the whole update and leave the
// canvas as it was.
TEST(RegionCodec, BadImagesPaintNothing) {
  Image src = testPicture(64, 48);
  RegionEncoder enc;
  Update key = sampleUpdate(src);
  Image canvas;
  ASSERT_TRUE(PaintUpdate(key, canvas).ok());
  std::vector<uint8_t> before(canvas.data(), canvas.data() + canvas.size());

  struct Case {
    const char* name;
    Enc e;
    Bytes data;
    const char* want;
  };
  Bytes corrupt = enc.Jpeg(src, {0, 0, 16, 16}, 80).value();
  corrupt.resize(corrupt.size() / 3);
  const Case cases[] = {
      {"jpeg wrong size", Enc::Jpeg, enc.Jpeg(src, {0, 0, 16, 8}, 80).value(), "update rect 1: JPEG is 16x8, rect is 16x16"},
      {"png wrong size", Enc::Png, EncodePng(src, 0, 0, 8, 16).value(), "update rect 1: PNG is 8x16, rect is 16x16"},
      {"jpeg garbage", Enc::Jpeg, Bytes{1, 2, 3, 4, 5}, "update rect 1: bad JPEG"},
      {"png garbage", Enc::Png, Bytes{0x89, 'P', 'N', 'G', 0}, "update rect 1: bad PNG"},
      {"png as jpeg", Enc::Jpeg, EncodePng(src, 0, 0, 16, 16).value(), "update rect 1: bad JPEG"},
  };
  for (const auto& c : cases) {
    Update u;
    u.seq = 8, u.width = 64, u.height = 48;
    u.rects.push_back({0, 0, 64, 48, Enc::Solid, 1, 2, 3});
    UpdateRect bad{0, 0, 16, 16, c.e};
    bad.data = c.data;
    u.rects.push_back(bad);
    Error err = PaintUpdate(u, canvas);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_NE(err.text().find(c.want), std::string::npos) << c.name << ": " << err.text();
    EXPECT_EQ(0, std::memcmp(before.data(), canvas.data(), before.size())) << c.name << " painted";
  }
  // A non-keyframe for another size is refused too.
  Update other;
  other.width = 32, other.height = 48;
  other.rects.push_back({0, 0, 1, 1, Enc::Solid});
  EXPECT_FALSE(PaintUpdate(other, canvas).ok());
}

}  // namespace
}  // namespace tolvex::updates
