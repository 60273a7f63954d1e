// SPDX-License-Identifier: Apache-2.0
// DesktopInput: pointer and keyboard input that goes through the same desktop session as
// the capture (GNOME's remote-desktop session), handed out by the DisplayBackend that holds
// that session. InputController tries it after uinput and before the wlroots devices.
//
// Positions are in the desktop's coordinates; the back end places them on its monitors.
// Not thread-safe: one thread at a time (the session's input worker) calls it.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace tolvex {

class DesktopInput {
 public:
  virtual ~DesktopInput() = default;
  // For the log ("GNOME (mutter RemoteDesktop)").
  virtual std::string Name() const = 0;
  virtual Error MoveTo(int x, int y) = 0;
  // Linux button codes (BTN_LEFT 0x110, BTN_RIGHT 0x111, BTN_MIDDLE 0x112).
  virtual Error Button(uint32_t linux_button, bool down) = 0;
  // One wheel notch: direction < 0 down, otherwise up.
  virtual Error Scroll(int direction) = 0;
  // Linux evdev key code.
  virtual Error Key(uint32_t linux_code, bool down) = 0;
  // Types one character (press and release).
  virtual Error Type(char32_t c) = 0;
};

}  // namespace tolvex
