// SPDX-License-Identifier: Apache-2.0
// TypingKeymap: the xkb keymap of the Wayland virtual keyboard, and how to type any
// character with it.
//
// The keymap starts as the usual one (evdev rules, pc105, "us" layout), so key codes from
// the key tables mean what they say. A character that keymap has no key for is put on a
// spare key code (one the layout leaves without symbols), as typing tools do, and the
// keymap grows by that key; when the spare keys run out, the oldest extra key is reused.
// The caller sends the changed keymap to the compositor before using the new key.
//
// Not thread-safe: owned by one WaylandInput.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace tolvex {

class TypingKeymap {
 public:
  // A key press that gives a character: the Linux evdev key code and the modifiers
  // (depressed, as an xkb mask of this keymap) to hold while it is pressed.
  struct Stroke {
    uint32_t code = 0;
    xkb_mod_mask_t mods = 0;
    bool operator==(const Stroke&) const = default;
  };

  // Fails when libxkbcommon cannot build the base keymap (no xkb data installed).
  static Result<std::unique_ptr<TypingKeymap>> New();
  ~TypingKeymap();
  TypingKeymap(const TypingKeymap&) = delete;
  TypingKeymap& operator=(const TypingKeymap&) = delete;

  // The key that types c with the fewest modifiers; nullopt when no key gives it (or c
  // has no keysym at all).
  std::optional<Stroke> Find(char32_t c) const;
  // Puts c on a spare key and rebuilds the keymap; the keymap (and Text()) change. Fails
  // when c has no keysym or the rebuilt keymap does not compile (nothing changes then).
  Result<Stroke> Add(char32_t c);

  // The current keymap, and its text as the compositor gets it.
  xkb_keymap* keymap() const { return keymap_; }
  std::string Text() const;
  // How many spare keys exist, and how many hold extra characters now.
  size_t spareKeys() const { return spare_.size(); }
  size_t extraKeys() const { return extras_.size(); }

 private:
  TypingKeymap() = default;
  Result<xkb_keymap*> compile(const std::vector<std::pair<xkb_keycode_t, xkb_keysym_t>>& extras) const;

  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::vector<xkb_keycode_t> spare_;                          // key codes without symbols
  std::vector<std::pair<xkb_keycode_t, xkb_keysym_t>> extras_;  // in the order added
  size_t nextReuse_ = 0;                                      // the oldest extra, once full
};

}  // namespace tolvex
