// SPDX-License-Identifier: Apache-2.0
// Small synchronisation types: WaitGroup counts running workers so an owner can wait for all
// of them to end; SharedSlot is a shared_ptr that several threads read and replace.
#pragma once

#include <chrono>
#include <memory>

#include "util/mutex.hpp"

namespace tolvex {

class WaitGroup {
 public:
  void Add(int n = 1) EXCLUDES(mu_);
  void Done() EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);
  // false when the count did not reach zero within d.
  bool WaitFor(std::chrono::nanoseconds d) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// A shared_ptr slot read and written by several threads.
template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    p_ = std::move(p);
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<T> p_ GUARDED_BY(mu_);
};

}  // namespace tolvex
