// SPDX-License-Identifier: Apache-2.0
// InputController: turns the viewer's pointer and keyboard frames into input on the host's
// desktop. Back ends in order of preference: the two uinput virtual devices (keyboard and
// absolute pointer), the display back end's own desktop session (GNOME's remote desktop,
// DisplayBackend::OpenInput), KWin's fake input (KDE Plasma), a wlroots compositor's virtual pointer and keyboard (WAYLAND_DISPLAY;
// they also type characters through their keymap), the X server's XTEST extension, the
// program xdotool, the program xte (the programs also type characters). Creation never fails: with no back end at all
// IsAvailable() is false and an operator warning explains what to do.
//
// Lifecycle: one controller per host session or console connection. After creation one
// thread at a time calls it (the session's InputWorker, or the owner's loop), one frame at
// a time, waiting for every child program before the next frame. Close() must not overlap
// those calls. No lock is taken inside. The controller remembers the keys and buttons it
// pressed and has not released, so ReleaseHeld() can let go of them when a viewer leaves.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/display.hpp"
#include "util/error.hpp"

namespace tolvex {

class Clock;
class DisplayBackend;
class ProcessRunner;
class UinputSys;
class WaylandInput;
class XTestInjector;
struct DataFrame;

// A helper program that has not ended after this long is killed and its frame fails with
// "<program>: timed out after 5s", so a hung xdotool cannot freeze the message loop.
inline constexpr std::chrono::milliseconds kInputProgramTimeout = std::chrono::seconds(5);

// Settle time after creating uinput devices, before the desktop sees their first event.
inline constexpr std::chrono::milliseconds kUinputSettle = std::chrono::milliseconds(200);

// The platform parts the controller uses; every field has the real default.
struct InputEnv {
  UinputSys* sys = nullptr;             // nullptr: the real system calls
  ProcessRunner* runner = nullptr;      // nullptr: the real fork/exec runner
  Clock* clock = nullptr;               // nullptr: RealClock(), for the 200 ms settle waits
  // The grabber's display list (ScreenCapture::backend()), for the virtual desktop size;
  // must outlive the controller. nullptr: no display known (1920x1080 desktop).
  DisplayBackend* displays = nullptr;
  std::function<uid_t()> euid;          // empty: geteuid()
  // Receives the permission warning block; empty: written to standard error.
  std::function<void(std::string_view)> warningOut;
  // Set once the missing-program warning of text typing has been logged; nullptr: the
  // process-wide flag (the warning is shown once per process).
  std::atomic<bool>* unicodeWarningShown = nullptr;
  // Opens the XTEST back end, tried when uinput is not usable; empty: OpenXTest on $DISPLAY.
  std::function<Result<std::unique_ptr<XTestInjector>>()> openXTest;
  // Opens KDE's fake input, tried after the display back end's own session and before the
  // wlroots devices; empty: the compositor named by $WAYLAND_DISPLAY, when that is set.
  std::function<Result<std::unique_ptr<DesktopInput>>()> openKWin;
  // Opens the Wayland back end, tried when uinput is not usable, before XTEST; empty: the
  // compositor named by $WAYLAND_DISPLAY, when that is set.
  std::function<Result<std::unique_ptr<WaylandInput>>()> openWayland;
};

class InputController {
 public:
  // Probes and sets up the back ends; never fails.
  static std::unique_ptr<InputController> NewInputController(InputEnv env = {});
  // Removes devices still present (without logging); owners call Close() first.
  ~InputController();
  InputController(const InputController&) = delete;
  InputController& operator=(const InputController&) = delete;

  // True when uinput, xdotool or xte can be used.
  bool IsAvailable() const;
  // Origin of the selected display in the virtual desktop; added to every pointer position.
  void SetDisplayOffset(int x, int y);
  // Re-creates the pointer device when the virtual desktop's size changed since the last
  // fit (the selected display's size passed here does not enter the decision). Fails with
  // "pointer device recreate failed: ..."; the keyboard keeps working then.
  Error UpdateScreenResolution(int width, int height);
  // Removes both devices and stops using uinput; the programs stay usable.
  void Close();

  // Injects a pointer (kind 2) or keyboard (kind 3) frame; every other kind is ignored.
  Error ProcessDataFrame(const DataFrame& df);
  // Releases every key and button pressed through this controller and not released since;
  // returns the first failure (the others are still tried).
  Error ReleaseHeld();
  // Keys (browser codes) and buttons (1, 2, 3) currently held, for tests.
  const std::set<int64_t>& heldKeys() const { return heldKeys_; }
  const std::set<int64_t>& heldButtons() const { return heldButtons_; }

  // Single operations on the active back end. Positions are display pixels.
  Error MoveMouse(int64_t x, int64_t y);
  Error MouseDown(int64_t button);
  Error MouseUp(int64_t button);
  Error MouseScroll(int64_t direction);  // < 0 down, otherwise up
  Error KeyDown(int64_t browser_code);
  Error KeyUp(int64_t browser_code);

  // State, for the owner's log lines and for tests.
  bool useUinput() const { return useUinput_; }
  bool useXdotool() const { return useXdotool_; }
  bool useXte() const { return useXte_; }
  bool useXTest() const { return xtest_ != nullptr; }
  bool useWayland() const { return wayland_ != nullptr; }
  bool useDesktop() const { return desktop_ != nullptr; }
  int kbdFd() const { return kbdFd_; }
  int ptrFd() const { return ptrFd_; }
  int screenW() const { return screenW_; }
  int screenH() const { return screenH_; }

 private:
  explicit InputController(InputEnv env);

  std::pair<int, int> getVirtualScreenBounds();
  // The bounding box of every display (the compositor's output layout), which absolute
  // pointer motion on Wayland spans.
  Rect layoutBox();
  void printInputPermissionWarning(const Error& uinput_err);
  void lookUpPrograms();

  Error processMouseFrame(const DataFrame& df);
  Error processKeyboardFrame(const DataFrame& df);
  Error typeUnicodeChar(const std::string& c);
  Error sendKeyComboXdotool(int64_t browser_code, bool ctrl, bool alt, bool shift);
  Error run(const char* program, std::vector<std::string> args);

  Error moveMouseUinput(int64_t x, int64_t y);
  Error mouseDownUinput(int64_t button);
  Error mouseUpUinput(int64_t button);
  Error mouseScrollUinput(int64_t direction);
  Error keyDownUinput(uint16_t linuxCode);
  Error keyUpUinput(uint16_t linuxCode);
  Error sendKeyCombo(uint16_t linuxCode, bool ctrl, bool alt, bool shift);

  UinputSys& sys_;
  ProcessRunner& runner_;
  Clock& clock_;
  DisplayBackend* displays_;
  std::function<uid_t()> euid_;
  std::function<void(std::string_view)> warningOut_;
  std::atomic<bool>& unicodeWarningShown_;
  std::function<Result<std::unique_ptr<XTestInjector>>()> openXTest_;
  std::function<Result<std::unique_ptr<DesktopInput>>()> openKWin_;
  std::function<Result<std::unique_ptr<WaylandInput>>()> openWayland_;

  int kbdFd_ = -1;
  int ptrFd_ = -1;
  int offsetX_ = 0;
  int offsetY_ = 0;
  int screenW_ = 0;
  int screenH_ = 0;
  bool useUinput_ = false;
  bool useXdotool_ = false;
  bool useXte_ = false;
  std::unique_ptr<DesktopInput> desktop_;  // set when the desktop session's input is used
  std::unique_ptr<WaylandInput> wayland_;  // set when the compositor's devices are used
  Rect layout_;                            // layoutBox() as of creation or the last re-fit
  std::unique_ptr<XTestInjector> xtest_;  // set when XTEST is the active back end
  std::set<int64_t> heldKeys_;
  std::set<int64_t> heldButtons_;
};

// Free-function form used by the session code.
inline std::unique_ptr<InputController> NewInputController(InputEnv env = {}) {
  return InputController::NewInputController(std::move(env));
}

}  // namespace tolvex
