// SPDX-License-Identifier: Apache-2.0
// DeltaEncoder: the tile-change streaming mode. Each capture of the selected display is
// compared with the last picture let through, on a grid of 64×64 tiles sampling every
// fourth pixel of every fourth row (colour bytes only, a difference above 15 counts).
// Unchanged captures are skipped; changed ones are sent whole as JPEG with the number of
// changed tiles; the first capture and every 60th are keyframes sent without comparing.
// The viewer always gets complete JPEG images.
//
// One encoder per tile-change streaming run. The capture worker calls CaptureFrame and
// SetQuality, the message loop SetDisplay; each holds the encoder's lock throughout.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "capture/display.hpp"
#include "capture/frame_updater.hpp"
#include "capture/image.hpp"
#include "capture/jpeg_splice.hpp"
#include "util/mutex.hpp"

namespace tolvex {

struct DeltaFrame {
  bool IsKeyframe = false;
  int ChangedTiles = 0;  // all tiles for a keyframe, else the changed ones (at least 1)
};

class DeltaEncoder {
 public:
  static constexpr int TileSize = 64;
  static constexpr int KeyframeInterval = 60;
  static constexpr int DiffThreshold = 15;
  static constexpr int MinChangedTiles = 1;

  struct Output {
    DeltaFrame frame;
    Bytes jpeg;
  };
  struct Stats {
    int tilesX = 0, tilesY = 0, totalTiles = 0;
  };

  // quality goes to the encoder as given (which keeps it within 1..100); scale is kept as
  // given: below 1 the picture is scaled to the grid's size, otherwise used as captured.
  DeltaEncoder(std::shared_ptr<DisplayBackend> backend, int quality, double scale, int display);

  // One capture cycle: a keyframe or a changed frame, nullopt for a skip, or an error
  // (capture or encoder) after which the next call simply tries again. With a backend that
  // reports changes, a cycle without damage captures and compares nothing (a skip, or a
  // keyframe from the kept rows), and damage costs a capture and a comparison of the
  // damaged rows only and a re-encode of the rows that changed.
  Result<std::optional<Output>> CaptureFrame() EXCLUDES(mu_);
  // Waits until the desktop reports a change, d passes or st stops (backends that report
  // changes; others just wait). Takes no lock: it uses only the updater's watch, fixed at
  // construction (the analysis sees only that updater_ is guarded).
  bool WaitForChange(std::chrono::nanoseconds d, std::stop_token st) NO_THREAD_SAFETY_ANALYSIS;
  // Whether the backend reports changes (the watch again: no lock).
  bool TracksChanges() const NO_THREAD_SAFETY_ANALYSIS { return updater_.tracking(); }
  // Captures left until the next keyframe (at least 1).
  int CyclesToKeyframe() EXCLUDES(mu_);
  // Counts n cycles in which the desktop reported no change as skipped captures for the
  // keyframe rule, stopping one short of the keyframe (which the next capture then sends).
  void CountIdleCycles(int n) EXCLUDES(mu_);
  // Switches to display n when it exists and forces the next capture to be a keyframe;
  // any other n is ignored.
  void SetDisplay(int n) EXCLUDES(mu_);
  void SetQuality(int q) EXCLUDES(mu_);
  Stats GetStats() EXCLUDES(mu_);

 private:
  void setGrid(const Rect& bounds) REQUIRES(mu_);
  // Counts changed tiles in the tile rows that `rows` touch (all when all_rows).
  int countChangedTiles(const Image& current, bool all_rows, const std::vector<RowRange>& rows) REQUIRES(mu_);
  bool isTileChanged(int tx, int ty, const Image& current) REQUIRES(mu_);
  // Makes the reference equal to current, copying the rows changed since it was last made.
  void syncReference(const Image& current) REQUIRES(mu_);
  Result<Bytes> encode(const Image& current) REQUIRES(mu_);

  std::shared_ptr<DisplayBackend> backend_;
  Mutex mu_;
  // The reference picture (a copy of the last picture let through); hasPrev_ tells
  // whether it holds one. The working picture lives in the updater.
  Image prev_ GUARDED_BY(mu_);
  bool hasPrev_ GUARDED_BY(mu_) = false;
  FrameUpdater updater_ GUARDED_BY(mu_);
  SplicedJpegEncoder encoder_ GUARDED_BY(mu_);
  // Rows of the working picture changed since the reference was made, and since the last
  // encode.
  bool refAll_ GUARDED_BY(mu_) = true;
  bool encAll_ GUARDED_BY(mu_) = true;
  std::vector<RowRange> refRows_ GUARDED_BY(mu_);
  std::vector<RowRange> encRows_ GUARDED_BY(mu_);
  int frameCount_ GUARDED_BY(mu_) = 0;
  int width_ GUARDED_BY(mu_) = 0;
  int height_ GUARDED_BY(mu_) = 0;
  int scaledW_ GUARDED_BY(mu_) = 0;
  int scaledH_ GUARDED_BY(mu_) = 0;
  int tilesX_ GUARDED_BY(mu_) = 0;
  int tilesY_ GUARDED_BY(mu_) = 0;
  int quality_ GUARDED_BY(mu_);
  double scale_ GUARDED_BY(mu_);
  int displayN_ GUARDED_BY(mu_);
};

}  // namespace tolvex
