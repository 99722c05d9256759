/*
 * Checks that classify_key derives a key's class from the configured keycodes, where one key can
 * be in several lists, and that hotkey() holds for the scroll key but not for Super.
 */
#include <gtest/gtest.h>

#include "main/key_classes.hpp"

using namespace tapvane;

TEST(KeyClasses, FollowTheStartUpConfiguration) {
  HotkeyConfig config;
  config.super_keycodes = {133, 134};
  config.modifier_keycodes = {50, 37, 133};
  config.key_buttons = {
      {10, MouseButton::Left}, {11, MouseButton::Middle}, {12, MouseButton::Right}};
  config.scroll_keycode = 13;
  struct Case {
    uint8_t keycode;
    KeyClass expected;
  };
  for (const Case& c : {
           Case{133, {true, true, std::nullopt, false}},
           Case{134, {true, true, std::nullopt, false}},  // Super only in super_keycodes
           Case{50, {false, true, std::nullopt, false}},
           Case{10, {false, false, MouseButton::Left, false}},
           Case{12, {false, false, MouseButton::Right, false}},
           Case{13, {false, false, std::nullopt, true}},
           Case{38, {}},
       }) {
    EXPECT_EQ(classify_key(config, c.keycode), c.expected) << int(c.keycode);
  }
  EXPECT_TRUE(classify_key(config, 13).hotkey());
  EXPECT_FALSE(classify_key(config, 133).hotkey());
  // The class follows the configuration passed in: with no scroll key set, keycode 13 is an
  // ordinary key.
  config.scroll_keycode.reset();
  EXPECT_FALSE(classify_key(config, 13).hotkey());
}
