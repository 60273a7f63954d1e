// Small synchronisation types: WaitGroup counts running workers so an owner can wait for all
// of them to end; SharedSlot is a shared_ptr that several threads read and replace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tolvex {

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // false when the count did not reach zero within d.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A shared_ptr slot read and written by several threads.
template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> lk(mu_);
    p_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace tolvex
