// SPDX-License-Identifier: Apache-2.0
#include "clipboard/clipboard_linux.hpp"

#include <cstdlib>
#include <utility>

#include "util/log.hpp"
#include "util/messages.hpp"
#include "util/text.hpp"

namespace tolvex {

namespace {

bool validUtf8(std::string_view s) {
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

ClipboardSession sessionFromEnv() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return w && *w ? ClipboardSession::Wayland : ClipboardSession::X11;
}

}  // namespace

ClipboardMonitor::ClipboardMonitor(ChangeFunc onChange, std::unique_ptr<ClipboardBackend> backend, Clock& clock)
    : onChange_(std::move(onChange)), backend_(std::move(backend)), clock_(clock) {
  clipTool_ = backend_->Name();
  isWayland_ = backend_->Wayland();
}

ClipboardMonitor::~ClipboardMonitor() { Stop(); }

void ClipboardMonitor::Start() {
  MutexLock lk(lifeMu_);
  if (started_ || clipTool_.empty()) return;
  started_ = true;
  worker_ = std::jthread([this](std::stop_token st) { poll(st); });
}

void ClipboardMonitor::Stop() {
  std::jthread worker;
  {
    MutexLock lk(lifeMu_);
    started_ = true;  // a stopped monitor is never started again
    worker_.request_stop();
    // Called from the callback on the worker itself: the worker ends after the callback
    // returns and is joined by a later Stop or the destructor.
    if (worker_.get_id() == std::this_thread::get_id()) return;
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

std::string ClipboardMonitor::getClipboardText() {
  if (clipTool_.empty()) return "";
  std::string text = TrimSpace(backend_->Read());
  if (text.size() <= ClipboardMaxText && validUtf8(text)) return text;
  // Not text the viewer can take: said once per clipboard content, never sent.
  MutexLock lk(mu_);
  if (text != lastRefused_) {
    msg::Log(msg::kClipboardNotSent, msg::Get(text.size() > ClipboardMaxText ? msg::kClipboardTooLarge : msg::kClipboardNotUTF8),
             text.size());
    lastRefused_ = std::move(text);
  }
  return "";
}

std::string ClipboardMonitor::lastText() {
  MutexLock lk(mu_);
  return lastText_;
}

Error ClipboardMonitor::SetClipboardText(const std::string& text) {
  if (text.size() > ClipboardMaxText)
    return Errorf("clipboard text too large ({} bytes, at most {})", text.size(), ClipboardMaxText);
  {
    // Readings come back trimmed: compare with the same form, or a text with a trailing
    // newline would be sent back to the viewer without it.
    MutexLock lk(mu_);
    lastText_ = TrimSpace(text);
  }
  return backend_->Write(text);
}

void ClipboardMonitor::poll(std::stop_token st) {
  {
    std::string first = getClipboardText();
    MutexLock lk(mu_);
    lastText_ = std::move(first);
  }
  while (clock_.SleepFor(ClipboardPollInterval, st)) {
    std::string text = getClipboardText();
    if (text.empty()) continue;
    {
      MutexLock lk(mu_);
      if (text == lastText_) continue;
      lastText_ = text;
    }
    if (onChange_) onChange_(text);
  }
}

std::unique_ptr<ClipboardMonitor> NewClipboardMonitor(ClipboardMonitor::ChangeFunc onChange, ProcessRunner& runner,
                                                      Clock& clock) {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  ClipboardChoice choice = ChooseClipboardBackend(w ? w : "", runner);
  {
    // A monitor is made at every connection: the choice is told once, and again if it changes.
    static Mutex mu;
    static std::string logged GUARDED_BY(mu);
    MutexLock lk(mu);
    if (choice.logLine != logged) {
      log::Line(choice.logLine);
      logged = choice.logLine;
    }
  }
  return std::make_unique<ClipboardMonitor>(std::move(onChange), std::move(choice.backend), clock);
}

std::unique_ptr<ClipboardMonitor> NewClipboardMonitor(ClipboardMonitor::ChangeFunc onChange,
                                                      std::unique_ptr<ClipboardBackend> backend, Clock& clock) {
  return std::make_unique<ClipboardMonitor>(std::move(onChange), std::move(backend), clock);
}

Error SetClipboardText(const std::string& text, ProcessRunner& runner) {
  return WriteWithTools(text, runner, sessionFromEnv());
}

}  // namespace tolvex
