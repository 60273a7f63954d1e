// SPDX-License-Identifier: Apache-2.0
#include "capture/image.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <libyuv/scale_argb.h>

namespace tolvex {

void Image::Swap(Image& o) noexcept {
  std::swap(heap_, o.heap_);
  std::swap(heapSize_, o.heapSize_);
  std::swap(storage_, o.storage_);
  std::swap(data_, o.data_);
  std::swap(width_, o.width_);
  std::swap(height_, o.height_);
  std::swap(stride_, o.stride_);
  std::swap(order_, o.order_);
}

void Image::Allocate(int w, int h, PixelOrder order) {
  size_t need = static_cast<size_t>(w) * 4 * static_cast<size_t>(h);
  storage_.reset();
  if (!heap_ || heapSize_ != need) {
    heap_.reset(need ? new uint8_t[need] : nullptr);
    heapSize_ = need;
  }
  data_ = heap_.get();
  width_ = w;
  height_ = h;
  stride_ = w * 4;
  order_ = order;
}

std::unique_ptr<Image::Storage> Image::Attach(std::unique_ptr<Storage> s, int w, int h, PixelOrder order) {
  std::unique_ptr<Storage> old = std::move(storage_);
  heap_.reset();
  heapSize_ = 0;
  storage_ = std::move(s);
  data_ = storage_ ? storage_->data : nullptr;
  stride_ = storage_ ? storage_->stride : 0;
  width_ = w;
  height_ = h;
  order_ = order;
  return old;
}

std::unique_ptr<Image::Storage> Image::Reset() {
  std::unique_ptr<Storage> old = std::move(storage_);
  heap_.reset();
  heapSize_ = 0;
  data_ = nullptr;
  width_ = height_ = stride_ = 0;
  return old;
}

int ScaledSize(int size, double scale) {
  double v = static_cast<double>(size) * scale;
  // Truncation toward zero; absurd factors are held to a size that still fits the
  // arithmetic of pictures and tile grids (a NaN gives 0).
  constexpr double kLimit = 1 << 20;
  if (!(v == v)) return 0;
  return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

Error ScaleImage(const Image& src, int dst_w, int dst_h, Image& dst) {
  if (src.empty() || src.width() <= 0 || src.height() <= 0) return Error::New("scale: empty source image");
  if (dst_w <= 0 || dst_h <= 0) return Errorf("scale: invalid target size {}x{}", dst_w, dst_h);
  dst.Allocate(dst_w, dst_h, src.order());
  // libyuv's "ARGB" is B,G,R,A in memory; it treats the four bytes alike, so R,G,B,X
  // pictures scale just as well.
  int rc = libyuv::ARGBScale(src.data(), src.stride(), src.width(), src.height(), dst.data(), dst.stride(), dst_w,
                             dst_h, libyuv::kFilterBilinear);
  if (rc != 0) return Errorf("scale: libyuv failed ({})", rc);
  return {};
}

Result<std::vector<RowRange>> ScaleRows(const Image& src, const std::vector<RowRange>& src_rows, Image& dst) {
  if (src.empty() || dst.empty() || src.width() <= 0 || src.height() <= 0) return Error::New("scale: empty image");
  const int sh = src.height(), dh = dst.height();
  std::vector<RowRange> sorted = src_rows;
  std::sort(sorted.begin(), sorted.end(), [](const RowRange& a, const RowRange& b) { return a.begin < b.begin; });
  std::vector<RowRange> out;
  for (const RowRange& r : sorted) {
    int b = std::max(0, r.begin), e = std::min(sh, r.end);
    if (b >= e) continue;
    // A destination row d reads source rows near (d + 0.5) * sh / dh; a margin of two
    // source rows and one destination row on each side covers the bilinear kernel and
    // the scaler's rounding.
    long long d0 = (static_cast<long long>(b - 2) * dh) / sh - 1;
    long long d1 = (static_cast<long long>(e + 2) * dh + sh - 1) / sh + 1;
    int y0 = static_cast<int>(std::max(0LL, d0)), y1 = static_cast<int>(std::min<long long>(dh, d1));
    if (y0 >= y1) continue;
    if (!out.empty() && y0 <= out.back().end) out.back().end = std::max(out.back().end, y1);
    else out.push_back({y0, y1});
  }
  for (const RowRange& r : out) {
    int rc = libyuv::ARGBScaleClip(src.data(), src.stride(), src.width(), src.height(), dst.data(), dst.stride(),
                                   dst.width(), dst.height(), 0, r.begin, dst.width(), r.end - r.begin,
                                   libyuv::kFilterBilinear);
    if (rc != 0) return Errorf("scale: libyuv failed ({})", rc);
  }
  return out;
}

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buf_) tjFree(buf_);
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

Result<Bytes> JpegEncoder::Encode(const Image& img, int quality) {
  if (!handle_) return Error::New("jpeg: cannot create encoder");
  if (img.empty() || img.width() <= 0 || img.height() <= 0) return Error::New("jpeg: empty image");
  quality = std::clamp(quality, 1, 100);
  unsigned long need = tjBufSize(img.width(), img.height(), TJSAMP_420);
  if (need == static_cast<unsigned long>(-1) || need > static_cast<unsigned long>(INT_MAX))
    return Error::New("jpeg: image too large");
  if (bufCap_ < need) {
    if (buf_) tjFree(buf_);
    buf_ = tjAlloc(static_cast<int>(need));
    bufCap_ = buf_ ? need : 0;
    if (!buf_) return Error::New("jpeg: out of memory");
  }
  unsigned long size = bufCap_;
  int pf = img.order() == PixelOrder::BGRX ? TJPF_BGRX : TJPF_RGBX;
  // The output buffer is big enough for any picture of this size, so the encoder never
  // reallocates it and it is reused from frame to frame.
  int rc = tjCompress2(static_cast<tjhandle>(handle_), img.data(), img.width(), img.stride(), img.height(), pf,
                       &buf_, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC);
  if (rc != 0) return Errorf("jpeg: {}", tjGetErrorStr2(static_cast<tjhandle>(handle_)));
  return Bytes(buf_, buf_ + size);
}

}  // namespace tolvex
