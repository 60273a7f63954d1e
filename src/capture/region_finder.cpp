// SPDX-License-Identifier: Apache-2.0
#include "capture/region_finder.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace tolvex::updates {

namespace {

// Byte address of pixel (x, y): row y begins y * stride bytes in and each pixel takes 4 bytes, so
// x = 3, y = 2, stride = 400 gives offset 812. The size_t casts keep the product out of int
// arithmetic on large pictures. Callers keep x and y inside the picture.
const uint8_t* px(const Image& img, int x, int y) {
  return img.data() + static_cast<size_t>(y) * img.stride() + static_cast<size_t>(x) * 4;
}

// Whether two pixel runs differ in colour (the fourth byte of each pixel is padding).
bool colourDiffers(const uint8_t* a, const uint8_t* b, int pixels) {
  // Identical bytes, padding included, cannot differ in colour, so the per-pixel loop only runs
  // when the raw bytes differ, and a run that differs only in padding returns false.
  if (std::memcmp(a, b, static_cast<size_t>(pixels) * 4) == 0) return false;
  for (int i = 0; i < pixels; ++i) {
    uint32_t pa, pb;
    std::memcpy(&pa, a + i * 4, 4);
    std::memcpy(&pb, b + i * 4, 4);
    // On a little-endian host the top byte of the loaded word is the fourth byte in memory, so the
    // mask compares only the three colour bytes.
    if (((pa ^ pb) & 0x00ffffffu) != 0) return true;
  }
  return false;
}

// A 64-bit hash of the colour bytes of pixels [x, x+w) of row y (two pixels per step).
uint64_t rowHash(const Image& img, int x, int w, int y) {
  const uint8_t* p = px(img, x, y);
  uint64_t h = 0x9e3779b97f4a7c15ull;
  int i = 0;
  // Two pixels per 8-byte load, with the mask clearing both padding bytes; for w = 5 the steps at
  // i = 0 and 2 cover pixels 0 to 3 and the tail below takes pixel 4.
  for (; i + 2 <= w; i += 2) {
    uint64_t v;
    std::memcpy(&v, p + i * 4, 8);
    h = (h ^ (v & 0x00ffffff00ffffffull)) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  // An odd width leaves one pixel, loaded alone with 4 bytes so the read stays inside the run.
  if (i < w) {
    uint32_t v;
    std::memcpy(&v, p + i * 4, 4);
    h = (h ^ (v & 0x00ffffffu)) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

// Tile counts round up, so width 100 gives 7 tile columns, the last 4 pixels wide; every flag
// starts clear.
TileMap::TileMap(int width, int height)
    : width_(width),
      height_(height),
      tx_((width + kGrid - 1) / kGrid),
      ty_((height + kGrid - 1) / kGrid),
      bits_(static_cast<size_t>(tx_) * static_cast<size_t>(ty_), 0) {}

void TileMap::setBox(const Box& b, bool v) {
  if (b.w <= 0 || b.h <= 0) return;
  // The start floors and the end rounds up, both clamped to the map: x = 20, w = 10 gives tile
  // column 1 only; x = 10, w = 10 gives columns 0 and 1.
  int x0 = std::max(0, b.x / kGrid), x1 = std::min(tx_, (b.x + b.w + kGrid - 1) / kGrid);
  int y0 = std::max(0, b.y / kGrid), y1 = std::min(ty_, (b.y + b.h + kGrid - 1) / kGrid);
  for (int ty = y0; ty < y1; ++ty)
    for (int tx = x0; tx < x1; ++tx) set(tx, ty, v);
}

// set stores only 0 or 1, so counting the bytes equal to 1 counts the set tiles.
int TileMap::count() const { return static_cast<int>(std::count(bits_.begin(), bits_.end(), 1)); }
bool TileMap::any() const { return !bits_.empty() && std::memchr(bits_.data(), 1, bits_.size()) != nullptr; }
bool TileMap::rowAny(int ty) const {
  // ty must be a valid tile row; the tx_ check keeps a zero-width map from reading bits_.
  return tx_ > 0 && std::memchr(bits_.data() + static_cast<size_t>(ty) * tx_, 1, static_cast<size_t>(tx_)) != nullptr;
}

TileMap FindChangedTiles(const Image& prev, const Image& cur, const std::vector<RowRange>* rows) {
  TileMap map(cur.width(), cur.height());
  // Pictures of different sizes cannot be compared pixel by pixel, so the whole picture is
  // reported as changed.
  if (prev.width() != cur.width() || prev.height() != cur.height()) {
    map.setBox({0, 0, cur.width(), cur.height()});
    return map;
  }
  auto scanRow = [&](int y) {
    const uint8_t* a = px(prev, 0, y);
    const uint8_t* b = px(cur, 0, y);
    // One compare of the full row first; tiles are examined only when the row's bytes differ
    // somewhere.
    if (std::memcmp(a, b, static_cast<size_t>(cur.width()) * 4) == 0) return;
    int ty = y / kGrid;
    for (int tx = 0; tx < map.tilesX(); ++tx) {
      // A tile already set cannot be cleared by a later row, so it is not compared again.
      if (map.at(tx, ty)) continue;
      // The last tile column may be partial: width 100, tx = 6 gives x = 96 and w = 4.
      int x = tx * kGrid, w = std::min(kGrid, cur.width() - x);
      if (colourDiffers(a + x * 4, b + x * 4, w)) map.set(tx, ty);
    }
  };
  if (!rows) {
    for (int y = 0; y < cur.height(); ++y) scanRow(y);
    return map;
  }
  for (const RowRange& r : *rows) {
    // Each range is clipped to the picture; a range with begin ≥ end scans nothing, and a row
    // named twice is rescanned without changing the result.
    int y0 = std::max(0, r.begin), y1 = std::min(cur.height(), r.end);
    for (int y = y0; y < y1; ++y) scanRow(y);
  }
  return map;
}

void RecheckTiles(const Image& prev, const Image& cur, const std::vector<ScrollMove>& moves, TileMap& changed) {
  for (int ty = 0; ty < changed.tilesY(); ++ty) {
    const int y0 = ty * kGrid, y1 = std::min(cur.height(), y0 + kGrid);
    for (int tx = 0; tx < changed.tilesX(); ++tx) {
      if (!changed.at(tx, ty)) continue;
      const int x0 = tx * kGrid, w = std::min(kGrid, cur.width() - x0);
      // The test uses the tile's clipped width and height, so a partial tile at the picture's edge
      // still counts as inside a move that reaches that edge.
      bool moved = std::any_of(moves.begin(), moves.end(), [&](const ScrollMove& m) {
        return x0 >= m.x && x0 + w <= m.x + m.w && y0 >= m.dstY && y1 <= m.dstY + m.h;
      });
      bool differs = false;
      // Stops at the first differing row; when moved is true no row is compared and differs stays
      // false.
      for (int y = y0; y < y1 && !moved && !differs; ++y) differs = colourDiffers(px(prev, x0, y), px(cur, x0, y), w);
      // Writes both ways: a moved or now-equal tile is cleared, and a tile with a differing row
      // stays set.
      changed.set(tx, ty, differs);
    }
  }
}

TileMap FindChangedTiles(const Image& prev, const Image& cur, const TileMap& where) {
  TileMap map(cur.width(), cur.height());
  // A where map of another size cannot say which tiles to look at, so the whole picture is
  // reported as changed.
  if (prev.width() != cur.width() || prev.height() != cur.height() || where.width() != cur.width() ||
      where.height() != cur.height()) {
    map.setBox({0, 0, cur.width(), cur.height()});
    return map;
  }
  for (int ty = 0; ty < map.tilesY(); ++ty) {
    const int y0 = ty * kGrid, y1 = std::min(cur.height(), y0 + kGrid);
    int tx = 0;
    while (tx < map.tilesX()) {
      if (!where.at(tx, ty)) {
        ++tx;
        continue;
      }
      // A run of tiles to look at: one compare per row for the run, tile by tile only where
      // a row differs.
      int end = tx + 1;
      while (end < map.tilesX() && where.at(end, ty)) ++end;
      // The run's width is clipped to the picture: tiles 5 to 7 (end = 8) on width 120 give x0 =
      // 80 and w = min(120, 128) − 80 = 40.
      const int x0 = tx * kGrid, w = std::min(cur.width(), end * kGrid) - x0;
      for (int y = y0; y < y1; ++y) {
        const uint8_t* a = px(prev, x0, y);
        const uint8_t* b = px(cur, x0, y);
        if (std::memcmp(a, b, static_cast<size_t>(w) * 4) == 0) continue;
        for (int t = tx; t < end; ++t) {
          // Tiles already found changed in an earlier row of this tile row are skipped.
          if (map.at(t, ty)) continue;
          int x = t * kGrid, tw = std::min(kGrid, cur.width() - x);
          if (colourDiffers(px(prev, x, y), px(cur, x, y), tw)) map.set(t, ty);
        }
      }
      tx = end;
    }
  }
  return map;
}

std::vector<Box> MergeTiles(const TileMap& tiles, size_t maxRects) {
  struct Open {
    int tx0, tx1, ty0, ty1;  // tiles [tx0,tx1) x [ty0,ty1)
  };
  // open holds rectangles that reached the previous tile row, next those extended or started in
  // this row, and done those that can grow no further.
  std::vector<Open> done, open, next;
  for (int ty = 0; ty < tiles.tilesY(); ++ty) {
    next.clear();
    // A row with no changed tile ends every open rectangle.
    if (!tiles.rowAny(ty)) {  // most rows of a small change
      done.insert(done.end(), open.begin(), open.end());
      open.clear();
      continue;
    }
    int tx = 0;
    while (tx < tiles.tilesX()) {
      if (!tiles.at(tx, ty)) {
        ++tx;
        continue;
      }
      int start = tx, end = tx + 1;
      // Extend the run, bridging a single unchanged tile between changed ones.
      for (int k = end; k < tiles.tilesX(); ++k) {
        // For the row 1 1 0 1 0 0 1, the run from 0 grows to end = 4 (tile 2 is bridged because
        // tile 3 is set), stops at the two unchanged tiles, and tile 6 starts a run of its own.
        if (tiles.at(k, ty)) end = k + 1;
        else if (k + 1 < tiles.tilesX() && tiles.at(k + 1, ty)) continue;
        else break;
      }
      tx = end;
      // Stack onto a rect from the row above that covers the same columns.
      auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.tx0 == start && o.tx1 == end; });
      // Only a run with exactly the same columns extends a rectangle, so no rectangle ever covers
      // columns that one of its rows did not change in. The match is removed from open, and
      // whatever remains there is closed after the row.
      if (it != open.end()) {
        Open o = *it;
        o.ty1 = ty + 1;
        next.push_back(o);
        open.erase(it);
      } else {
        next.push_back({start, end, ty, ty + 1});
      }
    }
    // Open rectangles that no run of this row continued are finished.
    done.insert(done.end(), open.begin(), open.end());
    open.swap(next);
  }
  // Rectangles still open after the last row reach the bottom of the map.
  done.insert(done.end(), open.begin(), open.end());

  // The end is clipped to the picture: tile columns 6 to 7 on width 100 give x = 96, w = 4.
  auto toBox = [&](int tx0, int tx1, int ty0, int ty1) {
    Box b{tx0 * kGrid, ty0 * kGrid, 0, 0};
    b.w = std::min(tiles.width(), tx1 * kGrid) - b.x;
    b.h = std::min(tiles.height(), ty1 * kGrid) - b.y;
    return b;
  };
  std::vector<Box> out;
  // Each maximal run of tile rows with any changed tile becomes one full-width box.
  if (done.size() > maxRects) {
    // Too scattered: whole-width bands of the changed tile rows.
    int ty = 0;
    while (ty < tiles.tilesY()) {
      if (!tiles.rowAny(ty)) {
        ++ty;
        continue;
      }
      int s = ty;
      while (ty < tiles.tilesY() && tiles.rowAny(ty)) ++ty;
      out.push_back(toBox(0, tiles.tilesX(), s, ty));
    }
    return out;
  }
  // done is filled in the order rectangles close; sorting gives a top-to-bottom, left-to-right
  // order.
  std::sort(done.begin(), done.end(), [](const Open& a, const Open& b) {
    return a.ty0 != b.ty0 ? a.ty0 < b.ty0 : a.tx0 < b.tx0;
  });
  out.reserve(done.size());
  for (const Open& o : done) out.push_back(toBox(o.tx0, o.tx1, o.ty0, o.ty1));
  return out;
}

std::optional<ScrollMove> DetectScroll(const Image& prev, const Image& cur, const Box& band) {
  if (prev.width() != cur.width() || prev.height() != cur.height()) return std::nullopt;
  // A band needs at least 2 * kMinScrollRows = 32 rows and must lie inside the picture.
  if (band.h < kMinScrollRows * 2 || band.w < 1) return std::nullopt;
  if (band.x < 0 || band.y < 0 || band.x + band.w > cur.width() || band.y + band.h > cur.height()) return std::nullopt;
  std::vector<uint64_t> hp(static_cast<size_t>(band.h)), hc(static_cast<size_t>(band.h));
  const int end = band.x + band.w;
  // A band on the tile grid is hashed from segments, like RowHashes users; any other band hashes
  // its exact columns. For width 200, x = 32 with w = 168 ends at the edge and uses tile columns 2
  // to 12; x = 32 with w = 100 ends at 132 and uses rowHash.
  if (band.x % kGrid == 0 && (end % kGrid == 0 || end == cur.width())) {
    // On the tile grid: the segment hashes the update stream uses.
    RowHashes a, b;
    // Fresh hash sets for this call, so every segment is hashed from the pictures given.
    a.Reset(prev.width(), prev.height());
    b.Reset(cur.width(), cur.height());
    for (int y = band.y; y < band.y + band.h; ++y) {
      hp[static_cast<size_t>(y - band.y)] = a.Row(prev, y, band.x / kGrid, (end + kGrid - 1) / kGrid);
      hc[static_cast<size_t>(y - band.y)] = b.Row(cur, y, band.x / kGrid, (end + kGrid - 1) / kGrid);
    }
  } else {
    for (int y = band.y; y < band.y + band.h; ++y) {
      hp[static_cast<size_t>(y - band.y)] = rowHash(prev, band.x, band.w, y);
      hc[static_cast<size_t>(y - band.y)] = rowHash(cur, band.x, band.w, y);
    }
  }
  return DetectScroll(prev, cur, band, hp, hc);
}

std::optional<ScrollMove> DetectScroll(const Image& prev, const Image& cur, const Box& band,
                                       std::span<const uint64_t> hp, std::span<const uint64_t> hc) {
  if (prev.width() != cur.width() || prev.height() != cur.height()) return std::nullopt;
  if (band.h < kMinScrollRows * 2 || band.w < 1) return std::nullopt;
  if (band.x < 0 || band.y < 0 || band.x + band.w > cur.width() || band.y + band.h > cur.height()) return std::nullopt;
  // One hash per band row from each picture; otherwise rows and hashes could not be paired.
  if (hp.size() != static_cast<size_t>(band.h) || hc.size() != static_cast<size_t>(band.h)) return std::nullopt;
  const int x = band.x, w = band.w, y0 = band.y;
  // Rows that occur once in prev's band (blank lines and rules repeat and vote for nothing).
  std::unordered_map<uint64_t, int> where;
  where.reserve(hp.size() * 2);
  for (int i = 0; i < band.h; ++i) {
    // Maps each hash to its row in prev's band; a hash seen a second time is marked −1 so it never
    // votes.
    auto [it, fresh] = where.emplace(hp[static_cast<size_t>(i)], i);
    if (!fresh) it->second = -1;
  }
  std::unordered_map<int, int> votes;
  for (int i = 0; i < band.h; ++i) {
    // Rows unchanged in place would vote for offset 0, which is never taken as a move.
    if (hc[static_cast<size_t>(i)] == hp[static_cast<size_t>(i)]) continue;
    auto it = where.find(hc[static_cast<size_t>(i)]);
    if (it == where.end() || it->second < 0) continue;
    // The offset is cur row minus prev row: prev row 10 found at cur row 13 votes for +3, content
    // moved down.
    ++votes[i - it->second];
  }
  int best = 0, bestVotes = 0;
  // The offset with the most votes wins; on equal votes the smaller shift is taken.
  for (auto [dy, n] : votes)
    if (n > bestVotes || (n == bestVotes && std::abs(dy) < std::abs(best))) best = dy, bestVotes = n;
  // At least kMinScrollRows / 2 = 8 unique rows must agree on a non-zero offset.
  if (best == 0 || bestVotes < kMinScrollRows / 2) return std::nullopt;

  // The longest run of rows that match exactly at that offset.
  int runStart = 0, runLen = 0, s = -1;
  // Running to i == band.h makes the last step a non-match, so a run reaching the band's bottom
  // row is still closed and measured.
  for (int i = 0; i <= band.h; ++i) {
    int j = i - best;
    // Equal hashes are confirmed by comparing the bytes, so a hash collision cannot produce a
    // move.
    bool match = i < band.h && j >= 0 && j < band.h && hc[static_cast<size_t>(i)] == hp[static_cast<size_t>(j)] &&
                 std::memcmp(px(cur, x, y0 + i), px(prev, x, y0 + j), static_cast<size_t>(w) * 4) == 0;
    if (match && s < 0) s = i;
    if (!match && s >= 0) {
      // Only a strictly longer run replaces the best, so among equal runs the first is kept.
      if (i - s > runLen) runStart = s, runLen = i - s;
      s = -1;
    }
  }
  if (runLen < kMinScrollRows) return std::nullopt;
  // Band y0 = 100, offset 3, run start 5, length 40 gives srcY = 102, dstY = 105, h = 40.
  return ScrollMove{x, w, y0 + runStart - best, y0 + runStart, runLen};
}

namespace {

// 64x64 -> 128-bit product folded to 64 bits.
inline uint64_t mulFold(uint64_t a, uint64_t b) {
  // unsigned __int128 is a GCC/Clang extension; __extension__ keeps pedantic builds from warning
  // about it.
  __extension__ using U128 = unsigned __int128;
  U128 p = static_cast<U128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// Keys with non-zero padding bytes: a masked pixel pair xor a key is never zero, so no
// product loses its other factor.
constexpr uint64_t kSegKeys[8] = {0xb8fe6c3923a44bbeull, 0x7c01812cf721ad1cull, 0xded46de9839097dbull,
                                  0x7240a4a4b7b3671full, 0xcb79e64eccc0e578ull, 0x825ad07dccff7149ull,
                                  0xf8bb8e3a8f5dbf2eull, 0x9c0fa1b5e2d3c4a7ull};

// The colour bytes of pixels [x, x + n) of row y (n ≤ kGrid), four independent products.
uint64_t segmentHash(const Image& img, int x, int n, int y) {
  // v starts zeroed, so a partial segment (n < kGrid) hashes zeros for the pixels it lacks instead
  // of reading beyond the row.
  uint64_t v[8] = {};
  const uint8_t* p = px(img, x, y);
  if (n == kGrid) std::memcpy(v, p, sizeof v);
  else std::memcpy(v, p, static_cast<size_t>(n) * 4);
  constexpr uint64_t kMask = 0x00ffffff00ffffffull;
  // Each 64-bit word holds two pixels; the mask drops their padding bytes, and each product
  // combines four pixels.
  uint64_t h = mulFold((v[0] & kMask) ^ kSegKeys[0], (v[1] & kMask) ^ kSegKeys[1]) +
               mulFold((v[2] & kMask) ^ kSegKeys[2], (v[3] & kMask) ^ kSegKeys[3]) +
               mulFold((v[4] & kMask) ^ kSegKeys[4], (v[5] & kMask) ^ kSegKeys[5]) +
               mulFold((v[6] & kMask) ^ kSegKeys[6], (v[7] & kMask) ^ kSegKeys[7]);
  // Folds the high bits into the low ones before the segment is combined into a row hash.
  return h ^ (h >> 31);
}

}  // namespace

void RowHashes::Reset(int width, int height) {
  int tilesX = (width + kGrid - 1) / kGrid;
  // With an unchanged size only the rows marked in touched0_/touched1_ can have known segments, so
  // only they are cleared.
  if (tilesX == tilesX_ && height == height_ && width == width_) {
    // The same picture size (one Reset per update): only the rows hashed since are cleared.
    if (touched0_ < touched1_)
      std::memset(&known_[at(touched0_, 0)], 0, static_cast<size_t>(touched1_ - touched0_) * tilesX_);
  } else {
    width_ = width;
    height_ = height;
    tilesX_ = tilesX;
    // A negative height is treated as 0 rows.
    size_t n = static_cast<size_t>(tilesX_) * static_cast<size_t>(std::max(0, height));
    seg_.resize(n);
    known_.assign(n, 0);
  }
  // Nothing is hashed now, so the touched range is empty.
  touched0_ = touched1_ = 0;
}

void RowHashes::touch(int y0, int y1) {
  if (y0 >= y1) return;
  // An empty range is replaced rather than merged, since merging with 0..0 would mark rows from 0.
  if (touched0_ >= touched1_) {
    touched0_ = y0;
    touched1_ = y1;
    return;
  }
  touched0_ = std::min(touched0_, y0);
  touched1_ = std::max(touched1_, y1);
}

// Segments are folded left to right, so the same colours in another column order give another
// hash; an empty column range returns the seed.
uint64_t RowHashes::Row(const Image& img, int y, int tx0, int tx1) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  // Marks the row so the next same-size Reset clears the flags set here.
  if (tx0 < tx1) touch(y, y + 1);
  for (int tx = tx0; tx < tx1; ++tx) {
    size_t i = at(y, tx);
    if (!known_[i]) {
      int x = tx * kGrid;
      // The last tile column may be narrower than kGrid.
      seg_[i] = segmentHash(img, x, std::min(kGrid, width_ - x), y);
      known_[i] = 1;
    }
    h = (h ^ seg_[i]) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

// Tile columns as in TileMap::setBox, rows in pixels, both clipped to the picture; only flags are
// cleared, so the touched range needs no change.
void RowHashes::Forget(const Box& b) {
  int tx0 = std::max(0, b.x / kGrid), tx1 = std::min(tilesX_, (b.x + b.w + kGrid - 1) / kGrid);
  int y0 = std::max(0, b.y), y1 = std::min(height_, b.y + b.h);
  if (tx0 >= tx1) return;
  for (int y = y0; y < y1; ++y) std::memset(&known_[at(y, tx0)], 0, static_cast<size_t>(tx1 - tx0));
}

void RowHashes::Move(const ScrollMove& m) {
  int tx0 = std::max(0, m.x / kGrid), tx1 = std::min(tilesX_, (m.x + m.w + kGrid - 1) / kGrid);
  if (tx0 >= tx1 || m.h <= 0) return;
  size_t n = static_cast<size_t>(tx1 - tx0);
  // When moving down, rows are copied bottom first so no source row is overwritten before it is
  // read.
  bool down = m.dstY > m.srcY;
  // Destination rows may now hold known flags, so the next Reset must clear them.
  touch(std::max(0, m.dstY), std::min(height_, m.dstY + m.h));
  for (int k = 0; k < m.h; ++k) {
    int i = down ? m.h - 1 - k : k;
    int s = m.srcY + i, d = m.dstY + i;
    // Rows whose source or destination falls outside the picture are skipped.
    if (s < 0 || d < 0 || s >= height_ || d >= height_) continue;
    std::memmove(&seg_[at(d, tx0)], &seg_[at(s, tx0)], n * sizeof(uint64_t));
    std::memmove(&known_[at(d, tx0)], &known_[at(s, tx0)], n);
  }
}

void RowHashes::Take(const RowHashes& o, const Box& b) {
  // With another tile layout at() would address different rows, so the segments cannot be copied
  // and are forgotten instead.
  if (o.tilesX_ != tilesX_ || o.height_ != height_) {
    Forget(b);
    return;
  }
  int tx0 = std::max(0, b.x / kGrid), tx1 = std::min(tilesX_, (b.x + b.w + kGrid - 1) / kGrid);
  int y0 = std::max(0, b.y), y1 = std::min(height_, b.y + b.h);
  if (tx0 >= tx1) return;
  size_t n = static_cast<size_t>(tx1 - tx0);
  // Copied flags may be set, so these rows are marked for the next Reset.
  touch(y0, y1);
  for (int y = y0; y < y1; ++y) {
    std::memcpy(&seg_[at(y, tx0)], &o.seg_[at(y, tx0)], n * sizeof(uint64_t));
    std::memcpy(&known_[at(y, tx0)], &o.known_[at(y, tx0)], n);
  }
}

void ApplyMove(Image& img, const ScrollMove& m) {
  bool down = m.dstY > m.srcY;
  for (int k = 0; k < m.h; ++k) {
    // Copying bottom-first when moving down keeps overlapping rows intact; the move must lie
    // inside img, as nothing here clips it.
    int i = down ? m.h - 1 - k : k;
    std::memmove(img.data() + static_cast<size_t>(m.dstY + i) * img.stride() + static_cast<size_t>(m.x) * 4,
                 img.data() + static_cast<size_t>(m.srcY + i) * img.stride() + static_cast<size_t>(m.x) * 4,
                 static_cast<size_t>(m.w) * 4);
  }
}

namespace {

// The bytes every JPEG of this encoder carries whatever its pixels: the markers up to the end
// of the scan header, and the end marker. 0 when the JPEG cannot be read.
size_t jpegOverhead(const Bytes& j) {
  // Each marker is 0xFF, a type byte, then a big-endian length that counts its own two bytes.
  size_t i = 2;  // after SOI
  while (i + 4 <= j.size() && j[i] == 0xff) {
    size_t len = (static_cast<size_t>(j[i + 2]) << 8) | j[i + 3];
    // At the start of scan, i + 2 + len is the end of its header; the extra 2 counts the end
    // marker.
    if (j[i + 1] == 0xda) return i + 2 + len + 2;
    i += 2 + len;
  }
  // Running out of bytes, or reaching a byte that is not 0xFF, before the scan header gives 0.
  return 0;
}

}  // namespace

// tjInitCompress may return null; Jpeg then reports an error, the probes fail and jpegFloor_ stays
// 0.
RegionEncoder::RegionEncoder() : handle_(tjInitCompress()) {
  // The smallest JPEG this encoder can make, so a PNG no bigger needs no JPEG to compare.
  Image probe;
  probe.Allocate(kGrid, kGrid);
  std::memset(probe.data(), 0x80, probe.size());
  // The overhead is measured at both ends of the quality range and the smaller kept; a failed
  // probe gives 0, which the min keeps as unknown.
  for (int q : {1, 100}) {
    auto j = Jpeg(probe, {0, 0, kGrid, kGrid}, q);
    size_t o = j.ok() ? jpegOverhead(*j) : 0;
    jpegFloor_ = q == 1 ? o : std::min(jpegFloor_, o);
  }
}
RegionEncoder::~RegionEncoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

// The pointer starts at the box's top-left and the picture's stride is the pitch, so only the box
// is compressed; quality is clamped to 1..100.
Result<Bytes> RegionEncoder::Jpeg(const Image& img, const Box& b, int quality) {
  if (!handle_) return Error::New("jpeg: cannot create encoder");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int pf = img.order() == PixelOrder::BGRX ? TJPF_BGRX : TJPF_RGBX;
  int rc = tjCompress2(static_cast<tjhandle>(handle_), px(img, b.x, b.y), b.w, img.stride(), b.h, pf, &buf, &size,
                       TJSAMP_420, std::clamp(quality, 1, 100), 0);
  if (rc != 0) {
    if (buf) tjFree(buf);
    return Errorf("jpeg: {}", tjGetErrorStr2(static_cast<tjhandle>(handle_)));
  }
  // The buffer belongs to the library, so it is copied and then freed with tjFree, as on the error
  // path.
  Bytes out(buf, buf + size);
  tjFree(buf);
  return out;
}

Result<UpdateRect> RegionEncoder::Encode(const Image& img, const Box& b, int quality, bool lossless) {
  UpdateRect r;
  r.x = b.x;
  r.y = b.y;
  r.w = b.w;
  r.h = b.h;
  // Few colours? (stops counting at 257)
  uint32_t first;
  // The top-left pixel's colour is the reference for the solid test.
  std::memcpy(&first, px(img, b.x, b.y), 4);
  first &= 0x00ffffffu;
  bool solid = true;
  std::array<uint32_t, 257> seen{};
  int nSeen = 0;
  bool few = true;
  // The masked colour never has its top byte set, so the first pixel is never skipped.
  uint32_t last = 0xffffffffu;
  for (int y = b.y; y < b.y + b.h && few; ++y) {
    const uint8_t* row = px(img, b.x, y);
    for (int i = 0; i < b.w; ++i) {
      uint32_t v;
      std::memcpy(&v, row + i * 4, 4);
      v &= 0x00ffffffu;
      // A pixel equal to the one before changes neither solid nor seen, so runs cost one compare
      // each.
      if (v == last) continue;
      last = v;
      if (v != first) solid = false;
      if (std::find(seen.begin(), seen.begin() + nSeen, v) == seen.begin() + nSeen) {
        // A 257th distinct colour stops the scan; solid is already false by then.
        if (nSeen == 256) {
          few = false;
          break;
        }
        seen[static_cast<size_t>(nSeen++)] = v;
      }
    }
  }
  if (solid) {
    const uint8_t* p = px(img, b.x, b.y);
    bool bgr = img.order() == PixelOrder::BGRX;
    r.enc = Enc::Solid;
    // BGRX stores blue first, so red and blue are swapped.
    r.r = bgr ? p[2] : p[0];
    r.g = p[1];
    r.b = bgr ? p[0] : p[2];
    return r;
  }
  if (few) {
    auto png = EncodePng(img, b.x, b.y, b.w, b.h);
    if (!png.ok()) return png.error();
    // A PNG no bigger than the smallest JPEG this encoder makes cannot be beaten, so no JPEG is
    // made; with jpegFloor_ 0 the JPEG is always tried.
    if (!lossless && png->size() > jpegFloor_) {
      auto jpg = Jpeg(img, b, quality);
      if (!jpg.ok()) return jpg.error();
      // On equal size the PNG is kept.
      if (jpg->size() < png->size()) {
        r.enc = Enc::Jpeg;
        r.data = std::move(*jpg);
        return r;
      }
    }
    r.enc = Enc::Png;
    r.data = std::move(*png);
    return r;
  }
  // Above 256 colours the rect is always JPEG, even when lossless is asked.
  auto jpg = Jpeg(img, b, quality);
  if (!jpg.ok()) return jpg.error();
  r.enc = Enc::Jpeg;
  r.data = std::move(*jpg);
  return r;
}

}  // namespace tolvex::updates
