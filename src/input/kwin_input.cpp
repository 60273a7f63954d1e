// SPDX-License-Identifier: Apache-2.0
#include "input/kwin_input.hpp"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "input/wayland_keymap.hpp"
#include "util/kwin_globals.hpp"
#include "wayland/fake-input-client-protocol.h"

namespace tolvex {

namespace {
// Versions: 3 brought absolute motion, 4 keys.
constexpr uint32_t kFakeInputVersion = 4;
}  // namespace

// Owns the display connection, the registry and the bound fake-input object. The destructor frees
// them in reverse order of creation, fake object first and display last, so each proxy is
// destroyed while its display is still connected.
struct KWinInput::State {
  wl_display* dpy = nullptr;
  wl_registry* registry = nullptr;
  org_kde_kwin_fake_input* fake = nullptr;
  // The version actually bound. It is the lower of the advertised version and kFakeInputVersion.
  uint32_t fakeVersion = 0;
  bool kdeGlobals = false;  // KWin's own globals: this is KWin
  std::unique_ptr<TypingKeymap> keymap;

  ~State() {
    if (fake) org_kde_kwin_fake_input_destroy(fake);
    if (registry) wl_registry_destroy(registry);
    if (dpy) wl_display_disconnect(dpy);
  }
  // EAGAIN means the socket buffer is full and the requests stay queued in libwayland, so it is
  // not reported. Any other failure is returned with its errno.
  Error flush() {
    if (wl_display_flush(dpy) < 0 && errno != EAGAIN) return ErrnoError("kwin input: write to the compositor", errno);
    return {};
  }
};

namespace {

// Runs once per advertised global during Open's first roundtrip. Fake input is bound at the lower
// version: a compositor offering 5 is bound at 4, and one offering 3 is bound at 3, which Open
// then rejects.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* st = static_cast<KWinInput::State*>(data);
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
    st->fakeVersion = std::min(version, kFakeInputVersion);
    st->fake = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, st->fakeVersion));
  } else if (IsKWinGlobal(interface)) {
    st->kdeGlobals = true;
  }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

}  // namespace

KWinInput::KWinInput(std::unique_ptr<State> st) : st_(std::move(st)) {}
KWinInput::~KWinInput() = default;

// Connects, collects the globals in one roundtrip, then requires fake input at version 4, builds
// the typing keymap and authenticates. Any early return frees State, whose destructor closes
// whatever was already opened.
Result<std::unique_ptr<KWinInput>> KWinInput::Open(const std::string& socket) {
  auto st = std::make_unique<State>();
  st->dpy = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
  // wl_display_connect can fail without setting errno. The error then falls back to ENOENT so it
  // always carries a code.
  if (!st->dpy) return ErrnoError("kwin input: cannot connect to the compositor", errno ? errno : ENOENT);
  st->registry = wl_display_get_registry(st->dpy);
  // Static, because libwayland keeps this listener pointer for as long as the registry lives.
  static const wl_registry_listener kListener = {.global = onGlobal, .global_remove = onGlobalRemove};
  wl_registry_add_listener(st->registry, &kListener, st.get());
  if (wl_display_roundtrip(st->dpy) < 0) return Error::New("kwin input: connection to the compositor lost");
  if (!st->fake) {
    // Fake input is absent, but KDE's own globals are present. ErrKWinHidden is returned instead
    // of the generic error so the caller can explain authorisation.
    if (st->kdeGlobals) return ErrKWinHidden;
    return Error::New("kwin input: the compositor offers no org_kde_kwin_fake_input");
  }
  if (st->fakeVersion < kFakeInputVersion) {
    return Errorf("kwin input: org_kde_kwin_fake_input version {} (keys need {})", st->fakeVersion, kFakeInputVersion);
  }
  auto keymap = TypingKeymap::New();
  if (!keymap.ok()) return Wrap(keymap.error(), "kwin input: %w");
  st->keymap = std::move(keymap).value();
  org_kde_kwin_fake_input_authenticate(st->fake, "tolvex-remote", "uzak masaüstü denetimi");
  // This roundtrip waits until the compositor has processed authenticate. A broken connection at
  // this point is reported as a refusal.
  if (wl_display_roundtrip(st->dpy) < 0) return Error::New("kwin input: KWin refused fake input");
  return std::unique_ptr<KWinInput>(new KWinInput(std::move(st)));
}

Error KWinInput::MoveTo(int x, int y) {
  // Whole pixels are converted to wl_fixed before sending.
  org_kde_kwin_fake_input_pointer_motion_absolute(st_->fake, wl_fixed_from_int(x), wl_fixed_from_int(y));
  return st_->flush();
}

Error KWinInput::Button(uint32_t linux_button, bool down) {
  org_kde_kwin_fake_input_button(st_->fake, linux_button,
                                 down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  return st_->flush();
}

// One call sends one vertical axis event. A negative direction sends +15, and zero or a positive
// direction sends -15.
Error KWinInput::Scroll(int direction) {
  // Wheel down is a positive vertical value; one notch is 15 units.
  org_kde_kwin_fake_input_axis(st_->fake, WL_POINTER_AXIS_VERTICAL_SCROLL, wl_fixed_from_int(direction < 0 ? 15 : -15));
  return st_->flush();
}

Error KWinInput::Key(uint32_t linux_code, bool down) {
  // Codes of 0 or above KEY_MAX are rejected before anything is sent.
  if (linux_code == 0 || linux_code > KEY_MAX) return Errorf("kwin input: bad key code {}", linux_code);
  org_kde_kwin_fake_input_keyboard_key(st_->fake, linux_code,
                                       down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  return st_->flush();
}

// Finds the key and modifier mask that produce c. Shift is the only modifier allowed, and if the
// keymap has no Shift the mask is 0, so any modifier is refused. The sequence is Shift down, key
// down, key up, Shift up.
Error KWinInput::Type(char32_t c) {
  auto stroke = st_->keymap->Find(c);
  if (!stroke) return Errorf("kwin input: no key types U+{:04X}", static_cast<uint32_t>(c));
  xkb_mod_index_t shiftIdx = xkb_keymap_mod_get_index(st_->keymap->keymap(), XKB_MOD_NAME_SHIFT);
  xkb_mod_mask_t shift = shiftIdx == XKB_MOD_INVALID ? 0 : (xkb_mod_mask_t{1} << shiftIdx);
  if ((stroke->mods & ~shift) != 0) return Errorf("kwin input: no plain key types U+{:04X}", static_cast<uint32_t>(c));
  bool withShift = (stroke->mods & shift) != 0;
  if (withShift) {
    if (Error err = Key(KEY_LEFTSHIFT, true); !err.ok()) return err;
  }
  // The key is released only if its press succeeded.
  Error err = Key(stroke->code, true);
  if (err.ok()) err = Key(stroke->code, false);
  if (withShift) {
    // Shift is released even after an earlier failure, so it is never left held. Its error is kept
    // only when nothing failed before it.
    if (Error e2 = Key(KEY_LEFTSHIFT, false); err.ok()) err = e2;
  }
  return err;
}

// Blocks for one full round trip, so every request sent earlier has been handled when it returns.
Error KWinInput::Sync() {
  if (wl_display_roundtrip(st_->dpy) < 0) return Error::New("kwin input: connection to the compositor lost");
  return {};
}

}  // namespace tolvex
