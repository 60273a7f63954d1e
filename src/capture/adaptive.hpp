// SPDX-License-Identifier: Apache-2.0
// AdaptiveController: adapts one streaming run's frame rate and JPEG quality to the link.
// The send worker reports how long each frame took to write; the capture worker reports
// every frame the queue dropped and asks Adjust once per frame. At most once every 3 s
// Adjust compares the average write time with the frame interval and the drop rate with
// 0.2 and 0.05, and steps the rate (2 fps, floor 5) or the quality (5 points, floor 20)
// down or up, never above the values the run started with.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <deque>

#include "util/clock.hpp"
#include "util/mutex.hpp"

namespace tolvex {

class AdaptiveController {
 public:
  struct Verdict {
    int fps = 0;
    int quality = 0;
    bool changed = false;
  };

  // A rate below 1 is taken as 1. The clock must outlive the controller.
  AdaptiveController(Clock& clock, int fps, int quality);

  void RecordSendTime(std::chrono::nanoseconds d) EXCLUDES(mu_);
  void RecordDrop() EXCLUDES(mu_);
  // Evaluates when 3 s have passed since the last evaluation; always returns the rate and
  // quality in force after the call.
  Verdict Adjust() EXCLUDES(mu_);
  // One second divided by the current rate, in whole nanoseconds.
  std::chrono::nanoseconds GetFrameInterval() EXCLUDES(mu_);
  int GetQuality() EXCLUDES(mu_);

  static constexpr int kMinFPS = 5;
  static constexpr int kMinQuality = 20;
  static constexpr int kWindowSize = 30;
  static constexpr std::chrono::nanoseconds kAdjustInterval = std::chrono::seconds(3);

 private:
  Clock& clock_;
  Mutex mu_;
  int currentFPS_ GUARDED_BY(mu_);
  int minFPS_ GUARDED_BY(mu_) = kMinFPS;
  int maxFPS_ GUARDED_BY(mu_);
  int currentQuality_ GUARDED_BY(mu_);
  int minQuality_ GUARDED_BY(mu_) = kMinQuality;
  int maxQuality_ GUARDED_BY(mu_);
  std::deque<std::chrono::nanoseconds> sendTimes_ GUARDED_BY(mu_);
  int windowSize_ GUARDED_BY(mu_) = kWindowSize;
  int dropCount_ GUARDED_BY(mu_) = 0;
  int sentCount_ GUARDED_BY(mu_) = 0;
  Clock::TimePoint lastAdjust_ GUARDED_BY(mu_);
  std::chrono::nanoseconds adjustInterval_ GUARDED_BY(mu_) = kAdjustInterval;
};

}  // namespace tolvex
