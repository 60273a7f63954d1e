// SPDX-License-Identifier: Apache-2.0
#include "capture/region_stream.hpp"

#include <algorithm>
#include <cstring>

namespace tolvex::updates {

UpdateBuilder::UpdateBuilder() : UpdateBuilder(Options{}) {}
UpdateBuilder::UpdateBuilder(Options o) : opt_(o) {}

void UpdateBuilder::copyRows(const Image& cur, int y0, int y1) {
  for (int y = y0; y < y1; ++y)
    std::memcpy(model_.data() + static_cast<size_t>(y) * model_.stride(),
                cur.data() + static_cast<size_t>(y) * cur.stride(), static_cast<size_t>(cur.width()) * 4);
}

void UpdateBuilder::setLossy(size_t tile, std::optional<Clock::TimePoint> since) {
  // lossyTiles_ counts the set entries of lossy_: it rises by one when a tile turns lossy, falls
  // by one when a lossy tile turns exact, and is unchanged otherwise; in the falling case 0 - 1
  // wraps in size_t, so adding it still decrements.
  lossyTiles_ += static_cast<size_t>(since.has_value()) - static_cast<size_t>(lossy_[tile].has_value());
  lossy_[tile] = since;
}

Error UpdateBuilder::encodeBoxes(const Image& cur, const std::vector<Box>& boxes, int quality, bool lossless,
                                 Clock::TimePoint now, Update& u) {
  for (const Box& b : boxes) {
    auto r = enc_.Encode(cur, b, quality, lossless);
    // Boxes handled before the failure are already copied into the model; Build then clears
    // haveModel_, so the next call makes a keyframe.
    if (!r.ok()) return r.error();
    // Only a JPEG below highQuality counts as blurred; PNG, SOLID or a JPEG at highQuality marks
    // its tiles exact again.
    bool blurred = r->enc == Enc::Jpeg && quality < opt_.highQuality;
    // Rounds outward to every tile the box touches: with a 16-pixel grid, rows 20..24 give tile
    // rows from 20/16=1 up to (25+15)/16=2, exclusive, so only tile row 1.
    for (int ty = b.y / kGrid; ty < (b.y + b.h + kGrid - 1) / kGrid; ++ty)
      for (int tx = b.x / kGrid; tx < (b.x + b.w + kGrid - 1) / kGrid; ++tx)
        setLossy(static_cast<size_t>(ty) * tilesX_ + tx, blurred ? std::optional(now) : std::nullopt);
    // The model takes the exact pixels of cur, even for a JPEG; how far the viewer's copy differs
    // is tracked only through lossy_.
    for (int y = b.y; y < b.y + b.h; ++y)
      std::memcpy(model_.data() + static_cast<size_t>(y) * model_.stride() + static_cast<size_t>(b.x) * 4,
                  cur.data() + static_cast<size_t>(y) * cur.stride() + static_cast<size_t>(b.x) * 4,
                  static_cast<size_t>(b.w) * 4);
    // The model's row hashes for the box follow cur's when those were computed during this Build;
    // otherwise they are dropped for the box.
    if (curHashed_) modelHashes_.Take(curHashes_, b);
    else modelHashes_.Forget(b);
    u.rects.push_back(std::move(*r));
  }
  return Error{};
}

Result<std::optional<Update>> UpdateBuilder::Build(const Image& cur, const std::vector<RowRange>* rows,
                                                   bool keyframe, int quality, Clock::TimePoint now,
                                                   const std::vector<Rect>* areas) {
  // Rejects empty pictures and any side above kMaxSide before anything is allocated or encoded.
  if (cur.empty() || cur.width() < 1 || cur.height() < 1 || cur.width() > kMaxSide || cur.height() > kMaxSide)
    return Errorf("picture size {}x{} out of range", cur.width(), cur.height());
  Update u;
  u.width = cur.width();
  u.height = cur.height();
  // curHashes_ belong to a single picture, so they count as stale until a scroll band hashes them
  // again.
  curHashed_ = false;
  // A keyframe is forced by the caller, by having no model, or by a change in size or pixel order.
  if (keyframe || !haveModel_ || model_.width() != cur.width() || model_.height() != cur.height() ||
      model_.order() != cur.order()) {
    model_.Allocate(cur.width(), cur.height(), cur.order());
    modelHashes_.Reset(cur.width(), cur.height());
    TileMap all(cur.width(), cur.height());
    tilesX_ = all.tilesX();
    // One entry per tile, indexed ty * tilesX_ + tx; a keyframe starts with every tile exact.
    lossy_.assign(static_cast<size_t>(all.tilesX()) * all.tilesY(), std::nullopt);
    lossyTiles_ = 0;
    std::vector<Box> bands;
    // With height 480 and bands of 64 rows, this gives seven bands of 64 rows and a last band of
    // 32 rows starting at 448.
    for (int y = 0; y < cur.height(); y += opt_.keyframeBand)
      bands.push_back({0, y, cur.width(), std::min(opt_.keyframeBand, cur.height() - y)});
    u.keyframe = true;
    if (Error err = encodeBoxes(cur, bands, quality, false, now, u); !err.ok()) {
      haveModel_ = false;
      return err;
    }
    haveModel_ = true;
    return std::optional(std::move(u));
  }

  TileMap changed;
  // areas narrow the comparison only when rows is also given; otherwise the comparison covers the
  // rows, or the whole picture when rows is null.
  if (rows && areas && !areas->empty()) {
    TileMap where(cur.width(), cur.height());
    for (const Rect& a : *areas) where.setBox({a.minX, a.minY, a.Width(), a.Height()});
    changed = FindChangedTiles(model_, cur, where);
  } else {
    changed = FindChangedTiles(model_, cur, rows);
  }
  // A scroll: a group of changed tile rows tall enough whose content moved vertically. The
  // model then gets the same COPY as the viewer's canvas, and only what still differs (the
  // exposed strip) is encoded.
  if (changed.any()) {
    std::vector<ScrollMove> moves;
    std::vector<uint64_t> hp, hc;
    int ty = 0;
    while (ty < changed.tilesY()) {
      int x0 = changed.tilesX(), x1 = 0, s = ty;
      // Collects one run of consecutive tile rows that have any change, and the run's column
      // extent x0..x1.
      for (; ty < changed.tilesY() && changed.rowAny(ty); ++ty)
        for (int tx = 0; tx < changed.tilesX(); ++tx)
          if (changed.at(tx, ty)) {
            x0 = std::min(x0, tx);
            x1 = std::max(x1, tx + 1);
          }
      int e = ty;
      // ty stops on the unchanged row that ends the run, or at the end; this skips it so the next
      // run starts after it.
      ++ty;
      if ((e - s) * kGrid < 2 * kMinScrollRows) continue;
      // Clipped to the picture, because the last tile row or column can extend past its edge.
      Box band{x0 * kGrid, s * kGrid, std::min(cur.width(), x1 * kGrid) - x0 * kGrid,
               std::min(cur.height(), e * kGrid) - s * kGrid};
      // Both pictures' rows of the band, hashed on the tile grid; the model's hashes are
      // mostly known from the last update (its rows were this band of the last picture).
      if (!curHashed_) {
        curHashes_.Reset(cur.width(), cur.height());
        curHashed_ = true;
      }
      // One hash per pixel row of the band, covering tile columns x0..x1 only.
      hp.resize(static_cast<size_t>(band.h));
      hc.resize(static_cast<size_t>(band.h));
      for (int y = band.y; y < band.y + band.h; ++y) {
        hp[static_cast<size_t>(y - band.y)] = modelHashes_.Row(model_, y, x0, x1);
        hc[static_cast<size_t>(y - band.y)] = curHashes_.Row(cur, y, x0, x1);
      }
      auto m = DetectScroll(model_, cur, band, hp, hc);
      if (!m) continue;
      // Tiles under the copy inherit whether their source was blurred.
      bool srcBlurred = false;
      // The source tiles are read before the destination tiles are written, because the two ranges
      // can overlap.
      for (int y = m->srcY / kGrid; y < (m->srcY + m->h + kGrid - 1) / kGrid && !srcBlurred && lossyTiles_; ++y)
        for (int x = m->x / kGrid; x < (m->x + m->w + kGrid - 1) / kGrid; ++x)
          if (lossy_[static_cast<size_t>(y) * tilesX_ + x]) srcBlurred = true;
      // Destination tiles are only written when they become lossy or when there are lossy tiles
      // that may need clearing.
      for (int y = m->dstY / kGrid; y < (m->dstY + m->h + kGrid - 1) / kGrid && (srcBlurred || lossyTiles_); ++y)
        for (int x = m->x / kGrid; x < (m->x + m->w + kGrid - 1) / kGrid; ++x)
          setLossy(static_cast<size_t>(y) * tilesX_ + x, srcBlurred ? std::optional(now) : std::nullopt);
      // The model and its hashes move together, and the COPY rect comes before any encoded rect in
      // u.rects.
      ApplyMove(model_, *m);
      modelHashes_.Move(*m);
      moves.push_back(*m);
      UpdateRect c;
      c.x = m->x;
      c.y = m->dstY;
      c.w = m->w;
      c.h = m->h;
      c.enc = Enc::Copy;
      c.srcX = m->x;
      c.srcY = m->srcY;
      u.rects.push_back(std::move(c));
    }
    // What the moves did not make equal: the exposed strips and whatever else changed.
    if (!moves.empty()) RecheckTiles(model_, cur, moves, changed);
  }

  // Settled lossy tiles, made sharp (looked for only while there are any).
  TileMap refine;
  if (lossyTiles_) {
    refine = TileMap(cur.width(), cur.height());
    for (int ty = 0; ty < refine.tilesY(); ++ty)
      for (int tx = 0; tx < refine.tilesX(); ++tx) {
        const auto& t = lossy_[static_cast<size_t>(ty) * tilesX_ + tx];
        // A tile is refined once it has stayed lossy and unchanged for settle: sent at t0+40ms
        // with a 300ms settle, it is due at t0+340ms.
        if (t && !changed.at(tx, ty) && now - *t >= opt_.settle) refine.set(tx, ty);
      }
  }
  const bool refining = refine.any();
  // Having nothing to send is not an error: the result is an empty optional.
  if (!changed.any() && !refining && u.rects.empty()) return std::optional<Update>();
  if (Error err = encodeBoxes(cur, MergeTiles(changed), quality, false, now, u); !err.ok()) {
    haveModel_ = false;
    return err;
  }
  if (!refining) return std::optional(std::move(u));
  // Refine boxes go at highQuality, so encodeBoxes marks them exact and lossyTiles_ falls.
  if (Error err = encodeBoxes(cur, MergeTiles(refine), opt_.highQuality, true, now, u); !err.ok()) {
    haveModel_ = false;
    return err;
  }
  return std::optional(std::move(u));
}

std::optional<Clock::TimePoint> UpdateBuilder::RefineDue() const {
  std::optional<Clock::TimePoint> due;
  // The count lets this skip the scan over every tile when no tile is lossy.
  if (!lossyTiles_) return due;
  for (const auto& t : lossy_)
    if (t && (!due || *t + opt_.settle < *due)) due = *t + opt_.settle;
  return due;
}

bool AckWindow::Full() const { return inFlight_.size() >= kMaxUpdates || bytes_ >= kMaxBytes; }

void AckWindow::Sent(size_t bytes, Clock::TimePoint now) {
  bool wasFull = Full();
  inFlight_.push_back({nextSeq_++, bytes, now});
  bytes_ += bytes;
  // progress_ is set only when the window turns full, so the loss timeout runs from that moment
  // rather than from each send.
  if (!wasFull && Full()) progress_ = now;
}

std::optional<std::chrono::nanoseconds> AckWindow::Ack(uint32_t seq, Clock::TimePoint now) {
  // Rejects a seq that is already acknowledged (below the oldest one in flight) or that was never
  // issued.
  if (inFlight_.empty() || seq < inFlight_.front().seq || seq >= nextSeq_) return std::nullopt;
  std::optional<std::chrono::nanoseconds> rtt;
  while (!inFlight_.empty() && inFlight_.front().seq <= seq) {
    // The acks are cumulative, so the round trip returned is that of the newest entry freed.
    rtt = now - inFlight_.front().sent;
    bytes_ -= inFlight_.front().bytes;
    inFlight_.pop_front();
  }
  progress_ = now;
  return rtt;
}

bool AckWindow::Lost(Clock::TimePoint now) const { return Full() && now - progress_ >= kLossTimeout; }

// nextSeq_ keeps counting, so a late ack for a cleared update is below every new seq and is
// rejected.
void AckWindow::Clear() {
  inFlight_.clear();
  bytes_ = 0;
}

}  // namespace tolvex::updates
