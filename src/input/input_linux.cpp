// SPDX-License-Identifier: Apache-2.0
#include "input/input_linux.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "capture/display.hpp"
#include "input/keytables.hpp"
#include "input/kwin_input.hpp"
#include "input/uinput.hpp"
#include "input/wayland_input.hpp"
#include "input/xtest.hpp"
#include "protocol/data_frame.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace tolvex {
namespace {

std::atomic<bool> processUnicodeWarningShown{false};

const Error ErrNoInputTool = Error::New("no input tool available");
const Error ErrNoWaylandDisplay = Error::New("WAYLAND_DISPLAY is not set");

// Pointer positions come from the network: add without overflow (wrapping like the
// fixed-width arithmetic of the wire format) so that absurd values cannot trap.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The button argument of the programs: "2" middle, "3" right, "1" for every other number.
std::string programButton(int64_t b) { return b == 2 ? "2" : b == 3 ? "3" : "1"; }
int64_t heldButton(int64_t b) { return b == 2 || b == 3 ? b : 1; }

// Decodes s as UTF-8 into code points; a byte that starts no valid sequence counts as
// one U+FFFD, as the viewer's text would read after a lenient decode.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t len = DecodeRune(s, i, &r);
    out.push_back(len == 0 ? char32_t{0xFFFD} : r);
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string encodeUtf8(char32_t r) {
  std::string s;
  if (r < 0x80) {
    s.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (r >> 6)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (r >> 12)));
    s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (r >> 18)));
    s.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
  return s;
}

// Network positions held within what the Wayland back end can take; it clamps to the
// layout itself.
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN / 2, INT_MAX / 2)); }

Result<std::unique_ptr<DesktopInput>> openKWinFromEnv() {
  const char* socket = std::getenv("WAYLAND_DISPLAY");
  if (!socket || !*socket) return ErrNoWaylandDisplay;
  auto k = KWinInput::Open(socket);
  if (!k.ok()) return k.error();
  return std::unique_ptr<DesktopInput>(std::move(k).value());
}

Result<std::unique_ptr<WaylandInput>> openWaylandFromEnv() {
  const char* socket = std::getenv("WAYLAND_DISPLAY");
  if (!socket || !*socket) return ErrNoWaylandDisplay;
  return WaylandInput::Open(socket);
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

InputController::InputController(InputEnv env)
    : sys_(env.sys ? *env.sys : RealUinputSys()),
      runner_(env.runner ? *env.runner : RealProcessRunner()),
      clock_(env.clock ? *env.clock : RealClock()),
      displays_(env.displays),
      euid_(env.euid ? std::move(env.euid) : std::function<uid_t()>([] { return ::geteuid(); })),
      warningOut_(env.warningOut ? std::move(env.warningOut)
                                   : std::function<void(std::string_view)>(writeStderr)),
      unicodeWarningShown_(env.unicodeWarningShown ? *env.unicodeWarningShown
                                                       : processUnicodeWarningShown),
      openXTest_(std::move(env.openXTest)),
      openKWin_(env.openKWin ? std::move(env.openKWin) : openKWinFromEnv),
      openWayland_(env.openWayland ? std::move(env.openWayland) : openWaylandFromEnv) {}

InputController::~InputController() {
  destroyDevice(sys_, kbdFd_);
  destroyDevice(sys_, ptrFd_);
}

std::unique_ptr<InputController> InputController::NewInputController(InputEnv env) {
  std::unique_ptr<InputController> ic(new InputController(std::move(env)));
  auto [w, h] = ic->getVirtualScreenBounds();
  ic->screenW_ = w;
  ic->screenH_ = h;

  DeviceResult kbd = createKeyboardDevice(ic->sys_);
  DeviceResult ptr = createPointerDevice(ic->sys_, w, h);  // attempted even when kbd failed
  ic->lookUpPrograms();
  std::string programs = ic->useXdotool_ && ic->useXte_ ? "xdotool, xte"
                         : ic->useXdotool_              ? "xdotool"
                         : ic->useXte_                  ? "xte"
                                                        : "none";
  if (kbd.err.ok() && ptr.err.ok()) {
    ic->kbdFd_ = kbd.fd;
    ic->ptrFd_ = ptr.fd;
    ic->useUinput_ = true;
    ic->clock_.SleepFor(kUinputSettle);
    log::Printf("[INPUT] uinput (kbd fd={}, ptr fd={}, virtual desktop={}x{}); programs: {}", ic->kbdFd_,
                ic->ptrFd_, w, h, programs);
    return ic;
  }
  destroyDevice(ic->sys_, kbd.fd);
  destroyDevice(ic->sys_, ptr.fd);
  // Both devices fail alike (the device node); the keyboard's error names it.
  std::string why = fmt::format("uinput unavailable: {}", kbd.err.ok() ? ptr.err : kbd.err);
  // GNOME: input through the same remote-desktop session as the capture.
  if (ic->displays_) {
    if (auto d = ic->displays_->OpenInput()) {
      ic->desktop_ = std::move(d);
      log::Printf("[INPUT] {}; {}; programs: {}", ic->desktop_->Name(), why, programs);
      return ic;
    }
  }
  // KDE Plasma: KWin's fake input, offered to trusted programs only.
  if (auto kw = ic->openKWin_(); kw.ok()) {
    ic->desktop_ = std::move(kw).value();
    log::Printf("[INPUT] {}; {}; programs: {}", ic->desktop_->Name(), why, programs);
    return ic;
  } else if (Is(kw.error(), ErrKWinHidden)) {
    log::Printf("[INPUT] KWin (KDE Plasma) klavye/fare protokolünü (org_kde_kwin_fake_input) bu programdan gizliyor. "
                "İzin için paketin kurduğu /usr/share/applications/tolvex-remote.desktop dosyası gerekir "
                "(Exec=/usr/bin/tolvex-remote, X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
                "zkde_screencast_unstable_v1); agent o yoldan başlatılmalı, kurduktan sonra oturumu yeniden açın");
    why += "; KWin fake input hidden from this program";
  }
  // On a wlroots compositor its own virtual devices reach every window; XTEST would reach
  // XWayland's windows only.
  auto wl = ic->openWayland_();
  if (wl.ok()) {
    ic->wayland_ = std::move(wl).value();
    ic->layout_ = ic->layoutBox();
    log::Printf("[INPUT] Wayland virtual pointer and keyboard (pointer area {}x{} at {},{}); {}; programs: {}",
                ic->layout_.Width(), ic->layout_.Height(), ic->layout_.minX, ic->layout_.minY, why, programs);
    return ic;
  }
  if (!Is(wl.error(), ErrNoWaylandDisplay)) why += fmt::format("; Wayland input unavailable: {}", wl.error());
  // XTEST comes before the programs: no process per event, and the pointer keeps up.
  auto xt = ic->openXTest_ ? ic->openXTest_() : OpenXTest();
  if (xt.ok()) {
    ic->xtest_ = std::move(xt).value();
    log::Printf("[INPUT] XTest on {}; {}; programs: {}", ic->xtest_->Name(), why, programs);
  } else {
    log::Printf("[INPUT] {}; {}; XTest unavailable: {}; programs: {}", ic->IsAvailable() ? "programs only" : "none",
                why, xt.error(), programs);
  }
  if (!ic->IsAvailable()) ic->printInputPermissionWarning(kbd.err);
  return ic;
}

void InputController::lookUpPrograms() {
  useXdotool_ = runner_.LookPath("xdotool").has_value();
  useXte_ = runner_.LookPath("xte").has_value();
}

std::pair<int, int> InputController::getVirtualScreenBounds() {
  int n = displays_ ? displays_->NumDisplays() : 0;
  if (n <= 0) return {1920, 1080};
  // The desktop is taken to start at (0, 0): only the far edges count.
  int w = 0, h = 0;
  for (int i = 0; i < n; ++i) {
    Rect b = displays_->Bounds(i);
    w = std::max(w, b.maxX);
    h = std::max(h, b.maxY);
  }
  if (w <= 0) w = 1920;
  if (h <= 0) h = 1080;
  return {w, h};
}

Rect InputController::layoutBox() {
  int n = displays_ ? displays_->NumDisplays() : 0;
  Rect box;
  bool any = false;
  for (int i = 0; i < n; ++i) {
    Rect b = displays_->Bounds(i);
    if (b.Width() <= 0 || b.Height() <= 0) continue;
    if (!any) {
      box = b;
      any = true;
    } else {
      box = Rect{std::min(box.minX, b.minX), std::min(box.minY, b.minY), std::max(box.maxX, b.maxX),
                 std::max(box.maxY, b.maxY)};
    }
  }
  if (!any) box = Rect{0, 0, 1920, 1080};
  return box;
}

void InputController::printInputPermissionWarning(const Error& uinput_err) {
  std::string rule;
  for (int i = 0; i < 70; ++i) rule += "═";
  std::string out;
  auto line = [&](std::string_view s) {
    out.append(s);
    out.push_back('\n');
  };
  line("");
  line(rule);
  line(msg::Get(msg::kInputWarningTitle));
  line(rule);
  line("");
  line(msg::Get(msg::kInputWarningViewOnly));
  line(msg::Format(msg::kInputWarningReason, uinput_err));
  line("");
  // Root needs the module, not a group; everyone else a right to the device.
  line(msg::Get(euid_() != 0 ? msg::kInputWarningUserFix : msg::kInputWarningRootFix));
  line("");
  line(rule);
  line("");
  warningOut_(out);
}

bool InputController::IsAvailable() const { return useUinput_ || desktop_ || wayland_ || xtest_ || useXdotool_ || useXte_; }

void InputController::SetDisplayOffset(int x, int y) {
  offsetX_ = x;
  offsetY_ = y;
}

Error InputController::UpdateScreenResolution(int /*width*/, int /*height*/) {
  if (wayland_) {
    // Absolute motion spans the whole layout: a moved or added output changes the mapping.
    Rect box = layoutBox();
    if (box != layout_) {
      layout_ = box;
      log::Printf("[INPUT] pointer area updated: {}x{} at {},{} (output layout)", box.Width(), box.Height(),
                  box.minX, box.minY);
    }
    return {};
  }
  if (!useUinput_) return {};
  auto [w, h] = getVirtualScreenBounds();
  if (w == screenW_ && h == screenH_) return {};
  destroyDevice(sys_, ptrFd_);
  ptrFd_ = -1;
  screenW_ = w;
  screenH_ = h;
  DeviceResult ptr = createPointerDevice(sys_, w, h);
  if (!ptr.err.ok()) return Wrap(ptr.err, "pointer device recreate failed: %w");
  ptrFd_ = ptr.fd;
  clock_.SleepFor(kUinputSettle);
  log::Printf("[INPUT] pointer device updated: {}x{} (virtual desktop)", w, h);
  return {};
}

void InputController::Close() {
  destroyDevice(sys_, kbdFd_);
  kbdFd_ = -1;
  destroyDevice(sys_, ptrFd_);
  ptrFd_ = -1;
  useUinput_ = false;
  desktop_.reset();
  if (wayland_) {
    wayland_.reset();
    log::Printf("[INPUT] Wayland virtual devices closed");
  }
  log::Printf("[INPUT] uinput devices closed");
}

// ---- uinput device operations ----

Error InputController::moveMouseUinput(int64_t x, int64_t y) {
  // The axis values are 32-bit; positions are written without scaling or clamping.
  auto ax = static_cast<int32_t>(static_cast<uint32_t>(wrapAdd(x, offsetX_)));
  auto ay = static_cast<int32_t>(static_cast<uint32_t>(wrapAdd(y, offsetY_)));
  if (auto err = emitEvent(sys_, ptrFd_, _EV_ABS, _ABS_X, ax); !err.ok()) return err;
  if (auto err = emitEvent(sys_, ptrFd_, _EV_ABS, _ABS_Y, ay); !err.ok()) return err;
  return syncEvent(sys_, ptrFd_);
}

Error InputController::mouseDownUinput(int64_t button) {
  if (auto err = emitEvent(sys_, ptrFd_, _EV_KEY, jsButtonToEvdev(button), 1); !err.ok()) return err;
  return syncEvent(sys_, ptrFd_);
}

Error InputController::mouseUpUinput(int64_t button) {
  if (auto err = emitEvent(sys_, ptrFd_, _EV_KEY, jsButtonToEvdev(button), 0); !err.ok()) return err;
  return syncEvent(sys_, ptrFd_);
}

Error InputController::mouseScrollUinput(int64_t direction) {
  if (auto err = emitEvent(sys_, ptrFd_, _EV_REL, _REL_WHEEL, direction < 0 ? -1 : 1); !err.ok()) return err;
  return syncEvent(sys_, ptrFd_);
}

Error InputController::keyDownUinput(uint16_t code) {
  if (auto err = emitEvent(sys_, kbdFd_, _EV_KEY, code, 1); !err.ok()) return err;
  return syncEvent(sys_, kbdFd_);
}

Error InputController::keyUpUinput(uint16_t code) {
  if (auto err = emitEvent(sys_, kbdFd_, _EV_KEY, code, 0); !err.ok()) return err;
  return syncEvent(sys_, kbdFd_);
}

Error InputController::sendKeyCombo(uint16_t code, bool /*ctrl*/, bool /*alt*/, bool /*shift*/) {
  // Only the key itself is tapped: the modifiers are held by their own keyboard frames.
  if (auto err = emitEvent(sys_, kbdFd_, _EV_KEY, code, 1); !err.ok()) return err;
  if (auto err = syncEvent(sys_, kbdFd_); !err.ok()) return err;
  if (auto err = emitEvent(sys_, kbdFd_, _EV_KEY, code, 0); !err.ok()) return err;
  return syncEvent(sys_, kbdFd_);
}

// ---- program back ends ----

Error InputController::run(const char* program, std::vector<std::string> args) {
  auto res = runner_.Run(program, args, "", kInputProgramTimeout);
  return res.ok() ? Error{} : res.error();
}

Error InputController::MoveMouse(int64_t x, int64_t y) {
  if (useUinput_) return moveMouseUinput(x, y);
  int64_t ax = wrapAdd(x, offsetX_), ay = wrapAdd(y, offsetY_);
  if (desktop_) return desktop_->MoveTo(clampInt(ax), clampInt(ay));
  if (wayland_) return wayland_->MoveTo(clampInt(ax), clampInt(ay), layout_);
  if (xtest_) return xtest_->Move(ax, ay);
  if (useXdotool_) return run("xdotool", {"mousemove", std::to_string(ax), std::to_string(ay)});
  if (useXte_) return run("xte", {fmt::format("mousemove {} {}", ax, ay)});
  return ErrNoInputTool;
}

Error InputController::MouseDown(int64_t button) {
  Error err = ErrNoInputTool;
  if (useUinput_) err = mouseDownUinput(button);
  else if (desktop_) err = desktop_->Button(jsButtonToEvdev(button), true);
  else if (wayland_) err = wayland_->Button(jsButtonToEvdev(button), true);
  else if (xtest_) err = xtest_->Button(static_cast<unsigned>(heldButton(button)), true);
  else if (useXdotool_) err = run("xdotool", {"mousedown", programButton(button)});
  else if (useXte_) err = run("xte", {"mousedown " + programButton(button)});
  if (err.ok()) heldButtons_.insert(heldButton(button));
  return err;
}

Error InputController::MouseUp(int64_t button) {
  Error err = ErrNoInputTool;
  if (useUinput_) err = mouseUpUinput(button);
  else if (desktop_) err = desktop_->Button(jsButtonToEvdev(button), false);
  else if (wayland_) err = wayland_->Button(jsButtonToEvdev(button), false);
  else if (xtest_) err = xtest_->Button(static_cast<unsigned>(heldButton(button)), false);
  else if (useXdotool_) err = run("xdotool", {"mouseup", programButton(button)});
  else if (useXte_) err = run("xte", {"mouseup " + programButton(button)});
  // Released or not, a later ReleaseHeld would only repeat what just failed.
  heldButtons_.erase(heldButton(button));
  return err;
}

Error InputController::MouseScroll(int64_t direction) {
  if (useUinput_) return mouseScrollUinput(direction);
  if (desktop_) return desktop_->Scroll(direction < 0 ? -1 : 1);
  if (wayland_) return wayland_->Scroll(direction < 0 ? -1 : 1);
  const std::string s = direction < 0 ? "5" : "4";
  if (xtest_) {
    const unsigned b = direction < 0 ? 5 : 4;
    if (auto err = xtest_->Button(b, true); !err.ok()) return err;
    return xtest_->Button(b, false);
  }
  if (useXdotool_) return run("xdotool", {"click", s});
  if (useXte_) return run("xte", {"mouseclick " + s});
  return ErrNoInputTool;
}

Error InputController::KeyDown(int64_t code) {
  Error err;
  if (useUinput_) {
    auto linuxCode = lookupLinuxKey(code);
    if (!linuxCode) return Errorf("unknown keycode: {}", code);
    err = keyDownUinput(*linuxCode);
  } else if (desktop_ || wayland_) {
    auto linuxCode = lookupLinuxKey(code);
    if (!linuxCode) return Errorf("unknown keycode: {}", code);
    err = desktop_ ? desktop_->Key(*linuxCode, true) : wayland_->Key(*linuxCode, true);
  } else {
    std::string name = keycodeToXdotool(code);
    if (name.empty()) return Errorf("unknown keycode: {}", code);
    if (xtest_) err = xtest_->Key(name, true);
    else if (useXdotool_) err = run("xdotool", {"keydown", name});
    else if (useXte_) err = run("xte", {"keydown " + name});
    else err = ErrNoInputTool;
  }
  if (err.ok()) heldKeys_.insert(code);
  return err;
}

Error InputController::KeyUp(int64_t code) {
  heldKeys_.erase(code);
  if (useUinput_) {
    auto linuxCode = lookupLinuxKey(code);
    if (!linuxCode) return Errorf("unknown keycode: {}", code);
    return keyUpUinput(*linuxCode);
  }
  if (desktop_ || wayland_) {
    auto linuxCode = lookupLinuxKey(code);
    if (!linuxCode) return Errorf("unknown keycode: {}", code);
    return desktop_ ? desktop_->Key(*linuxCode, false) : wayland_->Key(*linuxCode, false);
  }
  std::string name = keycodeToXdotool(code);
  if (name.empty()) return Errorf("unknown keycode: {}", code);
  if (xtest_) return xtest_->Key(name, false);
  if (useXdotool_) return run("xdotool", {"keyup", name});
  if (useXte_) return run("xte", {"keyup " + name});
  return ErrNoInputTool;
}

Error InputController::ReleaseHeld() {
  Error first;
  // Copies: KeyUp and MouseUp take the entries out as they go.
  for (int64_t code : std::set<int64_t>(heldKeys_)) {
    if (Error err = KeyUp(code); !err.ok() && first.ok()) first = err;
  }
  for (int64_t b : std::set<int64_t>(heldButtons_)) {
    if (Error err = MouseUp(b); !err.ok() && first.ok()) first = err;
  }
  return first;
}

Error InputController::sendKeyComboXdotool(int64_t code, bool /*ctrl*/, bool /*alt*/,
                                           bool /*shift*/) {
  std::string name = keycodeToXdotool(code);
  if (name.empty()) return Errorf("unknown keycode for combo: {}", code);
  if (xtest_) {
    if (auto err = xtest_->Key(name, true); !err.ok()) return err;
    return xtest_->Key(name, false);
  }
  if (!useXdotool_) return Errorf("xdotool not available for combo");
  // No modifier is named: Control/Alt are already held through their own frames.
  return run("xdotool", {"key", name});
}

Error InputController::typeUnicodeChar(const std::string& c) {
  if (!useXdotool_ && !useXte_) {
    if (runner_.LookPath("xdotool")) {
      useXdotool_ = true;
      msg::Log(msg::kInputXdotoolFound);
    } else if (runner_.LookPath("xte")) {
      useXte_ = true;
      msg::Log(msg::kInputXteFound);
    } else {
      if (!unicodeWarningShown_.exchange(true)) {
        msg::Log(msg::kInputUnicodeError, Quote(c));
        msg::Log(msg::kInputUnicodeFix);
      }
      return Errorf("cannot type Unicode character {}: xdotool or xte needed", Quote(c));
    }
  }
  // "--" ends xdotool's options, so a typed "-" is text and never an option.
  if (useXdotool_) return run("xdotool", {"type", "--clearmodifiers", "--", c});
  return run("xte", {"str " + c});
}

// ---- dispatch ----

Error InputController::ProcessDataFrame(const DataFrame& df) {
  if (df.Type == FrameTypeMouse) return processMouseFrame(df);
  if (df.Type == FrameTypeKeyboard) return processKeyboardFrame(df);
  return {};
}

Error InputController::processMouseFrame(const DataFrame& df) {
  switch (df.MouseAction) {
    case 0:
      return MoveMouse(df.MouseX, df.MouseY);
    case 1:
      if (auto err = MoveMouse(df.MouseX, df.MouseY); !err.ok()) return err;
      return MouseDown(df.MouseBtn);
    case 2:
      if (auto err = MoveMouse(df.MouseX, df.MouseY); !err.ok()) return err;
      return MouseUp(df.MouseBtn);
    case 3:
      return MouseScroll(df.MouseBtn);
    default:
      return {};
  }
}

Error InputController::processKeyboardFrame(const DataFrame& df) {
  const bool mod = df.KeyCode == 16 || df.KeyCode == 17 || df.KeyCode == 18;
  const bool ctrlOrAlt = df.KeyCtrl || df.KeyAlt;

  if (ctrlOrAlt && !mod) {
    if (df.KeyAction == 1) {
      if (!useUinput_ && !desktop_ && !wayland_) return sendKeyComboXdotool(df.KeyCode, df.KeyCtrl, df.KeyAlt, df.KeyShift);
      auto linuxCode = lookupLinuxKey(df.KeyCode);
      if (!linuxCode) return {};  // a combination outside the table is dropped
      if (desktop_) {
        if (auto err = desktop_->Key(*linuxCode, true); !err.ok()) return err;
        return desktop_->Key(*linuxCode, false);
      }
      if (wayland_) {
        // Only the key itself is tapped: the modifiers are held by their own frames.
        if (auto err = wayland_->Key(*linuxCode, true); !err.ok()) return err;
        return wayland_->Key(*linuxCode, false);
      }
      return sendKeyCombo(*linuxCode, df.KeyCtrl, df.KeyAlt, df.KeyShift);
    }
    if (df.KeyAction == 0) return {};  // the key was tapped on its press
  }

  if (!df.KeyChar.empty() && !ctrlOrAlt) {
    std::u32string runes = decodeUtf8(df.KeyChar);
    if (runes.size() == 1) {
      char32_t r = runes[0];
      if ((r >= 32 && r <= 126) || r >= 128) {
        // The compositor's keyboard types any character through its keymap; the programs
        // would reach XWayland's windows only.
        if (desktop_) {
          if (df.KeyAction == 1) return desktop_->Type(r);
          return {};
        }
        if (wayland_) {
          if (df.KeyAction == 1) return wayland_->Type(r);
          return {};
        }
        if (useXdotool_ || useXte_) {
          if (df.KeyAction != 1) return {};
          // Through XTEST when the keymap has the character: no program run per key.
          if (xtest_ && r <= 126 && xtest_->Type(r).ok()) return {};
          return typeUnicodeChar(encodeUtf8(r));
        }
        if (r >= 128 && df.KeyAction == 1) return typeUnicodeChar(encodeUtf8(r));
      }
    }
  }

  if (df.KeyAction == 0) return KeyUp(df.KeyCode);
  if (df.KeyAction == 1) return KeyDown(df.KeyCode);
  return {};
}

}  // namespace tolvex
