// SPDX-License-Identifier: Apache-2.0
#include "capture/fake_display.hpp"

#include <algorithm>
#include <cstring>

namespace tolvex {

namespace {
// Copies the 32-bit value in host byte order, so on little-endian 0xff404040 becomes bytes
// 40,40,40,ff, which is B,G,R,X. The i + 3 bound leaves any partial trailing pixel alone.
void fillPixels(std::vector<uint8_t>& px, uint32_t bgrx) {
  for (size_t i = 0; i + 3 < px.size(); i += 4) std::memcpy(&px[i], &bgrx, 4);
}
}  // namespace

int FakeDisplay::AddDisplay(const Rect& bounds, uint32_t bgrx) {
  int idx;
  {
    MutexLock g(mu_);
    Disp d{bounds, std::vector<uint8_t>(static_cast<size_t>(bounds.Width()) * bounds.Height() * 4)};
    fillPixels(d.px, bgrx);
    displays_.push_back(std::move(d));
    idx = static_cast<int>(displays_.size()) - 1;
  }
  // The layout change is reported after mu_ is released. hub_ is not guarded by mu_, since it is
  // set once before the fake is shared.
  if (hub_) hub_->AddLayout();
  return idx;
}

void FakeDisplay::RemoveAll() {
  {
    MutexLock g(mu_);
    displays_.clear();
  }
  if (hub_) hub_->AddLayout();
}

void FakeDisplay::SetBounds(int i, const Rect& bounds) {
  {
    MutexLock g(mu_);
    // at() throws std::out_of_range on a bad index. The buffer is resized to the new bounds and
    // painted 0xff000000, and the whole new rectangle is reported as damage.
    displays_.at(i).bounds = bounds;
    displays_.at(i).px.assign(static_cast<size_t>(bounds.Width()) * bounds.Height() * 4, 0);
    fillPixels(displays_.at(i).px, 0xff000000);
  }
  if (hub_) {
    hub_->AddLayout();
    hub_->AddDamage({bounds});
  }
}

void FakeDisplay::SetByte(int i, int x, int y, int channel, uint8_t value) {
  Rect at;
  {
    MutexLock g(mu_);
    Disp& d = displays_.at(i);
    // The byte index is (y × width + x) × 4 + channel; for width 1920, blue at (128, 64) gives
    // (122880 + 128) × 4 = 492032. The damage is a 1×1 rectangle shifted into desktop coordinates.
    d.px.at((static_cast<size_t>(y) * d.bounds.Width() + x) * 4 + channel) = value;
    at = Rect{d.bounds.minX + x, d.bounds.minY + y, d.bounds.minX + x + 1, d.bounds.minY + y + 1};
  }
  if (hub_) hub_->AddDamage({at});
}

void FakeDisplay::EnableChanges() { hub_ = std::make_unique<ChangeHub>(); }

void FakeDisplay::Damage(const Rect& r) {
  if (hub_) hub_->AddDamage({r});
}

std::shared_ptr<ChangeWatch> FakeDisplay::Watch() { return hub_ ? hub_->NewWatch() : nullptr; }

long long FakeDisplay::capturedRows() {
  MutexLock g(mu_);
  return capturedRows_;
}

uint8_t FakeDisplay::GetByte(int i, int x, int y, int channel) {
  MutexLock g(mu_);
  Disp& d = displays_.at(i);
  return d.px.at((static_cast<size_t>(y) * d.bounds.Width() + x) * 4 + channel);
}

void FakeDisplay::Fill(int i, const Rect& r, uint32_t bgrx) {
  Rect at;
  {
    MutexLock g(mu_);
    Disp& d = displays_.at(i);
    // The loops clamp r to the display. The damage reported below is r shifted by the display's
    // origin, as given.
    for (int y = std::max(0, r.minY); y < std::min(r.maxY, d.bounds.Height()); ++y)
      for (int x = std::max(0, r.minX); x < std::min(r.maxX, d.bounds.Width()); ++x)
        std::memcpy(&d.px[(static_cast<size_t>(y) * d.bounds.Width() + x) * 4], &bgrx, 4);
    at = Rect{d.bounds.minX + r.minX, d.bounds.minY + r.minY, d.bounds.minX + r.maxX, d.bounds.minY + r.maxY};
  }
  if (hub_) hub_->AddDamage({at});
}

void FakeDisplay::Paint(int i, int x0, int y0, const Image& src) {
  Rect at;
  {
    MutexLock g(mu_);
    Disp& d = displays_.at(i);
    // The same clamping is applied, and source pixels are read at (x − x0, y − y0) of src using
    // its stride.
    for (int y = std::max(0, y0); y < std::min(y0 + src.height(), d.bounds.Height()); ++y)
      for (int x = std::max(0, x0); x < std::min(x0 + src.width(), d.bounds.Width()); ++x)
        std::memcpy(&d.px[(static_cast<size_t>(y) * d.bounds.Width() + x) * 4],
                    src.data() + static_cast<size_t>(y - y0) * src.stride() + static_cast<size_t>(x - x0) * 4, 4);
    at = Rect{d.bounds.minX + x0, d.bounds.minY + y0, d.bounds.minX + x0 + src.width(),
              d.bounds.minY + y0 + src.height()};
  }
  if (hub_) hub_->AddDamage({at});
}

// Replaces any count still pending instead of adding to it.
void FakeDisplay::FailNext(int n, Error err) {
  MutexLock g(mu_);
  fail_ = n;
  failErr_ = std::move(err);
}

int FakeDisplay::captures() {
  MutexLock g(mu_);
  return captures_;
}

int FakeDisplay::NumDisplays() {
  MutexLock g(mu_);
  return static_cast<int>(displays_.size());
}

Rect FakeDisplay::Bounds(int i) {
  MutexLock g(mu_);
  if (i < 0 || i >= static_cast<int>(displays_.size())) return {};
  return displays_[i].bounds;
}

Error FakeDisplay::Capture(const Rect& rect, Image& dst) {
  MutexLock g(mu_);
  ++captures_;
  // Failed captures still count in captures_, and each one uses up one of the failures set by
  // FailNext.
  if (fail_ > 0) {
    --fail_;
    return failErr_;
  }
  if (rect.Width() <= 0 || rect.Height() <= 0) return Error::New("capture: empty rectangle");
  dst.Allocate(rect.Width(), rect.Height(), PixelOrder::BGRX);
  copyRows(rect, 0, rect.Height(), dst);
  return {};
}

Error FakeDisplay::CaptureRows(const Rect& rect, const std::vector<RowRange>& rows, Image& dst) {
  // A dst of another size, or one whose storage() is set, gets a whole Capture instead. This check
  // happens before locking, because Capture takes mu_ itself.
  if (dst.width() != rect.Width() || dst.height() != rect.Height() || dst.storage()) return Capture(rect, dst);
  MutexLock g(mu_);
  ++captures_;
  if (fail_ > 0) {
    --fail_;
    return failErr_;
  }
  for (const RowRange& r : rows) {
    // Ranges are clamped to the rectangle's rows, so empty or out-of-range ranges copy nothing.
    int y0 = std::max(0, r.begin), y1 = std::min(rect.Height(), r.end);
    if (y0 < y1) copyRows(rect, y0, y1, dst);
  }
  return {};
}

void FakeDisplay::copyRows(const Rect& rect, int row0, int row1, Image& dst) {
  // Counts every requested row, even rows that no display covers.
  capturedRows_ += row1 - row0;
  // Zeroing whole rows first makes areas outside every display black with an X byte of 0.
  for (int y = row0; y < row1; ++y) std::memset(dst.data() + static_cast<size_t>(y) * dst.stride(), 0, dst.stride());
  // Pixels come from whichever display covers them; the rest of the desktop is black.
  for (const Disp& d : displays_) {
    // Intersects the rectangle with the display in desktop coordinates. For example, rect
    // {1920,0,2560,480} against display {1920,0,2560,480} copies into dst column 0, and where
    // displays overlap the later one wins.
    int x0 = std::max(rect.minX, d.bounds.minX), x1 = std::min(rect.maxX, d.bounds.maxX);
    int y0 = std::max(rect.minY + row0, d.bounds.minY), y1 = std::min(rect.minY + row1, d.bounds.maxY);
    if (x0 >= x1 || y0 >= y1) continue;
    for (int y = y0; y < y1; ++y) {
      const uint8_t* from =
          &d.px[(static_cast<size_t>(y - d.bounds.minY) * d.bounds.Width() + (x0 - d.bounds.minX)) * 4];
      uint8_t* to = dst.data() + static_cast<size_t>(y - rect.minY) * dst.stride() + (x0 - rect.minX) * 4;
      std::memcpy(to, from, static_cast<size_t>(x1 - x0) * 4);
    }
  }
}

}  // namespace tolvex
