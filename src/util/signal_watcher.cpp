// SPDX-License-Identifier: Apache-2.0
#include "util/signal_watcher.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>

#include "util/error.hpp"
#include "util/log.hpp"

namespace tolvex {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC)) {
  // Only a failure to create the eventfd is fatal. The counter starts at 0.
  if (!fd_) log::Fatal("eventfd: {}", ErrnoError("", errno));
}

void WakeFd::Wake() {
  // Adding one to the counter makes the fd readable for any poll until the counter is read.
  uint64_t one = 1;
  ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
  (void)ignored;
}

SignalWatcher::SignalWatcher(std::function<void()> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking SIGINT and SIGTERM in this thread keeps their default action from ending the process
  // and lets the signalfd receive them. Threads started afterwards inherit this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!signalFd_ || !wakeFd_) log::Fatal("signal handling: {}", ErrnoError("", errno));
  thread_ = std::jthread([this, onSignal = std::move(onSignal)] {
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A wake or a poll failure ends the thread without calling onSignal.
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signalFd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        // onSignal runs once, on the watcher thread, and the thread then exits. Later signals stay
        // pending on the signalfd.
        onSignal();
        return;
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  // The write to the wake fd ends the watcher's poll so the join cannot wait forever.
  ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
  (void)ignored;
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvex
