// SPDX-License-Identifier: Apache-2.0
// Workers: the threads one owner (a transfer manager, the console) starts on demand and owns.
// Each is a std::jthread. One that has ended is joined when the next one starts, so a long
// session does not pile up finished threads; the destructor raises every worker's stop token
// and joins them all, so no worker outlives its owner.
//
//   Workers senders_;
//   senders_.Spawn([this](std::stop_token st) { send(st); });
//   ...
//   senders_.JoinAll();  // waits for the workers started so far and those they start
//
// Thread-safety: every method may be called from any thread except one of the set's own
// workers (a thread cannot join itself). Concurrent JoinAll calls each return once every
// worker started before the call has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/mutex.hpp"

namespace tolvex {

class Workers {
 public:
  Workers() = default;
  // Raises every worker's stop token and joins them all.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn on a new thread; fn may take the worker's std::stop_token.
  template <typename F>
  void Spawn(F fn) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      spawn(std::function<void(std::stop_token)>(std::move(fn)));
    } else {
      spawn([fn = std::move(fn)](std::stop_token) mutable { fn(); });
    }
  }
  // Raises the stop token of every worker not yet joined.
  void RequestStop() EXCLUDES(mu_);
  // Joins every worker, including those started while it waits; raises no stop token.
  void JoinAll() EXCLUDES(joinMu_, mu_);
  // Workers not joined yet (ended ones included until the next Spawn or JoinAll).
  size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void spawn(std::function<void(std::stop_token)> fn) EXCLUDES(mu_);
  void joinAll(bool stop) EXCLUDES(joinMu_, mu_);

  Mutex joinMu_ ACQUIRED_BEFORE(mu_);  // one JoinAll at a time, so each sees all joined
  mutable Mutex mu_;
  std::list<Entry> threads_ GUARDED_BY(mu_);
};

}  // namespace tolvex
