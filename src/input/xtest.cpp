// SPDX-License-Identifier: Apache-2.0
#include "input/xtest.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace tolvex {
namespace {

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN / 2, INT_MAX / 2)); }

class X11XTest : public XTestInjector {
 public:
  X11XTest(Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {}
  ~X11XTest() override { XCloseDisplay(dpy_); }

  Error Move(int64_t x, int64_t y) override {
    XTestFakeMotionEvent(dpy_, -1, clampInt(x), clampInt(y), CurrentTime);
    return flush();
  }

  Error Button(unsigned button, bool down) override {
    if (button < 1 || button > 5) return Errorf("xtest: button {} out of range", button);
    XTestFakeButtonEvent(dpy_, button, down ? True : False, CurrentTime);
    return flush();
  }

  Error Key(const std::string& keysym, bool down) override {
    KeySym ks = XStringToKeysym(keysym.c_str());
    if (ks == NoSymbol) return Errorf("xtest: unknown keysym {}", keysym);
    KeyCode kc = XKeysymToKeycode(dpy_, ks);
    if (kc == 0) return Errorf("xtest: no key for {}", keysym);
    XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime);
    return flush();
  }

  Error Type(char32_t c) override {
    if (c < 0x20 || c > 0x7e) return Errorf("xtest: U+{:04X} is not typed through the keymap", static_cast<uint32_t>(c));
    // The keysyms of printable ASCII are the characters' codes.
    const KeySym ks = static_cast<KeySym>(c);
    const KeyCode kc = XKeysymToKeycode(dpy_, ks);
    if (kc == 0) return Errorf("xtest: no key for U+{:04X}", static_cast<uint32_t>(c));
    bool shifted;
    if (XkbKeycodeToKeysym(dpy_, kc, 0, 0) == ks) shifted = false;
    else if (XkbKeycodeToKeysym(dpy_, kc, 0, 1) == ks) shifted = true;
    else return Errorf("xtest: U+{:04X} is on no plain or shifted level", static_cast<uint32_t>(c));
    const KeyCode shift = shifted ? XKeysymToKeycode(dpy_, XK_Shift_L) : 0;
    if (shifted && shift == 0) return Error::New("xtest: no Shift key");
    XkbStateRec st{};
    if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return Error::New("xtest: keyboard state unknown");
    // Num Lock (Mod2) leaves the printable keys alone; any other modifier would change what the
    // key does (the program clears them first).
    if (st.mods & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask))
      return Error::New("xtest: a modifier is in effect");
    if (shift) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
    return flush();
  }

  std::string Name() const override { return name_; }

 private:
  Error flush() {
    // XFlush sends the request without waiting for the server; it fails only when the
    // connection is gone.
    if (XFlush(dpy_) < 0) return Error::New("xtest: connection lost");
    return {};
  }

  Display* dpy_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<XTestInjector>> OpenXTest(const std::string& display) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return Error::New("xtest: no X display (DISPLAY is empty)");
    name = env;
  }
  Display* dpy = XOpenDisplay(name.c_str());
  if (!dpy) return Errorf("xtest: cannot open display {}", name);
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    return Errorf("xtest: display {} has no XTEST extension", name);
  }
  // Our own fake events must not be held back by an earlier grab of this client.
  XTestGrabControl(dpy, True);
  return std::unique_ptr<XTestInjector>(std::make_unique<X11XTest>(dpy, name));
}

}  // namespace tolvex
