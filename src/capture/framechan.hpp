// SPDX-License-Identifier: Apache-2.0
// FrameChan: the bounded queue of encoded frames between a streaming run's capture worker
// (producer) and its send worker (consumer). Send never waits: when the queue is full the
// oldest frame is dropped to make room, and the producer is told so it can count the drop.
// Recv waits for a frame; after Close the queued frames are still delivered, then Recv
// reports the end. Frames are moved in and out, never copied.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <optional>
#include <vector>

#include "capture/image.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class FrameChan {
 public:
  struct SendResult {
    bool dropped = false;  // the oldest frame was evicted to make room
    bool ok = false;       // false: the queue is closed and the frame was not queued
  };

  // A queue with room for `capacity` frames (at least 1; 3 in every streaming run).
  explicit FrameChan(int capacity);

  SendResult Send(Bytes data) EXCLUDES(mu_);
  // Waits while the queue is empty and open. The oldest frame, or nullopt once the queue is
  // closed and empty.
  std::optional<Bytes> Recv() EXCLUDES(mu_);
  // Discards every queued frame; wakes nobody.
  void Flush() EXCLUDES(mu_);
  // Marks the queue closed and wakes every waiting consumer. Harmless when repeated.
  void Close() EXCLUDES(mu_);
  int Len() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cond_;
  std::vector<Bytes> buf_ GUARDED_BY(mu_);
  int head_ GUARDED_BY(mu_) = 0;
  int tail_ GUARDED_BY(mu_) = 0;
  int size_ GUARDED_BY(mu_) = 0;
  int cap_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tolvex
