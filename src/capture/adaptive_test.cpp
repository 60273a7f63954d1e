// SPDX-License-Identifier: Apache-2.0
#include "capture/adaptive.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Fixture {
  FakeClock clock;
  AdaptiveController ac;
  Fixture(int fps, int quality) : ac(clock, fps, quality) {}
  void Sends(int n, nanoseconds d) {
    for (int i = 0; i < n; ++i) ac.RecordSendTime(d);
  }
  // Waits out the interval and evaluates once.
  AdaptiveController::Verdict Evaluate() {
    clock.Advance(seconds(3));
    return ac.Adjust();
  }
};

TEST(AdaptiveController, SlowLinkLowersRateToFloorThenQuality) {
  Fixture f(30, 70);
  f.Sends(30, milliseconds(500));
  auto v = f.Evaluate();
  EXPECT_EQ(v.fps, 28);
  EXPECT_EQ(v.quality, 70);
  EXPECT_TRUE(v.changed);
  std::vector<int> fps;
  for (int i = 0; i < 12; ++i) fps.push_back(f.Evaluate().fps);
  EXPECT_EQ(fps, (std::vector<int>{26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 5}));
  std::vector<int> q;
  for (int i = 0; i < 10; ++i) {
    v = f.Evaluate();
    EXPECT_EQ(v.fps, 5);
    q.push_back(v.quality);
  }
  EXPECT_EQ(q, (std::vector<int>{65, 60, 55, 50, 45, 40, 35, 30, 25, 20}));
  v = f.Evaluate();
  EXPECT_FALSE(v.changed);
  EXPECT_EQ(v.fps, 5);
  EXPECT_EQ(v.quality, 20);
}

TEST(AdaptiveController, ModeratelySlowLinkSettlesBetweenLimits) {
  Fixture f(30, 70);
  f.Sends(30, milliseconds(30));
  EXPECT_EQ(f.Evaluate().fps, 28);
  EXPECT_EQ(f.Evaluate().fps, 26);
  auto v = f.Evaluate();  // 30 ms is below 26 fps's slow limit of 30,769,230 ns
  EXPECT_EQ(v.fps, 26);
  EXPECT_FALSE(v.changed);
}

TEST(AdaptiveController, FastLinkRaisesQualityFirstThenRate) {
  Fixture f(30, 70);
  f.Sends(30, milliseconds(500));
  while (f.Evaluate().quality > 60) {
  }
  f.Sends(30, milliseconds(1));  // the window slides: all 30 entries are now 1 ms
  EXPECT_EQ(f.Evaluate().quality, 65);
  EXPECT_EQ(f.Evaluate().quality, 70);
  std::vector<int> fps;
  for (int i = 0; i < 13; ++i) {
    auto v = f.Evaluate();
    EXPECT_EQ(v.quality, 70);
    fps.push_back(v.fps);
  }
  EXPECT_EQ(fps, (std::vector<int>{7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 30}));
  EXPECT_FALSE(f.Evaluate().changed);
}

// Drop rates exactly at the limits do not move anything; just past them they do.
TEST(AdaptiveController, DropRateLimits) {
  struct Case {
    const char* name;
    int sent, drops;
    int wantFPS;
  };
  // Each case starts at (28, 70) with a window of fast sends, so both steps are possible.
  for (const Case& c : std::vector<Case>{
           {"0.2 exactly: no step down, too many drops to climb", 32, 8, 28},
           {"0.225: step down", 31, 9, 26},
           {"0.05 exactly: no step up", 38, 2, 28},
           {"0.048: step up", 40, 2, 30},
       }) {
    Fixture f(30, 70);
    f.Sends(30, milliseconds(500));
    ASSERT_EQ(f.Evaluate().fps, 28);
    f.Sends(30, milliseconds(1));
    f.Evaluate();  // climbs back to 30 and resets the counters
    f.Sends(30, milliseconds(500));
    ASSERT_EQ(f.Evaluate().fps, 28);
    f.Sends(c.sent, milliseconds(1));
    ASSERT_GE(c.sent, 30) << "the window must hold only fast sends";
    for (int i = 0; i < c.drops; ++i) f.ac.RecordDrop();
    EXPECT_EQ(f.Evaluate().fps, c.wantFPS) << c.name;
  }
}

TEST(AdaptiveController, EvaluatesAtMostOncePerInterval) {
  Fixture f(30, 70);
  f.Sends(30, milliseconds(500));
  f.clock.Advance(milliseconds(2999));
  EXPECT_FALSE(f.ac.Adjust().changed);
  f.clock.Advance(milliseconds(1));
  EXPECT_EQ(f.ac.Adjust().fps, 28);
  f.clock.Advance(seconds(1));
  auto v = f.ac.Adjust();
  EXPECT_FALSE(v.changed);
  EXPECT_EQ(v.fps, 28);
}

TEST(AdaptiveController, TooFewSamplesPostponeAndKeepCounters) {
  Fixture f(30, 70);
  f.Sends(4, milliseconds(500));
  for (int i = 0; i < 4; ++i) f.ac.RecordDrop();
  EXPECT_FALSE(f.Evaluate().changed);
  // One more sample makes five; the drops counted before still weigh: 4 / 9 > 0.2.
  f.Sends(1, milliseconds(1));
  f.clock.Advance(seconds(2));
  EXPECT_FALSE(f.ac.Adjust().changed);  // the postponed evaluation restarted the interval
  f.clock.Advance(seconds(1));
  auto v = f.ac.Adjust();
  EXPECT_TRUE(v.changed);
  EXPECT_EQ(v.fps, 28);  // avg = (4×500 + 1) / 5 ms is slow as well
}

TEST(AdaptiveController, CreationValuesBelowTheFloors) {
  {
    Fixture f(3, 70);
    f.Sends(30, milliseconds(500));
    auto v = f.Evaluate();
    EXPECT_EQ(v.fps, 3);
    EXPECT_EQ(v.quality, 65);
    f.Sends(30, milliseconds(1));
    v = f.Evaluate();
    EXPECT_EQ(v.quality, 70);
    v = f.Evaluate();
    EXPECT_FALSE(v.changed);
    EXPECT_EQ(v.fps, 3);
  }
  {
    Fixture f(5, 10);
    f.Sends(30, milliseconds(500));
    auto v = f.Evaluate();
    EXPECT_FALSE(v.changed);
    EXPECT_EQ(v.quality, 10);
  }
}

TEST(AdaptiveController, FrameInterval) {
  FakeClock clock;
  EXPECT_EQ(AdaptiveController(clock, 30, 70).GetFrameInterval(), nanoseconds(33'333'333));
  EXPECT_EQ(AdaptiveController(clock, 7, 70).GetFrameInterval(), nanoseconds(142'857'142));
  // A rate below 1 would divide by zero; it is paced as 1 fps.
  EXPECT_EQ(AdaptiveController(clock, 0, 70).GetFrameInterval(), seconds(1));
}

}  // namespace
}  // namespace tolvex
