// SPDX-License-Identifier: Apache-2.0
#include "input/input_worker.hpp"

#include <gtest/gtest.h>

#include <future>

#include "input/input_linux.hpp"
#include "input/input_test_support.hpp"

namespace tolvex {
namespace {

using tolvex::testing::Key;
using tolvex::testing::Mouse;

// A controller on the recorded XTEST back end, and a worker in front of it.
struct WorkerHarness {
  testing::RecordingSys sys;
  testing::RecordingRunner runner;
  testing::InstantClock clock;
  std::vector<std::string> injected;
  std::vector<std::string> errors;
  std::unique_ptr<InputController> ic;

  explicit WorkerHarness() {
    sys.openErrno = EACCES;
    InputEnv env;
    env.sys = &sys;
    env.runner = &runner;
    env.clock = &clock;
    env.warningOut = [](std::string_view) {};
    env.openXTest = [this]() -> Result<std::unique_ptr<XTestInjector>> {
      return std::unique_ptr<XTestInjector>(std::make_unique<testing::RecordingXTest>(&injected));
    };
    ic = NewInputController(std::move(env));
  }
};

// Holds the worker busy until released, so frames pile up behind it as they would behind
// a slow injection.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::function<void(InputController&)> Task() {
    return [f = opened](InputController&) { f.wait(); };
  }
};

TEST(InputWorker, WaitingMovesCoalesceWithoutCrossingOtherFrames) {
  WorkerHarness h;
  InputWorker w(*h.ic);
  Gate gate;
  w.Post(gate.Task());
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(w.Enqueue(Mouse(0, i, i)).ok());
  ASSERT_TRUE(w.Enqueue(Mouse(1, 100, 100, 1)).ok());      // press: never dropped
  for (int i = 101; i <= 200; ++i) ASSERT_TRUE(w.Enqueue(Mouse(0, i, 0)).ok());
  ASSERT_TRUE(w.Enqueue(Key(13, 1)).ok());
  ASSERT_TRUE(w.Enqueue(Mouse(3, 0, 0, 1)).ok());           // scroll
  ASSERT_TRUE(w.Enqueue(Mouse(0, 7, 7)).ok());
  ASSERT_TRUE(w.Enqueue(Mouse(2, 8, 8, 1)).ok());           // release
  gate.open.set_value();
  w.Drain();
  EXPECT_EQ(h.injected, (std::vector<std::string>{
                            "move 100 100",                       // 100 moves, the newest
                            "move 100 100", "button 1 down",      // the press, in place
                            "move 200 0",                         // 100 more moves
                            "key Return down",
                            "button 4 down", "button 4 up",
                            "move 7 7",
                            "move 8 8", "button 1 up"}));
  EXPECT_EQ(w.stats().coalesced, 198u);
}

TEST(InputWorker, FullQueueRefusesFramesButStillCoalescesMoves) {
  WorkerHarness h;
  InputWorker w(*h.ic, /*capacity=*/4);
  Gate gate;
  w.Post(gate.Task());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Enqueue(Key(65 + i, 1)).ok());
  ASSERT_TRUE(w.Enqueue(Mouse(0, 1, 1)).ok());
  ASSERT_TRUE(w.Enqueue(Mouse(0, 2, 2)).ok());  // replaces the waiting move: no room needed
  Error full = w.Enqueue(Key(68, 1));
  EXPECT_EQ(full.text(), "input queue full");
  gate.open.set_value();
  w.Drain();
  EXPECT_EQ(h.injected.size(), 4u);
  EXPECT_EQ(h.injected.back(), "move 2 2");
  EXPECT_TRUE(w.Enqueue(Key(68, 1)).ok());  // room again
}

TEST(InputWorker, ReleaseHeldAndStopRunInOrder) {
  WorkerHarness h;
  std::vector<std::string> errors;
  auto w = std::make_unique<InputWorker>(*h.ic, kInputQueueCapacity,
                                         [&](const Error& e) { errors.push_back(e.text()); });
  ASSERT_TRUE(w->Enqueue(Key(16, 1)).ok());
  ASSERT_TRUE(w->Enqueue(Mouse(1, 3, 4, 2)).ok());
  ASSERT_TRUE(w->Enqueue(Key(99999, 1)).ok());  // not a key: reported, not thrown
  w->ReleaseHeld();
  w->Post([](InputController& ic) { ic.SetDisplayOffset(100, 0); });
  ASSERT_TRUE(w->Enqueue(Mouse(0, 1, 1)).ok());
  w->Stop();  // what was queued still runs
  EXPECT_EQ(h.injected, (std::vector<std::string>{"key Shift_L down", "move 3 4", "button 2 down",
                                                  "key Shift_L up", "button 2 up", "move 101 1"}));
  EXPECT_EQ(errors, std::vector<std::string>{"unknown keycode: 99999"});
  EXPECT_FALSE(w->Enqueue(Mouse(0, 1, 1)).ok());
  w->Drain();  // returns at once after Stop
}

}  // namespace
}  // namespace tolvex
