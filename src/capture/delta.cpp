// SPDX-License-Identifier: Apache-2.0
#include "capture/delta.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvex {

namespace {
inline int absDiff(uint8_t a, uint8_t b) { return a > b ? a - b : b - a; }

#if defined(__SSE2__)
// Whether any sample of one sampled row of a tile differs by more than the threshold. The
// samples are every fourth pixel, i.e. the first pixel of every 16 bytes; each 16-byte load
// covers one sample and its three skipped neighbours, which the mask ignores along with
// the X byte. Requires all n loads to lie inside both pictures.
inline bool rowChangedSse2(const uint8_t* ref, const uint8_t* cur, int n) {
  const __m128i threshold = _mm_set1_epi8(static_cast<char>(DeltaEncoder::DiffThreshold));
  const __m128i colour = _mm_set_epi32(0, 0, 0, 0x00ffffff);  // bytes 0..2 of the sample
  __m128i any = _mm_setzero_si128();
  for (int i = 0; i < n; ++i) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + 16 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + 16 * i));
    __m128i diff = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    any = _mm_or_si128(any, _mm_and_si128(_mm_subs_epu8(diff, threshold), colour));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xffff;
}
#endif
}  // namespace

DeltaEncoder::DeltaEncoder(std::shared_ptr<DisplayBackend> backend, int quality, double scale, int display)
    : backend_(std::move(backend)), updater_(backend_), quality_(quality), scale_(scale), displayN_(display) {
  MutexLock g(mu_);
  setGrid(backend_->Bounds(displayN_));
}

void DeltaEncoder::setGrid(const Rect& bounds) {
  width_ = bounds.Width();
  height_ = bounds.Height();
  scaledW_ = ScaledSize(width_, scale_);
  scaledH_ = ScaledSize(height_, scale_);
  tilesX_ = (scaledW_ + TileSize - 1) / TileSize;
  tilesY_ = (scaledH_ + TileSize - 1) / TileSize;
}

DeltaEncoder::Stats DeltaEncoder::GetStats() {
  MutexLock g(mu_);
  return {tilesX_, tilesY_, tilesX_ * tilesY_};
}

void DeltaEncoder::SetQuality(int q) {
  MutexLock g(mu_);
  quality_ = q;
}

void DeltaEncoder::SetDisplay(int n) {
  MutexLock g(mu_);
  if (n < 0 || n >= backend_->NumDisplays()) return;
  displayN_ = n;
  setGrid(backend_->Bounds(n));
  hasPrev_ = false;
  frameCount_ = 0;
  updater_.Invalidate();
}

int DeltaEncoder::CyclesToKeyframe() {
  MutexLock g(mu_);
  if (!hasPrev_) return 1;
  return std::max(1, KeyframeInterval - frameCount_);
}

void DeltaEncoder::CountIdleCycles(int n) {
  MutexLock g(mu_);
  if (n > 0) frameCount_ = std::min(KeyframeInterval - 1, frameCount_ + std::min(n, KeyframeInterval));
}

bool DeltaEncoder::WaitForChange(std::chrono::nanoseconds d, std::stop_token st) {
  return updater_.WaitForChange(d, st);
}

void DeltaEncoder::syncReference(const Image& current) {
  if (refAll_ || prev_.width() != current.width() || prev_.height() != current.height() ||
      prev_.order() != current.order()) {
    prev_.Allocate(current.width(), current.height(), current.order());
    for (int y = 0; y < current.height(); ++y)
      std::memcpy(prev_.data() + static_cast<size_t>(y) * prev_.stride(),
                  current.data() + static_cast<size_t>(y) * current.stride(), static_cast<size_t>(prev_.stride()));
  } else {
    for (const RowRange& r : refRows_)
      for (int y = std::max(0, r.begin); y < std::min(current.height(), r.end); ++y)
        std::memcpy(prev_.data() + static_cast<size_t>(y) * prev_.stride(),
                    current.data() + static_cast<size_t>(y) * current.stride(), static_cast<size_t>(prev_.stride()));
  }
  hasPrev_ = true;
  refAll_ = false;
  refRows_.clear();
}

Result<Bytes> DeltaEncoder::encode(const Image& current) {
  auto jpeg = encoder_.Encode(current, quality_, encAll_ ? nullptr : &encRows_);
  encRows_.clear();
  encAll_ = !jpeg.ok();  // the encoder drops its rows on an error
  return jpeg;
}

Result<std::optional<DeltaEncoder::Output>> DeltaEncoder::CaptureFrame() {
  MutexLock g(mu_);
  Rect b = backend_->Bounds(displayN_);
  // The working picture: scaled to the grid's size, or the capture itself.
  const bool scaling = scale_ < 1.0;
  auto u = updater_.Refresh(b, scaling, scaledW_, scaledH_);
  if (!u.ok()) return u.error();
  if (u->changed) {
    if (u->all) {
      refAll_ = encAll_ = true;
      refRows_.clear();
      encRows_.clear();
    } else {
      if (!refAll_) refRows_.insert(refRows_.end(), u->rows.begin(), u->rows.end());
      if (!encAll_) encRows_.insert(encRows_.end(), u->rows.begin(), u->rows.end());
    }
  }
  const Image& current = updater_.picture();

  ++frameCount_;
  if (!hasPrev_ || frameCount_ >= KeyframeInterval) {
    frameCount_ = 0;
    syncReference(current);
    Result<Bytes> jpeg = encode(current);
    if (!jpeg.ok()) return jpeg.error();
    return std::optional<Output>(Output{DeltaFrame{true, tilesX_ * tilesY_}, std::move(jpeg).value()});
  }

  // Nothing new since the last comparison: the answer would be the same.
  if (!u->changed) return std::optional<Output>();
  int changed = countChangedTiles(current, refAll_, refRows_);
  if (changed < MinChangedTiles) return std::optional<Output>();  // skip; the reference stays

  syncReference(current);
  Result<Bytes> jpeg = encode(current);
  if (!jpeg.ok()) return jpeg.error();
  return std::optional<Output>(Output{DeltaFrame{false, changed}, std::move(jpeg).value()});
}

int DeltaEncoder::countChangedTiles(const Image& current, bool all_rows, const std::vector<RowRange>& rows) {
  // Tile rows touched by the changed rows; the others equal the reference.
  std::vector<char> touched(static_cast<size_t>(std::max(0, tilesY_)), all_rows ? 1 : 0);
  if (!all_rows)
    for (const RowRange& r : rows)
      for (int ty = std::max(0, r.begin / TileSize); ty < tilesY_ && ty * TileSize < r.end; ++ty)
        touched[static_cast<size_t>(ty)] = 1;
  // A tile whose first sample already lies past either picture's bytes has no sample
  // inside them, nor has any tile after it in its row or below it (the byte index grows
  // with x and y): such tiles never count, so the walk stops there. This keeps a grid
  // larger than the picture (a scale above 1) from costing more than the picture itself.
  const size_t refLen = prev_.size(), cur_len = current.size();
  const size_t refStride = static_cast<size_t>(prev_.stride()), cur_stride = static_cast<size_t>(current.stride());
  auto pastEnd = [&](int x0, int y0) {
    const size_t x = static_cast<size_t>(x0), y = static_cast<size_t>(y0);
    return y * refStride + x * 4 + 2 >= refLen || y * cur_stride + x * 4 + 2 >= cur_len;
  };
  int n = 0;
  for (int ty = 0; ty < tilesY_; ++ty) {
    if (pastEnd(0, ty * TileSize)) break;
    if (!touched[static_cast<size_t>(ty)]) continue;
    for (int tx = 0; tx < tilesX_; ++tx) {
      if (pastEnd(tx * TileSize, ty * TileSize)) break;
      if (isTileChanged(tx, ty, current)) ++n;
    }
  }
  return n;
}

bool DeltaEncoder::isTileChanged(int tx, int ty, const Image& current) {
  const int x0 = tx * TileSize, y0 = ty * TileSize;
  const int tw = std::min(TileSize, scaledW_ - x0), th = std::min(TileSize, scaledH_ - y0);
  const uint8_t* ref = prev_.data();
  const uint8_t* cur = current.data();
  const size_t refLen = prev_.size(), cur_len = current.size();
  const size_t refStride = static_cast<size_t>(prev_.stride()), cur_stride = static_cast<size_t>(current.stride());
#if defined(__SSE2__)
  // Fast path: every 16-byte load of the tile lies inside both pictures (true for every
  // tile of a picture that matches the grid). The indexes grow with x and y, so checking
  // the tile's last load is enough.
  if (tw > 0 && th > 0) {
    const int samples = (tw + 3) / 4;
    const size_t lastY = static_cast<size_t>(y0 + ((th - 1) / 4) * 4);
    const size_t lastX = static_cast<size_t>(x0 + (samples - 1) * 4);
    if (lastY * refStride + lastX * 4 + 16 <= refLen && lastY * cur_stride + lastX * 4 + 16 <= cur_len) {
      for (int py = 0; py < th; py += 4) {
        const size_t y = static_cast<size_t>(y0 + py);
        if (rowChangedSse2(ref + y * refStride + static_cast<size_t>(x0) * 4,
                           cur + y * cur_stride + static_cast<size_t>(x0) * 4, samples))
          return true;
      }
      return false;
    }
  }
#endif
  for (int py = 0; py < th; py += 4) {
    const size_t y = static_cast<size_t>(y0 + py);
    for (int px = 0; px < tw; px += 4) {
      const size_t x = static_cast<size_t>(x0 + px);
      // Pictures whose size differs from the grid are compared only where both have bytes.
      const size_t ri = y * refStride + x * 4, ci = y * cur_stride + x * 4;
      if (ri + 2 >= refLen || ci + 2 >= cur_len) continue;
      // Bytes 0..2 are the colour bytes in either pixel order; byte 3 is ignored.
      if (absDiff(ref[ri], cur[ci]) > DiffThreshold || absDiff(ref[ri + 1], cur[ci + 1]) > DiffThreshold ||
          absDiff(ref[ri + 2], cur[ci + 2]) > DiffThreshold)
        return true;
    }
  }
  return false;
}

}  // namespace tolvex
