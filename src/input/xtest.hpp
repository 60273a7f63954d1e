// SPDX-License-Identifier: Apache-2.0
// Input injected straight into an X server through its XTEST extension: no helper program
// is started, so a pointer move costs one small request on a connection of our own.
//
// One injector is used by one thread at a time (the input worker); it may be created on
// another thread and handed over. Requests are flushed at once, not waited for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace tolvex {

class XTestInjector {
 public:
  virtual ~XTestInjector() = default;
  // Absolute pointer position in the virtual desktop.
  virtual Error Move(int64_t x, int64_t y) = 0;
  // X button numbers: 1 left, 2 middle, 3 right, 4 wheel up, 5 wheel down.
  virtual Error Button(unsigned button, bool down) = 0;
  // A key by its keysym name ("a", "Return", "Control_L"); an error when the server's
  // keyboard map has no key for it.
  virtual Error Key(const std::string& keysym, bool down) = 0;
  // Types one printable ASCII character (press and release, with Shift when the character is
  // on the key's shifted level). An error, and nothing sent, when the keyboard map has no key
  // for it or a modifier other than Num Lock is in effect (what the key gives then is not
  // known here).
  virtual Error Type(char32_t c) = 0;
  // The display name, for the log line.
  virtual std::string Name() const = 0;
};

// Opens the X server named by display (empty: $DISPLAY). Fails when there is none or it
// has no XTEST extension.
Result<std::unique_ptr<XTestInjector>> OpenXTest(const std::string& display = "");

}  // namespace tolvex
