// The keyboard and modifier mapping cutting: keysym_rows, modifier_rows and the lookups over
// them, on mappings of any shape (the lists need not be whole rows, as a server's are).
//
// Input: min_keycode, keysyms_per_keycode, keycodes_per_modifier, the keysym count (u16), the
// modifier keycode count (u16), the asked keycode count (u8), a keysym asked for (one keysym
// code, below), then the keysyms (one code each), the modifier keycodes and the asked
// keycodes. A keysym code is one byte: 0-9 pick a keysym the program asks for (or NoSymbol),
// anything else is followed by four bytes of a keysym.
//
// Each answer is checked against a plain walk over the flat lists by index.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_input.hpp"
#include "x11/keyboard_mapping.hpp"

using namespace tapvane;

namespace {

constexpr size_t MODIFIER_ROWS = 8;

uint32_t read_keysym(fuzz::ByteReader& in) {
  static constexpr uint32_t KNOWN[] = {0,        KEYSYM_1,       KEYSYM_2,       KEYSYM_3,
                                       KEYSYM_4, KEYSYM_SUPER_L, KEYSYM_SUPER_R, KEYSYM_NUM_LOCK,
                                       0x61,     0xffe3};
  const uint8_t code = in.u8();
  if (code < std::size(KNOWN)) {
    return KNOWN[code];
  }
  return in.u32();
}

size_t per_row(const KeyboardMapping& m) {
  return m.keysyms_per_keycode == 0 ? 1 : m.keysyms_per_keycode;
}

uint8_t keycode_at(const KeyboardMapping& m, size_t index) {
  return static_cast<uint8_t>(m.min_keycode + index / per_row(m));
}

std::optional<uint8_t> reference_keycode(const KeyboardMapping& m, uint32_t keysym) {
  for (size_t i = 0; i < m.keysyms.size(); i += per_row(m)) {
    if (m.keysyms[i] == keysym) {
      return keycode_at(m, i);
    }
  }
  return std::nullopt;
}

std::optional<uint8_t> reference_spare(const KeyboardMapping& m) {
  std::optional<uint8_t> spare;
  for (size_t i = 0; i < m.keysyms.size(); i += per_row(m)) {
    const size_t end = std::min(i + per_row(m), m.keysyms.size());
    bool empty = true;
    for (size_t j = i; j < end; ++j) {
      empty = empty && m.keysyms[j] == 0;
    }
    if (empty) {
      spare = keycode_at(m, i);
    }
  }
  return spare;
}

// The modifier row of each keycode slot, or none past the eighth row.
std::optional<size_t> modifier_row_of(const ModifierMapping& m, size_t index) {
  if (m.keycodes_per_modifier == 0) {
    return std::nullopt;
  }
  const size_t row = index / m.keycodes_per_modifier;
  return row < MODIFIER_ROWS ? std::optional<size_t>(row) : std::nullopt;
}

std::optional<uint16_t> reference_mask(const ModifierMapping& m,
                                       const std::vector<uint8_t>& asked) {
  for (size_t i = 0; i < m.keycodes.size(); ++i) {
    const auto row = modifier_row_of(m, i);
    if (!row) {
      break;
    }
    if (std::ranges::find(asked, m.keycodes[i]) != asked.end()) {
      return static_cast<uint16_t>(1u << *row);
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> reference_modifier_keycodes(const ModifierMapping& m) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < m.keycodes.size(); ++i) {
    const auto row = modifier_row_of(m, i);
    if (!row) {
      break;
    }
    const uint8_t keycode = m.keycodes[i];
    if (*row != 1 && *row != 4 && keycode != 0 && std::ranges::find(out, keycode) == out.end()) {
      out.push_back(keycode);
    }
  }
  return out;
}

void check_keysym_rows(const KeyboardMapping& m) {
  const auto rows = keysym_rows(m);
  const size_t per = per_row(m);
  FUZZ_CHECK(rows.size() == (m.keysyms.size() + per - 1) / per);
  const uint32_t* next = m.keysyms.data();
  for (size_t r = 0; r < rows.size(); ++r) {
    // Consecutive views into the list itself, full rows but the last.
    FUZZ_CHECK(rows[r].data() == next);
    FUZZ_CHECK(!rows[r].empty());
    FUZZ_CHECK(rows[r].size() == per || (r + 1 == rows.size() && rows[r].size() < per));
    next += rows[r].size();
  }
  FUZZ_CHECK(next == m.keysyms.data() + m.keysyms.size());
}

void check_modifier_rows(const ModifierMapping& m) {
  const auto rows = modifier_rows(m);
  const size_t per = m.keycodes_per_modifier;
  if (per == 0) {
    FUZZ_CHECK(rows.empty());
    return;
  }
  const size_t covered = std::min(m.keycodes.size(), MODIFIER_ROWS * per);
  FUZZ_CHECK(rows.size() == (covered + per - 1) / per);
  const uint8_t* next = m.keycodes.data();
  for (size_t r = 0; r < rows.size(); ++r) {
    FUZZ_CHECK(rows[r].data() == next);
    FUZZ_CHECK(!rows[r].empty());
    FUZZ_CHECK(rows[r].size() == per || (r + 1 == rows.size() && rows[r].size() < per));
    next += rows[r].size();
  }
  FUZZ_CHECK(next == m.keycodes.data() + covered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  KeyboardMapping keyboard;
  keyboard.min_keycode = in.u8();
  keyboard.keysyms_per_keycode = in.u8();
  ModifierMapping modifiers;
  modifiers.keycodes_per_modifier = in.u8();
  const size_t keysym_count = in.u16();
  const size_t modifier_count = in.u16();
  const size_t asked_count = in.u8();
  const uint32_t asked_keysym = read_keysym(in);

  for (size_t i = 0; i < keysym_count && !in.empty(); ++i) {
    keyboard.keysyms.push_back(read_keysym(in));
  }
  modifiers.keycodes = in.bytes(modifier_count);
  const std::vector<uint8_t> asked = in.bytes(asked_count);

  check_keysym_rows(keyboard);
  check_modifier_rows(modifiers);

  FUZZ_CHECK(keycode_in(keyboard, asked_keysym) == reference_keycode(keyboard, asked_keysym));
  // Every keysym the program looks for, whatever the input asked.
  for (uint32_t keysym :
       {KEYSYM_1, KEYSYM_2, KEYSYM_3, KEYSYM_4, KEYSYM_SUPER_L, KEYSYM_SUPER_R, KEYSYM_NUM_LOCK}) {
    FUZZ_CHECK(keycode_in(keyboard, keysym) == reference_keycode(keyboard, keysym));
  }
  FUZZ_CHECK(spare_keycode_in(keyboard) == reference_spare(keyboard));

  FUZZ_CHECK(modifier_mask_in(modifiers, asked) == reference_mask(modifiers, asked));
  FUZZ_CHECK(modifier_keycodes_in(modifiers) == reference_modifier_keycodes(modifiers));
  return 0;
}
