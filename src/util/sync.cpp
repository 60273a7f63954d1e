// SPDX-License-Identifier: Apache-2.0
#include "util/sync.hpp"

namespace tolvex {

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  // A count pushed below zero, by more Done calls than Add, is clamped back to zero and wakes
  // every waiter, just as reaching zero exactly does.
  if (count_ <= 0) {
    count_ = 0;
    cv_.NotifyAll();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  return cv_.WaitFor(lock, d, [&]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace tolvex
