// SPDX-License-Identifier: Apache-2.0
// SplicedJpegEncoder: whole-picture JPEGs whose cost follows the rows that changed.
//
// Every picture is encoded baseline, 4:2:0, standard Huffman tables, straight from the
// 32-bit pixels, with a restart marker after every MCU row (16 pixel rows). Each row's
// entropy-coded segment then depends on that row's pixels alone, so a band of rows encoded
// by itself yields exactly the segments a whole-picture encode gives. The encoder keeps the
// last picture's row segments; the next picture re-encodes only the rows the caller marks
// dirty (one encode call per contiguous band) and splices header, rows in order (restart
// markers renumbered 0-7) and end marker. The bytes equal those of a whole-picture encode.
//
// A picture with many dirty rows is encoded as two bands on two threads: the encoder owns
// one helper thread for that, started with the encoder (not one per frame).
//
// Not thread-safe: one owner calls Encode at a time (the grabber, under its lock).
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "capture/image.hpp"
#include "util/mutex.hpp"

namespace tolvex {

// One helper thread that runs one task at a time for its owner (who waits for it).
class HelperThread {
 public:
  HelperThread();
  ~HelperThread();
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  // Starts task on the helper; the caller must Wait() before the next Start().
  void Start(std::function<void()> task) EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::function<void()> task_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

class SplicedJpegEncoder {
 public:
  static constexpr int kMcuHeight = 16;
  // A picture with at least this many dirty MCU rows is split over two threads.
  static constexpr int kTwoThreadMinRows = 8;

  // two_threads: own a helper thread and split large encodes over it.
  explicit SplicedJpegEncoder(bool two_threads = true);
  ~SplicedJpegEncoder();
  SplicedJpegEncoder(const SplicedJpegEncoder&) = delete;
  SplicedJpegEncoder& operator=(const SplicedJpegEncoder&) = delete;

  // The JPEG of the whole picture at quality q (clamped to 1..100). dirty lists the pixel
  // rows that changed since the previous Encode (any order, may overlap, clipped to the
  // picture); null means every row. A change of size, pixel order or quality, and any
  // error, drops the kept rows, so the next picture is encoded whole.
  Result<Bytes> Encode(const Image& img, int quality, const std::vector<RowRange>* dirty);
  // Forgets the kept rows: the next Encode encodes every row.
  void Drop();
  // MCU rows encoded by the last Encode (a whole picture: all of them).
  int lastEncodedRows() const { return lastEncodedRows_; }

  struct Compressor;  // one libjpeg compressor and its output buffer

 private:
  Error encodeRuns(Compressor& c, const Image& img, int quality, const std::vector<RowRange>& runs, Bytes* header);

  std::unique_ptr<Compressor> comp_[2];
  std::unique_ptr<HelperThread> helper_;
  // The kept picture: its header (with the full height) and one segment per MCU row.
  Bytes header_;
  std::vector<Bytes> rows_;
  int width_ = 0;
  int height_ = 0;
  int quality_ = 0;
  PixelOrder order_ = PixelOrder::BGRX;
  int lastEncodedRows_ = 0;
};

// Helpers the encoder is built from, public for tests and benchmarks.
// Merges row ranges into sorted, disjoint MCU-row runs [begin, end) in MCU rows, clipped
// to a picture of `height` pixel rows.
std::vector<RowRange> mcuRuns(const std::vector<RowRange>& dirty, int height);

}  // namespace tolvex
