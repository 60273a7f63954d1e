// SPDX-License-Identifier: Apache-2.0
#include "capture/jpeg_splice.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <random>

namespace tolvex {
namespace {

// A picture with noise, flat areas and edges, so rows differ in size and content.
void paint(Image& img, std::mt19937& rng) {
  // Cells of 24×20 pixels where (x/24 + y/20) % 3 is 0 get random bytes; the rest get gradients,
  // so the size of each row's segment varies.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int y = 0; y < img.height(); ++y) {
    uint8_t* row = img.data() + static_cast<size_t>(y) * img.stride();
    for (int x = 0; x < img.width(); ++x) {
      bool noisy = ((x / 24) + (y / 20)) % 3 == 0;
      row[x * 4 + 0] = static_cast<uint8_t>(noisy ? byte(rng) : x * 3);
      row[x * 4 + 1] = static_cast<uint8_t>(noisy ? byte(rng) : y * 5);
      row[x * 4 + 2] = static_cast<uint8_t>(noisy ? byte(rng) : (x ^ y));
      row[x * 4 + 3] = 0xff;
    }
  }
}

// Repaints a random rectangle; returns its rows.
RowRange scribble(Image& img, std::mt19937& rng) {
  // The rectangle is at most a third of the width and a quarter of the height, plus one, clipped
  // to the picture. Only one channel, chosen by (x+y)%3, is rewritten per pixel, so every change
  // stays inside the returned rows.
  std::uniform_int_distribution<int> ux(0, img.width() - 1), uy(0, img.height() - 1), byte(0, 255);
  int x0 = ux(rng), y0 = uy(rng);
  int x1 = std::min(img.width(), x0 + 1 + ux(rng) / 3), y1 = std::min(img.height(), y0 + 1 + uy(rng) / 4);
  uint8_t c = static_cast<uint8_t>(byte(rng));
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) img.data()[static_cast<size_t>(y) * img.stride() + x * 4 + (x + y) % 3] = c;
  return {y0, y1};
}

// A fresh encoder with no helper keeps nothing from earlier calls, so its output is the
// whole-picture reference.
Result<Bytes> wholeEncode(const Image& img, int q) {
  SplicedJpegEncoder fresh(false);
  return fresh.Encode(img, q, nullptr);
}

// Sizes that are not multiples of 16 (and some that are), random dirty patterns: every
// spliced picture is byte for byte the whole-picture encode, with one and two threads.
TEST(SplicedJpegEncoder, SplicedEqualsWholeEncode) {
  struct Case {
    int w, h;
  };
  std::mt19937 rng(1234);
  for (bool two : {false, true}) {
    // 1x1 and sizes that are not multiples of 16 test the clipped last MCU row.
    for (Case c : std::vector<Case>{{1, 1}, {17, 9}, {33, 47}, {64, 64}, {100, 301}, {321, 239}, {640, 480}}) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (two ? " two threads" : " one thread"));
      Image img;
      img.Allocate(c.w, c.h);
      paint(img, rng);
      SplicedJpegEncoder enc(two);
      // The first encode is whole and fills the cache that the later spliced frames reuse.
      auto first = enc.Encode(img, 70, nullptr);
      ASSERT_TRUE(first.ok()) << first.error().text();
      for (int frame = 0; frame < 12; ++frame) {
        std::vector<RowRange> dirty;
        // Zero scribbles give an empty dirty list, which tests the path that only splices.
        int n = std::uniform_int_distribution<int>(0, 4)(rng);
        for (int i = 0; i < n; ++i) dirty.push_back(scribble(img, rng));
        auto spliced = enc.Encode(img, 70, &dirty);
        ASSERT_TRUE(spliced.ok()) << spliced.error().text();
        auto whole = wholeEncode(img, 70);
        ASSERT_TRUE(whole.ok());
        ASSERT_EQ(*spliced, *whole) << "frame " << frame;
      }
    }
  }
}

TEST(SplicedJpegEncoder, DecodesToThePicture) {
  std::mt19937 rng(7);
  Image img;
  img.Allocate(203, 77);
  paint(img, rng);
  SplicedJpegEncoder enc;
  ASSERT_TRUE(enc.Encode(img, 90, nullptr).ok());
  // Flat grey band in the middle, then a spliced frame.
  for (int y = 30; y < 50; ++y) std::memset(img.data() + static_cast<size_t>(y) * img.stride(), 128, img.stride());
  // Rows 30..49 map to MCU rows floor(30/16)=1 through ceil(50/16)=4, which is three rows.
  std::vector<RowRange> dirty{{30, 50}};
  auto jpeg = enc.Encode(img, 90, &dirty);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(enc.lastEncodedRows(), 3);  // MCU rows 16..31, 32..47 and 48..63

  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(h, jpeg->data(), jpeg->size(), &w, &hh, &sub, &cs), 0);
  EXPECT_EQ(w, 203);
  EXPECT_EQ(hh, 77);
  EXPECT_EQ(sub, TJSAMP_420);
  std::vector<uint8_t> px(static_cast<size_t>(w) * hh * 4);
  ASSERT_EQ(tjDecompress2(h, jpeg->data(), jpeg->size(), px.data(), w, 0, hh, TJPF_BGRX, 0), 0);
  tjDestroy(h);
  // Checks the green byte at pixel row 40, in the middle of the grey band, every 13 columns. Lossy
  // coding allows ±3.
  for (int x = 8; x < 190; x += 13) EXPECT_NEAR(px[(static_cast<size_t>(40) * w + x) * 4 + 1], 128, 3) << x;
}

TEST(SplicedJpegEncoder, RestartMarkersRunZeroToSevenThenEnd) {
  std::mt19937 rng(3);
  Image img;
  // 315 rows round up to ceil(315/16)=20 MCU rows, so the last one is partial.
  img.Allocate(48, 16 * 20 - 5);  // 20 MCU rows
  paint(img, rng);
  SplicedJpegEncoder enc;
  auto jpeg = enc.Encode(img, 60, nullptr);
  ASSERT_TRUE(jpeg.ok());
  std::vector<int> markers;
  const Bytes& b = *jpeg;
  // Markers are collected only after SOS, so that bytes in the header cannot be mistaken for them.
  size_t sos = 0;
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  ASSERT_GT(sos, 0u);
  for (size_t i = sos + 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD9) markers.push_back(b[i + 1] - 0xD0);
  std::vector<int> want;
  // 20 rows give 19 restart markers cycling 0..7, then EOI, whose marker byte minus D0 is 9.
  for (int i = 0; i < 19; ++i) want.push_back(i % 8);
  want.push_back(9);  // EOI
  EXPECT_EQ(markers, want);
}

TEST(SplicedJpegEncoder, NothingDirtyGivesTheSameBytesWithoutEncoding) {
  std::mt19937 rng(11);
  Image img;
  img.Allocate(130, 70);
  paint(img, rng);
  SplicedJpegEncoder enc;
  auto a = enc.Encode(img, 50, nullptr);
  std::vector<RowRange> none;
  // An empty dirty list re-splices the kept segments: the bytes are identical and no row is
  // encoded.
  auto b = enc.Encode(img, 50, &none);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(enc.lastEncodedRows(), 0);
}

// Quality, size and pixel order changes drop the kept rows even when nothing is marked.
TEST(SplicedJpegEncoder, ChangesDropTheCache) {
  std::mt19937 rng(5);
  Image img;
  img.Allocate(90, 40);
  paint(img, rng);
  SplicedJpegEncoder enc;
  std::vector<RowRange> none;
  ASSERT_TRUE(enc.Encode(img, 50, nullptr).ok());
  // A quality change forces a whole encode even with nothing dirty; 40 rows round up to 3 MCU
  // rows.
  auto q = enc.Encode(img, 80, &none);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(enc.lastEncodedRows(), 3);
  EXPECT_EQ(*q, *wholeEncode(img, 80));

  Image other;
  other.Allocate(90, 56);
  paint(other, rng);
  // The new height, 56, resets the cache, so the output must match a fresh whole encode.
  auto s = enc.Encode(other, 80, &none);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, *wholeEncode(other, 80));

  enc.Drop();
  // After Drop, even an empty dirty list encodes all ceil(56/16)=4 MCU rows.
  auto d = enc.Encode(other, 80, &none);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(enc.lastEncodedRows(), 4);
}

TEST(SplicedJpegEncoder, BadInput) {
  SplicedJpegEncoder enc;
  Image empty;
  EXPECT_FALSE(enc.Encode(empty, 50, nullptr).ok());
  Image huge;
  // The width is beyond the encoder's largest accepted side.
  huge.Allocate(70000, 1);
  EXPECT_FALSE(enc.Encode(huge, 50, nullptr).ok());
}

TEST(SplicedJpegEncoder, McuRunsMergeAndClip) {
  struct Case {
    std::vector<RowRange> in;
    int height;
    std::vector<RowRange> want;
  };
  // The cases check merging and clipping. {40,50},{0,5},{16,32} become MCU rows {2,4},{0,1},{1,2},
  // which merge into {0,4}. {90,500} is clipped to 90..100, giving {5,7}. The negative range and
  // the empty range are dropped.
  for (const Case& c : std::vector<Case>{
           {{}, 100, {}},
           {{{0, 1}}, 100, {{0, 1}}},
           {{{15, 17}}, 100, {{0, 2}}},
           {{{40, 50}, {0, 5}, {16, 32}}, 100, {{0, 4}}},
           {{{90, 500}, {-10, -1}, {60, 60}}, 100, {{5, 7}}},
           {{{64, 80}, {20, 21}}, 100, {{1, 2}, {4, 5}}},
       }) {
    EXPECT_EQ(mcuRuns(c.in, c.height), c.want);
  }
}

}  // namespace
}  // namespace tolvex
