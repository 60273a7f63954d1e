#include "app/host_session.hpp"

#include <unistd.h>

#include <climits>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/host_stream.hpp"
#include "capture/display_choice.hpp"
#include "transfer/file_transfer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvex::app {

namespace {

// The state of one session and its message loop. Lives on runHost's stack; everything the
// workers touch is shared through shared_ptrs or outlives them (they are joined on the way
// out).
class HostSession {
 public:
  HostSession(Clock& clock, std::shared_ptr<ScreenCapture> screen, std::unique_ptr<InputController> input,
              std::shared_ptr<GatewayConn> gc, transfer::FileTransferManager& fileMgr, int w, int h, int fps,
              int quality, double scale, bool useDelta, std::chrono::nanoseconds statsWindow)
      : clock_(clock),
        screen_(std::move(screen)),
        input_(std::move(input)),
        gc_(std::move(gc)),
        fileMgr_(fileMgr),
        w_(w),
        h_(h),
        fps_(fps),
        quality_(quality),
        scale_(scale),
        useDelta_(useDelta),
        statsWindow_(statsWindow),
        pingTracker_(clock),
        shared_(std::make_shared<StreamShared>()) {
    frameInterval_ = std::chrono::nanoseconds(1'000'000'000LL / fps_);
  }

  // Runs the heartbeat and the message loop until a read fails, then tears the link down.
  void Run() {
    heartbeat_ = std::thread(heartbeatWorker, std::ref(clock_), std::ref(pingTracker_), std::ref(*gc_), linkStop_);
    for (;;) {
      auto m = gc_->ReadMsg();
      if (!m.ok()) {
        log::Printf("Bağlantı koptu: {}", m.error());
        break;
      }
      dispatch(*m);
    }
    // Ways out, in order: link signal, link, input controller. Then the workers, which end
    // promptly on the fired signal and the closed link, are joined so nothing outlives us.
    linkStop_.request_stop();
    (void)gc_->Close();
    input_->Close();
    shared_->streaming.store(false);
    if (auto ch = shared_->frameCh.load()) ch->Close();
    joinStreamWorkers();
    if (heartbeat_.joinable()) heartbeat_.join();
  }

 private:
  void dispatch(const Msg& m) {
    const std::string& t = m.Type;
    if (t == "connect") {
      onConnect(m);
    } else if (t == "close") {
      log::Printf("Client bağlantıyı kapattı");
      stopStream();
      gc_->SetSession("");
    } else if (t == "data") {
      auto df = DecodeDataFrame(m.PayloadB64);
      if (!df.ok()) {
        log::Printf("DataFrame decode hatası: {}", df.error());
        return;
      }
      if (Error err = input_->ProcessDataFrame(*df)) log::Printf("Input hatası: {}", err);
    } else if (t == "pong") {
      pingTracker_.RecordPong();
    } else if (t == "select_monitor") {
      onSelectMonitor(m);
    } else if (t == "file_start") {
      auto tr = fileMgr_.HandleFileStart(m.SessionID, m);
      if (!tr.ok()) {
        log::Printf("[DOSYA] Başlatma hatası: {}", tr.error());
        return;
      }
      auto info = (*tr)->Snapshot();
      log::Printf("[DOSYA] ↓ Alınıyor: {} ({})", info.FileName, transfer::FormatSize(info.FileSize));
    } else if (t == "file_chunk") {
      if (Error err = fileMgr_.HandleFileChunk(m.SessionID, m)) log::Printf("[DOSYA] Chunk hatası: {}", err);
    } else if (t == "file_end") {
      auto r = fileMgr_.HandleFileEnd(m.SessionID, m);
      if (r.err) {
        log::Printf("[DOSYA] Tamamlama hatası: {}", r.err);
        return;
      }
      log::Printf("[DOSYA] ✓ Kaydedildi: {}", r.transfer ? r.transfer->Snapshot().FilePath : std::string());
    } else if (t == "err") {
      log::Printf("Gateway hatası: {}", m.Error);
    }
    // Anything else ("ping", "clipboard", "hello", ...) is ignored.
  }

  void onConnect(const Msg& m) {
    log::Printf("Bağlantı isteği: session={}, client={}", m.SessionID, m.ID);
    // One viewer at a time: a new "connect" ends the running stream first, as "close" does.
    if (streamStarted_) stopStream();
    gc_->SetSession(m.SessionID);
    Msg accept;
    accept.Type = "accept";
    accept.SessionID = m.SessionID;
    if (Error err = gc_->WriteMsg(accept)) {
      log::Printf("Accept gönderilemedi: {}", err);
      return;
    }
    log::Printf("Bağlantı kabul edildi, stream başlıyor...");
    shared_->streaming.store(true);

    auto monitors = screen_->GetMonitorList();
    if (monitors.size() > 1) {
      Msg ml;
      ml.Type = "monitor_list";
      ml.SessionID = m.SessionID;
      ml.Monitors = monitors;
      (void)gc_->WriteMsg(ml);
      log::Printf("Monitor listesi gönderildi: {} ekran", monitors.size());
    }
    sendInfoFrame();

    auto ch = std::make_shared<FrameChan>(3);
    shared_->frameCh.store(ch);
    auto rate = std::make_shared<AdaptiveController>(clock_, fps_, quality_);
    streamStop_ = std::stop_source();
    // The stream signal is a child of the link signal.
    linkToStream_.emplace(linkStop_.get_token(), [s = streamStop_]() mutable { s.request_stop(); });
    streamStarted_ = true;

    shared_->streamWg.Add(2);
    SendWorkerArgs sa{shared_, gc_, rate, &clock_};
    streamWorkers_.emplace_back(sendWorker, std::move(sa));
    CaptureWorkerArgs ca;
    ca.shared = shared_;
    ca.screen = screen_;
    ca.rate = rate;
    ca.streamStop = streamStop_.get_token();
    ca.clock = &clock_;
    ca.useDelta = useDelta_;
    ca.quality = quality_;
    ca.scale = scale_;
    ca.frameInterval = frameInterval_;
    ca.statsWindow = statsWindow_;
    streamWorkers_.emplace_back(captureWorker, std::move(ca));
  }

  // The "close" steps 2-5: clear the flag, fire the stream signal, close the queue, wait.
  void stopStream() {
    shared_->streaming.store(false);
    if (streamStarted_) {
      streamStop_.request_stop();
      streamStarted_ = false;
    }
    if (auto ch = shared_->frameCh.load()) ch->Close();
    shared_->streamWg.Wait();
    joinStreamWorkers();
    linkToStream_.reset();
  }

  void joinStreamWorkers() {
    for (auto& t : streamWorkers_)
      if (t.joinable()) t.join();
    streamWorkers_.clear();
  }

  void onSelectMonitor(const Msg& m) {
    int64_t newIndex = m.MonitorIndex;
    int numDisplays = screen_->GetNumDisplays();
    if (newIndex < 0 || newIndex >= numDisplays) {
      log::Printf("[MONITOR] Geçersiz ekran index: {} (max: {})", newIndex, numDisplays - 1);
      return;
    }
    int idx = static_cast<int>(newIndex);
    screen_->SetDisplay(idx);
    if (auto ch = shared_->frameCh.load()) ch->Flush();
    auto [w, h] = screen_->GetResolution();
    w_ = w;
    h_ = h;
    log::Printf("[MONITOR] Ekran değiştirildi: {} ({}x{})", idx, w_, h_);
    auto [offX, offY] = screen_->GetDisplayOffset();
    input_->SetDisplayOffset(offX, offY);
    if (Error err = input_->UpdateScreenResolution(w_, h_)) {
      log::Printf("[MONITOR] Screen resolution update hatası: {}", err);
    }
    if (auto enc = shared_->sharedDeltaEnc.load()) enc->SetDisplay(idx);
    Msg mc;
    mc.Type = "monitor_changed";
    mc.SessionID = m.SessionID;
    mc.MonitorIndex = newIndex;
    mc.MonitorChanged = true;
    (void)gc_->WriteMsg(mc);
    sendInfoFrame();
  }

  void sendInfoFrame() {
    DataFrame df;
    df.Type = FrameTypeInfo;
    df.Timestamp = clock_.UnixMillis();
    df.Width = w_;
    df.Height = h_;
    (void)gc_->SendData(df);
  }

  Clock& clock_;
  std::shared_ptr<ScreenCapture> screen_;
  std::unique_ptr<InputController> input_;
  std::shared_ptr<GatewayConn> gc_;
  transfer::FileTransferManager& fileMgr_;
  int w_, h_;
  const int fps_;
  const int quality_;
  const double scale_;
  const bool useDelta_;
  const std::chrono::nanoseconds statsWindow_;
  std::chrono::nanoseconds frameInterval_;

  PingTracker pingTracker_;
  std::stop_source linkStop_;
  std::thread heartbeat_;

  std::shared_ptr<StreamShared> shared_;
  std::stop_source streamStop_;
  std::optional<std::stop_callback<std::function<void()>>> linkToStream_;
  bool streamStarted_ = false;
  std::vector<std::thread> streamWorkers_;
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
  auto loaded = env.loadConfig ? env.loadConfig() : LoadConfig();
  Config cfg;
  if (loaded.ok()) {
    cfg = std::move(loaded).value();
  } else {
    log::Printf("Config yüklenemedi: {}, varsayılan kullanılıyor", loaded.error());
    cfg = DefaultConfig();
  }

  std::string downloadPath = cfg.GetDownloadPath();
  log::Printf("Dosya indirme dizini: {}", downloadPath);
  auto fileMgr = transfer::NewFileTransferManager(downloadPath, logTransferProgress, clock);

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
  auto dialed = env.dial ? env.dial(gatewayAddr, "host", hostID, hostname, passwordHash, tls)
                         : NewGatewayConnTLSWithResult(gatewayAddr, "host", hostID, hostname, passwordHash, tls);
  if (!dialed.ok()) {
    input->Close();
    log::Fatal("Gateway bağlantı hatası: {}", dialed.error());
  }
  std::shared_ptr<GatewayConn> gc = dialed->conn;

  if (dialed->tls && dialed->tls->IsNewFingerprint && !dialed->tls->ActualFingerprint.empty()) {
    log::Printf("TOFU: Yeni sunucu parmak izi tespit edildi");
    cfg.TLSFingerprint = dialed->tls->ActualFingerprint;
    (void)cfg.Save();
    log::Printf("TOFU: Parmak izi kaydedildi");
  }
  if (cfg.UseTLS) log::Printf("TLS bağlantısı aktif");

  log::Printf("Gateway'e bağlandı. Host ID: {} ({})", hostID, hostname);
  log::Printf("Bağlantı bekleniyor...");

  HostSession session(clock, screen, std::move(input), gc, *fileMgr, w, h, fps, quality, scale, useDelta,
                      env.statsWindow);
  session.Run();
}

}  // namespace tolvex::app
