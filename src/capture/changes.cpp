// SPDX-License-Identifier: Apache-2.0
#include "capture/changes.hpp"

#include <algorithm>
#include <numeric>

namespace tolvex {

// Starts as "everything changed", so the first Take asks for a full capture.
ChangeWatch::ChangeWatch() { pending_.all = true; }

ChangeWatch::Changes ChangeWatch::Take() {
  MutexLock g(mu_);
  Changes out = std::move(pending_);
  // Reset explicitly, because the moved-from vector is left in an unspecified state.
  pending_ = Changes{};
  return out;
}

std::vector<bool> ChangeWatch::smallOnes(int64_t maxArea) {
  const auto& d = pending_.damage;
  std::vector<bool> small(d.size(), false);
  // All flags false while a full or layout change is pending or there is no damage.
  if (pending_.all || pending_.layout || d.empty()) return small;
  // Groups of rectangles that touch or overlap: a region's rectangles come in bands, so one
  // large drawing may arrive as several thin pieces beside each other.
  std::vector<size_t> group(d.size());
  // Union-find: each rectangle starts as its own group, and root follows parents while halving the
  // path.
  std::iota(group.begin(), group.end(), size_t{0});
  auto root = [&](size_t i) {
    while (group[i] != i) i = group[i] = group[group[i]];
    return i;
  };
  auto touch = [](const Rect& a, const Rect& b) {
    // Comparisons are inclusive, so rectangles whose edges meet at the same coordinate join one
    // group.
    return a.minX <= b.maxX && b.minX <= a.maxX && a.minY <= b.maxY && b.minY <= a.maxY;
  };
  // Checks every pair; with at most kMaxRects (256) rectangles that is 32,640 checks.
  for (size_t i = 0; i < d.size(); ++i)
    for (size_t j = i + 1; j < d.size(); ++j)
      if (touch(d[i], d[j])) group[root(i)] = root(j);
  std::vector<int64_t> area(d.size(), 0);
  for (size_t i = 0; i < d.size(); ++i)
    area[root(i)] += static_cast<int64_t>(d[i].Width()) * d[i].Height();
  int64_t total = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    int64_t a = area[root(i)];
    if (a > maxArea) continue;
    small[i] = true;
    total += static_cast<int64_t>(d[i].Width()) * d[i].Height();
  }
  // All or none: with maxArea 1000, two separate 600-pixel groups each qualify, but their 1200
  // total clears every flag.
  if (total > maxArea) small.assign(d.size(), false);
  return small;
}

bool ChangeWatch::HasSmall(int64_t maxArea) {
  MutexLock g(mu_);
  auto small = smallOnes(maxArea);
  return std::find(small.begin(), small.end(), true) != small.end();
}

std::vector<Rect> ChangeWatch::TakeSmall(int64_t maxArea) {
  MutexLock g(mu_);
  auto small = smallOnes(maxArea);
  std::vector<Rect> taken, rest;
  for (size_t i = 0; i < small.size(); ++i) (small[i] ? taken : rest).push_back(pending_.damage[i]);
  pending_.damage = std::move(rest);
  return taken;
}

bool ChangeWatch::WaitFor(std::chrono::nanoseconds d, std::stop_token st) {
  MutexLock lk(mu_);
  // Returns the state after waking, whether from a change, the timeout or a stop.
  cv_.WaitFor(lk, st, d, [this]() REQUIRES(mu_) { return !pending_.empty(); });
  return !pending_.empty();
}

void ChangeWatch::SetListener(std::function<void()> fn) {
  MutexLock g(listenerMu_);
  listener_ = std::move(fn);
}

void ChangeWatch::notify() {
  // Runs after mu_ is released. Because the listener runs under listenerMu_, SetListener blocks
  // while a listener is running.
  cv_.NotifyAll();
  MutexLock g(listenerMu_);
  if (listener_) listener_();
}

bool ChangeWatch::addDamage(const Rect& r) {
  // Empty rectangles, or any rectangle while everything is already marked, add nothing and cause
  // no notify.
  if (r.Width() <= 0 || r.Height() <= 0 || pending_.all) return false;
  // The 257th rectangle turns the whole list into "everything changed".
  if (pending_.damage.size() >= kMaxRects) {
    pending_.damage.clear();
    pending_.all = true;
  } else {
    pending_.damage.push_back(r);
  }
  return true;
}

void ChangeWatch::AddDamage(const Rect& r) { AddDamage(std::span(&r, 1)); }

void ChangeWatch::AddDamage(std::span<const Rect> rects) {
  bool added = false;
  {
    MutexLock g(mu_);
    // addDamage comes first so short-circuiting never skips a rectangle.
    for (const Rect& r : rects) added = addDamage(r) || added;
  }
  if (added) notify();
}

void ChangeWatch::AddAll() {
  {
    MutexLock g(mu_);
    pending_.damage.clear();
    pending_.all = true;
  }
  notify();
}

void ChangeWatch::AddLayout() {
  {
    MutexLock g(mu_);
    pending_.layout = true;
  }
  notify();
}

std::shared_ptr<ChangeWatch> ChangeHub::NewWatch() {
  auto w = std::make_shared<ChangeWatch>();
  MutexLock g(mu_);
  // Expired watches are pruned on each NewWatch, so the list does not grow without bound.
  std::erase_if(watches_, [](const std::weak_ptr<ChangeWatch>& p) { return p.expired(); });
  watches_.push_back(w);
  return w;
}

template <typename F>
void ChangeHub::forEach(F&& f) {
  // Live watches are copied under mu_ and called after it is released; the shared_ptrs keep them
  // alive during the calls.
  std::vector<std::shared_ptr<ChangeWatch>> live;
  {
    MutexLock g(mu_);
    for (auto& p : watches_)
      if (auto w = p.lock()) live.push_back(std::move(w));
  }
  for (auto& w : live) f(*w);
}

void ChangeHub::AddDamage(const std::vector<Rect>& rects) {
  forEach([&](ChangeWatch& w) { w.AddDamage(rects); });
}

void ChangeHub::AddAll() {
  forEach([](ChangeWatch& w) { w.AddAll(); });
}

void ChangeHub::AddLayout() {
  forEach([](ChangeWatch& w) { w.AddLayout(); });
}

}  // namespace tolvex
