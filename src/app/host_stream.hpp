// The workers beside a host session's message loop: per viewer stream a capture worker
// (grab, encode, queue at the adaptive rate) and a send worker (queue -> binary screen frames
// on the link), and per session a heartbeat worker (ping every 30 s, link declared dead after
// 95 s without pong). Also the progress callback the session gives its transfer manager.
//
// Who calls this: the host session (host_session.cpp) starts the stream workers on each
// accepted "connect" and the heartbeat once per session. Every worker catches faults at its
// edge: a fault ends that worker with a "PANIC in ..." log line, never the process.
// Thread-safety: StreamShared is shared by the loop and both stream workers; its members
// guard themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "capture/adaptive.hpp"
#include "capture/delta.hpp"
#include "capture/framechan.hpp"
#include "capture/screen.hpp"
#include "protocol/protocol.hpp"
#include "transfer/file_transfer.hpp"
#include "util/clock.hpp"
#include "util/sync.hpp"

namespace tolvex::app {

// A shared_ptr slot read and written by several threads.
template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> lk(mu_);
    p_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

// What the message loop shares with the stream workers of one session.
struct StreamShared {
  std::atomic<bool> streaming{false};
  SharedSlot<FrameChan> frameCh;             // the current stream's queue
  SharedSlot<DeltaEncoder> sharedDeltaEnc;   // set by the capture worker in tile-change mode
  WaitGroup streamWg;                        // running stream workers
};

// Everything one stream's capture worker needs. The pointers keep their objects alive for as
// long as the worker runs.
struct CaptureWorkerArgs {
  std::shared_ptr<StreamShared> shared;
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<AdaptiveController> rate;
  std::stop_token streamStop;
  Clock* clock = nullptr;
  bool useDelta = false;
  int quality = 50;   // command-line values, unchanged
  double scale = 1.0;
  std::chrono::nanoseconds frameInterval{100'000'000};
  std::chrono::nanoseconds statsWindow = std::chrono::seconds(5);
  // Called on the capture worker when the desktop's layout changed while streaming (the
  // grabber has already read the new size); fellBack: the selected display disappeared
  // and display 0 is streamed instead. The session tells the viewer.
  std::function<void(bool fellBack)> onLayoutChange;
};

struct SendWorkerArgs {
  std::shared_ptr<StreamShared> shared;
  std::shared_ptr<GatewayConn> gc;
  std::shared_ptr<AdaptiveController> rate;
  Clock* clock = nullptr;
};

// Both run until their stream ends; each counts itself done in shared->streamWg (the caller
// Add()s before starting them).
void captureWorker(CaptureWorkerArgs a);
void sendWorker(SendWorkerArgs a);

// Pings every HeartbeatInterval until linkStop fires; fires it itself when the tracker says
// the link is dead. Ends silently after logging a failed ping.
void heartbeatWorker(Clock& clock, PingTracker& tracker, GatewayConn& gc, std::stop_source linkStop);

// The progress callback of the host and the test client: logs 0/25/50/75 % and the
// completion line of a transfer ("[DOSYA] ...").
void logTransferProgress(const std::shared_ptr<transfer::FileTransfer>& t, int percent);

}  // namespace tolvex::app
