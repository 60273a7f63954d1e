// SPDX-License-Identifier: Apache-2.0
#include "util/workers.hpp"

namespace tolvex {

Workers::~Workers() { joinAll(true); }

void Workers::spawn(std::function<void(std::stop_token)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Entry> finished;
  {
    MutexLock lk(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    threads_.push_back(Entry{done, std::jthread([fn = std::move(fn), done](std::stop_token st) mutable {
                               fn(st);
                               fn = nullptr;  // what it holds is let go before it counts as ended
                               done->store(true);
                             })});
  }
  // Ended threads are joined outside the lock (their join returns at once).
  for (auto& e : finished) e.thread.join();
}

void Workers::RequestStop() {
  MutexLock lk(mu_);
  for (auto& e : threads_) e.thread.request_stop();
}

void Workers::JoinAll() { joinAll(false); }

void Workers::joinAll(bool stop) {
  MutexLock serial(joinMu_);
  for (;;) {
    std::list<Entry> all;
    {
      MutexLock lk(mu_);
      all.swap(threads_);
    }
    if (all.empty()) return;
    for (auto& e : all) {
      if (stop) e.thread.request_stop();
    }
    // Joined explicitly: a jthread's destructor would raise its stop token first.
    for (auto& e : all) e.thread.join();
  }
}

size_t Workers::size() const {
  MutexLock lk(mu_);
  return threads_.size();
}

}  // namespace tolvex
