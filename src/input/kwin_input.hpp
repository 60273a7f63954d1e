// SPDX-License-Identifier: Apache-2.0
// KWinInput: pointer and keyboard input on KDE Plasma's compositor (KWin) through its
// fake-input protocol (org_kde_kwin_fake_input), for Plasma Wayland sessions where uinput
// is out of reach.
//
// KWin offers the protocol only to clients it trusts: the executable must be the Exec= of
// an installed .desktop file that lists org_kde_kwin_fake_input in
// X-KDE-Wayland-Interfaces (the package installs one). Open() fails with ErrKWinHidden when
// the compositor is KWin but hides the protocol, so the caller can say how to authorise.
// Positions are KWin's global (logical) coordinates; characters are typed through the "us"
// layout's keys (a character it lacks fails).
//
// Not thread-safe: one thread at a time (the session's input worker) calls it.
#pragma once

#include <memory>
#include <string>

#include "capture/desktop_input.hpp"
#include "util/error.hpp"

namespace tolvex {

// The compositor is KWin (it offers KDE's own globals) but hides fake input from us.
inline const Error ErrKWinHidden = Error::New("KWin fake-input protocol hidden from this program");

class KWinInput : public DesktopInput {
 public:
  // socket: as for WaylandDisplay (empty means $WAYLAND_DISPLAY).
  static Result<std::unique_ptr<KWinInput>> Open(const std::string& socket = "");
  ~KWinInput() override;
  KWinInput(const KWinInput&) = delete;
  KWinInput& operator=(const KWinInput&) = delete;

  std::string Name() const override { return "KDE (KWin fake input)"; }
  Error MoveTo(int x, int y) override;
  Error Button(uint32_t linux_button, bool down) override;
  Error Scroll(int direction) override;
  Error Key(uint32_t linux_code, bool down) override;
  Error Type(char32_t c) override;
  // Returns once KWin has handled everything sent so far (one round trip).
  Error Sync();

  struct State;

 private:
  explicit KWinInput(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace tolvex
