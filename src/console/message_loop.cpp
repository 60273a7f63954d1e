// The console's message loop: the link's only reader. It serves viewers with the host's
// stream pieces (queue, rate controller, capture and send workers), injects their input,
// stores their files, applies their clipboard text and switches displays.
#include <algorithm>
#include <tuple>

#include "console/console.hpp"
#include "util/log.hpp"

namespace tolvex::console {

void Console::onViewerConnect(const std::shared_ptr<Link>& link, const std::shared_ptr<ScreenCapture>& screen,
                              const std::shared_ptr<InputController>& input, const Config& cfg, int w, int h,
                              const Msg& m) {
  GatewayConn& gc = *link->gc;
  log::Printf("Bağlantı isteği: session={}", m.SessionID);
  gc.SetSession(m.SessionID);
  Msg accept;
  accept.Type = "accept";
  accept.SessionID = m.SessionID;
  if (!gc.WriteMsg(accept).ok()) return;  // the viewer is not served and not counted

  int64_t count;
  {
    MutexLock lk(state_.mu);
    link->stream->streaming.store(true);
    count = ++state_.viewerCount;
  }
  log::Printf("Stream başladı ({} izleyici)", count);
  app::SendMonitorList(gc, m.SessionID, screen->GetMonitorList());
  // The desktop's layout may have changed since the link came up.
  std::tie(w, h) = screen->GetResolution();
  app::SendResolutionInfo(gc, *clock_, w, h);

  // Each viewer drains its own queue; the link counts the workers.
  app::ViewerStreamParams p;
  p.fps = static_cast<int>(std::clamp<int64_t>(cfg.FPS, 1, 1000));
  p.quality = static_cast<int>(std::clamp<int64_t>(cfg.Quality, 1, 100));
  p.scale = cfg.Scale;
  p.useDelta = cfg.DeltaMode;
  p.ownQueue = true;
  p.quiet = true;
  std::weak_ptr<InputController> weakInput = input;
  p.onLayoutChange = [this, screen, gc = link->gc, session = m.SessionID, weakInput](bool fellBack) {
    app::SendLayoutChange(*screen, *gc, *clock_, session, fellBack);
    auto [nw, nh] = screen->GetResolution();
    auto [offX, offY] = screen->GetDisplayOffset();
    MutexLock ik(inputMu_);
    if (auto in = weakInput.lock()) {
      in->SetDisplayOffset(offX, offY);
      if (Error err = in->UpdateScreenResolution(nw, nh); !err.ok()) log::Printf("Screen resolution update hatası: {}", err);
    }
  };
  auto ch = app::StartViewerStream(link->stream, link->gc, screen, *clock_, link->stop.get_token(), p,
                                   [this](std::function<void()> fn) { workers_.Spawn(std::move(fn)); });
  MutexLock lk(state_.mu);
  if (state_.link == link && !link->down) {
    state_.frameChan = ch;
  } else {
    ch->Close();  // the link went down meanwhile
  }
}

void Console::onSelectMonitor(const std::shared_ptr<Link>& link, ScreenCapture& screen, InputController& input,
                              int& w, int& h, const Msg& m) {
  int64_t newIndex = m.MonitorIndex;
  if (newIndex < 0 || newIndex >= screen.GetNumDisplays()) return;
  int idx = static_cast<int>(newIndex);
  screen.SetDisplay(idx);
  {
    MutexLock lk(state_.mu);
    if (state_.frameChan) state_.frameChan->Flush();
  }
  std::tie(w, h) = screen.GetResolution();
  log::Printf("Monitör değiştirildi: {} ({}x{})", idx, w, h);
  {
    MutexLock ik(inputMu_);
    auto [offX, offY] = screen.GetDisplayOffset();
    input.SetDisplayOffset(offX, offY);
    if (Error err = input.UpdateScreenResolution(w, h); !err.ok()) log::Printf("Screen resolution update hatası: {}", err);
  }
  if (auto enc = link->stream->sharedDeltaEnc.load()) enc->SetDisplay(idx);
  app::SendMonitorChanged(*link->gc, m.SessionID, newIndex);
  app::SendResolutionInfo(*link->gc, *clock_, w, h);
}

void Console::runMessageLoop(std::shared_ptr<Link> link, std::shared_ptr<ScreenCapture> screen,
                             std::shared_ptr<InputController> input, Config cfg, int w, int h,
                             std::shared_ptr<PingTracker> pingTracker) {
  GatewayConn& gc = *link->gc;
  for (;;) {
    if (link->stop.stop_requested()) return;
    auto r = gc.ReadMsg();
    if (!r.ok()) {
      log::Printf("Bağlantı koptu: {}", r.error());
      workers_.Spawn([this, link] { disconnectLink(link); });
      return;
    }
    const Msg& m = *r;
    const std::string& t = m.Type;
    if (t == "err") {
      log::Printf("Gateway hatası: {}", m.Error);
    } else if (t == "data") {
      auto df = DecodeDataFrame(m.PayloadB64);
      if (!df.ok()) continue;
      MutexLock ik(inputMu_);
      if (Error err = input->ProcessDataFrame(*df); !err.ok()) log::Printf("Input hatası: {}", err);
    } else if (t == "pong") {
      pingTracker->RecordPong();
    } else if (t == "connect") {
      onViewerConnect(link, screen, input, cfg, w, h, m);
    } else if (t == "close") {
      int64_t count;
      {
        MutexLock lk(state_.mu);
        link->stream->streaming.store(false);
        count = state_.viewerCount > 0 ? --state_.viewerCount : 0;
        state_.viewerCount = count;
      }
      log::Printf("İzleyici ayrıldı ({} kaldı)", count);
      gc.SetSession("");
    } else if (t == "file_start") {
      auto mgr = fileManager(true);
      auto tr = mgr->HandleFileStart(m.SessionID, m);
      if (!tr.ok()) {
        log::Printf("[DOSYA] Başlatma hatası: {}", tr.error());
        continue;
      }
      auto info = (*tr)->Snapshot();
      print(fmt::format("\n[DOSYA] ↓ Alınıyor: {} ({})\n", info.FileName, FormatSize(info.FileSize)) +
            fmt::format("[DOSYA] Kayıt yeri: {}\n", info.FilePath));
    } else if (t == "file_chunk" || t == "file_end") {
      std::shared_ptr<FileTransferManager> mgr;
      {
        MutexLock lk(state_.mu);
        mgr = state_.fileManager;
      }
      if (!mgr) continue;
      if (t == "file_chunk") {
        (void)mgr->HandleFileChunk(m.SessionID, m);
        continue;
      }
      auto res = mgr->HandleFileEnd(m.SessionID, m);
      if (!res.err.ok()) {
        log::Printf("[DOSYA] Tamamlama hatası: {}", res.err);
        continue;
      }
      print(fmt::format("\n[DOSYA] ✓ Tamamlandı: {}\n", res.transfer ? res.transfer->Snapshot().FilePath : ""));
    } else if (t == "clipboard") {
      if (m.ClipboardText.empty() || m.ClipboardType != "text") continue;
      std::shared_ptr<ClipboardMonitor> mon;
      {
        MutexLock lk(state_.mu);
        mon = state_.clipboardMonitor;
      }
      if (mon) (void)mon->SetClipboardText(m.ClipboardText);
    } else if (t == "select_monitor") {
      onSelectMonitor(link, *screen, *input, w, h, m);
    }
    // Other types ("ping", "hello", ...) are ignored.
  }
}

}  // namespace tolvex::console
