// SPDX-License-Identifier: Apache-2.0
// WaylandInput: pointer and keyboard input on a wlroots compositor through its virtual
// devices (wlr-virtual-pointer and virtual-keyboard), for desktops where uinput is out of
// reach.
//
// Both devices are made once, on Open(), and kept until the object goes away. The
// keyboard gets an xkb keymap (evdev rules, pc105, "us" layout; see TypingKeymap) built with libxkbcommon;
// key codes are Linux evdev codes, and the modifier state is tracked here and sent to the
// compositor after every key. Compositors take new devices in a little after the round
// trip that made them (on headless sway about 200 ms), so Open() waits kSettle before it
// returns. Pointer positions are in virtual-desktop (output layout) coordinates; absolute
// motion spans the layout's bounding box, which the caller passes in.
//
// Not thread-safe: one thread at a time (the session's input worker) calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/display.hpp"
#include "util/error.hpp"

namespace tolvex {

class WaylandInput {
 public:
  static constexpr std::chrono::milliseconds kSettle{200};

  // socket: as for WaylandDisplay (empty means $WAYLAND_DISPLAY). Fails when the
  // compositor is unreachable or lacks either virtual-device manager or a seat.
  static Result<std::unique_ptr<WaylandInput>> Open(const std::string& socket = "");
  ~WaylandInput();
  WaylandInput(const WaylandInput&) = delete;
  WaylandInput& operator=(const WaylandInput&) = delete;

  // Moves the pointer to (x, y) of the virtual desktop, whose bounding box (the union of
  // the outputs' bounds) is desktop; positions outside are held at its edge.
  Error MoveTo(int x, int y, const Rect& desktop);
  // Linux button codes (BTN_LEFT 0x110, BTN_RIGHT 0x111, BTN_MIDDLE 0x112).
  Error Button(uint32_t linux_button, bool down);
  // One wheel notch: direction < 0 down, otherwise up.
  Error Scroll(int direction);
  // Linux evdev key code (KEY_A 30, KEY_LEFTSHIFT 42 ...).
  Error Key(uint32_t linuxCode, bool down);
  // Types one character (a press and release of its key, with the modifiers it needs). A
  // character the layout lacks is put on a spare key first: the keymap is sent again.
  Error Type(char32_t c);
  // Returns once the compositor has handled everything sent so far (one round trip, with a
  // 2 s deadline).
  Error Sync();

  struct State;

 private:
  explicit WaylandInput(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace tolvex
