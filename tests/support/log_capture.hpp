// SPDX-License-Identifier: Apache-2.0
// Collects every log line while alive (the logger's sink is put back afterwards), for tests
// that check what was logged.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/log.hpp"
#include "util/mutex.hpp"

namespace tolvex::testing {

class LogCapture {
 public:
  LogCapture() {
    prev_ = log::SetSink([this](const std::string& line) {
      MutexLock lk(mu_);
      lines_.push_back(line);
      cv_.NotifyAll();
    });
  }
  ~LogCapture() { log::SetSink(prev_); }

  int Count(const std::string& needle) {
    MutexLock lk(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool Has(const std::string& needle) { return Count(needle) > 0; }
  // Waits (real time) until a line holding needle has been logged at least n times.
  bool Wait(const std::string& needle, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    MutexLock lk(mu_);
    return cv_.WaitFor(lk, timeout, [&]() REQUIRES(mu_) {
      int c = 0;
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) ++c;
      return c >= n;
    });
  }
  std::string All() {
    MutexLock lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  log::Sink prev_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace tolvex::testing
