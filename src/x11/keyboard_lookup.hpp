// The layout lookups of start-up: each sends its request on the shared connection and waits
// for the reply on the calling thread (the main thread, before the event thread exists).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "x11/connection.hpp"
#include "x11/keyboard_mapping.hpp"

namespace tapvane {

Result<KeyboardMapping> read_keyboard_mapping(const XConnection& conn);
Result<ModifierMapping> read_modifier_mapping(const XConnection& conn);

Result<std::optional<uint8_t>> find_keycode(const XConnection& conn, uint32_t keysym);
Result<std::optional<uint16_t>> modifier_mask_for(const XConnection& conn,
                                                  std::span<const uint32_t> keysyms);
Result<std::vector<uint8_t>> read_modifier_keycodes(const XConnection& conn);
// Never fails: every failure means no spare keycode.
std::optional<uint8_t> find_spare_keycode(const XConnection& conn);

}  // namespace tapvane
