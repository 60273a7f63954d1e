// SPDX-License-Identifier: Apache-2.0
// Turns the first SIGINT or SIGTERM into a call, on a thread of its own.
//
// The constructor blocks both signals in the calling thread (and so in every thread it
// starts later) before it reads them from a signalfd, so a signal that arrives meanwhile
// waits in the queue instead of killing the process. Later signals are absorbed: they stay
// blocked. Construct it on the main thread before other threads exist. The destructor stops
// the watcher and waits for it; onSignal runs at most once, on the watcher's thread.
#pragma once

#include <functional>
#include <thread>

#include "util/unique_fd.hpp"

namespace tolvex {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  UniqueFd signalFd_;
  UniqueFd wakeFd_;
  std::jthread thread_;  // last: it uses the descriptors above
};

// Wakes every poll() that watches it; for threads that must stop waiting on their input.
class WakeFd {
 public:
  WakeFd();
  int get() const { return fd_.get(); }
  void Wake();

 private:
  UniqueFd fd_;
};

}  // namespace tolvex
