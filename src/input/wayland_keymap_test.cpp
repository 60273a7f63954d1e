// SPDX-License-Identifier: Apache-2.0
#include "input/wayland_keymap.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <memory>

namespace tolvex {
namespace {

// What the keymap really types: press the stroke's key with its modifiers held.
char32_t typed(xkb_keymap* km, const TypingKeymap::Stroke& s) {
  xkb_state* st = xkb_state_new(km);
  xkb_state_update_mask(st, s.mods, 0, 0, 0, 0, 0);
  char32_t c = xkb_state_key_get_utf32(st, s.code + 8);
  xkb_state_unref(st);
  return c;
}

std::unique_ptr<TypingKeymap> make() {
  auto km = TypingKeymap::New();
  EXPECT_TRUE(km.ok()) << km.error().text();
  return km.ok() ? std::move(km).value() : nullptr;
}

TEST(TypingKeymap, FindsTheKeyAndModifiersOfTheBaseLayout) {
  auto km = make();
  ASSERT_TRUE(km);
  const xkb_mod_mask_t shift = xkb_mod_mask_t{1} << xkb_keymap_mod_get_index(km->keymap(), XKB_MOD_NAME_SHIFT);
  struct Case {
    char32_t c;
    uint32_t code;
    xkb_mod_mask_t mods;
  };
  for (Case k : {Case{U'a', KEY_A, 0}, {U'H', KEY_H, shift}, {U'!', KEY_1, shift}, {U' ', KEY_SPACE, 0},
                 {U'4', KEY_4, 0}, {U'~', KEY_GRAVE, shift}, {U'\\', KEY_BACKSLASH, 0}}) {
    auto s = km->Find(k.c);
    ASSERT_TRUE(s) << static_cast<uint32_t>(k.c);
    EXPECT_EQ(s->code, k.code) << static_cast<uint32_t>(k.c);
    EXPECT_EQ(s->mods, k.mods) << static_cast<uint32_t>(k.c);
    EXPECT_EQ(typed(km->keymap(), *s), k.c);
  }
  EXPECT_FALSE(km->Find(U'ş'));
  EXPECT_FALSE(km->Find(U'ğ'));
  EXPECT_GT(km->spareKeys(), 8u);
}

TEST(TypingKeymap, CharactersOutsideTheLayoutGetSpareKeys) {
  auto km = make();
  ASSERT_TRUE(km);
  auto s = km->Add(U'ş');
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto g = km->Add(U'ğ');
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_NE(s->code, g->code);
  EXPECT_LE(s->code + 8, 255u);  // X clients see it too
  EXPECT_EQ(km->Find(U'ş'), *s);
  EXPECT_EQ(typed(km->keymap(), *s), U'ş');
  EXPECT_EQ(typed(km->keymap(), *g), U'ğ');
  // The base layout is still there.
  auto a = km->Find(U'a');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, static_cast<uint32_t>(KEY_A));

  // The text the compositor gets compiles to the same keys.
  std::string text = km->Text();
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* again = xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(typed(again, *s), U'ş');
  EXPECT_EQ(typed(again, *g), U'ğ');
  xkb_keymap_unref(again);
  xkb_context_unref(ctx);
}

TEST(TypingKeymap, WhenTheSpareKeysRunOutTheOldestIsReused) {
  auto km = make();
  ASSERT_TRUE(km);
  const size_t n = km->spareKeys();
  // Greek capitals from Alpha on: none is in the "us" layout.
  for (size_t i = 0; i <= n; ++i) ASSERT_TRUE(km->Add(static_cast<char32_t>(0x391 + i)).ok()) << i;
  EXPECT_EQ(km->extraKeys(), n);
  EXPECT_FALSE(km->Find(U'\u0391'));  // the oldest gave way
  for (size_t i = 1; i <= n; ++i) {
    auto s = km->Find(static_cast<char32_t>(0x391 + i));
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(typed(km->keymap(), *s), static_cast<char32_t>(0x391 + i));
  }
}

TEST(TypingKeymap, ACodePointWithoutKeysymIsRefused) {
  auto km = make();
  ASSERT_TRUE(km);
  EXPECT_FALSE(km->Find(char32_t{0xD800}));
  EXPECT_FALSE(km->Add(char32_t{0xD800}).ok());
  EXPECT_FALSE(km->Add(char32_t{0x110000}).ok());
  EXPECT_FALSE(km->Add(char32_t{0x7F}).ok());
  EXPECT_EQ(km->extraKeys(), 0u);
}

}  // namespace
}  // namespace tolvex
