/*
 * Cuts the flat list of an X mapping into rows and answers each question by scanning them. The row
 * index carries the meaning: in a keyboard mapping it is the offset from min_keycode, in a
 * modifier mapping the bit number of the mask. Rows are views into the mapping's own vector, so
 * the mapping must outlive them and its list must not change while they are in use.
 */
#include "x11/keyboard_mapping.hpp"

#include <algorithm>

namespace tapvane {

namespace {
constexpr size_t MODIFIER_ROWS = 8;
constexpr size_t LOCK_ROW = 1;
constexpr size_t MOD2_ROW = 4;
constexpr uint16_t LOCK_MASK = 0x02;

// With min_keycode 8, row 30 is keycode 38.
uint8_t keycode_of_row(const KeyboardMapping& mapping, size_t row) {
  // Keycodes wrap in 8 bits, as the server counts them.
  return static_cast<uint8_t>(mapping.min_keycode + row);
}
}  // namespace

std::vector<std::span<const uint32_t>> keysym_rows(const KeyboardMapping& mapping) {
  // A step of 0 would keep the loop below from ever advancing.
  const size_t per = mapping.keysyms_per_keycode == 0 ? 1 : mapping.keysyms_per_keycode;
  std::vector<std::span<const uint32_t>> rows;
  std::span<const uint32_t> all(mapping.keysyms);
  for (size_t start = 0; start < all.size(); start += per) {
    // Seven keysyms at three per keycode give rows of 3, 3 and 1. No row is ever empty, which lets
    // keycode_in read the first element unchecked.
    rows.push_back(all.subspan(start, std::min(per, all.size() - start)));
  }
  return rows;
}

std::vector<std::span<const uint8_t>> modifier_rows(const ModifierMapping& mapping) {
  std::vector<std::span<const uint8_t>> rows;
  const size_t per = mapping.keycodes_per_modifier;
  if (per == 0) {
    return rows;
  }
  std::span<const uint8_t> all(mapping.keycodes);
  for (size_t start = 0; start < all.size() && rows.size() < MODIFIER_ROWS; start += per) {
    rows.push_back(all.subspan(start, std::min(per, all.size() - start)));
  }
  return rows;
}

std::optional<uint8_t> keycode_in(const KeyboardMapping& mapping, uint32_t keysym) {
  auto rows = keysym_rows(mapping);
  for (size_t row = 0; row < rows.size(); ++row) {
    if (rows[row][0] == keysym) {
      return keycode_of_row(mapping, row);
    }
  }
  return std::nullopt;
}

std::optional<uint8_t> spare_keycode_in(const KeyboardMapping& mapping) {
  auto rows = keysym_rows(mapping);
  // The test comes before the decrement, so the body sees size - 1 down to 0, and an empty list is
  // never entered despite the unsigned index.
  for (size_t row = rows.size(); row-- > 0;) {
    if (std::ranges::all_of(rows[row], [](uint32_t keysym) { return keysym == 0; })) {
      return keycode_of_row(mapping, row);
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> modifier_mask_in(const ModifierMapping& mapping,
                                         std::span<const uint8_t> keycodes) {
  auto rows = modifier_rows(mapping);
  for (size_t row = 0; row < rows.size(); ++row) {
    for (uint8_t keycode : rows[row]) {
      if (std::ranges::find(keycodes, keycode) != keycodes.end()) {
        // Row order decides, not the order of the keycodes given: a match in row 4 (Mod2) yields
        // 0x10.
        return static_cast<uint16_t>(1u << row);
      }
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> modifier_keycodes_in(const ModifierMapping& mapping) {
  std::vector<uint8_t> result;
  auto rows = modifier_rows(mapping);
  for (size_t row = 0; row < rows.size(); ++row) {
    // Lock and NumLock only change what a key types; they are never released for the user.
    if (row == LOCK_ROW || row == MOD2_ROW) {
      continue;
    }
    for (uint8_t keycode : rows[row]) {
      if (keycode != 0 && std::ranges::find(result, keycode) == result.end()) {
        result.push_back(keycode);
      }
    }
  }
  return result;
}

std::vector<uint16_t> lock_combos_for(uint16_t numlock_mask) {
  // For a NumLock mask of 0x10 this gives 0, 0x02, 0x10 and 0x12.
  return {0, LOCK_MASK, numlock_mask, static_cast<uint16_t>(numlock_mask | LOCK_MASK)};
}

}  // namespace tapvane
