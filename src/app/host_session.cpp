// SPDX-License-Identifier: Apache-2.0
#include "app/host_session.hpp"

#include <unistd.h>

#include <climits>
#include <stop_token>

#include "capture/display_choice.hpp"
#include "capture/stream_monitors.hpp"
#include "session/viewer_session.hpp"
#include "transfer/file_transfer.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"
#include "util/text.hpp"

namespace tolvex::app {

namespace {

// The host's texts for what happens in a session (the console has its own).
class HostReport : public session::SessionReport {
 public:
  void ConnectRequest(PeerText session, PeerText client) override {
    msg::Log(msg::kHostConnectRequest, session, client);
  }
  void AcceptFailed(const Error& err) override { msg::Log(msg::kAcceptFailed, err); }
  void ViewerAccepted() override { msg::Log(msg::kViewerAccepted); }
  void MonitorListSent(size_t count) override { msg::Log(msg::kMonitorListSent, count); }
  void ViewerLeft() override { msg::Log(msg::kClientLeft); }
  void BadDataFrame(const Error& err) override { msg::Log(msg::kBadDataFrame, err); }
  void FileStarted(const FileTransferInfo& info) override {
    msg::Log(msg::kFileReceiving, PeerText{info.FileName}, FormatSize(info.FileSize));
  }
  void FileChunkFailed(const Error& err) override { msg::Log(msg::kFileChunkError, err); }
  void FileSaved(const std::string& path) override { msg::Log(msg::kFileSaved, PeerText{path}); }
  void BadMonitorIndex(int64_t index, int max) override {
    msg::Log(msg::kBadMonitorIndex, index, max);
  }
  void MonitorSwitched(int index, int w, int h) override {
    msg::Log(msg::kMonitorSwitched, index, w, h);
  }
  void ResolutionUpdateFailed(const Error& err) override {
    msg::Log(msg::kResolutionUpdateError, err);
  }
  void PingFailed(const Error& err) override { msg::Log(msg::kHeartbeatFailed, err); }
};

}  // namespace

std::string machineHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

void runHost(const std::string& hostID, const std::string& gatewayAddr, int fps, int quality, double scale,
             bool useDelta) {
  runHostWithEnv(hostID, gatewayAddr, fps, quality, scale, useDelta, HostEnv{});
}

void runHostWithEnv(const std::string& hostID, const std::string& gatewayAddr, int fps, int quality, double scale,
                    bool useDelta, HostEnv env) {
  Clock& clock = env.clock ? *env.clock : RealClock();
  if (fps < 1) fps = 1;  // the command line refuses this; a direct caller gets the floor

  msg::Log(msg::kHostModeStarting, hostID);
  msg::Log(msg::kGatewayAddress, gatewayAddr);
  log::Printf("FPS: {}, Quality: {}, Scale: {:.2f}, Delta: {}", fps, quality, scale, BoolText(useDelta));

  // A configuration that cannot be loaded leaves the host on defaults held in memory.
  Config cfg = ConfigOrDefaults(env.loadConfig ? env.loadConfig() : LoadConfig());

  std::string downloadPath = cfg.GetDownloadPath();
  msg::Log(msg::kDownloadFolder, downloadPath);
  auto fileMgr = NewFileTransferManager(downloadPath, session::logTransferProgress, clock);

  std::shared_ptr<DisplayBackend> display = env.newDisplay ? env.newDisplay() : NewDisplayBackend();
  auto screen = std::make_shared<ScreenCapture>(display);
  screen->SetQuality(quality);
  screen->SetScale(scale);
  auto [w, h] = screen->GetResolution();
  msg::Log(msg::kHostScreen, w, h, static_cast<int>(w * scale), static_cast<int>(h * scale),
           fmt::format("{:.0f}", scale * 100));

  msg::Log(msg::kCaptureTesting);
  {
    auto test = screen->CaptureJPEG();
    if (!test.ok() && Is(test.error(), ErrNoPictureYet)) {
      // The desktop streams but has drawn nothing new since its last copy (a still screen
      // behind a portal): pictures come once something changes.
      log::Printf("UYARI: Ekran henüz görüntü göndermedi ({}); ekranda bir şey değişince yayın başlar",
                  test.error());
    } else if (!test.ok()) {
      msg::Fatal(msg::kCaptureTestFailed, test.error());
    } else {
      msg::Log(msg::kCaptureTestPassed, test->size());
    }
  }

  InputEnv inputEnv = env.input;
  if (!inputEnv.displays) inputEnv.displays = display.get();
  if (!inputEnv.clock) inputEnv.clock = &clock;
  auto input = NewInputController(std::move(inputEnv));
  if (!input->IsAvailable()) {
    msg::Log(msg::kNoInputInjection);
    msg::Log(msg::kNoInputCommands);
  }

  std::string hostname = env.hostname ? env.hostname() : machineHostname();

  TLSOptions tls;
  tls.Enabled = cfg.UseTLS;
  tls.Fingerprint = cfg.TLSFingerprint;
  tls.SkipVerify = cfg.TLSSkipVerify;
  std::string passwordHash = HashPassword(cfg.Password);
  DialOptions dialOpts;
  dialOpts.cancel = env.shutdown;
  auto dialed = env.dial ? env.dial(gatewayAddr, "host", hostID, hostname, passwordHash, tls)
                         : NewGatewayConnTLSWithResult(gatewayAddr, "host", hostID, hostname, passwordHash, tls,
                                                       dialOpts);
  if (env.shutdown.stop_requested()) {  // the shutdown came while dialling
    if (dialed.ok()) (void)dialed->conn->Close();
    input->Close();
    return;
  }
  if (!dialed.ok()) {
    input->Close();
    if (env.dialFailureFatal) msg::Fatal(msg::kGatewayConnectError, dialed.error());
    msg::Log(msg::kGatewayConnectError, dialed.error());
    return;
  }
  std::shared_ptr<GatewayConn> gc = dialed->conn;

  if (dialed->tls && dialed->tls->IsNewFingerprint && !dialed->tls->ActualFingerprint.empty()) {
    msg::Log(msg::kTofuNewFingerprint);
    cfg.TLSFingerprint = dialed->tls->ActualFingerprint;
    if (Error err = cfg.Save(); !err.ok()) {
      msg::Log(msg::kTofuSaveFailed, err);
    } else {
      msg::Log(msg::kTofuSaved);
    }
  }
  if (cfg.UseTLS) msg::Log(msg::kTLSActive);

  msg::Log(msg::kHostRegistered, hostID, hostname);
  msg::Log(msg::kWaitingForViewer);

  HostReport report;
  session::SessionParts parts;
  parts.clock = &clock;
  parts.gc = gc;
  parts.screen = screen;
  parts.input = std::shared_ptr<InputController>(std::move(input));
  std::shared_ptr<FileTransferManager> files = std::move(fileMgr);
  parts.files = [files](bool) { return files; };
  ProcessRunner* clipboardRunner = env.clipboardRunner;
  parts.clipboard = [clipboardRunner, &clock](ClipboardMonitor::ChangeFunc onChange) {
    return NewClipboardMonitor(std::move(onChange), clipboardRunner ? *clipboardRunner : RealProcessRunner(), clock);
  };
  parts.report = &report;
  parts.audio.openSource = env.openAudio;
  parts.audio.clock = &clock;
  session::SessionParams params;
  params.fps = fps;
  params.quality = quality;
  params.scale = scale;
  params.useDelta = useDelta;
  params.statsWindow = env.statsWindow;
  session::ViewerSession session(std::move(parts), params);
  // The shutdown signal ends the session in whatever state it is: the link closes, the
  // loop's read fails, and the session stops its workers and releases held input.
  std::stop_callback onShutdown(env.shutdown, [&session] { session.Stop(); });
  (void)session.Run();
}

}  // namespace tolvex::app
