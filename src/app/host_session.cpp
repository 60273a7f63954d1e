// SPDX-License-Identifier: Apache-2.0
#include "app/host_session.hpp"

#include <unistd.h>

#include <climits>
#include <stop_token>

#include "capture/display_choice.hpp"
#include "session/viewer_session.hpp"
#include "transfer/file_transfer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvex::app {

namespace {

// The host's texts for what happens in a session (the console has its own).
class HostReport : public session::SessionReport {
 public:
  void ConnectRequest(PeerText session, PeerText client) override {
    log::Printf("Bağlantı isteği: session={}, client={}", session, client);
  }
  void AcceptFailed(const Error& err) override { log::Printf("Accept gönderilemedi: {}", err); }
  void ViewerAccepted() override { log::Printf("Bağlantı kabul edildi, stream başlıyor..."); }
  void MonitorListSent(size_t count) override { log::Printf("Monitor listesi gönderildi: {} ekran", count); }
  void ViewerLeft() override { log::Printf("Client bağlantıyı kapattı"); }
  void BadDataFrame(const Error& err) override { log::Printf("DataFrame decode hatası: {}", err); }
  void FileStarted(const FileTransferInfo& info) override {
    log::Printf("[DOSYA] ↓ Alınıyor: {} ({})", PeerText{info.FileName}, FormatSize(info.FileSize));
  }
  void FileChunkFailed(const Error& err) override { log::Printf("[DOSYA] Chunk hatası: {}", err); }
  void FileSaved(const std::string& path) override { log::Printf("[DOSYA] ✓ Kaydedildi: {}", PeerText{path}); }
  void BadMonitorIndex(int64_t index, int max) override {
    log::Printf("[MONITOR] Geçersiz ekran index: {} (max: {})", index, max);
  }
  void MonitorSwitched(int index, int w, int h) override {
    log::Printf("[MONITOR] Ekran değiştirildi: {} ({}x{})", index, w, h);
  }
  void ResolutionUpdateFailed(const Error& err) override {
    log::Printf("[MONITOR] Screen resolution update hatası: {}", err);
  }
  void PingFailed(const Error& err) override { log::Printf("Heartbeat gönderilemedi: {}", err); }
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

  log::Printf("HOST mode başlatılıyor: {}", hostID);
  log::Printf("Gateway: {}", gatewayAddr);
  log::Printf("FPS: {}, Quality: {}, Scale: {:.2f}, Delta: {}", fps, quality, scale, BoolText(useDelta));

  // A configuration that cannot be loaded leaves the host on defaults held in memory.
  Config cfg = ConfigOrDefaults(env.loadConfig ? env.loadConfig() : LoadConfig());

  std::string downloadPath = cfg.GetDownloadPath();
  log::Printf("Dosya indirme dizini: {}", downloadPath);
  auto fileMgr = NewFileTransferManager(downloadPath, session::logTransferProgress, clock);

  std::shared_ptr<DisplayBackend> display = env.newDisplay ? env.newDisplay() : NewDisplayBackend();
  auto screen = std::make_shared<ScreenCapture>(display);
  screen->SetQuality(quality);
  screen->SetScale(scale);
  auto [w, h] = screen->GetResolution();
  log::Printf("Ekran: {}x{} → Gönderilen: {}x{} (scale: {:.0f}%)", w, h, static_cast<int>(w * scale),
              static_cast<int>(h * scale), scale * 100);

  log::Printf("Ekran yakalama testi yapılıyor...");
  {
    auto test = screen->CaptureJPEG();
    if (!test.ok()) log::Fatal("HATA: Ekran yakalanamıyor: {}", test.error());
    log::Printf("Test başarılı! Yakalanan: {} bytes", test->size());
  }

  InputEnv inputEnv = env.input;
  if (!inputEnv.displays) inputEnv.displays = display.get();
  if (!inputEnv.clock) inputEnv.clock = &clock;
  auto input = NewInputController(std::move(inputEnv));
  if (!input->IsAvailable()) {
    log::Printf("UYARI: Input enjeksiyonu mevcut değil!");
    log::Printf("       Input komutları çalışmayacak.");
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
    if (env.dialFailureFatal) log::Fatal("Gateway bağlantı hatası: {}", dialed.error());
    log::Printf("Gateway bağlantı hatası: {}", dialed.error());
    return;
  }
  std::shared_ptr<GatewayConn> gc = dialed->conn;

  if (dialed->tls && dialed->tls->IsNewFingerprint && !dialed->tls->ActualFingerprint.empty()) {
    log::Printf("TOFU: Yeni sunucu parmak izi tespit edildi");
    cfg.TLSFingerprint = dialed->tls->ActualFingerprint;
    if (Error err = cfg.Save(); !err.ok()) {
      log::Printf("TOFU: Parmak izi kaydedilemedi: {}", err);
    } else {
      log::Printf("TOFU: Parmak izi kaydedildi");
    }
  }
  if (cfg.UseTLS) log::Printf("TLS bağlantısı aktif");

  log::Printf("Gateway'e bağlandı. Host ID: {} ({})", hostID, hostname);
  log::Printf("Bağlantı bekleniyor...");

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
