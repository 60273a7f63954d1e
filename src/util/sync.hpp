// WaitGroup: counts running workers so an owner can wait for all of them to end.
#pragma once

#include <chrono>
#include <condition_variable>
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

}  // namespace tolvex
