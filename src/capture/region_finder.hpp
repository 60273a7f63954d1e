// SPDX-License-Identifier: Apache-2.0
// Finding and encoding what changed between two pictures of the same size, for region
// updates:
//  - TileMap: the 16x16 tiles whose pixels differ (FindChangedTiles), looked for only in the
//    rows a change report names, or everywhere without one;
//  - MergeTiles: changed tiles merged into few rectangles on the 16-pixel grid: runs along a
//    tile row (bridging one unchanged tile), stacked where they cover the same columns; a
//    rectangle never takes in a large unchanged area, so a change at the top left and one at
//    the bottom right stay two small rectangles;
//  - DetectScroll: a vertical move inside a changed band, found by hashing rows of both
//    pictures: the rows that moved become one COPY and only the exposed strip is sent;
//  - RowHashes: a picture's row hashes in 16-pixel segments, kept while the rows stay the
//    same, so the update stream hashes each picture once and only in the changed band;
//  - RegionEncoder: one rect as SOLID (one colour), PNG (at most 256 colours and smaller
//    than the JPEG: text stays crisp) or JPEG at a given quality.
//
// Used by the update stream's capture worker. Not thread-safe (RegionEncoder owns a
// TurboJPEG handle); the free functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/image.hpp"
#include "capture/region_codec.hpp"

namespace tolvex::updates {

inline constexpr int kGrid = 16;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
  long long area() const { return static_cast<long long>(w) * h; }
};

// One flag per 16x16 tile of a width x height picture (the last row/column may be partial).
class TileMap {
 public:
  TileMap() = default;
  TileMap(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  int tilesX() const { return tx_; }
  int tilesY() const { return ty_; }
  bool at(int tx, int ty) const { return bits_[static_cast<size_t>(ty) * tx_ + tx] != 0; }
  void set(int tx, int ty, bool v = true) { bits_[static_cast<size_t>(ty) * tx_ + tx] = v ? 1 : 0; }
  // Sets every tile the pixel box touches.
  void setBox(const Box& b, bool v = true);
  int count() const;
  bool any() const;
  // Whether any tile of tile row ty is set.
  bool rowAny(int ty) const;

 private:
  int width_ = 0, height_ = 0, tx_ = 0, ty_ = 0;
  std::vector<uint8_t> bits_;
};

// The tiles where prev and cur (same size and pixel order) differ in colour, looked for in
// `rows` of cur only (everywhere when rows is null).
TileMap FindChangedTiles(const Image& prev, const Image& cur, const std::vector<RowRange>* rows);
// The same, looked for only in the tiles set in `where` (of cur's size).
TileMap FindChangedTiles(const Image& prev, const Image& cur, const TileMap& where);

// The changed tiles as rectangles in pixels (clipped to the picture), at most `maxRects`
// (beyond that, whole-width bands of the changed tile rows).
std::vector<Box> MergeTiles(const TileMap& tiles, size_t maxRects = 1024);

// A vertical move: the w x h rect at (x, srcY) of prev is at (x, dstY) in cur.
struct ScrollMove {
  int x = 0, w = 0, srcY = 0, dstY = 0, h = 0;
  bool operator==(const ScrollMove&) const = default;
};
// After moves (ApplyMove on prev, each checked byte by byte against cur): clears the tiles of
// changed that no longer differ. A tile wholly inside a move's destination is cleared without
// a compare; the others set are compared again.
void RecheckTiles(const Image& prev, const Image& cur, const std::vector<ScrollMove>& moves, TileMap& changed);

// Looks for a vertical move of at least kMinScrollRows rows inside band (whose rows changed):
// the offset most rows of cur's band have in prev's band (by unique row hashes), then the
// longest run of rows that match exactly at that offset. None when the band's content is
// new rather than moved.
inline constexpr int kMinScrollRows = 16;
std::optional<ScrollMove> DetectScroll(const Image& prev, const Image& cur, const Box& band);

// The same with the band's row hashes given (hp of prev, hc of cur, one per row of the band,
// any hash as long as both pictures use the same one over the band's columns).
std::optional<ScrollMove> DetectScroll(const Image& prev, const Image& cur, const Box& band,
                                       std::span<const uint64_t> hp, std::span<const uint64_t> hc);

// Row hashes of one picture in segments of one tile column each, hashed on demand and kept
// until the owner reports that the pixels under them changed (Forget, Move, Take). A row's
// hash over a run of whole tile columns is folded from its segments, so any band on the tile
// grid is served from the same segments. Not thread-safe.
class RowHashes {
 public:
  // A width x height picture, nothing hashed yet.
  void Reset(int width, int height);
  // The hash of row y of img (the picture these hashes stand for) over tile columns
  // [tx0, tx1); segments not known are hashed now.
  uint64_t Row(const Image& img, int y, int tx0, int tx1);
  // The segments b touches are no longer known (their pixels were written).
  void Forget(const Box& b);
  // The segments under the move follow it, as ApplyMove moves the pixels (m.x on the tile
  // grid; its width ends on the grid or at the picture's edge).
  void Move(const ScrollMove& m);
  // b of this picture was made equal to b of o's picture: o's segments there are taken over
  // (those o does not know are forgotten).
  void Take(const RowHashes& o, const Box& b);

 private:
  size_t at(int y, int tx) const { return static_cast<size_t>(y) * static_cast<size_t>(tilesX_) + tx; }
  void touch(int y0, int y1);
  int width_ = 0, height_ = 0, tilesX_ = 0;
  std::vector<uint64_t> seg_;
  std::vector<uint8_t> known_;
  // Rows outside [touched0_, touched1_) know no segment: a Reset clears only these rows.
  int touched0_ = 0, touched1_ = 0;
};

// Copies the move's source rows to its destination inside img (what the viewer's COPY does).
void ApplyMove(Image& img, const ScrollMove& m);

class RegionEncoder {
 public:
  RegionEncoder();
  ~RegionEncoder();
  RegionEncoder(const RegionEncoder&) = delete;
  RegionEncoder& operator=(const RegionEncoder&) = delete;

  // One rect of img as SOLID, PNG or JPEG at quality. lossless: PNG whenever the rect has at
  // most 256 colours (a settled region made sharp), else JPEG at quality.
  Result<UpdateRect> Encode(const Image& img, const Box& b, int quality, bool lossless = false);
  // A baseline 4:2:0 JPEG of the rect.
  Result<Bytes> Jpeg(const Image& img, const Box& b, int quality);

 private:
  void* handle_ = nullptr;  // tjhandle
  size_t jpegFloor_ = 0;     // no JPEG of this encoder is smaller (0: unknown)
};

}  // namespace tolvex::updates
