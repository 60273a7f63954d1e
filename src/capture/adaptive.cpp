// SPDX-License-Identifier: Apache-2.0
#include "capture/adaptive.hpp"

#include <algorithm>

namespace tolvex {

namespace {
// Nanoseconds in one second; a rate's frame interval is this divided by the rate, for example 30
// fps gives 33,333,333 ns.
constexpr long long kSecond = 1'000'000'000;
}

AdaptiveController::AdaptiveController(Clock& clock, int fps, int quality)
    : clock_(clock),
      // A rate below 1 would divide by zero below; 1 fps is the slowest we can pace.
      currentFPS_(std::max(fps, 1)),
      maxFPS_(std::max(fps, 1)),
      currentQuality_(quality),
      maxQuality_(quality),
      lastAdjust_(clock.Now()) {}

void AdaptiveController::RecordSendTime(std::chrono::nanoseconds d) {
  MutexLock g(mu_);
  // Keeps only the newest windowSize_ (30) durations. sentCount_ still counts every send since the
  // last full evaluation, so the drop rate can weigh more sends than the window holds.
  if (static_cast<int>(sendTimes_.size()) >= windowSize_) sendTimes_.pop_front();
  sendTimes_.push_back(d);
  ++sentCount_;
}

void AdaptiveController::RecordDrop() {
  MutexLock g(mu_);
  ++dropCount_;
}

AdaptiveController::Verdict AdaptiveController::Adjust() {
  MutexLock g(mu_);
  Clock::TimePoint now = clock_.Now();
  if (now - lastAdjust_ < adjustInterval_) return {currentFPS_, currentQuality_, false};
  // Restarted before the sample check, so an evaluation postponed for too few samples still waits
  // a full interval, and its counters keep growing until then.
  lastAdjust_ = now;
  if (sendTimes_.size() < 5) return {currentFPS_, currentQuality_, false};

  long long sum = 0;
  for (auto d : sendTimes_) sum += d.count();
  long long avgSend = sum / static_cast<long long>(sendTimes_.size());
  double dropRate = 0;
  if (sentCount_ + dropCount_ > 0)
    dropRate = static_cast<double>(dropCount_) / static_cast<double>(sentCount_ + dropCount_);
  // At 30 fps the interval is 33,333,333 ns, so slow is 26,666,666 ns and fast is 9,999,999 ns.
  long long frameInterval = kSecond / currentFPS_;
  long long slow = frameInterval * 8 / 10;
  long long fast = frameInterval * 3 / 10;

  bool changed = false;
  // The comparisons are strict: a drop rate of exactly 0.2 does not step down, and exactly 0.05
  // does not step up.
  if (avgSend > slow || dropRate > 0.2) {
    // A congested link gives up frame rate first, quality only at the rate's floor.
    if (minFPS_ < currentFPS_) {
      currentFPS_ = std::max(currentFPS_ - 2, minFPS_);
      changed = true;
    } else if (minQuality_ < currentQuality_) {
      currentQuality_ = std::max(currentQuality_ - 5, minQuality_);
      changed = true;
    }
  } else if (avgSend < fast && dropRate < 0.05) {
    if (currentQuality_ < maxQuality_) {
      currentQuality_ = std::min(currentQuality_ + 5, maxQuality_);
      changed = true;
    } else if (currentFPS_ < maxFPS_) {
      currentFPS_ = std::min(currentFPS_ + 2, maxFPS_);
      changed = true;
    }
  }
  // Counters reset only after a full evaluation, whether or not anything changed.
  dropCount_ = 0;
  sentCount_ = 0;
  return {currentFPS_, currentQuality_, changed};
}

std::chrono::nanoseconds AdaptiveController::GetFrameInterval() {
  MutexLock g(mu_);
  return std::chrono::nanoseconds(kSecond / currentFPS_);
}

int AdaptiveController::GetQuality() {
  MutexLock g(mu_);
  return currentQuality_;
}

}  // namespace tolvex
