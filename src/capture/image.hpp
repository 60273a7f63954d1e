// SPDX-License-Identifier: Apache-2.0
// Pictures and the two operations every frame goes through: bilinear scaling and JPEG.
//
// Image is a 32-bit picture in the X server's own layout (B,G,R,X in memory on every
// desktop we meet; R,G,B,X is also understood). Its pixel memory is either its own heap
// block or storage a DisplayBackend attached (a shared-memory segment reused from frame to
// frame). Pixels are never converted: the scaler and the JPEG encoder read them as they are.
//
// JpegEncoder owns one TurboJPEG handle and one output buffer reused between frames; one
// encoder per grabber. Neither type is thread-safe: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/error.hpp"

namespace tolvex {

// The bytes of one encoded frame.
using Bytes = std::vector<uint8_t>;

enum class PixelOrder { BGRX, RGBX };

// Pixel rows [begin, end) of a picture.
struct RowRange {
  int begin = 0, end = 0;
  bool operator==(const RowRange&) const = default;
};

class Image {
 public:
  // Pixel memory that someone else manages (a backend's shared segment). Its destructor
  // releases it.
  struct Storage {
    virtual ~Storage() = default;
    uint8_t* data = nullptr;
    int stride = 0;  // bytes per row
  };

  Image() = default;
  Image(Image&& o) noexcept { Swap(o); }
  Image& operator=(Image&& o) noexcept {
    Image tmp(std::move(o));
    Swap(tmp);
    return *this;
  }
  void Swap(Image& o) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  PixelOrder order() const { return order_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  // Length of the pixel bytes: stride × height.
  size_t size() const { return static_cast<size_t>(stride_) * static_cast<size_t>(height_); }
  bool empty() const { return data_ == nullptr; }

  // Makes this a heap picture of w × h with rows of 4 × w bytes. The memory is reused when
  // it is already a heap picture of that size; contents are then left as they were.
  void Allocate(int w, int h, PixelOrder order = PixelOrder::BGRX);
  // Hands the picture backend storage of w × h; returns the storage it had before (if
  // any) so that the caller can release it outside its own locks.
  std::unique_ptr<Storage> Attach(std::unique_ptr<Storage> s, int w, int h, PixelOrder order);
  // The attached storage, or null for a heap picture.
  Storage* storage() const { return storage_.get(); }
  // Drops everything; returns the attached storage as Attach does.
  std::unique_ptr<Storage> Reset();

 private:
  std::unique_ptr<uint8_t[]> heap_;
  size_t heapSize_ = 0;
  std::unique_ptr<Storage> storage_;
  uint8_t* data_ = nullptr;
  int width_ = 0, height_ = 0, stride_ = 0;
  PixelOrder order_ = PixelOrder::BGRX;
};

// Width or height after scaling: size × scale in double precision, truncated toward zero
// (held within ±2^20; NaN gives 0).
int ScaledSize(int size, double scale);

// Draws the whole of src into the whole of dst (made dst_w × dst_h, same pixel order) with
// the bilinear kernel. Fails on empty sizes.
Error ScaleImage(const Image& src, int dst_w, int dst_h, Image& dst);

// Redraws into dst (already the scaled picture of an earlier src, dst_w × dst_h) only the
// rows that src_rows of src can touch, each widened by the kernel's margin; the result
// equals a whole ScaleImage of src. Returns the rows of dst that were redrawn.
Result<std::vector<RowRange>> ScaleRows(const Image& src, const std::vector<RowRange>& src_rows, Image& dst);

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // One baseline JPEG of the whole picture, 4:2:0, at quality q (taken as the nearest of
  // 1..100 when outside). The result is a fresh byte sequence the caller owns.
  Result<Bytes> Encode(const Image& img, int quality);

 private:
  void* handle_ = nullptr;  // tjhandle
  unsigned char* buf_ = nullptr;
  unsigned long bufCap_ = 0;
};

}  // namespace tolvex
