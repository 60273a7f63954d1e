// SPDX-License-Identifier: Apache-2.0
#include "capture/screen.hpp"

#include <fmt/format.h>

namespace tolvex {

ScreenCapture::ScreenCapture(std::shared_ptr<DisplayBackend> backend)
    : backend_(std::move(backend)),
      updater_(backend_),
      layoutWatch_(backend_->Watch()) {
  MutexLock g(mu_);
  detectResolution();
}

void ScreenCapture::detectResolution() {
  if (backend_->NumDisplays() != 0) {
    Rect b = backend_->Bounds(displayN_);
    width_ = b.Width();
    height_ = b.Height();
  } else {
    width_ = 1920;
    height_ = 1080;
  }
}

std::pair<int, int> ScreenCapture::GetResolution() {
  MutexLock g(mu_);
  return {width_, height_};
}

void ScreenCapture::SetQuality(int q) {
  MutexLock g(mu_);
  quality_ = q <= 0 ? 1 : q > 100 ? 100 : q;
}

void ScreenCapture::SetScale(double s) {
  MutexLock g(mu_);
  // NaN fails both comparisons; it is taken as 1.0 rather than reaching the scaler.
  if (s < 0.25) {
    scale_ = 0.25;
  } else if (s > 1.0) {
    scale_ = 1.0;
  } else if (s == s) {
    scale_ = s;
  } else {
    scale_ = 1.0;
  }
}

void ScreenCapture::SetDisplay(int n) {
  MutexLock g(mu_);
  if (n < 0 || n >= backend_->NumDisplays()) return;
  displayN_ = n;
  ++monitorGen_;
  detectResolution();
  updater_.Invalidate();
}

int ScreenCapture::GetNumDisplays() { return backend_->NumDisplays(); }

int ScreenCapture::GetCurrentDisplay() {
  MutexLock g(mu_);
  return displayN_;
}

std::pair<int, int> ScreenCapture::GetDisplayOffset() {
  MutexLock g(mu_);
  Rect b = backend_->Bounds(displayN_);
  return {b.minX, b.minY};
}

uint64_t ScreenCapture::GetMonitorGen() {
  MutexLock g(mu_);
  return monitorGen_;
}

std::vector<MonitorInfo> ScreenCapture::GetMonitorList() {
  int n = backend_->NumDisplays();
  std::vector<MonitorInfo> list;
  list.reserve(n > 0 ? n : 0);
  for (int i = 0; i < n; ++i) {
    Rect b = backend_->Bounds(i);
    list.push_back(MonitorInfo{i, fmt::format("Ekran {}", i + 1), b.Width(), b.Height(), i == 0});
  }
  return list;
}

Result<Bytes> ScreenCapture::CaptureJPEG() {
  MutexLock g(mu_);
  Rect b = backend_->Bounds(displayN_);
  int sw = 0, sh = 0;
  if (scale_ < 1.0) {
    sw = ScaledSize(b.Width(), scale_);
    sh = ScaledSize(b.Height(), scale_);
  }
  // Changes taken now are re-encoded below; anything failing from here on makes the next
  // frame a whole one.
  auto u = updater_.Refresh(b, scale_ < 1.0, sw, sh);
  if (!u.ok()) {
    encoder_.Drop();
    return u.error();
  }
  if (!u->changed && !lastJpeg_.empty() && lastQuality_ == quality_) return lastJpeg_;
  auto jpeg = encoder_.Encode(updater_.picture(), quality_, u->all ? nullptr : &u->rows);
  if (!jpeg.ok()) {
    lastJpeg_.clear();
    updater_.Invalidate();
    return jpeg.error();
  }
  lastJpeg_ = *jpeg;
  lastQuality_ = quality_;
  return jpeg;
}

ScreenCapture::LayoutChange ScreenCapture::CheckLayout() {
  if (!layoutWatch_ || !layoutWatch_->Take().layout) return LayoutChange::Unchanged;
  MutexLock g(mu_);
  LayoutChange out = LayoutChange::Changed;
  if (displayN_ != 0 && displayN_ >= backend_->NumDisplays()) {
    displayN_ = 0;
    ++monitorGen_;
    out = LayoutChange::FellBack;
  }
  detectResolution();
  updater_.Invalidate();
  return out;
}

// The updater's watch is fixed at construction: waiting on it needs no lock, so a display
// switch never waits for an idle stream. (The analysis sees only that updater_ is guarded.)
bool ScreenCapture::WaitForChange(std::chrono::nanoseconds d, std::stop_token st) NO_THREAD_SAFETY_ANALYSIS {
  return updater_.WaitForChange(d, st);
}

int ScreenCapture::GetQuality() {
  MutexLock g(mu_);
  return quality_;
}

double ScreenCapture::GetScale() {
  MutexLock g(mu_);
  return scale_;
}

}  // namespace tolvex
