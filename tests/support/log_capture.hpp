// Collects every log line while alive (the logger's sink is put back afterwards), for tests
// that check what was logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace tolvex::testing {

class LogCapture {
 public:
  LogCapture() {
    prev_ = log::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetSink(prev_); }

  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool Has(const std::string& needle) { return Count(needle) > 0; }
  // Waits (real time) until a line holding needle has been logged at least n times.
  bool Wait(const std::string& needle, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      int c = 0;
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) ++c;
      return c >= n;
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  log::Sink prev_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tolvex::testing
