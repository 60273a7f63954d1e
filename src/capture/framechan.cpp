// SPDX-License-Identifier: Apache-2.0
#include "capture/framechan.hpp"

#include <algorithm>

namespace tolvex {

// Frames sit in a fixed ring of cap_ slots, indexed by head_, tail_ and size_ under mu_. cap_ is
// at least 1, so a capacity of 0 or less gives a one-slot queue. Send evicts at head_ when full.
// Recv and Flush empty each slot they release.
FrameChan::FrameChan(int capacity) : cap_(std::max(capacity, 1)) { buf_.resize(cap_); }

FrameChan::SendResult FrameChan::Send(Bytes data) {
  SendResult r;
  {
    MutexLock g(mu_);
    if (closed_) return r;
    if (size_ == cap_) {
      // Release the evicted frame's memory now rather than when its slot is reused.
      Bytes().swap(buf_[head_]);
      head_ = (head_ + 1) % cap_;
      --size_;
      r.dropped = true;
    }
    buf_[tail_] = std::move(data);
    tail_ = (tail_ + 1) % cap_;
    ++size_;
    r.ok = true;
  }
  // Notifies after the lock is released, so the woken consumer doesn't block on mu_.
  cond_.NotifyOne();
  return r;
}

std::optional<Bytes> FrameChan::Recv() {
  MutexLock lk(mu_);
  cond_.Wait(lk, [&]() REQUIRES(mu_) { return size_ > 0 || closed_; });
  // The wait ends only on data or close, so an empty queue here means closed.
  if (size_ == 0) return std::nullopt;
  Bytes out = std::move(buf_[head_]);
  Bytes().swap(buf_[head_]);
  head_ = (head_ + 1) % cap_;
  --size_;
  return out;
}

void FrameChan::Flush() {
  MutexLock g(mu_);
  while (size_ > 0) {
    Bytes().swap(buf_[head_]);
    head_ = (head_ + 1) % cap_;
    --size_;
  }
}

void FrameChan::Close() {
  {
    MutexLock g(mu_);
    closed_ = true;
  }
  cond_.NotifyAll();
}

int FrameChan::Len() {
  MutexLock g(mu_);
  return size_;
}

}  // namespace tolvex
