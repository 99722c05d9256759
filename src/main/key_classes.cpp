/*
 * Looks a keycode up in each part of the configuration independently, so one key may fall into
 * several classes or none.
 */
#include "main/key_classes.hpp"

#include <algorithm>

namespace tapvane {

KeyClass classify_key(const HotkeyConfig& config, uint8_t keycode) {
  KeyClass result;
  result.super = std::ranges::find(config.super_keycodes, keycode) != config.super_keycodes.end();
  result.modifier = result.super || std::ranges::find(config.modifier_keycodes, keycode) !=
                                        config.modifier_keycodes.end();
  if (auto it = config.key_buttons.find(keycode); it != config.key_buttons.end()) {
    result.button = it->second;
  }
  // An empty scroll_keycode equals no keycode, not even 0.
  result.scroll = config.scroll_keycode == keycode;
  return result;
}

}  // namespace tapvane
