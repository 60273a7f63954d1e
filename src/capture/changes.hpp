// SPDX-License-Identifier: Apache-2.0
// What changed on the desktop, as a DisplayBackend tells it: damaged rectangles (pixels
// that were drawn) and layout changes (displays added, removed, moved or resized).
//
// A backend that can tell keeps a ChangeHub and hands each grabber its own ChangeWatch;
// the grabber takes what gathered since its last look before each capture and can wait
// for the next change instead of polling, or be told of it (SetListener) when it waits on
// something else too. A backend that cannot tell hands out no watch, and every capture then
// counts as a change of everything.
// Thread-safety: both types may be used from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "capture/display.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class ChangeWatch {
 public:
  // At most this many rectangles are kept apart; more become "everything changed".
  static constexpr size_t kMaxRects = 256;

  struct Changes {
    std::vector<Rect> damage;  // virtual-desktop coordinates
    bool all = false;          // everything may have changed (start, overflow, lost track)
    bool layout = false;       // the display layout changed
    bool empty() const { return damage.empty() && !all && !layout; }
  };

  // A new watch starts with "everything changed": it knows nothing yet.
  ChangeWatch();
  // Takes what gathered since the last Take (the watch is then empty).
  Changes Take() EXCLUDES(mu_);
  // Small changes clear of the rest: the damage rectangles, grouped where they touch or
  // overlap, of the groups of at most maxArea pixels each, when those add up to at most
  // maxArea (else none). Nothing while everything may have changed or the layout changed.
  // They can go to the viewer ahead of a large change (a typed character beside a playing
  // video) without taking any of it along.
  bool HasSmall(int64_t maxArea) EXCLUDES(mu_);
  // Takes those rectangles; the rest stays for the next Take.
  std::vector<Rect> TakeSmall(int64_t maxArea) EXCLUDES(mu_);
  // Waits until something gathered, d passed or st is stopped; true when something waits.
  bool WaitFor(std::chrono::nanoseconds d, std::stop_token st = {}) EXCLUDES(mu_);

  // Called (on the reporting thread, with no lock of the watch held but the listener's own)
  // after each change is added; null removes it. Once SetListener returns, the listener it
  // replaced is no longer running and will not be called again.
  void SetListener(std::function<void()> fn) EXCLUDES(listenerMu_);

  void AddDamage(const Rect& r) EXCLUDES(mu_, listenerMu_);
  // A batch of rectangles: the listener hears of it once.
  void AddDamage(std::span<const Rect> rects) EXCLUDES(mu_, listenerMu_);
  void AddAll() EXCLUDES(mu_, listenerMu_);
  void AddLayout() EXCLUDES(mu_, listenerMu_);

 private:
  // Adds r under mu_; false when it changed nothing.
  bool addDamage(const Rect& r) REQUIRES(mu_);
  // Which of pending_.damage are small changes (see HasSmall): one flag per rectangle, all
  // false when there are none.
  std::vector<bool> smallOnes(int64_t maxArea) REQUIRES(mu_);
  void notify() EXCLUDES(mu_, listenerMu_);
  Mutex mu_;
  StopCondVar cv_;
  Changes pending_ GUARDED_BY(mu_);
  Mutex listenerMu_;
  std::function<void()> listener_ GUARDED_BY(listenerMu_);
};

// The backend's side: the watches it handed out, each told of every change.
class ChangeHub {
 public:
  std::shared_ptr<ChangeWatch> NewWatch() EXCLUDES(mu_);
  void AddDamage(const std::vector<Rect>& rects) EXCLUDES(mu_);
  void AddAll() EXCLUDES(mu_);
  void AddLayout() EXCLUDES(mu_);

 private:
  template <typename F>
  void forEach(F&& f) EXCLUDES(mu_);
  Mutex mu_;
  std::vector<std::weak_ptr<ChangeWatch>> watches_ GUARDED_BY(mu_);
};

}  // namespace tolvex
