/*
 * Flattens the button keys and the optional scroll key into one keycode list, keeping the given
 * order and any duplicates, with the scroll key last.
 */
#include "main/hotkey_config.hpp"

namespace tapvane {

std::vector<uint8_t> collect_hotkey_keycodes(const std::vector<KeyButton>& key_buttons,
                                             std::optional<uint8_t> scroll_keycode) {
  std::vector<uint8_t> keycodes;
  keycodes.reserve(key_buttons.size() + (scroll_keycode ? 1 : 0));
  for (const auto& [keycode, button] : key_buttons) {
    keycodes.push_back(keycode);
  }
  if (scroll_keycode) {
    keycodes.push_back(*scroll_keycode);
  }
  return keycodes;
}

}  // namespace tapvane
