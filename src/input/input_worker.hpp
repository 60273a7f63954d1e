// SPDX-License-Identifier: Apache-2.0
// InputWorker: injects a viewer's input on a thread of its own, so the session's message
// loop never waits for the desktop and stays free to answer pings, "close" and "connect".
//
// Frames and tasks run strictly in the order they were queued. Pointer moves coalesce: a
// move queued while the previous queued item is also a move replaces it, so a burst that
// arrives faster than it can be injected costs one injection, and the pointer is never more
// than one injection behind. Presses, releases, scrolls and keys are never dropped or
// reordered. The queue holds at most `capacity` frames; beyond that a frame is refused
// (Enqueue's error) rather than letting a flooding viewer grow memory without bound.
//
// Thread-safety: every method may be called from any thread; the controller is only
// touched on the worker thread (and by the owner after Stop()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "protocol/data_frame.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class InputController;

inline constexpr size_t kInputQueueCapacity = 1024;

class InputWorker {
 public:
  // A failed frame is handed to onError (default: logged as "Input hatası: ...").
  explicit InputWorker(InputController& ic, size_t capacity = kInputQueueCapacity,
                       std::function<void(const Error&)> onError = {});
  ~InputWorker();  // Stop()
  InputWorker(const InputWorker&) = delete;
  InputWorker& operator=(const InputWorker&) = delete;

  // Queues a pointer or keyboard frame (other kinds are ignored here). Fails with
  // "input queue full" when `capacity` frames wait, or after Stop().
  Error Enqueue(const DataFrame& df);
  // Queues work on the controller, in order with the frames (display switches).
  void Post(std::function<void(InputController&)> task) EXCLUDES(mu_);
  // Queues the release of every key and button still held (a viewer's stream ended).
  void ReleaseHeld();
  // Returns once everything queued before the call has run.
  void Drain() EXCLUDES(mu_);
  // Runs what is queued, then ends the thread. A second call does nothing.
  void Stop() EXCLUDES(mu_);

  struct Stats {
    uint64_t injected = 0;   // frames handed to the controller
    uint64_t coalesced = 0;  // moves replaced by a newer move before injection
  };
  Stats stats() const;

 private:
  struct Item {
    std::optional<DataFrame> frame;
    std::function<void(InputController&)> task;
  };
  static bool isMove(const Item& it);
  void run();

  InputController& ic_;
  const size_t capacity_;
  std::function<void(const Error&)> onError_;

  mutable Mutex mu_;
  CondVar cv_;       // items queued or stop asked
  CondVar idleCv_;  // an item finished
  std::deque<Item> queue_ GUARDED_BY(mu_);
  size_t frames_ GUARDED_BY(mu_) = 0;        // frames in queue_
  uint64_t queued_ GUARDED_BY(mu_) = 0;      // items ever queued
  uint64_t done_ GUARDED_BY(mu_) = 0;        // items ever finished
  bool stopping_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;    // the thread has ended
  Stats stats_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: started when everything it uses exists
};

}  // namespace tolvex
