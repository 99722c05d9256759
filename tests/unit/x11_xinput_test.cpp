/*
 * Checks the XInput helpers on plain values, without an X server: the version check, the search
 * for the XTEST keyboard and the decoding of raw key events.
 */
#include <gtest/gtest.h>
#include <xcb/xinput.h>

#include <cstring>

#include "x11/xinput.hpp"

using namespace tapvane;

TEST(XInputVersion, TwoPointOneOrLaterPasses) {
  struct Case {
    uint16_t major, minor;
    bool ok;
  };
  // The major number decides first: 1.5 fails despite its higher minor number, and 3.0 passes with
  // minor 0.
  for (Case c : {Case{2, 0, false}, Case{1, 5, false}, Case{0, 0, false}, Case{2, 1, true},
                 Case{2, 4, true}, Case{3, 0, true}}) {
    auto verdict = check_xinput_version(c.major, c.minor);
    EXPECT_EQ(verdict.has_value(), c.ok) << c.major << "." << c.minor;
    if (!verdict) {
      EXPECT_EQ(verdict.error().diagnostic(), "\"нужен XInput 2.1+\"");
    }
  }
}

TEST(XtestKeyboard, IsTheFirstSlaveKeyboardNamedXtest) {
  std::vector<InputDevice> devices{
      {2, 1, "Virtual core pointer"},
      {4, 3, "Virtual core XTEST pointer"},  // a slave pointer does not count
      {6, 4, "xtest keyboard"},              // the bytes are compared case-sensitively
      {7, 4, "Virtual core XTEST keyboard"},
      {8, 4, "Second XTEST keyboard"},
  };
  EXPECT_EQ(xtest_keyboard_in(devices), 7);
  // The first name is cut short; the second contains XTEST but belongs to a master keyboard, use
  // 2, not a slave, use 4.
  EXPECT_EQ(xtest_keyboard_in({{5, 4, "XTES"}, {9, 2, "XTEST"}}), std::nullopt);
}

TEST(RawKeyEvents, DecodeOnlyRawKeysOfTheXInputExtension) {
  xcb_input_raw_key_press_event_t event{};
  event.response_type = XCB_GE_GENERIC;
  event.extension = 131;
  event.event_type = XCB_INPUT_RAW_KEY_RELEASE;
  event.detail = 0x1234;  // only the low 8 bits are the keycode
  event.sourceid = 9;
  uint8_t bytes[sizeof event];
  // The decoder takes bytes and a length, so the event is copied into a buffer; later edits to the
  // struct need a new copy.
  std::memcpy(bytes, &event, sizeof event);
  auto decoded = decode_raw_key_event(bytes, sizeof bytes, 131);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->press);
  EXPECT_EQ(decoded->keycode, 0x34);
  EXPECT_EQ(decoded->source, 9);

  EXPECT_FALSE(decode_raw_key_event(bytes, sizeof bytes, 130)) << "another extension";
  // One byte less than the 32 bytes of a basic X event.
  EXPECT_FALSE(decode_raw_key_event(bytes, 31, 131)) << "too short";
  // The extension still matches, so the event type alone must cause the refusal.
  event.event_type = XCB_INPUT_RAW_BUTTON_PRESS;
  std::memcpy(bytes, &event, sizeof event);
  EXPECT_FALSE(decode_raw_key_event(bytes, sizeof bytes, 131));
}
