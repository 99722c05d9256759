// What start-up learns about the keyboard, handed to the X event thread, and the start-up
// grabs that the shutdown removes again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/loop_message.hpp"

namespace tapvane {

// Built once at start-up, then moved into the X event thread, which only reads it.
struct HotkeyConfig {
  std::vector<uint8_t> super_keycodes;     // Super_L, then Super_R, each if the layout has it
  std::vector<uint8_t> modifier_keycodes;  // every modifier row but Lock and Mod2
  std::vector<uint8_t> hotkey_keycodes;    // 1, 2, 3 and, when found, 4
  std::vector<uint16_t> lock_combos;       // 0, Lock, NumLock, NumLock|Lock
  std::map<uint8_t, MouseButton> key_buttons;
  std::optional<uint16_t> xtest_keyboard;  // XInput device id of the XTEST slave keyboard
  std::optional<uint8_t> scroll_keycode;   // the key 4; none without scroll mode
};

// One successful start-up passive grab.
struct KeyGrab {
  uint8_t keycode;
  uint16_t modifiers;  // the lock combination with the Super mask

  bool operator==(const KeyGrab&) const = default;
};

using KeyButton = std::pair<uint8_t, MouseButton>;

// The keycodes of the button keys in order, then the scroll key when there is one.
std::vector<uint8_t> collect_hotkey_keycodes(const std::vector<KeyButton>& key_buttons,
                                             std::optional<uint8_t> scroll_keycode);

}  // namespace tapvane
