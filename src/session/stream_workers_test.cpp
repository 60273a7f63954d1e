// SPDX-License-Identifier: Apache-2.0
// The stream and heartbeat workers on their own: tile-change mode on a still screen, the
// statistics line, a send error, a fault at a worker's edge, the heartbeat's verdict, and
// the host's transfer progress lines.
#include "session/stream_workers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "capture/fake_display.hpp"
#include "session/session_test_support.hpp"
#include "support/child.hpp"

namespace tolvex::session {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::FakeGatewayEnd;
using tolvex::testing::LogCapture;

// Moves the fake time on once a worker sleeps, and waits until it has gone to sleep again.
bool Step(FakeClock& clock, std::chrono::nanoseconds d) {
  if (!clock.WaitForSleepers(1)) return false;
  auto before = clock.TotalSlept();
  clock.Advance(d);
  return tolvex::testing::WaitUntil([&] { return clock.TotalSlept() > before; }, 10s);
}

// ---------------------------------------------------------------------------------------------
// Workers on their own

// A stream being served: its shared state, streaming, with a queue of 3 pictures.
std::pair<std::shared_ptr<StreamShared>, std::shared_ptr<FrameChan>> openStream() {
  auto shared = std::make_shared<StreamShared>();
  auto ch = std::make_shared<FrameChan>(3);
  shared->frameCh.store(ch);
  shared->streaming.store(true);
  return {shared, ch};
}

// A capture worker's arguments for that stream: `display` at 10 pictures a second on `clock`.
CaptureWorkerArgs captureArgs(std::shared_ptr<StreamShared> shared, std::shared_ptr<FakeDisplay> display, Clock& clock) {
  CaptureWorkerArgs a;
  a.shared = std::move(shared);
  a.screen = std::make_shared<ScreenCapture>(std::move(display));
  a.rate = std::make_shared<AdaptiveController>(clock, 10, 50);
  a.clock = &clock;
  a.frameInterval = 100ms;
  return a;
}

TEST(HostStream, TileChangeOnAStillScreenSendsOnlyTheKeyframeUntilPainted) {
  auto display = std::make_shared<FakeDisplay>();
  display->AddDisplay({0, 0, 128, 128}, 0xff000000);
  auto [shared, ch] = openStream();
  LogCapture log;
  FakeClock clock;
  std::stop_source stop;
  CaptureWorkerArgs a = captureArgs(shared, display, clock);
  a.streamStop = stop.get_token();
  a.useDelta = true;
  shared->streamWg.Add();
  std::jthread t(captureWorker, a);

  auto first = ch->Recv();  // the keyframe
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Step(clock, 100ms));  // five still cycles
  EXPECT_EQ(ch->Len(), 0);
  display->Fill(0, {0, 0, 8, 8}, 0xffffffff);
  clock.Advance(100ms);
  auto second = ch->Recv();
  ASSERT_TRUE(second);

  stop.request_stop();
  clock.Advance(1s);
  t.join();
  shared->streamWg.Wait();
  EXPECT_TRUE(log.Has("[STREAM] Başladı"));
  // The way out closes the queue.
  EXPECT_FALSE(ch->Recv().has_value());
}

TEST(HostStream, StatisticsLineAfterTheWindow) {
  auto display = std::make_shared<FakeDisplay>();
  display->AddDisplay({0, 0, 64, 64});
  auto [shared, ch] = openStream();
  LogCapture log;
  FakeClock clock;
  CaptureWorkerArgs a = captureArgs(shared, display, clock);
  shared->streamWg.Add();
  std::jthread t(captureWorker, a);
  // 60 cycles of 100 ms: the queue (3) overflows, so drops are counted.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(Step(clock, 100ms));
  ASSERT_TRUE(log.Wait("| Capture: 0ms | Drop:"));
  EXPECT_TRUE(log.Has("[STREAM] FPS: 10.")) << log.All();
  shared->streaming.store(false);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(log.Has("[STREAM] Sonlandı"));
}

TEST(HostStream, SendErrorEndsTheStream) {
  auto [end, gc] = FakeGatewayEnd::Pair("host", "h");
  end->Close();
  auto [shared, ch] = openStream();
  ch->Send(Bytes{1, 2, 3});
  LogCapture log;
  shared->streamWg.Add();
  sendWorker(SendWorkerArgs{shared, gc, std::make_shared<AdaptiveController>(RealClock(), 10, 50), nullptr});
  EXPECT_TRUE(log.Has("[STREAM] Gönderim hatası: "));
  EXPECT_FALSE(shared->streaming.load());
}

TEST(HostStream, FaultInAWorkerIsCaughtAtItsEdge) {
  auto [shared, ch] = openStream();
  LogCapture log;
  CaptureWorkerArgs a;
  a.shared = shared;
  shared->streamWg.Add();
  // A desktop that throws instead of returning an error.
  struct ThrowingDisplay : FakeDisplay {
    Error Capture(const Rect&, Image&) override { throw std::runtime_error("boom"); }
  };
  auto display = std::make_shared<ThrowingDisplay>();
  display->AddDisplay({0, 0, 8, 8});
  a.screen = std::make_shared<ScreenCapture>(display);
  a.rate = std::make_shared<AdaptiveController>(RealClock(), 10, 50);
  captureWorker(a);
  EXPECT_TRUE(log.Has("PANIC in capture worker: boom"));
  EXPECT_FALSE(ch->Recv().has_value());  // the queue was closed on the way out
  shared->streamWg.Wait();
}

TEST(Heartbeat, PingsEvery30sAndDeclaresTheLinkDeadAfter95sWithoutPong) {
  auto [end, gc] = FakeGatewayEnd::Pair("host", "h");
  FakeClock clock;
  PingTracker tracker(clock);
  std::stop_source link;
  LogCapture log;
  std::jthread t(heartbeatWorker, std::ref(clock), std::ref(tracker), std::ref(*gc), link);
  for (int i = 0; i < 3; ++i) {  // 30, 60, 90 s: pings
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(30s);
    auto f = end->Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg.Type, "ping");
  }
  EXPECT_FALSE(link.stop_requested());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);  // 120 s since the last pong
  t.join();
  EXPECT_TRUE(link.stop_requested());
  EXPECT_TRUE(log.Has("Bağlantı kayboldu (pong timeout)"));
  // The verdict closes the link: the session's read fails even though the gateway still
  // sends (a late pong here), so the reconnect loop can start over.
  Msg pong;
  pong.Type = "pong";
  (void)end->Write(pong);
  EXPECT_FALSE(gc->ReadMsg().ok());
}

TEST(Heartbeat, PongKeepsTheLinkAliveAndTheLinkSignalEndsTheWorker) {
  auto [end, gc] = FakeGatewayEnd::Pair("host", "h");
  FakeClock clock;
  PingTracker tracker(clock);
  std::stop_source link;
  std::jthread t(heartbeatWorker, std::ref(clock), std::ref(tracker), std::ref(*gc), link);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(30s);
    ASSERT_TRUE(end->Read());
    tracker.RecordPong();
  }
  EXPECT_FALSE(link.stop_requested());
  link.request_stop();
  t.join();
}

// A transfer reports 100 % with its last chunk and again at its end: the end of a sent file is
// said once, a received file's never (the session says "saved").
TEST(TransferProgress, LogsQuartersAndASentFilesEndOnce) {
  struct Case {
    bool incoming;
    FileTransferState endState;
    int completions;
  } cases[] = {
      {false, FileTransferCompleted, 1},
      {true, FileTransferCompleted, 0},
      {false, FileTransferFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming);
    auto t = std::make_shared<FileTransfer>();
    t->FileName = "a.txt";
    t->FilePath = "/d/a.txt";
    t->Incoming = c.incoming;
    t->State = FileTransferInProgress;
    LogCapture log;
    for (int p : {0, 25, 33, 50, 66, 75, 99, 100}) logTransferProgress(t, p);
    t->State = c.endState;
    logTransferProgress(t, 100);
    EXPECT_EQ(log.All().find("%33"), std::string::npos);
    EXPECT_EQ(log.Count("[DOSYA] a.txt: %"), 4);  // 0, 25, 50, 75
    EXPECT_TRUE(log.Has("[DOSYA] a.txt: %50"));
    EXPECT_EQ(log.Count("[DOSYA] ✓ a.txt tamamlandı → /d/a.txt"), c.completions);
  }
}

}  // namespace
}  // namespace tolvex::session
