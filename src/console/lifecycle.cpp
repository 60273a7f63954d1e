// SPDX-License-Identifier: Apache-2.0
// The console's host link: connect (screen test, dial, certificate question), disconnect and
// the reconnect loop. The link's heartbeat and clipboard belong to its session.
#include <algorithm>

#include "capture/display_choice.hpp"
#include "console/console.hpp"
#include "console/screen_box.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"
#include "util/mutex.hpp"

namespace tolvex::console {

std::string formatFingerprint(const std::string& fp) {
  std::string s;
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i > 0 && i % 2 == 0) s += ':';
    s += fp[i];
  }
  return s;
}

bool Console::showTOFUPrompt(const std::string& fingerprint) {
  // 32 bytes in pairs are 95 columns: two rows of 16 pairs keep the box at its width.
  std::string pairs = formatFingerprint(fingerprint);
  std::vector<std::string> rows = {std::string(msg::Get(msg::kTofuTitle)), std::string(kBoxRule),
                                   std::string(msg::Get(msg::kTofuFirstTime)), std::string(kBoxRule),
                                   std::string(msg::Get(msg::kTofuFingerprint))};
  constexpr size_t kRowChars = 16 * 3 - 1;
  for (size_t at = 0; at < pairs.size(); at += kRowChars + 1) rows.push_back("  " + pairs.substr(at, kRowChars));
  rows.push_back(std::string(kBoxRule));
  rows.push_back(std::string(msg::Get(msg::kTofuQuestion)));
  auto answer = waitPromptInput("\n" + DrawBox(rows, 67) + std::string(msg::Get(msg::kTofuAccept)));
  if (!answer) return false;
  return *answer == "e" || *answer == "evet" || *answer == "y" || *answer == "yes";
}

std::shared_ptr<ScreenCapture> Console::newScreen(const Config& cfg) {
  std::shared_ptr<DisplayBackend> display = env_.newDisplay ? env_.newDisplay() : NewDisplayBackend();
  auto screen = std::make_shared<ScreenCapture>(display);
  screen->SetQuality(static_cast<int>(std::clamp<int64_t>(cfg.Quality, 1, 100)));
  screen->SetScale(cfg.Scale);
  return screen;
}

std::shared_ptr<InputController> Console::newInput(const std::shared_ptr<ScreenCapture>& screen) {
  InputEnv ie = env_.input;
  ie.displays = screen->backend().get();
  if (!ie.clock) ie.clock = clock_;
  auto backend = screen->backend();  // the controller reads the display list: keep it alive
  return std::shared_ptr<InputController>(NewInputController(std::move(ie)).release(),
                                          [backend](InputController* p) { delete p; });
}

void Console::storeInputLocked(std::shared_ptr<InputController> input) {
  // The previous one belongs to a session that has ended or to a failed attempt, which
  // closed it.
  state_.inputController = std::move(input);
}

void Console::saveConfigLocked() {
  if (Error err = state_.config.Save(); !err.ok()) msg::Log(msg::kConfigSaveFailed, err);
}

Result<DialResult> Console::dial(const Config& cfg) {
  TLSOptions tls;
  tls.Enabled = cfg.UseTLS;
  tls.Fingerprint = cfg.TLSFingerprint;
  tls.SkipVerify = cfg.TLSSkipVerify;
  std::string hash = HashPassword(cfg.Password);
  if (env_.dial) return env_.dial(cfg.Gateway, "host", cfg.HostID, cfg.Name, hash, tls);
  return NewGatewayConnTLSWithResult(cfg.Gateway, "host", cfg.HostID, cfg.Name, hash, tls);
}

bool Console::decideCertificate(const DialResult& d) {
  if (!d.tls || !d.tls->IsNewFingerprint || d.tls->ActualFingerprint.empty()) return true;
  msg::Log(msg::kTofuNewFingerprint);
  if (!showTOFUPrompt(d.tls->ActualFingerprint)) {
    (void)d.conn->Close();
    msg::Log(msg::kTofuRejected);
    return false;
  }
  Error saved;
  {
    MutexLock lk(state_.mu);
    state_.config.TLSFingerprint = d.tls->ActualFingerprint;
    saved = state_.config.Save();
  }
  if (!saved.ok()) {
    // Trusted for this run; the question comes again at the next start.
    msg::Log(msg::kTofuSaveFailed, saved);
  } else {
    msg::Log(msg::kTofuSaved);
  }
  return true;
}

void Console::connect() {
  Config cfg;
  {
    MutexLock lk(state_.mu);
    // An attempt in progress (one waiting at the certificate question, say) keeps a second
    // one from starting.
    if (state_.connected || state_.reconnecting || state_.connecting || state_.closing) return;
    state_.connecting = true;
    cfg = state_.config;
  }
  auto endAttempt = [this] {
    MutexLock lk(state_.mu);
    state_.connecting = false;
  };

  msg::Log(msg::kConsoleConnecting);
  auto screen = newScreen(cfg);
  auto [w, h] = screen->GetResolution();
  msg::Log(msg::kConsoleScreen, w, h);
  if (auto test = screen->CaptureJPEG(); !test.ok()) {
    msg::Log(msg::kConsoleCaptureError, test.error());
    endAttempt();
    return;
  }
  auto input = newInput(screen);
  {
    MutexLock lk(state_.mu);
    storeInputLocked(input);
  }
  auto dialed = dial(cfg);
  if (!dialed.ok()) {
    msg::Log(msg::kConnectionError, dialed.error());
    input->Close();
    endAttempt();
    workers_.Spawn([this] { startReconnect(); });
    return;
  }
  if (!decideCertificate(*dialed)) {
    input->Close();
    endAttempt();
    return;
  }

  auto link = std::make_shared<Link>();
  link->gc = dialed->conn;
  link->loop.Add(1);
  {
    MutexLock lk(state_.mu);
    state_.connecting = false;
    if (state_.closing) {
      (void)link->gc->Close();
      input->Close();
      return;
    }
    state_.connected = true;
    state_.link = link;
  }
  if (cfg.UseTLS) {
    msg::Log(msg::kConsoleConnectedTLS, cfg.Gateway);
  } else {
    msg::Log(msg::kConsoleConnected, cfg.Gateway);
  }
  runMessageLoop(link, screen, input, cfg, true);
}

void Console::startReconnect() {
  auto stop = std::make_shared<std::stop_source>();
  {
    MutexLock lk(state_.mu);
    if (state_.reconnecting || state_.connected || state_.connecting || state_.closing) return;
    state_.reconnecting = true;
    state_.reconnectAttempts = 0;
    state_.reconnectStop = stop;
  }
  std::stop_token st = stop->get_token();
  Clock::Duration delay = ReconnectBaseDelay;
  while (!st.stop_requested()) {
    int64_t attempt;
    Config cfg;
    {
      MutexLock lk(state_.mu);
      attempt = ++state_.reconnectAttempts;
      cfg = state_.config;  // a gateway or fingerprint changed meanwhile is used
    }
    msg::Log(msg::kConsoleReconnectAttempt, attempt);
    auto dialed = dial(cfg);
    if (dialed.ok()) {
      if (!decideCertificate(*dialed)) continue;  // asked again at once
      auto screen = newScreen(cfg);
      if (auto test = screen->CaptureJPEG(); !test.ok()) {
        (void)dialed->conn->Close();
      } else {
        auto input = newInput(screen);
        auto link = std::make_shared<Link>();
        link->gc = dialed->conn;
        link->loop.Add(1);
        bool stale = false;
        {
          MutexLock lk(state_.mu);
          if (state_.reconnectStop != stop || state_.closing) {
            stale = true;
          } else {
            storeInputLocked(input);
            state_.connected = true;
            state_.reconnecting = false;
            state_.reconnectAttempts = 0;
            state_.reconnectStop.reset();
            state_.link = link;
          }
        }
        if (stale) {  // stopped while dialling: this link is not wanted
          (void)link->gc->Close();
          input->Close();
          break;
        }
        msg::Log(msg::kConsoleReconnected);
        workers_.Spawn([this, link, screen, input, cfg] { runMessageLoop(link, screen, input, cfg, false); });
        return;
      }
    }
    if (!clock_->SleepFor(delay, st)) break;
    delay = std::min<Clock::Duration>(delay * 2, ReconnectMaxDelay);
  }
  MutexLock lk(state_.mu);
  if (state_.reconnectStop == stop) {
    state_.reconnecting = false;
    state_.reconnectStop.reset();
  }
}

void Console::disconnect() { disconnectImpl(nullptr); }

void Console::disconnectLink(const std::shared_ptr<Link>& link) { disconnectImpl(link); }

void Console::disconnectImpl(const std::shared_ptr<Link>& only) {
  std::shared_ptr<Link> target;
  std::shared_ptr<std::stop_source> targetLoop;
  std::shared_ptr<session::ViewerSession> session;
  {
    MutexLock lk(state_.mu);
    if (only) {
      // A link's own loop or heartbeat: only while that link is the current one, so a late
      // call never touches the reconnect loop an earlier one started.
      if (!state_.connected || state_.link != only || only->down) return;
    } else if (!state_.connected && !state_.reconnecting) {
      return;
    }
    if (state_.connected) {
      target = state_.link;
    } else {
      targetLoop = state_.reconnectStop;
    }
    if (target) {
      target->stop.request_stop();
      session = target->session;
    }
  }
  // The session ends its viewer's parts, releases held input, stops its clipboard poller and
  // closes the link, which fails its blocked reads and writes. Closing our own link is not
  // reported as an error.
  if (session) session->Stop();
  if (target) (void)target->gc->Close();

  if (target && !target->loop.WaitFor(env_.disconnectWait)) {
    msg::Log(msg::kConsoleWorkersSlow);
  }

  bool wasConnected = false;
  bool autoConnect = false;
  {
    MutexLock lk(state_.mu);
    if (target) {
      if (!target->down) {
        target->down = true;
        if (state_.link == target) {
          wasConnected = true;
          state_.connected = false;
          state_.link.reset();
          state_.viewerCount = 0;
        }
      }
    } else if (targetLoop && state_.reconnectStop == targetLoop) {
      targetLoop->request_stop();
      state_.reconnectStop.reset();
      state_.reconnecting = false;
    }
    autoConnect = state_.config.AutoConnect && !state_.closing;
  }
  if (wasConnected) {
    msg::Log(msg::kConsoleDisconnected);
    if (autoConnect) workers_.Spawn([this] { startReconnect(); });
  }
}

}  // namespace tolvex::console
