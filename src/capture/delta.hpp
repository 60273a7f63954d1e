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

#include <memory>
#include <mutex>
#include <optional>

#include "capture/display.hpp"
#include "capture/image.hpp"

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
  // (capture or encoder) after which the next call simply tries again.
  Result<std::optional<Output>> CaptureFrame();
  // Switches to display n when it exists and forces the next capture to be a keyframe;
  // any other n is ignored.
  void SetDisplay(int n);
  void SetQuality(int q);
  Stats GetStats();

 private:
  void setGrid(const Rect& bounds);  // requires mu_
  int countChangedTiles(const Image& current);
  bool isTileChanged(int tx, int ty, const Image& current);

  std::shared_ptr<DisplayBackend> backend_;
  std::mutex mu_;
  // The reference picture; has_prev_ tells whether it holds one. captured_ and scaled_ are
  // the working pictures; the one let through is swapped into prev_ (no copy).
  Image prev_;
  bool has_prev_ = false;
  Image captured_;
  Image scaled_;
  int frame_count_ = 0;
  int width_ = 0, height_ = 0;
  int scaled_w_ = 0, scaled_h_ = 0;
  int tiles_x_ = 0, tiles_y_ = 0;
  int quality_;
  double scale_;
  int display_n_;
  JpegEncoder encoder_;
};

}  // namespace tolvex
