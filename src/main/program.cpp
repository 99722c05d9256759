#include "main/program.hpp"

#include <array>

#include "common/console.hpp"
#include "main/hotkey_config.hpp"
#include "main/interrupt.hpp"
#include "main/main_loop.hpp"
#include "main/server_checks.hpp"
#include "main/startup_grabs.hpp"
#include "x11/keyboard_lookup.hpp"

namespace tapvane {

namespace {

constexpr uint16_t MOD4_MASK = 0x40;
constexpr uint16_t MOD2_MASK = 0x10;

struct ButtonKeySym {
  uint32_t keysym;
  char digit;
  MouseButton button;
};
constexpr std::array<ButtonKeySym, 3> BUTTON_KEYS = {{
    {KEYSYM_1, '1', MouseButton::Left},
    {KEYSYM_2, '2', MouseButton::Middle},
    {KEYSYM_3, '3', MouseButton::Right},
}};

Result<std::vector<KeyButton>> find_button_keys(const XConnection& conn) {
  std::vector<KeyButton> pairs;
  for (const ButtonKeySym& key : BUTTON_KEYS) {
    auto found = find_keycode(conn, key.keysym);
    if (!found) {
      return fail(found.error());
    }
    if (!*found) {
      return fail(Error::text(missing_key_text(key.digit)));
    }
    pairs.emplace_back(**found, key.button);
  }
  return pairs;
}

Result<std::vector<uint8_t>> find_super_keycodes(const XConnection& conn) {
  std::vector<uint8_t> keycodes;
  for (uint32_t keysym : {KEYSYM_SUPER_L, KEYSYM_SUPER_R}) {
    auto found = find_keycode(conn, keysym);
    if (!found) {
      return fail(found.error());
    }
    if (*found) {
      keycodes.push_back(**found);
    }
  }
  return keycodes;
}

}  // namespace

std::string missing_key_text(char digit) {
  return std::string("клавиша ") + digit + " не найдена в текущей раскладке";
}

Result<void> run_tapvane() {
  // 1. The X server that DISPLAY names.
  auto connected = XConnection::connect();
  if (!connected) {
    return fail(connected.error());
  }
  SharedConnection conn = std::move(*connected);
  const xcb_window_t root = conn->root();

  // 2-4. XTEST, and XKEYBOARD with detectable auto-repeat.
  if (auto xtest = require_xtest(*conn); !xtest) {
    return xtest;
  }
  if (auto xkb = require_xkb_detectable_auto_repeat(*conn); !xkb) {
    return xkb;
  }

  // 5-10. The keys, looked up in the layout that is active now.
  auto button_keys = find_button_keys(*conn);
  if (!button_keys) {
    return fail(button_keys.error());
  }
  HotkeyConfig config;
  auto super_keycodes = find_super_keycodes(*conn);
  if (!super_keycodes) {
    return fail(super_keycodes.error());
  }
  config.super_keycodes = std::move(*super_keycodes);
  const std::array<uint32_t, 2> super_keysyms{KEYSYM_SUPER_L, KEYSYM_SUPER_R};
  auto super_mask = modifier_mask_for(*conn, super_keysyms);
  if (!super_mask) {
    return fail(super_mask.error());
  }
  const std::array<uint32_t, 1> numlock_keysyms{KEYSYM_NUM_LOCK};
  auto numlock_mask = modifier_mask_for(*conn, numlock_keysyms);
  if (!numlock_mask) {
    return fail(numlock_mask.error());
  }
  auto modifier_keycodes = read_modifier_keycodes(*conn);
  if (!modifier_keycodes) {
    return fail(modifier_keycodes.error());
  }
  config.modifier_keycodes = std::move(*modifier_keycodes);
  auto scroll_keycode = find_keycode(*conn, KEYSYM_4);
  if (!scroll_keycode) {
    return fail(scroll_keycode.error());
  }
  if (!*scroll_keycode) {
    print_line(NO_SCROLL_KEY_LINE);
  }
  config.scroll_keycode = *scroll_keycode;

  // 11. What the grabs and the event thread work with.
  config.hotkey_keycodes = collect_hotkey_keycodes(*button_keys, config.scroll_keycode);
  config.lock_combos = lock_combos_for(numlock_mask->value_or(MOD2_MASK));
  for (const auto& [keycode, button] : *button_keys) {
    config.key_buttons.emplace(keycode, button);
  }

  // 12. Super+1..4 under every lock combination.
  auto grabs = grab_startup_hotkeys(*conn, root, config.hotkey_keycodes, config.lock_combos,
                                    super_mask->value_or(MOD4_MASK));
  if (!grabs) {
    return fail(grabs.error());
  }

  // 18. The channel into the main loop.
  auto [own_sender, receiver] = make_loop_channel();

  // 22. Ctrl+C.
  if (auto interrupt = install_interrupt_handling(own_sender); !interrupt) {
    return interrupt;
  }

  // 23.
  print_line(USAGE_LINE);

  // 24-25.
  MainThreadState state{
      .conn = conn,
      .root = root,
      .grabs = std::move(*grabs),
      .receiver = std::move(receiver),
      .own_sender = std::move(own_sender),
      .scroll = ScrollState{},
  };
  run_main_loop(state);
  shut_down(state);
  return {};
}

}  // namespace tapvane
