// SPDX-License-Identifier: Apache-2.0
#include "input/wayland_input.hpp"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "input/wayland_keymap.hpp"
#include "wayland/virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland/wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace tolvex {

struct WaylandInput::State {
  wl_display* dpy = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::unique_ptr<TypingKeymap> keymap;
  xkb_state* xstate = nullptr;
  std::set<uint32_t> held;          // evdev codes pressed and not released
  uint32_t mods[4] = {0, 0, 0, 0};  // depressed, latched, locked, group last sent
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  ~State() {
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
    if (keyboardManager) zwp_virtual_keyboard_manager_v1_destroy(keyboardManager);
    if (pointerManager) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (dpy) {
      wl_display_flush(dpy);
      wl_display_disconnect(dpy);
    }
    if (xstate) xkb_state_unref(xstate);
  }

  uint32_t now() const {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }

  // Sends what is queued; the compositor's events (none that matter to us) are read and
  // dropped so that its side of the socket never fills.
  Error flush() {
    if (wl_display_dispatch_pending(dpy) < 0 || (wl_display_flush(dpy) < 0 && errno != EAGAIN))
      return Error::New("wayland input: connection to the compositor lost");
    if (wl_display_prepare_read(dpy) == 0) {
      pollfd pfd{wl_display_get_fd(dpy), POLLIN, 0};
      if (poll(&pfd, 1, 0) > 0) {
        if (wl_display_read_events(dpy) < 0) return Error::New("wayland input: connection to the compositor lost");
      } else {
        wl_display_cancel_read(dpy);
      }
      wl_display_dispatch_pending(dpy);
    }
    return {};
  }

  // Sends the keymap as it stands and starts a fresh xkb state on it, with the keys still
  // held pressed again, so the modifiers tracked here stay true.
  Error sendKeymap();
  // Sends the modifier state when it differs from what the compositor has (or always).
  void syncMods(bool always);
};

namespace {

void onGlobal(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
  auto* st = static_cast<WaylandInput::State*>(data);
  if (strcmp(iface, wl_seat_interface.name) == 0 && !st->seat) {
    st->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
  } else if (strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 && !st->pointerManager) {
    st->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(wl_registry_bind(
        reg, name, &zwlr_virtual_pointer_manager_v1_interface, std::min<uint32_t>(version, 2)));
  } else if (strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !st->keyboardManager) {
    st->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(reg, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

// The keymap as text in a sealed-size memfd, as wl_keyboard hands keymaps out.
Result<int> keymapFd(const char* text, size_t size) {
  int fd = memfd_create("tolvex-keymap", MFD_CLOEXEC);
  if (fd < 0) return ErrnoError("memfd_create", errno);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fd, text + off, size - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError("write keymap", errno);
      close(fd);
      return err;
    }
    off += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace

WaylandInput::WaylandInput(std::unique_ptr<State> st) : st_(std::move(st)) {}
WaylandInput::~WaylandInput() = default;

Result<std::unique_ptr<WaylandInput>> WaylandInput::Open(const std::string& socket) {
  auto st = std::make_unique<State>();
  st->dpy = wl_display_connect(socket.empty() ? nullptr : socket.c_str());
  if (!st->dpy) return ErrnoError("wayland input: cannot connect to the compositor", errno ? errno : ENOENT);
  st->registry = wl_display_get_registry(st->dpy);
  static const wl_registry_listener kListener = {.global = onGlobal, .global_remove = onGlobalRemove};
  wl_registry_add_listener(st->registry, &kListener, st.get());
  if (wl_display_roundtrip(st->dpy) < 0) return Error::New("wayland input: connection to the compositor lost");
  if (!st->seat) return Error::New("wayland input: the compositor offers no seat");
  if (!st->pointerManager || !st->keyboardManager)
    return Error::New("wayland input: the compositor offers no virtual pointer or keyboard");

  auto keymap = TypingKeymap::New();
  if (!keymap.ok()) return Wrap(keymap.error(), "wayland input: %w");
  st->keymap = std::move(keymap).value();

  st->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(st->pointerManager, st->seat);
  st->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(st->keyboardManager, st->seat);
  if (Error err = st->sendKeymap(); !err.ok()) return err;
  if (wl_display_roundtrip(st->dpy) < 0) return Error::New("wayland input: the compositor refused the virtual devices");
  // The compositor wires new devices up after the round trip; events sent at once get lost.
  std::this_thread::sleep_for(kSettle);
  return std::unique_ptr<WaylandInput>(new WaylandInput(std::move(st)));
}

Error WaylandInput::MoveTo(int x, int y, const Rect& desktop) {
  if (desktop.Width() <= 0 || desktop.Height() <= 0) return Error::New("wayland input: empty desktop");
  int px = std::clamp(x - desktop.minX, 0, desktop.Width() - 1);
  int py = std::clamp(y - desktop.minY, 0, desktop.Height() - 1);
  zwlr_virtual_pointer_v1_motion_absolute(st_->pointer, st_->now(), static_cast<uint32_t>(px),
                                          static_cast<uint32_t>(py), static_cast<uint32_t>(desktop.Width()),
                                          static_cast<uint32_t>(desktop.Height()));
  zwlr_virtual_pointer_v1_frame(st_->pointer);
  return st_->flush();
}

Error WaylandInput::Button(uint32_t linux_button, bool down) {
  zwlr_virtual_pointer_v1_button(st_->pointer, st_->now(), linux_button,
                                 down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(st_->pointer);
  return st_->flush();
}

Error WaylandInput::Scroll(int direction) {
  // Wheel down is a positive vertical axis value; one notch is 15 units.
  int notch = direction < 0 ? 1 : -1;
  uint32_t t = st_->now();
  zwlr_virtual_pointer_v1_axis_source(st_->pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
  zwlr_virtual_pointer_v1_axis_discrete(st_->pointer, t, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                        wl_fixed_from_int(15 * notch), notch);
  zwlr_virtual_pointer_v1_frame(st_->pointer);
  return st_->flush();
}

Error WaylandInput::Key(uint32_t linuxCode, bool down) {
  if (linuxCode == 0 || linuxCode > KEY_MAX) return Errorf("wayland input: bad key code {}", linuxCode);
  State& st = *st_;
  zwp_virtual_keyboard_v1_key(st.keyboard, st.now(), linuxCode,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (down) st.held.insert(linuxCode);
  else st.held.erase(linuxCode);
  // xkb numbers keys 8 above evdev.
  xkb_state_update_key(st.xstate, linuxCode + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  st.syncMods(false);
  return st.flush();
}

Error WaylandInput::Type(char32_t c) {
  State& st = *st_;
  auto stroke = st.keymap->Find(c);
  if (!stroke) {
    auto added = st.keymap->Add(c);
    if (!added.ok()) return Wrap(added.error(), "wayland input: cannot type: %w");
    stroke = *added;
    // The compositor takes requests in order: the new keymap is in place for the key.
    if (Error err = st.sendKeymap(); !err.ok()) return err;
  }
  // Only the character's own modifiers are held for it (a locked Caps Lock would change the
  // letter); then the tracked state goes back.
  zwp_virtual_keyboard_v1_modifiers(st.keyboard, stroke->mods, 0, 0, 0);
  uint32_t t = st.now();
  zwp_virtual_keyboard_v1_key(st.keyboard, t, stroke->code, WL_KEYBOARD_KEY_STATE_PRESSED);
  zwp_virtual_keyboard_v1_key(st.keyboard, t, stroke->code, WL_KEYBOARD_KEY_STATE_RELEASED);
  st.syncMods(true);
  return st.flush();
}

Error WaylandInput::Sync() {
  State& st = *st_;
  bool done = false;
  wl_callback* cb = wl_display_sync(st.dpy);
  static const wl_callback_listener kListener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(cb, &kListener, &done);
  Error err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done && err.ok()) {
    if (wl_display_flush(st.dpy) < 0 && errno != EAGAIN) {
      err = Error::New("wayland input: connection to the compositor lost");
      break;
    }
    bool broken = false;
    while (!broken && wl_display_prepare_read(st.dpy) != 0) broken = wl_display_dispatch_pending(st.dpy) < 0;
    if (broken) {
      err = Error::New("wayland input: connection to the compositor lost");
      break;
    }
    if (done) {
      wl_display_cancel_read(st.dpy);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      wl_display_cancel_read(st.dpy);
      err = Error::New("wayland input: the compositor did not answer in time");
      break;
    }
    pollfd pfd{wl_display_get_fd(st.dpy), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) > 0) {
      if (wl_display_read_events(st.dpy) < 0) err = Error::New("wayland input: connection to the compositor lost");
    } else {
      wl_display_cancel_read(st.dpy);
    }
    if (err.ok() && wl_display_dispatch_pending(st.dpy) < 0)
      err = Error::New("wayland input: connection to the compositor lost");
  }
  wl_callback_destroy(cb);
  return err;
}

Error WaylandInput::State::sendKeymap() {
  std::string text = keymap->Text();
  if (text.empty()) return Error::New("wayland input: cannot write the xkb keymap");
  auto fd = keymapFd(text.c_str(), text.size() + 1);
  if (!fd.ok()) return fd.error();
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, *fd, static_cast<uint32_t>(text.size() + 1));
  close(*fd);
  xkb_state* fresh = xkb_state_new(keymap->keymap());
  if (!fresh) return Error::New("wayland input: xkb state failed");
  if (xstate) xkb_state_unref(xstate);
  xstate = fresh;
  for (uint32_t code : held) xkb_state_update_key(xstate, code + 8, XKB_KEY_DOWN);
  // A new keymap resets the compositor's modifiers.
  syncMods(true);
  return {};
}

void WaylandInput::State::syncMods(bool always) {
  uint32_t m[4] = {xkb_state_serialize_mods(xstate, XKB_STATE_MODS_DEPRESSED),
                   xkb_state_serialize_mods(xstate, XKB_STATE_MODS_LATCHED),
                   xkb_state_serialize_mods(xstate, XKB_STATE_MODS_LOCKED),
                   xkb_state_serialize_layout(xstate, XKB_STATE_LAYOUT_EFFECTIVE)};
  if (!always && std::equal(m, m + 4, mods)) return;
  std::copy(m, m + 4, mods);
  zwp_virtual_keyboard_v1_modifiers(keyboard, m[0], m[1], m[2], m[3]);
}

}  // namespace tolvex
