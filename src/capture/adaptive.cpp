#include "capture/adaptive.hpp"

#include <algorithm>

namespace tolvex {

namespace {
constexpr long long kSecond = 1'000'000'000;
}

AdaptiveController::AdaptiveController(Clock& clock, int fps, int quality)
    : clock_(clock),
      // A rate below 1 would divide by zero below; 1 fps is the slowest we can pace.
      current_fps_(std::max(fps, 1)),
      max_fps_(std::max(fps, 1)),
      current_quality_(quality),
      max_quality_(quality),
      last_adjust_(clock.Now()) {}

void AdaptiveController::RecordSendTime(std::chrono::nanoseconds d) {
  MutexLock g(mu_);
  if (static_cast<int>(send_times_.size()) >= window_size_) send_times_.pop_front();
  send_times_.push_back(d);
  ++sent_count_;
}

void AdaptiveController::RecordDrop() {
  MutexLock g(mu_);
  ++drop_count_;
}

AdaptiveController::Verdict AdaptiveController::Adjust() {
  MutexLock g(mu_);
  Clock::TimePoint now = clock_.Now();
  if (now - last_adjust_ < adjust_interval_) return {current_fps_, current_quality_, false};
  last_adjust_ = now;
  if (send_times_.size() < 5) return {current_fps_, current_quality_, false};

  long long sum = 0;
  for (auto d : send_times_) sum += d.count();
  long long avg_send = sum / static_cast<long long>(send_times_.size());
  double drop_rate = 0;
  if (sent_count_ + drop_count_ > 0)
    drop_rate = static_cast<double>(drop_count_) / static_cast<double>(sent_count_ + drop_count_);
  long long frame_interval = kSecond / current_fps_;
  long long slow = frame_interval * 8 / 10;
  long long fast = frame_interval * 3 / 10;

  bool changed = false;
  if (avg_send > slow || drop_rate > 0.2) {
    // A congested link gives up frame rate first, quality only at the rate's floor.
    if (min_fps_ < current_fps_) {
      current_fps_ = std::max(current_fps_ - 2, min_fps_);
      changed = true;
    } else if (min_quality_ < current_quality_) {
      current_quality_ = std::max(current_quality_ - 5, min_quality_);
      changed = true;
    }
  } else if (avg_send < fast && drop_rate < 0.05) {
    if (current_quality_ < max_quality_) {
      current_quality_ = std::min(current_quality_ + 5, max_quality_);
      changed = true;
    } else if (current_fps_ < max_fps_) {
      current_fps_ = std::min(current_fps_ + 2, max_fps_);
      changed = true;
    }
  }
  drop_count_ = 0;
  sent_count_ = 0;
  return {current_fps_, current_quality_, changed};
}

std::chrono::nanoseconds AdaptiveController::GetFrameInterval() {
  MutexLock g(mu_);
  return std::chrono::nanoseconds(kSecond / current_fps_);
}

int AdaptiveController::GetQuality() {
  MutexLock g(mu_);
  return current_quality_;
}

}  // namespace tolvex
