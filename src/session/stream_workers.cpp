// SPDX-License-Identifier: Apache-2.0
#include "session/stream_workers.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "util/log.hpp"
#include "util/messages.hpp"
#include "util/text.hpp"

namespace tolvex::session {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The stream's capture loop; returns when the stream ends (signal, flag or closed queue).
void captureLoop(CaptureWorkerArgs& a) {
  Clock& clock = *a.clock;
  StreamShared& sh = *a.shared;
  std::shared_ptr<DeltaEncoder> deltaEnc = a.deltaEnc;
  if (a.useDelta && !deltaEnc) {
    deltaEnc = std::make_shared<DeltaEncoder>(a.screen->backend(), a.quality, a.scale, a.screen->GetCurrentDisplay());
    sh.sharedDeltaEnc.store(deltaEnc);
  }
  if (deltaEnc) {
    auto st = deltaEnc->GetStats();
    if (!a.quiet) log::Printf("[STREAM] Delta mode: {}x{} tiles ({} total)", st.tilesX, st.tilesY, st.totalTiles);
  }

  if (!a.quiet) msg::Log(msg::kStreamStarted);
  auto fpsStart = clock.Now();
  long long fpsCount = 0, totalBytes = 0, totalCaptureMs = 0;
  long long keyFrames = 0, deltaFrames = 0, skippedFrames = 0, droppedFrames = 0;

  // A failed capture, a skip or a display switch waits the fixed command-line interval.
  auto pause = [&] { clock.SleepFor(a.frameInterval, a.streamStop); };

  while (sh.streaming.load()) {
    if (a.streamStop.stop_requested()) return;

    // The desktop's layout changed: the stream goes on at the new size.
    if (auto lc = a.screen->CheckLayout(); lc != ScreenCapture::LayoutChange::Unchanged) {
      if (deltaEnc) deltaEnc->SetDisplay(a.screen->GetCurrentDisplay());
      if (a.onLayoutChange) a.onLayoutChange(lc == ScreenCapture::LayoutChange::FellBack);
    }

    auto captureStart = clock.Now();
    uint64_t genBefore = a.screen->GetMonitorGen();
    Bytes jpegData;
    if (deltaEnc) {
      auto r = deltaEnc->CaptureFrame();
      if (!r.ok()) {
        pause();
        continue;
      }
      if (!r->has_value() || (*r)->jpeg.empty()) {
        ++skippedFrames;
        if (!deltaEnc->TracksChanges()) {
          pause();
          continue;
        }
        // Nothing to send: sleep until the desktop reports a change (captured at once; the
        // last frame went out at least one adaptive interval ago) or the keyframe is due.
        // The intervals slept through count as skipped captures for the keyframe rule.
        int left = deltaEnc->CyclesToKeyframe();
        auto waitStart = clock.Now();
        bool changed = deltaEnc->WaitForChange(a.frameInterval * std::max(1, left - 1), a.streamStop);
        long long idle = (clock.Now() - waitStart) / a.frameInterval;
        if (!changed && left <= 1) idle = 0;  // the keyframe capture comes next
        idle = std::min<long long>(idle, std::max(0, left - 1));
        if (idle > 0) {
          deltaEnc->CountIdleCycles(static_cast<int>(idle));
          skippedFrames += idle;
        }
        continue;
      }
      if ((*r)->frame.IsKeyframe) ++keyFrames;
      else ++deltaFrames;
      jpegData = std::move((*r)->jpeg);
    } else {
      auto r = a.screen->CaptureJPEG();
      if (!r.ok()) {
        pause();
        continue;
      }
      jpegData = std::move(r).value();
    }

    if (a.screen->GetMonitorGen() != genBefore) {  // switched displays mid-capture
      pause();
      continue;
    }
    nanoseconds captureTime = clock.Now() - captureStart;

    size_t size = jpegData.size();
    auto ch = a.queue ? a.queue : sh.frameCh.load();
    if (!ch) return;
    auto sent = ch->Send(std::move(jpegData));
    if (!sent.ok) return;
    if (sent.dropped) {
      a.rate->RecordDrop();
      ++droppedFrames;
    }
    totalBytes += static_cast<long long>(size);
    totalCaptureMs += duration_cast<milliseconds>(captureTime).count();

    auto v = a.rate->Adjust();
    if (v.changed) {
      log::Printf("[ADAPTIVE] FPS: {} → Quality: {}", v.fps, v.quality);
      a.screen->SetQuality(v.quality);
      if (deltaEnc) deltaEnc->SetQuality(v.quality);
    }

    ++fpsCount;
    auto elapsed = clock.Now() - fpsStart;
    if (elapsed >= a.statsWindow && !a.quiet) {
      double secs = std::chrono::duration<double>(elapsed).count();
      double actualFPS = static_cast<double>(fpsCount) / secs;
      long long n = fpsCount > 0 ? fpsCount : 1;
      long long avgSize = totalBytes / n / 1024;
      long long avgCapture = totalCaptureMs / n;
      if (deltaEnc) {
        log::Printf("[STREAM] FPS: {:.1f} | Frame: {}KB | Cap: {}ms | Key:{} Delta:{} Skip:{} Drop:{}", actualFPS,
                    avgSize, avgCapture, keyFrames, deltaFrames, skippedFrames, droppedFrames);
      } else {
        log::Printf("[STREAM] FPS: {:.1f} | Frame: {}KB | Capture: {}ms | Drop:{}", actualFPS, avgSize, avgCapture,
                    droppedFrames);
      }
      fpsStart = clock.Now();
      fpsCount = totalBytes = totalCaptureMs = 0;
      keyFrames = deltaFrames = skippedFrames = droppedFrames = 0;
    }

    nanoseconds adaptiveInterval = a.rate->GetFrameInterval();
    if (captureTime < adaptiveInterval) clock.SleepFor(adaptiveInterval - captureTime, a.streamStop);
  }
  if (!a.quiet) msg::Log(msg::kStreamEnded);
}

void sendLoop(SendWorkerArgs& a) {
  StreamShared& sh = *a.shared;
  for (;;) {
    auto ch = a.queue ? a.queue : sh.frameCh.load();
    if (!ch) return;
    auto data = ch->Recv();
    if (!data) return;
    auto start = a.clock->Now();
    Error err = a.gc->SendScreenFrame(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!err.ok()) {
      if (!a.quiet) msg::Log(msg::kStreamSendError, err);
      sh.streaming.store(false);
      return;
    }
    a.rate->RecordSendTime(a.clock->Now() - start);
  }
}

// Runs body; returns the text of a fault that escaped it, or "" when it ended normally.
template <typename F>
std::string catchFault(F&& body) {
  try {
    body();
    return "";
  } catch (const std::exception& e) {
    return e.what()[0] ? e.what() : "unknown fault";
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

void captureWorker(CaptureWorkerArgs a) {
  if (!a.clock) a.clock = &RealClock();
  std::string fault = catchFault([&] { captureLoop(a); });
  // On every way out: the queue closes (so the send worker drains and ends), a fault is
  // reported, and the worker counts itself done.
  if (auto ch = a.queue ? a.queue : a.shared->frameCh.load()) ch->Close();
  if (!fault.empty()) log::Printf("PANIC in capture worker: {}", fault);
  a.shared->streamWg.Done();
}

void sendWorker(SendWorkerArgs a) {
  if (!a.clock) a.clock = &RealClock();
  std::string fault = catchFault([&] { sendLoop(a); });
  if (!fault.empty()) log::Printf("PANIC in sender worker: {}", fault);
  a.shared->streamWg.Done();
}

void heartbeatWorker(Clock& clock, PingTracker& tracker, GatewayConn& gc, std::stop_source linkStop) {
  HeartbeatHooks hooks;
  hooks.onDead = [&] {
    msg::Log(msg::kPongTimeout);
    linkStop.request_stop();
    // The verdict ends the link itself: the message loop's read fails and the mode starts
    // over, instead of a host that looks connected and serves nothing.
    (void)gc.Close();
  };
  hooks.onPingError = [](const Error& err) { msg::Log(msg::kHeartbeatFailed, err); };
  runHeartbeat(clock, tracker, gc, linkStop.get_token(), hooks);
}

void runHeartbeat(Clock& clock, PingTracker& tracker, GatewayConn& gc, std::stop_token linkStop,
                  const HeartbeatHooks& hooks) {
  std::string fault = catchFault([&] {
    for (;;) {
      if (!clock.SleepFor(HeartbeatInterval, linkStop)) return;
      if (tracker.IsConnectionDead()) {
        if (hooks.onDead) hooks.onDead();
        return;
      }
      tracker.RecordPing();
      if (Error err = gc.SendPing(); !err.ok()) {
        if (hooks.onPingError) hooks.onPingError(err);
        return;
      }
    }
  });
  if (!fault.empty()) log::Printf("PANIC in heartbeat worker: {}", fault);
}

void SendMonitorList(GatewayConn& gc, const std::string& sessionID, const std::vector<MonitorInfo>& monitors) {
  Msg ml;
  ml.Type = "monitor_list";
  ml.SessionID = sessionID;
  ml.Monitors = monitors;
  (void)gc.WriteMsg(ml);
}

void SendResolutionInfo(GatewayConn& gc, Clock& clock, int w, int h) {
  DataFrame df;
  df.Type = FrameTypeInfo;
  df.Timestamp = clock.UnixMillis();
  df.Width = w;
  df.Height = h;
  (void)gc.SendData(df);
}

void SendMonitorChanged(GatewayConn& gc, const std::string& sessionID, int64_t newIndex) {
  Msg mc;
  mc.Type = "monitor_changed";
  mc.SessionID = sessionID;
  mc.MonitorIndex = newIndex;
  mc.MonitorChanged = true;
  (void)gc.WriteMsg(mc);
}

std::shared_ptr<FrameChan> StartViewerStream(const std::shared_ptr<StreamShared>& shared,
                                             const std::shared_ptr<GatewayConn>& gc,
                                             const std::shared_ptr<ScreenCapture>& screen, Clock& clock,
                                             std::stop_token streamStop, const ViewerStreamParams& p,
                                             const std::function<void(std::function<void()>)>& spawn) {
  int fps = p.fps < 1 ? 1 : p.fps;
  auto ch = std::make_shared<FrameChan>(3);
  shared->frameCh.store(ch);
  // Every viewer starts from the configured quality and rate, whatever the previous
  // viewer's link made of them.
  screen->SetQuality(p.quality);
  auto rate = std::make_shared<AdaptiveController>(clock, fps, p.quality);
  // The tile encoder exists before the workers start and before the caller reads its next
  // message, so a "select_monitor" that follows always reaches the encoder in use.
  std::shared_ptr<DeltaEncoder> deltaEnc;
  if (p.useDelta) {
    deltaEnc = std::make_shared<DeltaEncoder>(screen->backend(), p.quality, p.scale, screen->GetCurrentDisplay());
    shared->sharedDeltaEnc.store(deltaEnc);
  }

  shared->streamWg.Add(2);
  SendWorkerArgs sa{shared, gc, rate, &clock, p.ownQueue ? ch : nullptr, p.quiet};
  spawn([sa = std::move(sa)]() mutable { sendWorker(std::move(sa)); });
  CaptureWorkerArgs ca;
  ca.shared = shared;
  ca.screen = screen;
  ca.rate = rate;
  ca.streamStop = std::move(streamStop);
  ca.clock = &clock;
  ca.useDelta = p.useDelta;
  ca.deltaEnc = std::move(deltaEnc);
  ca.quality = p.quality;
  ca.scale = p.scale;
  ca.frameInterval = std::chrono::nanoseconds(1'000'000'000LL / fps);
  ca.statsWindow = p.statsWindow;
  ca.queue = p.ownQueue ? ch : nullptr;
  ca.quiet = p.quiet;
  ca.onLayoutChange = p.onLayoutChange;
  spawn([ca = std::move(ca)]() mutable { captureWorker(std::move(ca)); });
  return ch;
}

void SendLayoutChange(ScreenCapture& screen, GatewayConn& gc, Clock& clock, const std::string& sessionID,
                      bool fellBack) {
  auto [w, h] = screen.GetResolution();
  msg::Log(msg::kLayoutChanged, screen.GetCurrentDisplay(), w, h);
  SendMonitorList(gc, sessionID, screen.GetMonitorList());
  if (fellBack) SendMonitorChanged(gc, sessionID, 0);
  SendResolutionInfo(gc, clock, w, h);
}

TransferStep ClassifyProgress(const FileTransferInfo& info, int percent) {
  if (percent < 100) return TransferStep::Progress;
  // 100 % comes with the last chunk and again once the transfer has ended: only the end of a
  // sent file is said here; a received one ends with the session's "saved" line.
  if (info.Incoming || info.State != FileTransferCompleted) return TransferStep::Skip;
  return TransferStep::Done;
}

void logTransferProgress(const std::shared_ptr<FileTransfer>& t, int percent) {
  if (!t) return;
  auto info = t->Snapshot();
  switch (ClassifyProgress(info, percent)) {
    case TransferStep::Skip:
      return;
    case TransferStep::Done:
      msg::Log(msg::kFileSent, PeerText{info.FileName}, PeerText{info.FilePath});
      return;
    case TransferStep::Progress:
      if (percent % 25 == 0) msg::Log(msg::kFileProgress, PeerText{info.FileName}, percent);
      return;
  }
}

}  // namespace tolvex::session
