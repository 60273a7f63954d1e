// SPDX-License-Identifier: Apache-2.0
#include "input/wayland_keymap.hpp"

#include <linux/input-event-codes.h>

#include <bit>
#include <cstdlib>

#include <fmt/format.h>

namespace tolvex {
namespace {

// What the evdev rules make of pc105 + "us"; the extended keymap includes the same parts
// and adds its keys to the symbols.
constexpr const char* kKeycodes = "evdev+aliases(qwerty)";
constexpr const char* kTypes = "complete";
constexpr const char* kCompat = "complete";
constexpr const char* kSymbols = "pc+us+inet(evdev)";

// X clients (through XWayland) see key codes up to 255 only.
constexpr xkb_keycode_t kMaxSpare = 255;

std::string keysymName(xkb_keysym_t ks) {
  char buf[64];
  int n = xkb_keysym_get_name(ks, buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

// The keysym of a character that can be typed: none for control characters, surrogates
// and values beyond Unicode (some libxkbcommon versions make a keysym of anything).
xkb_keysym_t keysymFor(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return XKB_KEY_NoSymbol;
  return xkb_utf32_to_keysym(static_cast<uint32_t>(c));
}

}  // namespace

TypingKeymap::~TypingKeymap() {
  if (keymap_) xkb_keymap_unref(keymap_);
  if (ctx_) xkb_context_unref(ctx_);
}

Result<std::unique_ptr<TypingKeymap>> TypingKeymap::New() {
  std::unique_ptr<TypingKeymap> km(new TypingKeymap());
  km->ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!km->ctx_) return Error::New("xkb: cannot create a context");
  xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  km->keymap_ = xkb_keymap_new_from_names(km->ctx_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!km->keymap_) return Error::New("xkb: cannot build the keymap (evdev, pc105, us)");
  xkb_keycode_t lo = xkb_keymap_min_keycode(km->keymap_), hi = xkb_keymap_max_keycode(km->keymap_);
  for (xkb_keycode_t kc = std::max<xkb_keycode_t>(lo, 9); kc <= std::min(hi, kMaxSpare); ++kc) {
    if (kc - 8 > KEY_MAX) break;
    if (xkb_keymap_num_layouts_for_key(km->keymap_, kc) == 0 && xkb_keymap_key_get_name(km->keymap_, kc))
      km->spare_.push_back(kc);
  }
  return km;
}

std::optional<TypingKeymap::Stroke> TypingKeymap::Find(char32_t c) const {
  xkb_keysym_t ks = keysymFor(c);
  if (ks == XKB_KEY_NoSymbol) return std::nullopt;
  const xkb_mod_index_t caps = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_CAPS);
  // Fewer modifiers first; among equals, one without Caps Lock.
  auto cost = [&](xkb_mod_mask_t m) {
    bool lock = caps != XKB_MOD_INVALID && (m & (xkb_mod_mask_t{1} << caps));
    return std::popcount(m) * 2 + (lock ? 1 : 0);
  };
  std::optional<Stroke> best;
  int bestCost = 0;
  xkb_keycode_t hi = xkb_keymap_max_keycode(keymap_);
  for (xkb_keycode_t kc = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap_), 9); kc <= hi; ++kc) {
    if (kc - 8 > KEY_MAX) break;
    if (xkb_keymap_num_layouts_for_key(keymap_, kc) == 0) continue;
    xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, kc, 0);
    for (xkb_level_index_t lvl = 0; lvl < levels; ++lvl) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, lvl, &syms) != 1 || syms[0] != ks) continue;
      xkb_mod_mask_t masks[16];
      size_t n = xkb_keymap_key_get_mods_for_level(keymap_, kc, 0, lvl, masks, 16);
      for (size_t i = 0; i < n; ++i) {
        if (!best || cost(masks[i]) < bestCost) {
          best = Stroke{kc - 8, masks[i]};
          bestCost = cost(masks[i]);
        }
      }
    }
  }
  return best;
}

Result<xkb_keymap*> TypingKeymap::compile(
    const std::vector<std::pair<xkb_keycode_t, xkb_keysym_t>>& extras) const {
  std::string text = fmt::format(
      "xkb_keymap {{\n"
      "  xkb_keycodes {{ include \"{}\" }};\n"
      "  xkb_types {{ include \"{}\" }};\n"
      "  xkb_compat {{ include \"{}\" }};\n"
      "  xkb_symbols {{\n"
      "    include \"{}\"\n",
      kKeycodes, kTypes, kCompat, kSymbols);
  for (auto [kc, ks] : extras) {
    const char* name = xkb_keymap_key_get_name(keymap_, kc);
    std::string sym = keysymName(ks);
    if (!name || sym.empty()) return Errorf("xkb: no name for key {} or keysym {:#x}", kc, ks);
    text += fmt::format("    key <{}> {{ [ {} ] }};\n", name, sym);
  }
  text += "  };\n};\n";
  xkb_keymap* km = xkb_keymap_new_from_string(ctx_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!km) return Error::New("xkb: the extended keymap does not compile");
  return km;
}

Result<TypingKeymap::Stroke> TypingKeymap::Add(char32_t c) {
  xkb_keysym_t ks = keysymFor(c);
  if (ks == XKB_KEY_NoSymbol) return Errorf("xkb: no keysym for U+{:04X}", static_cast<uint32_t>(c));
  if (spare_.empty()) return Error::New("xkb: the keymap has no spare key");
  auto extras = extras_;
  xkb_keycode_t kc;
  if (extras.size() < spare_.size()) {
    kc = spare_[extras.size()];
    extras.emplace_back(kc, ks);
  } else {
    // Full: the oldest extra key takes the new character.
    size_t i = nextReuse_ % extras.size();
    kc = extras[i].first;
    extras[i].second = ks;
  }
  auto km = compile(extras);
  if (!km.ok()) return km.error();
  if (extras.size() == extras_.size()) ++nextReuse_;
  extras_ = std::move(extras);
  xkb_keymap_unref(keymap_);
  keymap_ = *km;
  return Stroke{kc - 8, 0};
}

std::string TypingKeymap::Text() const {
  char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) return {};
  std::string s(text);
  std::free(text);
  return s;
}

}  // namespace tolvex
