// SPDX-License-Identifier: Apache-2.0
#include "util/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// Blocks until its stop token is raised (or the test's own deadline passes).
void waitForStop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(mu);
  cv.wait_for(lk, st, 60s, [] { return false; });
}

TEST(Workers, EndedWorkersAreJoinedWhenTheNextStarts) {
  Workers w;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    auto f = ran.get_future();
    w.Spawn([&ran] { ran.set_value(); });
    f.wait();
    std::this_thread::sleep_for(1ms);  // lets it finish returning
  }
  // Each Spawn joins those that have ended; only the last few may still be winding down.
  EXPECT_LE(w.size(), 10u);
  w.JoinAll();
  EXPECT_EQ(w.size(), 0u);
}

TEST(Workers, JoinAllWaitsForTheNaturalEndAndWorkersTheyStart) {
  Workers w;
  std::atomic<int> finished{0};
  std::atomic<bool> stopSeen{false};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  w.Spawn([&, gate](std::stop_token st) {
    gate.wait();
    w.Spawn([&](std::stop_token st2) {
      std::this_thread::sleep_for(20ms);
      if (st2.stop_requested()) stopSeen = true;
      ++finished;
    });
    if (st.stop_requested()) stopSeen = true;
    ++finished;
  });
  std::jthread opener([&] {
    std::this_thread::sleep_for(20ms);
    go.set_value();
  });
  w.JoinAll();
  opener.join();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(stopSeen.load());  // JoinAll waits, it does not cancel
}

TEST(Workers, DestructorStopsAndJoinsWorkersInFlight) {
  std::atomic<int> stopped{0};
  auto started = std::chrono::steady_clock::now();
  {
    Workers w;
    for (int i = 0; i < 3; ++i) {
      w.Spawn([&](std::stop_token st) {
        waitForStop(st);
        if (st.stop_requested()) ++stopped;
      });
    }
    w.Spawn([] {});  // a worker that takes no token is joined all the same
  }
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace tolvex
