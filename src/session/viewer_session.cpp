// SPDX-License-Identifier: Apache-2.0
#include "session/viewer_session.hpp"

#include <algorithm>
#include <tuple>

#include "session/update_stream.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"

namespace tolvex::session {

// The screen stream of one viewer: a queue, a rate controller, the send and capture workers.
// Its stop signal and its streaming flag are its own, so a stream that ends never waits on
// the link and never outlives its viewer.
class ViewerSession::StreamPart : public ViewerPart {
 public:
  StreamPart(ViewerSession& s, const std::string& sessionID) : s_(s), sessionID_(sessionID) {
    start(s.params_.fps, s.params_.quality, s.params_.scale);
  }
  ~StreamPart() override { Stop(); }

  void Stop() override {
    stopPictures();
    stopUpdates();
  }
  // The stream again with other settings, once the running one has ended; a viewer that
  // takes region updates keeps taking them (from a keyframe).
  void Restart(int fps, int quality, double scale) {
    const bool updates = updates_ != nullptr;
    Stop();
    if (updates) {
      fps_ = fps;
      quality_ = quality;
      s_.parts_.screen->SetScale(scale);
      startUpdates();
    } else {
      start(fps, quality, scale);
    }
  }
  const std::shared_ptr<FrameChan>& queue() const { return queue_; }
  std::shared_ptr<DeltaEncoder> encoder() const { return shared_->sharedDeltaEnc.load(); }

  // The viewer takes region updates: the whole-picture workers end and the update worker
  // takes over with a keyframe. Asked again (a reconnected page): a keyframe.
  void StartUpdates() {
    if (updates_) {
      updates_->RequestKeyframe();
      return;
    }
    stopPictures();
    startUpdates();
  }
  // Null while the viewer gets whole pictures.
  UpdateStream* updates() const { return updates_.get(); }

 private:
  // No worker of this stream runs here.
  void start(int fps, int quality, double scale) {
    ViewerSession& s = s_;
    const std::string& sessionID = sessionID_;
    fps_ = fps;
    quality_ = quality;
    shared_ = std::make_shared<StreamShared>();
    stop_ = std::stop_source();
    shared_->streaming.store(true);
    s.parts_.screen->SetScale(scale);
    ViewerStreamParams p;
    p.fps = fps;
    p.quality = quality;
    p.scale = scale;
    p.useDelta = s.params_.useDelta;
    p.statsWindow = s.params_.statsWindow;
    p.ownQueue = true;
    p.quiet = s.params_.quiet;
    p.onLayoutChange = [&s, screen = s.parts_.screen, gc = s.parts_.gc, sessionID](bool fellBack) {
      SendLayoutChange(*screen, *gc, s.clock_, sessionID, fellBack);
      auto [w, h] = screen->GetResolution();
      s.aimInput(w, h, true);
    };
    onLayoutChange_ = p.onLayoutChange;
    std::atomic<int>* running = &s.runningStreamWorkers_;
    queue_ = StartViewerStream(shared_, s.parts_.gc, s.parts_.screen, s.clock_, stop_.get_token(), p,
                               [this, running](std::function<void()> fn) {
                                 running->fetch_add(1);
                                 workers_.emplace_back([fn = std::move(fn), running] {
                                   fn();
                                   running->fetch_sub(1);
                                 });
                               });
  }

  // The update worker at the stream's current settings. No worker of this stream runs here.
  void startUpdates() {
    ViewerSession& s = s_;
    UpdateStream::Params p;
    p.fps = fps_;
    p.quality = quality_;
    p.quiet = s.params_.quiet;
    p.statsWindow = s.params_.statsWindow;
    p.onLayoutChange = onLayoutChange_;
    updates_ = std::make_shared<UpdateStream>(
        s.parts_.screen, [gc = s.parts_.gc](std::string_view body) { return gc->SendScreenFrame(body); }, s.clock_,
        p);
    updStop_ = std::stop_source();
    std::atomic<int>* running = &s.runningStreamWorkers_;
    running->fetch_add(1);
    updWorker_ = std::jthread([u = updates_, st = updStop_.get_token(), running] {
      try {
        u->Run(st);
      } catch (const std::exception& e) {
        log::Printf("PANIC in update worker: {}", e.what());
      }
      running->fetch_sub(1);
    });
  }

  void stopPictures() {
    shared_->streaming.store(false);
    stop_.request_stop();
    queue_->Close();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    workers_.clear();
  }

  void stopUpdates() {
    updStop_.request_stop();
    if (updWorker_.joinable()) updWorker_.join();
    updates_.reset();
  }

  ViewerSession& s_;
  const std::string sessionID_;
  int fps_ = 0;
  int quality_ = 0;
  std::function<void(bool)> onLayoutChange_;
  std::shared_ptr<UpdateStream> updates_;
  std::stop_source updStop_;
  std::jthread updWorker_;
  std::shared_ptr<StreamShared> shared_;
  std::stop_source stop_;
  std::shared_ptr<FrameChan> queue_;
  std::vector<std::jthread> workers_;
};

// The desktop's sound for one viewer: its own worker (capture, encoding, sending), stopped
// with the viewer's other parts.
class ViewerSession::AudioPart : public ViewerPart {
 public:
  AudioPart(const audio::ViewerAudioOptions& opts, std::shared_ptr<GatewayConn> gc)
      : sound(opts, [gc = std::move(gc)](std::span<const std::string_view> bodies) {
          return gc->SendAudioFrames(bodies);
        }) {}
  void Stop() override { sound.Stop(); }
  audio::ViewerAudio sound;
};

ViewerSession::ViewerSession(SessionParts parts, SessionParams params)
    : parts_(std::move(parts)),
      params_(params),
      clock_(parts_.clock ? *parts_.clock : RealClock()),
      gc_(*parts_.gc),
      report_(*parts_.report),
      inputWorker_(std::make_unique<InputWorker>(*parts_.input)),
      pingTracker_(clock_) {
  std::tie(w_, h_) = parts_.screen->GetResolution();
}

ViewerSession::~ViewerSession() {
  if (ran_) return;  // Run has ended everything
  // Never run (the link went down first): the link and the controller still close.
  Stop();
  inputWorker_->Stop();
  parts_.input->Close();
}

void ViewerSession::Stop() {
  stopped_.store(true);
  linkStop_.request_stop();
  (void)gc_.Close();
}

ViewerSession::End ViewerSession::Run() {
  ran_ = true;
  if (parts_.clipboard) {
    clipboard_ = parts_.clipboard([this](const std::string& text) { sendClipboard(text); });
    if (clipboard_) clipboard_->Start();
  }
  heartbeat_ = std::jthread([this] {
    HeartbeatHooks hooks;
    hooks.onDead = [this] {
      msg::Log(msg::kPongTimeout);
      // The verdict ends the link itself: the loop's read fails and the mode reconnects,
      // instead of a host that looks connected and serves nothing.
      linkStop_.request_stop();
      (void)gc_.Close();
    };
    hooks.onPingError = [this](const Error& err) {
      if (!stopped_.load()) report_.PingFailed(err);  // not when we closed the link ourselves
    };
    runHeartbeat(clock_, pingTracker_, gc_, linkStop_.get_token(), hooks);
  });

  End end = End::ReadFailed;
  while (!stopped_.load()) {
    auto m = gc_.ReadMsg();
    if (!m.ok()) {
      // A link we closed ourselves (shutdown, a new password, quit) is no error to report.
      if (!stopped_.load()) msg::Log(msg::kLinkLost, m.error());
      break;
    }
    dispatch(*m);
  }
  if (stopped_.load()) end = End::Stopped;

  // Ways out, in order: link signal and link (blocked writes fail at once), the clipboard
  // poller, the viewer's parts with the release of what it holds, the input worker and the
  // controller, the heartbeat.
  linkStop_.request_stop();
  (void)gc_.Close();
  if (clipboard_) clipboard_->Stop();
  endViewer();
  inputWorker_->Stop();
  parts_.input->Close();
  if (heartbeat_.joinable()) heartbeat_.join();
  return end;
}

std::shared_ptr<FrameChan> ViewerSession::streamQueueForTesting() const {
  MutexLock lk(streamMu_);
  return streamQueue_;
}

void ViewerSession::dispatch(const Msg& m) {
  const std::string& t = m.Type;
  if (t == "connect") {
    onConnect(m);
  } else if (t == "close") {
    report_.ViewerLeft();
    endViewer();
    gc_.SetSession("");
  } else if (t == "data") {
    auto df = DecodeDataFrame(m.PayloadB64);
    if (!df.ok()) {
      report_.BadDataFrame(df.error());
      return;
    }
    if (df->Type == FrameTypeViewerSettings) return onViewerSettings(*df);
    if (df->Type == FrameTypeUpdates || df->Type == FrameTypeUpdateAck || df->Type == FrameTypeRefresh) {
      onUpdateFrame(*df);
      return;
    }
    // Injected by the input worker, so this loop stays free for pings, "close" and
    // "connect" however slowly the desktop takes the input.
    if (Error err = inputWorker_->Enqueue(*df); !err.ok()) msg::Log(msg::kInputError, err);
  } else if (t == "pong") {
    pingTracker_.RecordPong();
  } else if (t == "select_monitor") {
    onSelectMonitor(m);
  } else if (t == "file_start") {
    onFileStart(m);
  } else if (t == "file_chunk" || t == "file_end") {
    onFileChunkOrEnd(m);
  } else if (t == "clipboard") {
    onClipboard(m);
  } else if (t == "audio_start" || t == "audio_stop") {
    onAudio(t);
  } else if (t == "err") {
    msg::Log(msg::kGatewayError, PeerText{m.Error});
  }
  // Anything else ("ping", "hello", ...) is ignored.
}

void ViewerSession::onConnect(const Msg& m) {
  report_.ConnectRequest(PeerText{m.SessionID}, PeerText{m.ID});
  // One viewer at a time: a new "connect" (a reloaded page) ends the running viewer first.
  endViewer();
  gc_.SetSession(m.SessionID);
  Msg accept;
  accept.Type = "accept";
  accept.SessionID = m.SessionID;
  if (Error err = gc_.WriteMsg(accept); !err.ok()) {
    report_.AcceptFailed(err);
    return;
  }
  served_.store(true);
  report_.ViewerAccepted();

  ScreenCapture& screen = *parts_.screen;
  auto monitors = screen.GetMonitorList();
  if (params_.singleMonitorList || monitors.size() > 1) {
    SendMonitorList(gc_, m.SessionID, monitors);
    report_.MonitorListSent(monitors.size());
  }
  // The desktop's layout may have changed since the last viewer.
  std::tie(w_, h_) = screen.GetResolution();
  SendResolutionInfo(gc_, clock_, w_, h_);

  auto stream = std::make_unique<StreamPart>(*this, m.SessionID);
  stream_ = stream.get();
  {
    MutexLock lk(streamMu_);
    streamQueue_ = stream->queue();
  }
  startPart(std::move(stream));
}

void ViewerSession::onUpdateFrame(const DataFrame& df) {
  if (!stream_) return;
  if (df.Type == FrameTypeUpdates) {
    if (df.Version == 1) stream_->StartUpdates();  // other versions: whole pictures
    return;
  }
  UpdateStream* u = stream_->updates();
  if (!u) return;
  if (df.Type == FrameTypeUpdateAck) u->Ack(df.Seq);
  else u->RequestKeyframe();
}

void ViewerSession::onAudio(const std::string& type) {
  // Sound only for the viewer being served; its frames go through the link like pictures.
  if (!served_.load()) return;
  if (!audio_) {
    auto part = std::make_unique<AudioPart>(parts_.audio, parts_.gc);
    audio_ = part.get();
    startPart(std::move(part));
  }
  audio_->sound.HandleMessage(type);
}

void ViewerSession::onViewerSettings(const DataFrame& df) {
  if (!stream_) return;  // no viewer is served
  // 0 asks for the host's own value; anything else out of range refuses the whole frame.
  if (df.Quality < 0 || df.Quality > 100) return msg::Log(msg::kViewerSettingsBadQuality, df.Quality);
  if (df.FPS < 0 || df.FPS > kMaxViewerFPS) return msg::Log(msg::kViewerSettingsBadFPS, df.FPS, kMaxViewerFPS);
  if (df.ScalePct != 0 && (df.ScalePct < kMinViewerScalePct || df.ScalePct > 100)) return msg::Log(msg::kViewerSettingsBadScale, df.ScalePct);
  int fps = df.FPS > 0 ? std::min(static_cast<int>(df.FPS), params_.fps) : params_.fps;
  int quality = df.Quality > 0 ? static_cast<int>(df.Quality) : params_.quality;
  double scale = df.ScalePct > 0 ? static_cast<double>(df.ScalePct) / 100.0 : params_.scale;
  msg::Log(msg::kViewerSettings, quality, fps, static_cast<int>(scale * 100 + 0.5));
  stream_->Restart(fps, quality, scale);
  MutexLock lk(streamMu_);
  streamQueue_ = stream_->queue();
}

void ViewerSession::startPart(std::unique_ptr<ViewerPart> part) { viewerParts_.push_back(std::move(part)); }

void ViewerSession::endViewer() {
  served_.store(false);
  while (!viewerParts_.empty()) {
    viewerParts_.back()->Stop();
    viewerParts_.pop_back();
  }
  stream_ = nullptr;
  audio_ = nullptr;
  {
    MutexLock lk(streamMu_);
    streamQueue_.reset();
  }
  // Keys and buttons the departing viewer still holds would stay pressed on the desktop.
  inputWorker_->ReleaseHeld();
}

void ViewerSession::aimInput(int w, int h, bool reportFailure) {
  auto [offX, offY] = parts_.screen->GetDisplayOffset();
  // The input worker owns the controller; in order with the frames already queued, which
  // were meant for the previous geometry. (Bindings are captured by name: clang before 16
  // cannot capture them.)
  inputWorker_->Post([this, offX = offX, offY = offY, w, h, reportFailure](InputController& ic) {
    ic.SetDisplayOffset(offX, offY);
    if (Error err = ic.UpdateScreenResolution(w, h); !err.ok() && reportFailure) report_.ResolutionUpdateFailed(err);
  });
}

void ViewerSession::onSelectMonitor(const Msg& m) {
  ScreenCapture& screen = *parts_.screen;
  int64_t newIndex = m.MonitorIndex;
  int numDisplays = screen.GetNumDisplays();
  if (newIndex < 0 || newIndex >= numDisplays) {
    report_.BadMonitorIndex(newIndex, numDisplays - 1);
    return;
  }
  int idx = static_cast<int>(newIndex);
  screen.SetDisplay(idx);
  // No picture of the old display goes out after the switch.
  if (stream_) stream_->queue()->Flush();
  std::tie(w_, h_) = screen.GetResolution();
  report_.MonitorSwitched(idx, w_, h_);
  aimInput(w_, h_, true);
  if (stream_) {
    if (auto enc = stream_->encoder()) enc->SetDisplay(idx);
    if (auto* u = stream_->updates()) u->RequestKeyframe();
  }
  SendMonitorChanged(gc_, m.SessionID, newIndex);
  SendResolutionInfo(gc_, clock_, w_, h_);
}

void ViewerSession::onFileStart(const Msg& m) {
  auto mgr = parts_.files ? parts_.files(true) : nullptr;
  if (!mgr) return;
  auto tr = mgr->HandleFileStart(m.SessionID, m);
  if (!tr.ok()) {
    msg::Log(msg::kFileStartError, tr.error());
    return;
  }
  report_.FileStarted((*tr)->Snapshot());
}

void ViewerSession::onFileChunkOrEnd(const Msg& m) {
  auto mgr = parts_.files ? parts_.files(false) : nullptr;
  if (!mgr) return;
  if (m.Type == "file_chunk") {
    if (Error err = mgr->HandleFileChunk(m.SessionID, m); !err.ok()) report_.FileChunkFailed(err);
    return;
  }
  auto r = mgr->HandleFileEnd(m.SessionID, m);
  if (!r.err.ok()) {
    msg::Log(msg::kFileEndError, r.err);
    return;
  }
  report_.FileSaved(r.transfer ? r.transfer->Snapshot().FilePath : std::string());
}

void ViewerSession::onClipboard(const Msg& m) {
  if (m.ClipboardText.empty() || m.ClipboardType != "text") return;
  // Through the monitor, so its next poll does not send the text back; a failing tool is
  // not the viewer's concern.
  if (clipboard_) (void)clipboard_->SetClipboardText(m.ClipboardText);
}

void ViewerSession::sendClipboard(const std::string& text) {
  if (!served_.load()) return;  // a change while no viewer is served is not kept for later
  Msg m;
  m.Type = "clipboard";
  m.SessionID = gc_.GetSession();
  m.ClipboardText = text;
  m.ClipboardType = "text";
  (void)gc_.WriteMsg(m);
}

}  // namespace tolvex::session
