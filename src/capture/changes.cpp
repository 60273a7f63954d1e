// SPDX-License-Identifier: Apache-2.0
#include "capture/changes.hpp"

namespace tolvex {

ChangeWatch::ChangeWatch() { pending_.all = true; }

ChangeWatch::Changes ChangeWatch::Take() {
  MutexLock g(mu_);
  Changes out = std::move(pending_);
  pending_ = Changes{};
  return out;
}

bool ChangeWatch::WaitFor(std::chrono::nanoseconds d, std::stop_token st) {
  MutexLock lk(mu_);
  cv_.WaitFor(lk, st, d, [this]() REQUIRES(mu_) { return !pending_.empty(); });
  return !pending_.empty();
}

void ChangeWatch::SetListener(std::function<void()> fn) {
  MutexLock g(listenerMu_);
  listener_ = std::move(fn);
}

void ChangeWatch::notify() {
  cv_.NotifyAll();
  MutexLock g(listenerMu_);
  if (listener_) listener_();
}

bool ChangeWatch::addDamage(const Rect& r) {
  if (r.Width() <= 0 || r.Height() <= 0 || pending_.all) return false;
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
  std::erase_if(watches_, [](const std::weak_ptr<ChangeWatch>& p) { return p.expired(); });
  watches_.push_back(w);
  return w;
}

template <typename F>
void ChangeHub::forEach(F&& f) {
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
