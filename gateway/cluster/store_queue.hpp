// SPDX-License-Identifier: Apache-2.0
// The store's own thread: the hub's requests to the cluster's store (claims, the host
// list, admission) run here, one at a time, never on an I/O thread and never with the
// hub's lock held. Each request has a deadline: when the store has not answered by then
// (a Redis that hangs, not one that is down), the caller hears "not in time" and goes on;
// what the request did afterwards is handed to its `late` step, so nothing it took (a
// claim) is left behind. The queue is bounded: a full one refuses at once.
//
// `done` and `late` run on an I/O thread of the given io_context, each request on a strand
// of its own, exactly once (`late` only after a "not in time"). They hold their callers
// weakly or check that what they answer still exists: a link may be gone by then.
// Lifecycle: Start() before the first Submit. Refuse() answers every request that waits for
// an answer kStopped, now and from then on, and must come before the io_context's threads
// end; fire-and-forget requests (the claims that links let go while the gateway stops)
// still run until Stop(), which runs those left and ends the thread.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "asio.hpp"
#include "util/mutex.hpp"

namespace tolvex::gateway {

class StoreQueue {
 public:
  enum class Status { kDone, kTimedOut, kFull, kStopped };
  struct Limits {
    size_t maxQueued = 1024;
    std::chrono::milliseconds deadline{2000};
  };
  using Work = std::function<void()>;
  using Done = std::function<void(Status)>;
  using Late = std::function<void()>;

  StoreQueue(asio::io_context& io, Limits limits);
  ~StoreQueue();
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;

  void Start();
  void Refuse() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

  // Runs `work` on the store's thread, then `done(kDone)`; or `done` with why it did not
  // (full, stopped, not in time). Without `done` the request is fire-and-forget: it has
  // no deadline and runs whenever the thread reaches it (a claim's release).
  void Submit(Work work, Done done = {}, Late late = {});

  // Requests waiting or running (for tests and the figures).
  size_t InFlight() EXCLUDES(mu_);

 private:
  struct Request;
  void run();
  void finish(const std::shared_ptr<Request>& r, Status s);

  asio::io_context& io_;
  const Limits limits_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::shared_ptr<Request>> queue_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  bool refusing_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

}  // namespace tolvex::gateway
