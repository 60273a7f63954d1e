// SPDX-License-Identifier: Apache-2.0
// The viewer-facing half of a host: one gateway link's message loop and everything it
// serves. Both the command-line host (`-mode host`, app/host_session.cpp) and the console
// (console/) run their links through a ViewerSession; they differ only in the texts they
// show, which they give as a SessionReport, and in what they do around it (dialling,
// reconnecting, the terminal).
//
// What a session does: a viewer's "connect" is answered with "accept", "monitor_list" and
// the resolution info frame, and starts that viewer's parts (the screen stream: capture and
// send workers with a stop signal of their own). A viewer's "close", a new "connect" and the
// end of the link stop every part of the viewer and release the keys and buttons it still
// holds. Input goes through an InputWorker; files are received through the transfer manager;
// the clipboard is polled and sent while a viewer is served, and a viewer's "clipboard" text
// is put on the desktop; "select_monitor" switches displays; a layout change of the desktop
// is sent to the viewer; a heartbeat pings the gateway and closes a link that stopped
// answering.
//
// A viewer that asks for sound ("audio_start") gets the desktop's sound as Opus frames until
// it mutes it ("audio_stop") or goes.
//
// A per-viewer capability is a ViewerPart: started from the dispatch of the message that asks
// for it (StartPart), stopped with the others when the viewer goes.
//
// Thread-safety: Run is called once, on the thread that becomes the link's only reader.
// Stop may be called from any thread, any number of times (signal handlers' workers, the
// console's disconnect). Everything else is private to the loop's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/viewer_audio.hpp"
#include "capture/screen.hpp"
#include "clipboard/clipboard_linux.hpp"
#include "input/input_linux.hpp"
#include "input/input_worker.hpp"
#include "protocol/gateway_conn.hpp"
#include "protocol/ping_tracker.hpp"
#include "session/stream_workers.hpp"
#include "transfer/file_transfer.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"

namespace tolvex::session {

// How a mode words what happens in a session. Lines both modes share ("Gateway hatası",
// "Bağlantı koptu", "Input hatası", the transfer errors, the pong time-out) are the
// session's own. Texts from the network arrive as PeerText, escaped when formatted. Called on
// the loop's thread, PingFailed on the heartbeat's.
class SessionReport {
 public:
  virtual ~SessionReport() = default;
  virtual void ConnectRequest(PeerText session, PeerText client) = 0;
  virtual void AcceptFailed(const Error& err) = 0;
  virtual void ViewerAccepted() = 0;
  virtual void MonitorListSent(size_t count) = 0;
  virtual void ViewerLeft() = 0;
  virtual void BadDataFrame(const Error& err) = 0;
  virtual void FileStarted(const FileTransferInfo& info) = 0;
  virtual void FileChunkFailed(const Error& err) = 0;
  virtual void FileSaved(const std::string& path) = 0;
  virtual void BadMonitorIndex(int64_t index, int max) = 0;
  virtual void MonitorSwitched(int index, int w, int h) = 0;
  virtual void ResolutionUpdateFailed(const Error& err) = 0;
  virtual void PingFailed(const Error& err) = 0;
};

struct SessionParams {
  int fps = 10;
  int quality = 50;
  double scale = 1.0;
  bool useDelta = false;
  std::chrono::nanoseconds statsWindow = std::chrono::seconds(5);
  bool quiet = false;             // no "[STREAM]" lines (the console keeps its terminal)
  bool singleMonitorList = false;  // "monitor_list" also for a desktop with one display
};

// What the session works with. The screen and the input controller are the session's for
// its whole run; it closes the controller when Run ends.
struct SessionParts {
  Clock* clock = nullptr;
  std::shared_ptr<GatewayConn> gc;
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<InputController> input;
  // The transfer manager for incoming files; `create` is false for chunks and ends, which
  // need none when no transfer was started. May return null.
  std::function<std::shared_ptr<FileTransferManager>(bool create)> files;
  // A clipboard monitor reporting to onChange, not started; empty: no clipboard.
  std::function<std::unique_ptr<ClipboardMonitor>(ClipboardMonitor::ChangeFunc onChange)> clipboard;
  SessionReport* report = nullptr;
  // The desktop's sound for a viewer that asks for it ("audio_start"); an empty openSource
  // records the default output's monitor.
  audio::ViewerAudioOptions audio;
};

// One capability a viewer was given; stopped when the viewer goes (in the reverse order of
// starting). Stop may block until the part's workers have ended.
class ViewerPart {
 public:
  virtual ~ViewerPart() = default;
  virtual void Stop() = 0;
};

class ViewerSession {
 public:
  ViewerSession(SessionParts parts, SessionParams params);
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  enum class End { ReadFailed, Stopped };
  // The heartbeat and the message loop until a read fails or Stop; then the viewer's parts
  // end, held input is released, the link is closed and every worker joined. Stopped: the
  // end came from Stop (nothing is logged for the closed link).
  End Run();
  // Ends Run from any thread: fires the link signal and closes the link.
  void Stop();

  // Whether a viewer is being served (accepted, not yet gone). Any thread.
  bool ViewerServed() const { return served_.load(); }

  // Tests: the screen stream's queue while a viewer is served (null otherwise), and how
  // many stream workers run.
  std::shared_ptr<FrameChan> streamQueueForTesting() const;
  int runningStreamWorkersForTesting() const { return runningStreamWorkers_.load(); }

 private:
  void dispatch(const Msg& m);
  void onConnect(const Msg& m);
  void onSelectMonitor(const Msg& m);
  void onClipboard(const Msg& m);
  void onFileStart(const Msg& m);
  void onFileChunkOrEnd(const Msg& m);
  void onAudio(const std::string& type);
  // Region updates: the viewer asks for them, acknowledges them, asks for a keyframe.
  void onUpdateFrame(const DataFrame& df);
  // Starts a part for the current viewer.
  void startPart(std::unique_ptr<ViewerPart> part);
  // Stops the viewer's parts and releases what it holds.
  void endViewer();
  void aimInput(int w, int h, bool reportFailure);
  void sendClipboard(const std::string& text);

  SessionParts parts_;
  const SessionParams params_;
  Clock& clock_;
  GatewayConn& gc_;
  SessionReport& report_;
  std::unique_ptr<InputWorker> inputWorker_;
  PingTracker pingTracker_;
  std::stop_source linkStop_;
  std::atomic<bool> stopped_{false};
  bool ran_ = false;  // Run was called (its thread has ended when the destructor runs)
  int w_ = 0, h_ = 0;
  std::atomic<int> runningStreamWorkers_{0};

  // The viewer being served (loop thread only, except `served_`, read by the clipboard
  // poller).
  std::atomic<bool> served_{false};
  std::vector<std::unique_ptr<ViewerPart>> viewerParts_;
  class StreamPart;
  StreamPart* stream_ = nullptr;  // owned by viewerParts_
  class AudioPart;
  AudioPart* audio_ = nullptr;  // owned by viewerParts_, once the viewer asked for sound
  mutable Mutex streamMu_;
  std::shared_ptr<FrameChan> streamQueue_ GUARDED_BY(streamMu_);

  std::unique_ptr<ClipboardMonitor> clipboard_;
  std::jthread heartbeat_;
};

}  // namespace tolvex::session
