// The keyboard and modifier mappings as the server delivers them, and the answers the
// program reads from them. Pure functions over the reply values, so they can be tested
// without a server; keyboard_lookup.hpp sends the requests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tapvane {

inline constexpr uint32_t KEYSYM_1 = 0x31;
inline constexpr uint32_t KEYSYM_2 = 0x32;
inline constexpr uint32_t KEYSYM_3 = 0x33;
inline constexpr uint32_t KEYSYM_4 = 0x34;
inline constexpr uint32_t KEYSYM_SUPER_L = 0xffeb;
inline constexpr uint32_t KEYSYM_SUPER_R = 0xffec;
inline constexpr uint32_t KEYSYM_NUM_LOCK = 0xff7f;

// A GetKeyboardMapping reply for the keycodes from min_keycode on.
struct KeyboardMapping {
  uint8_t min_keycode = 8;
  uint8_t keysyms_per_keycode = 0;
  std::vector<uint32_t> keysyms;
};

// A GetModifierMapping reply: rows Shift, Lock, Control, Mod1..Mod5; keycode 0 is an empty slot.
struct ModifierMapping {
  uint8_t keycodes_per_modifier = 0;
  std::vector<uint8_t> keycodes;
};

// The keysym list cut into one row per keycode (a row of one keysym when keysyms-per-keycode
// is 0; a shorter last row is still a row).
std::vector<std::span<const uint32_t>> keysym_rows(const KeyboardMapping& mapping);
// The modifier list cut into its (at most 8) rows.
std::vector<std::span<const uint8_t>> modifier_rows(const ModifierMapping& mapping);

// The lowest keycode whose first keysym is the one asked for.
std::optional<uint8_t> keycode_in(const KeyboardMapping& mapping, uint32_t keysym);
// The highest keycode without any keysym.
std::optional<uint8_t> spare_keycode_in(const KeyboardMapping& mapping);
// The bit of the first modifier row that holds one of the keycodes.
std::optional<uint16_t> modifier_mask_in(const ModifierMapping& mapping,
                                         std::span<const uint8_t> keycodes);
// Keycodes of every modifier row but Lock and Mod2, each once, at its first place.
std::vector<uint8_t> modifier_keycodes_in(const ModifierMapping& mapping);

// The four lock-modifier combinations: none, Lock, NumLock, NumLock|Lock.
std::vector<uint16_t> lock_combos_for(uint16_t numlock_mask);

}  // namespace tapvane
