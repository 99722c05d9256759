// How the X event thread sees a keycode, from the start-up configuration.
#pragma once

#include <cstdint>
#include <optional>

#include "common/loop_message.hpp"
#include "main/hotkey_config.hpp"

namespace tapvane {

struct KeyClass {
  bool super = false;                 // in super_keycodes
  bool modifier = false;              // in modifier_keycodes or super_keycodes
  std::optional<MouseButton> button;  // a button key (1, 2, 3)
  bool scroll = false;                // the scroll key (4)

  bool hotkey() const { return button.has_value() || scroll; }
  bool operator==(const KeyClass&) const = default;
};

KeyClass classify_key(const HotkeyConfig& config, uint8_t keycode);

}  // namespace tapvane
