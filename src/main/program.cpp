#include "main/program.hpp"

#include <array>

#include "common/console.hpp"
#include "icon/tray_icon.hpp"
#include "main/event_thread.hpp"
#include "main/hotkey_config.hpp"
#include "main/interrupt.hpp"
#include "main/main_loop.hpp"
#include "main/server_checks.hpp"
#include "main/startup_grabs.hpp"
#include "overlay/overlay.hpp"
#include "tray/tray.hpp"
#include "x11/keyboard_lookup.hpp"
#include "x11/xinput.hpp"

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

// What the keyboard layout and the modifier mapping give: everything of HotkeyConfig but
// the XTEST keyboard, and the Super keys' modifier bit, which only the start-up grabs use.
struct KeyboardSetup {
  HotkeyConfig config;
  uint16_t super_mask = MOD4_MASK;
};

Result<KeyboardSetup> read_hotkey_config(const XConnection& conn) {
  auto button_keys = find_button_keys(conn);
  if (!button_keys) {
    return fail(button_keys.error());
  }
  KeyboardSetup setup;
  HotkeyConfig& config = setup.config;
  auto super_keycodes = find_super_keycodes(conn);
  if (!super_keycodes) {
    return fail(super_keycodes.error());
  }
  config.super_keycodes = std::move(*super_keycodes);
  const std::array<uint32_t, 2> super_keysyms{KEYSYM_SUPER_L, KEYSYM_SUPER_R};
  auto super_mask = modifier_mask_for(conn, super_keysyms);
  if (!super_mask) {
    return fail(super_mask.error());
  }
  setup.super_mask = super_mask->value_or(MOD4_MASK);
  const std::array<uint32_t, 1> numlock_keysyms{KEYSYM_NUM_LOCK};
  auto numlock_mask = modifier_mask_for(conn, numlock_keysyms);
  if (!numlock_mask) {
    return fail(numlock_mask.error());
  }
  auto modifier_keycodes = read_modifier_keycodes(conn);
  if (!modifier_keycodes) {
    return fail(modifier_keycodes.error());
  }
  config.modifier_keycodes = std::move(*modifier_keycodes);
  auto scroll_keycode = find_keycode(conn, KEYSYM_4);
  if (!scroll_keycode) {
    return fail(scroll_keycode.error());
  }
  if (!*scroll_keycode) {
    print_line(NO_SCROLL_KEY_LINE);
  }
  config.scroll_keycode = *scroll_keycode;

  // What the grabs and the event thread work with.
  config.hotkey_keycodes = collect_hotkey_keycodes(*button_keys, config.scroll_keycode);
  config.lock_combos = lock_combos_for(numlock_mask->value_or(MOD2_MASK));
  for (const auto& [keycode, button] : *button_keys) {
    config.key_buttons.emplace(keycode, button);
  }
  return setup;
}

}  // namespace

std::string missing_key_text(char digit) {
  return std::string("клавиша ") + digit + " не найдена в текущей раскладке";
}

Result<void> run_tapvane() {
  // The X server that DISPLAY names.
  auto connected = XConnection::connect();
  if (!connected) {
    return fail(connected.error());
  }
  SharedConnection conn = std::move(*connected);
  const xcb_window_t root = conn->root();

  // XTEST, and XKEYBOARD with detectable auto-repeat.
  if (auto xtest = require_xtest(*conn); !xtest) {
    return xtest;
  }
  if (auto xkb = require_xkb_detectable_auto_repeat(*conn); !xkb) {
    return xkb;
  }

  // The keys, looked up in the layout that is active now.
  auto keyboard = read_hotkey_config(*conn);
  if (!keyboard) {
    return fail(keyboard.error());
  }
  HotkeyConfig& config = keyboard->config;

  // Super+1..4 under every lock combination.
  auto grabs = grab_startup_hotkeys(*conn, root, config.hotkey_keycodes, config.lock_combos,
                                    keyboard->super_mask);
  if (!grabs) {
    return fail(grabs.error());
  }

  // XInput raw key events, and the XTEST keyboard whose raw events include our own.
  config.xtest_keyboard = find_xtest_keyboard(*conn);
  if (auto xinput = require_xinput_raw_keys(*conn, root); !xinput) {
    return xinput;
  }
  if (!conn->flush()) {
    return fail(conn->connection_error().value_or(Error::x_client("X connection error")));
  }

  // The state the threads share, and the main thread's injections.
  auto keys = std::make_shared<KeyTracker>();
  VirtualMouse mouse{conn, keys, root, find_spare_keycode(*conn)};

  // The channel into the main loop.
  auto [own_sender, receiver] = make_loop_channel();

  // From here on, hotkeys wait in the channel until the loop starts.
  start_event_thread(own_sender, std::move(config), conn, keys, root);

  // The tray: its icon (a file that cannot be used only prints its line), then the item on
  // the session bus; without a tray the program goes on, and Ctrl+C still ends it.
  LoopSender tray_sender = own_sender;
  std::optional<ArgbIcon> tray_icon = load_tray_icon();
  std::optional<TrayHandle> tray = start_tray(std::move(tray_icon), std::move(tray_sender));

  // Ctrl+C.
  if (auto interrupt = install_interrupt_handling(own_sender); !interrupt) {
    return interrupt;
  }

  // Start-up is done: the usage line.
  print_line(USAGE_LINE);

  // The overlay of scroll mode.
  auto overlay = create_overlay(conn, root);
  if (!overlay) {
    return fail(overlay.error());
  }

  // The main loop, then the orderly shutdown.
  MainThreadState state{
      .conn = conn,
      .root = root,
      .grabs = std::move(*grabs),
      .mouse = std::move(mouse),
      .receiver = std::move(receiver),
      .own_sender = std::move(own_sender),
      .buttons = {{{false, MouseButton::Left},
                   {false, MouseButton::Middle},
                   {false, MouseButton::Right}}},
      .scroll = ScrollState{},
      .overlay = std::move(*overlay),
      .tray = std::move(tray),
  };
  run_main_loop(state);
  shut_down(state);
  return {};
}

}  // namespace tapvane
