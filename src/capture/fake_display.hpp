// SPDX-License-Identifier: Apache-2.0
// FakeDisplay: an in-memory desktop for tests. A test adds displays (each with its bounds in
// the virtual desktop), paints their pixels, and can make the next captures fail. Captures
// copy the requested rectangle out of the painted displays into a heap picture (B,G,R,X).
// Thread-safe.
#pragma once

#include <vector>

#include "capture/changes.hpp"
#include "capture/display.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class FakeDisplay : public DisplayBackend {
 public:
  // Adds a display whose pixels are all `bgrx` (0xXXRRGGBB as a 32-bit value); returns its
  // index.
  int AddDisplay(const Rect& bounds, uint32_t bgrx = 0xff000000) EXCLUDES(mu_);
  void RemoveAll() EXCLUDES(mu_);
  // Moves or resizes display i; its pixels are refilled with black.
  void SetBounds(int i, const Rect& bounds) EXCLUDES(mu_);
  // Sets one byte (0 = B, 1 = G, 2 = R, 3 = X) of the pixel at (x, y) of display i.
  void SetByte(int i, int x, int y, int channel, uint8_t value) EXCLUDES(mu_);
  uint8_t GetByte(int i, int x, int y, int channel) EXCLUDES(mu_);
  // Fills a rectangle of display i (display coordinates) with one colour (0xXXRRGGBB).
  void Fill(int i, const Rect& r, uint32_t bgrx) EXCLUDES(mu_);
  // Copies a B,G,R,X picture to (x, y) of display i in one step (one damage report).
  void Paint(int i, int x, int y, const Image& src) EXCLUDES(mu_);
  // The next n captures fail with err.
  void FailNext(int n, Error err) EXCLUDES(mu_);
  int captures();
  // Pixel rows copied by captures so far (whole captures and row captures).
  long long capturedRows();
  // From now on the fake tells watchers what changed: painting reports damage, adding,
  // removing or moving displays reports a layout change. Without it Watch() gives null.
  void EnableChanges();
  // Reports a damaged rectangle (virtual-desktop coordinates) without painting.
  void Damage(const Rect& r);

  int NumDisplays() override EXCLUDES(mu_);
  Rect Bounds(int i) override EXCLUDES(mu_);
  Error Capture(const Rect& rect, Image& dst) override EXCLUDES(mu_);
  Error CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) override EXCLUDES(mu_);
  std::shared_ptr<ChangeWatch> Watch() override;

 private:
  struct Disp {
    Rect bounds;
    std::vector<uint8_t> px;  // width × height × 4
  };
  Mutex mu_;
  std::vector<Disp> displays_ GUARDED_BY(mu_);
  int fail_ GUARDED_BY(mu_) = 0;
  Error failErr_ GUARDED_BY(mu_);
  int captures_ GUARDED_BY(mu_) = 0;
  long long capturedRows_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<ChangeHub> hub_;  // set once by EnableChanges, before sharing the fake
  void copyRows(const Rect& rect, int y0, int y1, Image& dst) REQUIRES(mu_);
};

}  // namespace tolvex
