// SPDX-License-Identifier: Apache-2.0
// Mutex, MutexLock and CondVar: std::mutex, a scoped lock and std::condition_variable with
// the clang thread-safety attributes libstdc++ lacks, so fields can say GUARDED_BY(mu_).
//
//   mutable Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void Add() EXCLUDES(mu_) { MutexLock lk(mu_); ++count_; }
//
// Waiting: CondVar::Wait takes the held MutexLock and a predicate; write the predicate as a
// lambda marked REQUIRES(mu_) so the fields it reads are checked too:
//   cv_.Wait(lk, [&]() REQUIRES(mu_) { return count_ == 0; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "util/thread_annotations.hpp"

namespace tolvex {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (a path it cannot see, such as a callback
  // documented to run under it).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock/Lock let a scope drop it around a slow call.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lk_.unlock(); }
  void Lock() ACQUIRE() { lk_.lock(); }

 private:
  friend class CondVar;
  friend class StopCondVar;
  std::unique_lock<std::mutex> lk_;
};

class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // The lock is released while waiting and held again on return, as for the std types.
  void Wait(MutexLock& lk) { cv_.wait(lk.lk_); }
  template <typename Pred>
  void Wait(MutexLock& lk, Pred pred) {
    cv_.wait(lk.lk_, pred);
  }
  // false on timeout with pred still false.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& lk, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(lk.lk_, d, pred);
  }
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(MutexLock& lk, std::chrono::time_point<Clock, Duration> t, Pred pred) {
    return cv_.wait_until(lk.lk_, t, pred);
  }
  // Waits once (no predicate): true when woken before d ran out.
  template <typename Rep, typename Period>
  bool WaitFor(MutexLock& lk, std::chrono::duration<Rep, Period> d) {
    return cv_.wait_for(lk.lk_, d) == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

// A CondVar whose waits also end when a std::stop_token is stopped (a jthread's stop
// request wakes the waiter without a notify of its own).
class StopCondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  template <typename Pred>
  void Wait(MutexLock& lk, Pred pred) {
    cv_.wait(lk.lk_, pred);
  }
  // The predicate's value on return: false when st was stopped first.
  template <typename Pred>
  bool Wait(MutexLock& lk, std::stop_token st, Pred pred) {
    return cv_.wait(lk.lk_, std::move(st), pred);
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& lk, std::stop_token st, std::chrono::duration<Rep, Period> d, Pred pred) {
    return cv_.wait_for(lk.lk_, std::move(st), d, pred);
  }
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(MutexLock& lk, std::stop_token st, std::chrono::time_point<Clock, Duration> t,
                 Pred pred) {
    return cv_.wait_until(lk.lk_, std::move(st), t, pred);
  }
  // Waits once (no predicate): true when woken before t.
  template <typename Clock, typename Duration>
  bool WaitUntil(MutexLock& lk, std::chrono::time_point<Clock, Duration> t) {
    return cv_.wait_until(lk.lk_, t) == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace tolvex
