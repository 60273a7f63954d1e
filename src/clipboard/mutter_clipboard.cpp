// SPDX-License-Identifier: Apache-2.0
#include "clipboard/mutter_clipboard.hpp"

#include "capture/mutter_session.hpp"
#include "util/log.hpp"

namespace tolvex {

namespace {
// The shortest gap between two attempts to start a new session after the current one has ended.
constexpr auto kRetryEvery = std::chrono::seconds(1);

// Starts a session with the clipboard on and no screen cast. It is returned as a shared_ptr so a
// caller keeps a usable session after mu_ is released, even if session() later replaces it.
Result<std::shared_ptr<MutterSession>> startSession(const std::string& bus) {
  MutterSession::Options o;
  o.bus = bus;
  o.screenCast = false;
  o.clipboard = true;
  auto s = MutterSession::Start(std::move(o));
  if (!s.ok()) return s.error();
  return std::shared_ptr<MutterSession>(std::move(s).value());
}
}  // namespace

// Fails without building a clipboard when the first session cannot start. Setting lastTry_ here
// holds off a restart for a second if this session ends right away.
Result<std::unique_ptr<MutterClipboard>> MutterClipboard::Open(const std::string& bus) {
  auto s = startSession(bus);
  if (!s.ok()) return s.error();
  std::unique_ptr<MutterClipboard> c(new MutterClipboard(bus));
  MutexLock lk(c->mu_);
  c->session_ = std::move(s).value();
  c->lastTry_ = std::chrono::steady_clock::now();
  return c;
}

MutterClipboard::~MutterClipboard() = default;

// Returns the current session while lost() is ok. Otherwise it tries at most one restart per
// kRetryEvery; a failed restart leaves session_ empty with lastTry_ updated.
Result<std::shared_ptr<MutterSession>> MutterClipboard::session() {
  MutexLock lk(mu_);
  if (session_ && session_->lost().ok()) return session_;
  auto now = std::chrono::steady_clock::now();
  if (now - lastTry_ < kRetryEvery) return Error::New("GNOME pano oturumu yeniden kuruluyor");
  lastTry_ = now;
  if (session_) log::Printf("[CLIPBOARD] GNOME pano oturumu bitti ({}): yeniden başlatılıyor", session_->lost());
  session_.reset();
  auto s = startSession(bus_);
  if (!s.ok()) return s.error();
  session_ = std::move(s).value();
  return session_;
}

// Any failure, whether no session or a failed reading, gives an empty string.
std::string MutterClipboard::Read() {
  auto s = session();
  if (!s.ok()) return "";
  auto text = (*s)->ClipboardText(ClipboardMaxText);
  return text.ok() ? *text : std::string();
}

Error MutterClipboard::Write(const std::string& text) {
  // Oversized text is refused before any session is started or restarted.
  if (text.size() > ClipboardMaxText) return Errorf("pano metni {} bayttan uzun", ClipboardMaxText);
  auto s = session();
  if (!s.ok()) return s.error();
  return (*s)->SetClipboardText(text);
}

}  // namespace tolvex
