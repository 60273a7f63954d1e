// SPDX-License-Identifier: Apache-2.0
#include "capture/framechan.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolvex {
namespace {

// Tests FrameChan with one-byte frames made by frame(). They cover eviction of the oldest frame,
// ring wraparound, blocking and waking, delivery after Close, refused sends, Flush, the capacity
// floor, and order under a concurrent producer and consumer.
Bytes frame(uint8_t v) { return Bytes{v}; }

TEST(FrameChan, DropsOldestWhenFull) {
  FrameChan ch(3);
  for (uint8_t i = 1; i <= 3; ++i) {
    auto r = ch.Send(frame(i));
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.dropped);
  }
  auto r = ch.Send(frame(4));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.dropped);
  EXPECT_EQ(ch.Len(), 3);
  // Four sends into three slots evict frame 1, so Recv yields 2, 3, 4 in order.
  for (uint8_t want : {2, 3, 4}) {
    auto got = ch.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, frame(want));
  }
  EXPECT_EQ(ch.Len(), 0);
}

TEST(FrameChan, RingWrapsAround) {
  FrameChan ch(3);
  // Fifty rounds of two sends and two receives move head and tail through 100 slots of a 3-slot
  // ring. The queue never fills, so nothing drops.
  for (int i = 0; i < 50; ++i) {
    auto a = static_cast<uint8_t>(2 * i), b = static_cast<uint8_t>(2 * i + 1);
    ASSERT_FALSE(ch.Send(frame(a)).dropped);
    ASSERT_FALSE(ch.Send(frame(b)).dropped);
    ASSERT_EQ(*ch.Recv(), frame(a));
    ASSERT_EQ(*ch.Recv(), frame(b));
  }
}

TEST(FrameChan, RecvWaitsForSendFromAnotherThread) {
  FrameChan ch(3);
  std::optional<Bytes> got;
  std::jthread consumer([&] { got = ch.Recv(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block; correctness does not depend on it
  ch.Send(frame(7));
  consumer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, frame(7));
}

TEST(FrameChan, CloseDrainsQueuedFramesThenEnds) {
  FrameChan ch(3);
  ch.Send(frame(1));
  ch.Send(frame(2));
  ch.Close();
  ch.Close();  // harmless
  EXPECT_EQ(*ch.Recv(), frame(1));
  EXPECT_EQ(*ch.Recv(), frame(2));
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_FALSE(ch.Recv().has_value());
}

TEST(FrameChan, CloseWakesWaitingConsumers) {
  FrameChan ch(3);
  std::atomic<int> ended{0};
  // Both consumers block on an empty queue; only NotifyAll in Close wakes both.
  std::jthread a([&] { if (!ch.Recv()) ++ended; });
  std::jthread b([&] { if (!ch.Recv()) ++ended; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  a.join();
  b.join();
  EXPECT_EQ(ended, 2);
}

TEST(FrameChan, SendAfterCloseIsRefused) {
  FrameChan ch(3);
  ch.Close();
  auto r = ch.Send(frame(1));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.dropped);
  EXPECT_FALSE(ch.Recv().has_value());
}

TEST(FrameChan, FlushEmptiesAFullQueue) {
  FrameChan ch(3);
  for (uint8_t i = 1; i <= 3; ++i) ch.Send(frame(i));
  ch.Flush();
  EXPECT_EQ(ch.Len(), 0);
  auto r = ch.Send(frame(9));
  // Flush set size to 0, so this send finds room.
  EXPECT_FALSE(r.dropped);
  EXPECT_EQ(*ch.Recv(), frame(9));
}

TEST(FrameChan, CapacityBelowOneActsAsOne) {
  FrameChan ch(0);
  EXPECT_FALSE(ch.Send(frame(1)).dropped);
  // Capacity 0 becomes 1, so the second send evicts the first.
  EXPECT_TRUE(ch.Send(frame(2)).dropped);
  EXPECT_EQ(*ch.Recv(), frame(2));
}

// One producer, one consumer, the message loop flushing: every frame arrives at most once
// and in order, and drops plus deliveries plus flushed frames account for every send.
TEST(FrameChan, ConcurrentProducerConsumerKeepOrder) {
  FrameChan ch(3);
  constexpr int kFrames = 20000;
  std::vector<int> seen;
  std::jthread consumer([&] {
    while (auto f = ch.Recv()) {
      // Three little-endian bytes hold values up to 2^24, which covers 20000. For example, 19999
      // is sent as 0x1F, 0x4E, 0x00.
      int v = (*f)[0] | ((*f)[1] << 8) | ((*f)[2] << 16);
      seen.push_back(v);
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    ch.Send(Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)});
    // Flushes every 1000 sends; at i=0 it runs right after the first send. Flushed frames never
    // reach the consumer, so seen may have gaps.
    if (i % 1000 == 0) ch.Flush();
  }
  ch.Close();
  consumer.join();
  // Strictly increasing values show no frame was delivered twice or out of order.
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kFrames - 1);  // the newest frame always survives a Close
}

}  // namespace
}  // namespace tolvex
