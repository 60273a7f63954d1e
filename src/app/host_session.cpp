#include "app/host_session.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/host_stream.hpp"
#include "audio/viewer_audio.hpp"
#include "capture/display_choice.hpp"
#include "input/input_worker.hpp"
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
              std::shared_ptr<GatewayConn> gc, FileTransferManager& fileMgr, int w, int h, int fps,
              int quality, double scale, bool useDelta, std::chrono::nanoseconds statsWindow,
              audio::ViewerAudioOptions audioOpts)
      : clock_(clock),
        screen_(std::move(screen)),
        input_(std::move(input)),
        inputWorker_(std::make_unique<InputWorker>(*input_)),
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
        shared_(std::make_shared<StreamShared>()),
        audioOpts_(std::move(audioOpts)) {
  }

  // Runs the heartbeat and the message loop until a read fails, then tears the link down.
  void Run() {
    heartbeat_ = std::jthread(heartbeatWorker, std::ref(clock_), std::ref(pingTracker_), std::ref(*gc_), linkStop_);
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
    audio_.reset();
    // Whatever the viewer still holds is let go before the controller closes.
    inputWorker_->ReleaseHeld();
    inputWorker_->Stop();
    input_->Close();
    shared_->streaming.store(false);
    if (auto ch = shared_->frameCh.load()) ch->Close();
    joinStreamWorkers();
    if (heartbeat_.joinable()) heartbeat_.join();
  }

 private:
  void dispatch(const Msg& m) {
    const std::string& t = m.Type;
    // The desktop's layout changed while streaming: input follows the new geometry.
    if (reaimInput_->exchange(false)) reaimInput();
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
      // Injected by the input worker, so this loop stays free for pings, "close" and
      // "connect" however slowly the desktop takes the input.
      if (Error err = inputWorker_->Enqueue(*df); !err.ok()) log::Printf("Input hatası: {}", err);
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
      log::Printf("[DOSYA] ↓ Alınıyor: {} ({})", info.FileName, FormatSize(info.FileSize));
    } else if (t == "file_chunk") {
      if (Error err = fileMgr_.HandleFileChunk(m.SessionID, m); !err.ok()) log::Printf("[DOSYA] Chunk hatası: {}", err);
    } else if (t == "file_end") {
      auto r = fileMgr_.HandleFileEnd(m.SessionID, m);
      if (!r.err.ok()) {
        log::Printf("[DOSYA] Tamamlama hatası: {}", r.err);
        return;
      }
      log::Printf("[DOSYA] ✓ Kaydedildi: {}", r.transfer ? r.transfer->Snapshot().FilePath : std::string());
    } else if (t == "err") {
      log::Printf("Gateway hatası: {}", EscapeControl(m.Error));
    } else if ((t == "audio_start" || t == "audio_stop") && streamStarted_) {
      // Sound only for a viewer that asks; its frames go through the link like pictures.
      if (!audio_) {
        audio_ = std::make_unique<audio::ViewerAudio>(
            audioOpts_, [gc = gc_](std::string_view body) { return gc->SendAudioFrame(body); });
      }
      audio_->HandleMessage(t);
    }
    // Anything else ("ping", "clipboard", "hello", ...) is ignored.
  }

  void onConnect(const Msg& m) {
    log::Printf("Bağlantı isteği: session={}, client={}", EscapeControl(m.SessionID), EscapeControl(m.ID));
    // One viewer at a time: a new "connect" ends the running stream first, as "close" does.
    if (streamStarted_) stopStream();
    gc_->SetSession(m.SessionID);
    Msg accept;
    accept.Type = "accept";
    accept.SessionID = m.SessionID;
    if (Error err = gc_->WriteMsg(accept); !err.ok()) {
      log::Printf("Accept gönderilemedi: {}", err);
      return;
    }
    log::Printf("Bağlantı kabul edildi, stream başlıyor...");
    shared_->streaming.store(true);

    auto monitors = screen_->GetMonitorList();
    if (monitors.size() > 1) {
      SendMonitorList(*gc_, m.SessionID, monitors);
      log::Printf("Monitor listesi gönderildi: {} ekran", monitors.size());
    }
    sendInfoFrame();

    streamStop_ = std::stop_source();
    // The stream signal is a child of the link signal.
    linkToStream_.emplace(linkStop_.get_token(), [s = streamStop_]() mutable { s.request_stop(); });
    streamStarted_ = true;

    ViewerStreamParams p;
    p.fps = fps_;
    p.quality = quality_;
    p.scale = scale_;
    p.useDelta = useDelta_;
    p.statsWindow = statsWindow_;
    p.onLayoutChange = [screen = screen_, gc = gc_, clock = &clock_, reaim = reaimInput_,
                         session = m.SessionID](bool fellBack) {
      SendLayoutChange(*screen, *gc, *clock, session, fellBack);
      reaim->store(true);
    };
    StartViewerStream(shared_, gc_, screen_, clock_, streamStop_.get_token(), p,
                      [this](std::function<void()> fn) { streamWorkers_.emplace_back(std::move(fn)); });
  }

  // The "close" steps 2-5: clear the flag, fire the stream signal, close the queue, wait.
  void stopStream() {
    audio_.reset();
    shared_->streaming.store(false);
    if (streamStarted_) {
      streamStop_.request_stop();
      streamStarted_ = false;
    }
    if (auto ch = shared_->frameCh.load()) ch->Close();
    shared_->streamWg.Wait();
    joinStreamWorkers();
    linkToStream_.reset();
    shared_->sharedDeltaEnc.store(nullptr);
    // Keys and buttons the departing viewer still holds would stay pressed on the desktop.
    inputWorker_->ReleaseHeld();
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
    // In order with the frames already queued: those were meant for the previous display.
    // (Bindings are captured by name: clang before 16 cannot capture them.)
    inputWorker_->Post([offX = offX, offY = offY, w = w_, h = h_](InputController& ic) {
      ic.SetDisplayOffset(offX, offY);
      if (Error err = ic.UpdateScreenResolution(w, h); !err.ok()) log::Printf("[MONITOR] Screen resolution update hatası: {}", err);
    });
    if (auto enc = shared_->sharedDeltaEnc.load()) enc->SetDisplay(idx);
    SendMonitorChanged(*gc_, m.SessionID, newIndex);
    sendInfoFrame();
  }

  void reaimInput() {
    auto [w, h] = screen_->GetResolution();
    w_ = w;
    h_ = h;
    auto [offX, offY] = screen_->GetDisplayOffset();
    // The input worker owns the controller; in order with the frames already queued.
    inputWorker_->Post([offX = offX, offY = offY, w = w, h = h](InputController& ic) {
      ic.SetDisplayOffset(offX, offY);
      if (Error err = ic.UpdateScreenResolution(w, h); !err.ok()) log::Printf("[MONITOR] Screen resolution update hatası: {}", err);
    });
  }

  void sendInfoFrame() { SendResolutionInfo(*gc_, clock_, w_, h_); }

  Clock& clock_;
  std::shared_ptr<ScreenCapture> screen_;
  std::unique_ptr<InputController> input_;
  std::unique_ptr<InputWorker> inputWorker_;  // the only user of input_ until Run ends
  std::shared_ptr<GatewayConn> gc_;
  FileTransferManager& fileMgr_;
  int w_, h_;
  // Set by the capture worker after a layout change; the loop then re-aims input.
  std::shared_ptr<std::atomic<bool>> reaimInput_ = std::make_shared<std::atomic<bool>>(false);
  const int fps_;
  const int quality_;
  const double scale_;
  const bool useDelta_;
  const std::chrono::nanoseconds statsWindow_;

  PingTracker pingTracker_;
  std::stop_source linkStop_;
  std::jthread heartbeat_;

  std::shared_ptr<StreamShared> shared_;
  std::stop_source streamStop_;
  std::optional<std::stop_callback<std::function<void()>>> linkToStream_;
  bool streamStarted_ = false;
  std::vector<std::jthread> streamWorkers_;
  const audio::ViewerAudioOptions audioOpts_;
  std::unique_ptr<audio::ViewerAudio> audio_;  // the viewer's sound, once it asked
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
  auto fileMgr = NewFileTransferManager(downloadPath, logTransferProgress, clock);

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

  audio::ViewerAudioOptions audioOpts;
  audioOpts.openSource = env.openAudio;
  audioOpts.clock = &clock;
  HostSession session(clock, screen, std::move(input), gc, *fileMgr, w, h, fps, quality, scale, useDelta,
                      env.statsWindow, std::move(audioOpts));
  session.Run();
}

}  // namespace tolvex::app
