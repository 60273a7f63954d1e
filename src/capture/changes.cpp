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

void ChangeWatch::AddDamage(const Rect& r) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  {
    MutexLock g(mu_);
    if (pending_.all) return;
    if (pending_.damage.size() >= kMaxRects) {
      pending_.damage.clear();
      pending_.all = true;
    } else {
      pending_.damage.push_back(r);
    }
  }
  cv_.NotifyAll();
}

void ChangeWatch::AddAll() {
  {
    MutexLock g(mu_);
    pending_.damage.clear();
    pending_.all = true;
  }
  cv_.NotifyAll();
}

void ChangeWatch::AddLayout() {
  {
    MutexLock g(mu_);
    pending_.layout = true;
  }
  cv_.NotifyAll();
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
  forEach([&](ChangeWatch& w) {
    for (const Rect& r : rects) w.AddDamage(r);
  });
}

void ChangeHub::AddAll() {
  forEach([](ChangeWatch& w) { w.AddAll(); });
}

void ChangeHub::AddLayout() {
  forEach([](ChangeWatch& w) { w.AddLayout(); });
}

}  // namespace tolvex
