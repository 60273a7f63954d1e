// SPDX-License-Identifier: Apache-2.0
// The console's side of a link's session: the shared session::ViewerSession serves the
// viewers; the console gives it its texts (terminal lines for files, its own log lines),
// its transfer manager and clipboard, and takes the link down when the session ends.
#include <algorithm>

#include "console/console.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"

namespace tolvex::console {

namespace {

class ConsoleReport : public session::SessionReport {
 public:
  ConsoleReport(Console& c, std::shared_ptr<Link> link, bool fromConnect)
      : c_(c), link_(std::move(link)), fromConnect_(fromConnect) {}

  void ConnectRequest(PeerText session, PeerText) override { msg::Log(msg::kConsoleConnectRequest, session); }
  void AcceptFailed(const Error&) override {}  // the viewer is not served and not counted
  void ViewerAccepted() override {
    int64_t count;
    {
      // One viewer at a time: a new one ends the stream of the one before.
      MutexLock lk(c_.state().mu);
      count = c_.state().viewerCount = 1;
    }
    msg::Log(msg::kConsoleStreamStarted, count);
  }
  void MonitorListSent(size_t) override {}
  void ViewerLeft() override {
    int64_t count;
    {
      MutexLock lk(c_.state().mu);
      count = c_.state().viewerCount = 0;
    }
    msg::Log(msg::kConsoleViewerLeft, count);
  }
  void BadDataFrame(const Error&) override {}
  void FileStarted(const FileTransferInfo& info) override {
    c_.print("\n" + msg::Format(msg::kFileReceiving, PeerText{info.FileName}, FormatSize(info.FileSize)) + "\n" +
             msg::Format(msg::kConsoleFileSavingTo, PeerText{info.FilePath}) + "\n");
  }
  void FileChunkFailed(const Error&) override {}
  void FileSaved(const std::string& path) override {
    c_.print("\n" + msg::Format(msg::kConsoleFileReceived, PeerText{path}) + "\n");
  }
  void BadMonitorIndex(int64_t, int) override {}
  void MonitorSwitched(int index, int w, int h) override {
    msg::Log(msg::kConsoleMonitorSwitched, index, w, h);
  }
  void ResolutionUpdateFailed(const Error& err) override { msg::Log(msg::kConsoleResolutionUpdateError, err); }
  void PingFailed(const Error& err) override {
    if (fromConnect_) msg::Log(msg::kConsoleHeartbeatError, err);
    c_.workers().Spawn([&c = c_, link = link_] { c.disconnectLink(link); });
  }

 private:
  Console& c_;
  std::shared_ptr<Link> link_;
  const bool fromConnect_;
};

}  // namespace

bool Console::viewerServed() {
  std::shared_ptr<session::ViewerSession> s;
  {
    MutexLock lk(state_.mu);
    if (state_.link) s = state_.link->session;
  }
  return s && s->ViewerServed();
}

void Console::runMessageLoop(std::shared_ptr<Link> link, std::shared_ptr<ScreenCapture> screen,
                             std::shared_ptr<InputController> input, Config cfg, bool fromConnect) {
  ConsoleReport report(*this, link, fromConnect);
  session::SessionParts parts;
  parts.clock = clock_;
  parts.gc = link->gc;
  parts.screen = std::move(screen);
  parts.input = std::move(input);
  parts.files = [this](bool create) -> std::shared_ptr<FileTransferManager> {
    if (create) return fileManager();
    MutexLock lk(state_.mu);
    return state_.fileManager;
  };
  ProcessRunner* runner = env_.clipboardRunner ? env_.clipboardRunner : &RealProcessRunner();
  parts.clipboard = [this, runner](ClipboardMonitor::ChangeFunc onChange) {
    return NewClipboardMonitor(std::move(onChange), *runner, *clock_);
  };
  parts.report = &report;
  session::SessionParams params;
  params.fps = static_cast<int>(std::clamp<int64_t>(cfg.FPS, 1, 1000));
  params.quality = static_cast<int>(std::clamp<int64_t>(cfg.Quality, 1, 100));
  params.scale = cfg.Scale;
  params.useDelta = cfg.DeltaMode;
  params.quiet = true;
  params.singleMonitorList = true;
  auto s = std::make_shared<session::ViewerSession>(std::move(parts), params);
  bool down;
  {
    MutexLock lk(state_.mu);
    down = link->down || link->stop.stop_requested();
    if (!down) link->session = s;
  }
  if (!down) {
    (void)s->Run();
    MutexLock lk(state_.mu);
    link->session.reset();
  } else {
    s->Stop();
  }
  s.reset();  // joins nothing more: Run has ended every worker
  // A link that ended by itself (read failure, dead gateway) is taken down here; one a
  // disconnect ended is already down and this does nothing.
  workers_.Spawn([this, link] { disconnectLink(link); });
  link->loop.Done();
}

}  // namespace tolvex::console
