/*
 * Sends the keyboard and modifier mapping requests over an XConnection, copies the replies into
 * plain structs and passes these to the functions of keyboard_mapping.hpp, which find the answers.
 * Nothing is cached here, so each lookup asks the server again. find_keycode and modifier_mask_for
 * keep two outcomes apart: an error when a request fails, an empty optional when the mapping lacks
 * what was asked for.
 */
#include "x11/keyboard_lookup.hpp"

namespace tapvane {

Result<KeyboardMapping> read_keyboard_mapping(const XConnection& conn) {
  const xcb_setup_t* setup = conn.setup();
  const uint8_t first = setup->min_keycode;
  // Both ends are inclusive, hence the + 1: keycodes 8 to 255 give 248, which fits the 8-bit count
  // of the request.
  const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto reply = conn.await_reply(xcb_get_keyboard_mapping(conn.raw(), first, count),
                                xcb_get_keyboard_mapping_reply, "GetKeyboardMapping");
  if (!reply) {
    return fail(reply.error());
  }
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply->get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply->get());
  KeyboardMapping mapping;
  mapping.min_keycode = first;
  mapping.keysyms_per_keycode = (*reply)->keysyms_per_keycode;
  // The pointer leads into the reply's own memory, so the keysyms are copied for the mapping to
  // outlive the reply. A negative length counts as an empty list.
  mapping.keysyms.assign(keysyms, keysyms + std::max(length, 0));
  return mapping;
}

Result<ModifierMapping> read_modifier_mapping(const XConnection& conn) {
  auto reply = conn.await_reply(xcb_get_modifier_mapping(conn.raw()),
                                xcb_get_modifier_mapping_reply, "GetModifierMapping");
  if (!reply) {
    return fail(reply.error());
  }
  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply->get());
  const int length = xcb_get_modifier_mapping_keycodes_length(reply->get());
  ModifierMapping mapping;
  mapping.keycodes_per_modifier = (*reply)->keycodes_per_modifier;
  mapping.keycodes.assign(keycodes, keycodes + std::max(length, 0));
  return mapping;
}

Result<std::optional<uint8_t>> find_keycode(const XConnection& conn, uint32_t keysym) {
  auto mapping = read_keyboard_mapping(conn);
  if (!mapping) {
    return fail(mapping.error());
  }
  return keycode_in(*mapping, keysym);
}

Result<std::optional<uint16_t>> modifier_mask_for(const XConnection& conn,
                                                  std::span<const uint32_t> keysyms) {
  std::vector<uint8_t> keycodes;
  for (uint32_t keysym : keysyms) {
    auto found = find_keycode(conn, keysym);
    if (!found) {
      return fail(found.error());
    }
    // A keysym absent from the layout is skipped; the others can still decide the mask.
    if (*found) {
      keycodes.push_back(**found);
    }
  }
  // With no keycode to look for, no modifier row could match, so the second request is saved.
  if (keycodes.empty()) {
    return std::optional<uint16_t>();
  }
  auto mapping = read_modifier_mapping(conn);
  if (!mapping) {
    return fail(mapping.error());
  }
  return modifier_mask_in(*mapping, keycodes);
}

Result<std::vector<uint8_t>> read_modifier_keycodes(const XConnection& conn) {
  auto mapping = read_modifier_mapping(conn);
  if (!mapping) {
    return fail(mapping.error());
  }
  return modifier_keycodes_in(*mapping);
}

std::optional<uint8_t> find_spare_keycode(const XConnection& conn) {
  auto mapping = read_keyboard_mapping(conn);
  return mapping ? spare_keycode_in(*mapping) : std::nullopt;
}

}  // namespace tapvane
