// SPDX-License-Identifier: Apache-2.0
// The workers beside a session's message loop: per viewer stream a capture worker (grab,
// encode, queue at the adaptive rate) and a send worker (queue -> binary screen frames on the
// link), and per link a heartbeat (ping every 30 s, link declared dead after 95 s without
// pong). Also the progress callback the host and the test client give their transfer
// managers.
//
// Who calls this: session::ViewerSession starts a stream's workers for each accepted
// "connect" and the heartbeat once per link. Every worker catches faults at its edge: a fault
// ends that worker with a "PANIC in ..." log line, never the process.
// Thread-safety: StreamShared is shared by the loop and both workers of one stream; its
// members guard themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <memory>
#include <mutex>
#include <stop_token>

#include "capture/adaptive.hpp"
#include "capture/delta.hpp"
#include "capture/framechan.hpp"
#include "capture/screen.hpp"
#include "protocol/gateway_conn.hpp"
#include "protocol/ping_tracker.hpp"
#include "transfer/file_transfer.hpp"
#include "util/clock.hpp"
#include "util/sync.hpp"

namespace tolvex::session {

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
  // Tile-change mode: the stream's encoder, built by the message loop before the workers
  // start (so a display switch read next reaches it); built here when left empty.
  std::shared_ptr<DeltaEncoder> deltaEnc;
  int quality = 50;   // command-line values, unchanged
  double scale = 1.0;
  std::chrono::nanoseconds frameInterval{100'000'000};
  std::chrono::nanoseconds statsWindow = std::chrono::seconds(5);
  // The viewer's own queue; null: the one shared->frameCh holds at each use (the host
  // serves one viewer at a time, the console one queue per viewer).
  std::shared_ptr<FrameChan> queue;
  bool quiet = false;  // no "[STREAM]" lines (the console keeps its terminal for the user)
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
  std::shared_ptr<FrameChan> queue;  // as in CaptureWorkerArgs
  bool quiet = false;
};

// Both run until their stream ends; each counts itself done in shared->streamWg (the caller
// Add()s before starting them).
void captureWorker(CaptureWorkerArgs a);
void sendWorker(SendWorkerArgs a);

// Pings every HeartbeatInterval until linkStop fires; when the tracker says the link is
// dead it fires linkStop and closes the link, so the loop's read fails. Ends silently after
// logging a failed ping ("Heartbeat gönderilemedi").
void heartbeatWorker(Clock& clock, PingTracker& tracker, GatewayConn& gc, std::stop_source linkStop);

// What a heartbeat does when the link is found dead or a ping cannot be written (the
// session reports a failed ping in its mode's words).
struct HeartbeatHooks {
  std::function<void()> onDead;
  std::function<void(const Error&)> onPingError;
};
void runHeartbeat(Clock& clock, PingTracker& tracker, GatewayConn& gc, std::stop_token linkStop,
                  const HeartbeatHooks& hooks);

// The pieces a viewer's arrival and a display switch share between the host session and
// the console.
// "monitor_list" with the grabber's displays; a failed write is ignored.
void SendMonitorList(GatewayConn& gc, const std::string& sessionID, const std::vector<MonitorInfo>& monitors);
// The resolution info frame (kind 5) with w and h; a failed write is ignored.
void SendResolutionInfo(GatewayConn& gc, Clock& clock, int w, int h);
// "monitor_changed" for newIndex; a failed write is ignored.
void SendMonitorChanged(GatewayConn& gc, const std::string& sessionID, int64_t newIndex);

// Tells the viewer that the desktop's layout changed under its stream: a new "monitor_list",
// "monitor_changed" to display 0 when the selected one disappeared, and a new info frame.
// Runs on the capture worker (gateway writes are serialised).
void SendLayoutChange(ScreenCapture& screen, GatewayConn& gc, Clock& clock, const std::string& sessionID,
                      bool fellBack);

// One viewer's stream: a queue of 3 images and a rate controller, then the send worker and
// the capture worker, each counted in shared->streamWg and started through `spawn`.
struct ViewerStreamParams {
  int fps = 10;
  int quality = 50;
  double scale = 1.0;
  bool useDelta = false;
  std::chrono::nanoseconds statsWindow = std::chrono::seconds(5);
  bool ownQueue = false;  // each viewer drains its own queue (see CaptureWorkerArgs::queue)
  bool quiet = false;
  std::function<void(bool fellBack)> onLayoutChange;  // see CaptureWorkerArgs::onLayoutChange
};
// Returns the viewer's queue (also stored in shared->frameCh).
std::shared_ptr<FrameChan> StartViewerStream(const std::shared_ptr<StreamShared>& shared,
                                             const std::shared_ptr<GatewayConn>& gc,
                                             const std::shared_ptr<ScreenCapture>& screen, Clock& clock,
                                             std::stop_token streamStop, const ViewerStreamParams& p,
                                             const std::function<void(std::function<void()>)>& spawn);

// What a transfer's progress report says. A transfer reports 100 % twice (with its last chunk
// and once it has ended): only a sent file's end is Done; a received file's end is the
// session's "saved" line, so every other 100 % is Skip.
enum class TransferStep { Skip, Progress, Done };
TransferStep ClassifyProgress(const FileTransferInfo& info, int percent);

// The progress callback of the host and the test client: logs 0/25/50/75 % and, once, the
// completion line of a sent file ("[DOSYA] ...").
void logTransferProgress(const std::shared_ptr<FileTransfer>& t, int percent);

}  // namespace tolvex::session
