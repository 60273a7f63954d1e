// SPDX-License-Identifier: Apache-2.0
#include "capture/region_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace tolvex::updates {
namespace {

using std::chrono::milliseconds;

// A terminal-like picture: dark background, lines of "glyphs" (a pattern unique per line).
Image terminal(int w, int h, int firstLine = 0) {
  Image img;
  img.Allocate(w, h);
  std::memset(img.data(), 0x10, img.size());
  for (int y = 0; y < h; ++y) {
    int line = y / 16 + firstLine, gy = y % 16;
    if (gy < 2 || gy > 13) continue;
    for (int x = 8; x < w - 40; ++x) {
      uint32_t hsh = static_cast<uint32_t>(line * 2654435761u) ^ static_cast<uint32_t>((x / 8) * 40503u) ^
                     static_cast<uint32_t>(gy * 97u);
      if ((hsh >> ((x + gy) % 13)) & 1) std::memset(img.data() + static_cast<size_t>(y) * img.stride() + x * 4, 0xd0, 3);
    }
  }
  return img;
}

void copyImage(const Image& src, Image& dst) {
  dst.Allocate(src.width(), src.height(), src.order());
  std::memcpy(dst.data(), src.data(), src.size());
}

void fill(Image& img, const Box& b, uint8_t v) {
  for (int y = b.y; y < b.y + b.h; ++y) std::memset(img.data() + static_cast<size_t>(y) * img.stride() + b.x * 4, v, b.w * 4);
}

// Paints u onto canvas through the wire bytes, as a viewer does.
void viewerPaint(const Update& u, Image& canvas) {
  auto body = EncodeUpdate(u);
  ASSERT_TRUE(body.ok()) << body.error();
  auto parsed = ParseUpdate({reinterpret_cast<const char*>(body->data()), body->size()});
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  Error err = PaintUpdate(*parsed, canvas);
  ASSERT_TRUE(err.ok()) << err;
}

bool sameColours(const Image& a, const Image& b) {
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      for (int c = 0; c < 3; ++c)
        if (a.data()[static_cast<size_t>(y) * a.stride() + x * 4 + c] !=
            b.data()[static_cast<size_t>(y) * b.stride() + x * 4 + c])
          return false;
  return true;
}

TEST(RegionFinder, ChangedTilesMergeOnTheGrid) {
  Image a = terminal(200, 120), b;
  copyImage(a, b);
  fill(b, {20, 20, 10, 5}, 0x80);   // tiles (1,1) (tile 1 covers 16..31)
  fill(b, {36, 20, 4, 4}, 0x80);    // tile (2,1): joins the run
  fill(b, {70, 20, 2, 2}, 0x80);    // tile (4,1): bridged over the one unchanged tile (3,1)
  fill(b, {194, 114, 5, 5}, 0x80);  // far corner, partial tile: stays its own rect
  b.data()[3] ^= 0xff;              // padding byte only: no change
  TileMap t = FindChangedTiles(a, b, nullptr);
  EXPECT_EQ(t.count(), 4);
  auto boxes = MergeTiles(t);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (Box{16, 16, 64, 16}));
  EXPECT_EQ(boxes[1], (Box{192, 112, 8, 8}));  // clipped to the picture
  // A change report naming other rows: nothing there.
  std::vector<RowRange> rows{{40, 100}};
  EXPECT_FALSE(FindChangedTiles(a, b, &rows).any());
  // A change report's rectangles: only their tiles are looked at (tile (4,1) in the same rows
  // is not), and a padding byte inside them is no change either.
  TileMap where(200, 120);
  where.setBox({16, 16, 32, 16});
  where.setBox({0, 0, 16, 16});
  TileMap named = FindChangedTiles(a, b, where);
  EXPECT_EQ(named.count(), 2);
  EXPECT_TRUE(named.at(1, 1) && named.at(2, 1));
  // Same columns on consecutive tile rows stack; different columns do not.
  TileMap m(64, 64);
  m.setBox({0, 0, 32, 32});
  m.setBox({48, 48, 16, 16});
  EXPECT_EQ(MergeTiles(m), (std::vector<Box>{{0, 0, 32, 32}, {48, 48, 16, 16}}));
  // Too many scattered rects: whole-width bands.
  TileMap sc(256, 64);
  for (int tx = 0; tx < 16; tx += 3) sc.set(tx, 1);
  EXPECT_EQ(MergeTiles(sc, 2), (std::vector<Box>{{0, 16, 256, 16}}));
}

TEST(ScrollDetector, FindsMoveAndNoFalseMove) {
  const int w = 320, h = 320;
  Image before = terminal(w, h, 0);
  struct Case {
    const char* name;
    int lines;  // content scrolled up by this many text lines (negative: down); 0 = new content
  };
  for (Case c : {Case{"up 1 line", 1}, Case{"up 3 lines", 3}, Case{"down 2 lines", -2}, Case{"new content", 0}}) {
    Image after = c.lines == 0 ? terminal(w, h, 1000) : terminal(w, h, c.lines);
    Box band{0, 0, w, h};
    auto m = DetectScroll(before, after, band);
    if (c.lines == 0) {
      EXPECT_FALSE(m.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.name;
    int dy = -16 * c.lines;
    EXPECT_EQ(m->dstY - m->srcY, dy) << c.name;
    EXPECT_EQ(m->h, h - std::abs(dy)) << c.name;
    // The band's text columns (the text ends at x 280: tiles up to 288).
    EXPECT_EQ(m->x, 0);
    EXPECT_EQ(m->w, w);
    // The model after the move differs from the new picture exactly in the exposed strip.
    Image model;
    copyImage(before, model);
    ApplyMove(model, *m);
    TileMap left = FindChangedTiles(model, after, nullptr);
    auto boxes = MergeTiles(left);
    ASSERT_EQ(boxes.size(), 1u) << c.name;
    EXPECT_EQ(boxes[0], (dy < 0 ? Box{0, h + dy, 288, -dy} : Box{0, 0, 288, dy})) << c.name;
  }
}

// The builder against a viewer that paints every update: typing, a scroll, a repaint, then
// the sharp re-send of a settled region; the viewer's canvas always equals the picture
// where SOLID/PNG/COPY were used.
TEST(UpdateBuilder, ViewerCanvasFollowsThePicture) {
  UpdateBuilder b;
  Image cur = terminal(640, 480), canvas;
  auto t0 = Clock::TimePoint{} + std::chrono::hours(1);
  auto key = b.Build(cur, nullptr, false, 50, t0);
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_TRUE((*key)->keyframe);
  viewerPaint(**key, canvas);
  EXPECT_TRUE(sameColours(canvas, cur));  // few colours: bands went as PNG or SOLID

  // Nothing changed: no update.
  auto none = b.Build(cur, nullptr, false, 50, t0 + milliseconds(10));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Typing: one glyph cell; only its rows are reported.
  fill(cur, {100, 34, 8, 10}, 0xd0);
  std::vector<RowRange> rows{{34, 44}};
  auto typed = b.Build(cur, &rows, false, 50, t0 + milliseconds(20));
  ASSERT_TRUE(typed.ok() && typed->has_value());
  ASSERT_EQ((*typed)->rects.size(), 1u);
  EXPECT_EQ((*typed)->rects[0].w, 16);
  EXPECT_NE((*typed)->rects[0].enc, Enc::Jpeg);
  viewerPaint(**typed, canvas);
  EXPECT_TRUE(sameColours(canvas, cur));

  // Scroll by two lines: one COPY and the exposed strip only.
  Image scrolled = terminal(640, 480, 2);
  auto sc = b.Build(scrolled, nullptr, false, 50, t0 + milliseconds(30));
  ASSERT_TRUE(sc.ok() && sc->has_value());
  ASSERT_GE((*sc)->rects.size(), 2u);
  EXPECT_EQ((*sc)->rects[0].enc, Enc::Copy);
  long long sentArea = 0;
  for (size_t i = 1; i < (*sc)->rects.size(); ++i) sentArea += static_cast<long long>((*sc)->rects[i].w) * (*sc)->rects[i].h;
  EXPECT_LE(sentArea, 640LL * 64);  // the strip and the typed cell's old place, not the band
  viewerPaint(**sc, canvas);
  EXPECT_TRUE(sameColours(canvas, scrolled));

  // A photo-like repaint goes as JPEG; once settled it comes again sharp, then nothing.
  std::mt19937 rng(3);
  for (int y = 200; y < 300; ++y)
    for (int x = 200; x < 400; ++x) scrolled.data()[static_cast<size_t>(y) * scrolled.stride() + x * 4 + 1] = static_cast<uint8_t>(rng());
  auto photo = b.Build(scrolled, nullptr, false, 30, t0 + milliseconds(40));
  ASSERT_TRUE(photo.ok() && photo->has_value());
  bool anyJpeg = false;
  for (auto& r : (*photo)->rects) anyJpeg |= r.enc == Enc::Jpeg;
  EXPECT_TRUE(anyJpeg);
  viewerPaint(**photo, canvas);
  ASSERT_TRUE(b.RefineDue().has_value());
  EXPECT_EQ(*b.RefineDue(), t0 + milliseconds(340));
  auto early = b.Build(scrolled, nullptr, false, 30, t0 + milliseconds(200));
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  auto sharp = b.Build(scrolled, nullptr, false, 30, t0 + milliseconds(340));
  ASSERT_TRUE(sharp.ok() && sharp->has_value());
  viewerPaint(**sharp, canvas);
  EXPECT_FALSE(b.RefineDue().has_value());
  auto after = b.Build(scrolled, nullptr, false, 30, t0 + milliseconds(900));
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());

  // A resize is a keyframe of the new size.
  Image small = terminal(320, 200);
  auto rk = b.Build(small, nullptr, false, 50, t0 + milliseconds(950));
  ASSERT_TRUE(rk.ok() && rk->has_value());
  EXPECT_TRUE((*rk)->keyframe);
  EXPECT_EQ((*rk)->width, 320);
}

// A terminal scrolling update after update, with typing in between, some of it inside the
// scrolled band: the row hashes kept from one update to the next (moved along with a COPY,
// taken from the picture where rects were sent) must still find every move.
TEST(UpdateBuilder, ScrollsInARowEachGoAsOneCopy) {
  UpdateBuilder b;
  const int w = 640, h = 480;
  Image cur = terminal(w, h), canvas;
  auto t = Clock::TimePoint{} + std::chrono::hours(1);
  auto key = b.Build(cur, nullptr, true, 50, t);
  ASSERT_TRUE(key.ok() && key->has_value());
  viewerPaint(**key, canvas);
  for (int i = 1; i <= 6; ++i) {
    // Typing first: one cell on the last line (it scrolls up with the next step), and
    // every other step one on the first line too.
    fill(cur, {100 + 8 * i, h - 14, 8, 10}, 0x80);
    if (i % 2 == 0) fill(cur, {200, 2, 8, 10}, 0x80);
    std::vector<RowRange> typed{{0, 16}, {h - 16, h}};
    auto ty = b.Build(cur, &typed, false, 50, t += milliseconds(10));
    ASSERT_TRUE(ty.ok() && ty->has_value()) << i;
    viewerPaint(**ty, canvas);
    // Then the text moves up one line, the typed cells with it.
    Image next;
    copyImage(cur, next);
    for (int y = 0; y < h - 16; ++y)
      std::memcpy(next.data() + static_cast<size_t>(y) * next.stride(),
                  cur.data() + static_cast<size_t>(y + 16) * cur.stride(), static_cast<size_t>(w) * 4);
    Image fresh = terminal(w, h, 1000 + i);  // a new last line
    for (int y = h - 16; y < h; ++y)
      std::memcpy(next.data() + static_cast<size_t>(y) * next.stride(),
                  fresh.data() + static_cast<size_t>(y) * fresh.stride(), static_cast<size_t>(w) * 4);
    cur = std::move(next);
    auto sc = b.Build(cur, nullptr, false, 50, t += milliseconds(10));
    ASSERT_TRUE(sc.ok() && sc->has_value()) << i;
    const Update& u = **sc;
    ASSERT_FALSE(u.rects.empty()) << i;
    ASSERT_EQ(u.rects[0].enc, Enc::Copy) << "scroll " << i;
    EXPECT_EQ(u.rects[0].srcY - u.rects[0].y, 16) << i;
    EXPECT_GE(u.rects[0].h, h - 32) << i;
    long long sent = 0;
    for (size_t k = 1; k < u.rects.size(); ++k) sent += static_cast<long long>(u.rects[k].w) * u.rects[k].h;
    EXPECT_LE(sent, static_cast<long long>(w) * 32) << i;  // the new line (and the old first line's place)
    viewerPaint(u, canvas);
    ASSERT_TRUE(sameColours(canvas, cur)) << i;
  }
}

TEST(AckWindow, FlowControlByAcks) {
  FakeClock clock;
  AckWindow w;
  EXPECT_FALSE(w.Full());
  EXPECT_EQ(w.NextSeq(), 1u);
  w.Sent(1000, clock.Now());
  EXPECT_FALSE(w.Full());
  clock.Advance(milliseconds(10));
  w.Sent(2000, clock.Now());
  EXPECT_TRUE(w.Full());  // two unacknowledged
  EXPECT_EQ(w.BytesInFlight(), 3000u);

  // Acks of nothing sent, or of nothing new, change nothing.
  EXPECT_FALSE(w.Ack(7, clock.Now()).has_value());
  clock.Advance(milliseconds(30));
  auto rtt = w.Ack(1, clock.Now());
  ASSERT_TRUE(rtt.has_value());
  EXPECT_EQ(*rtt, milliseconds(40));
  EXPECT_FALSE(w.Ack(1, clock.Now()).has_value());
  EXPECT_FALSE(w.Full());
  // Cumulative: acking 3 frees 2 and 3.
  w.Sent(10, clock.Now());
  EXPECT_TRUE(w.Full());
  auto r3 = w.Ack(3, clock.Now() + milliseconds(5));
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(w.UpdatesInFlight(), 0u);

  // The byte limit fills the window with one big update; an empty window takes any size.
  w.Sent(AckWindow::kMaxBytes + 1, clock.Now());
  EXPECT_TRUE(w.Full());
  // Full without an ack for 2 s: lost; clearing forgets it and late acks.
  clock.Advance(milliseconds(1999));
  EXPECT_FALSE(w.Lost(clock.Now()));
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(w.Lost(clock.Now()));
  w.Clear();
  EXPECT_FALSE(w.Full());
  EXPECT_FALSE(w.Ack(4, clock.Now()).has_value());
  EXPECT_EQ(w.NextSeq(), 5u);  // seq never goes back
}

}  // namespace
}  // namespace tolvex::updates
