/*
 * Reduces each changeable tray value to a 64-bit digest, so that a change is found by comparing
 * two words instead of keeping copies of strings and pixmaps. digest_of picks the value for a slot
 * and the digest function for its type; the PropertyDigests constructor runs it over every slot,
 * and later callers replace single slots by store or exchange. Digests are comparable only when
 * both were made by the same function with the same feeding order.
 */
#include "tray/property_digests.hpp"

#include "tray/siphash.hpp"

namespace tapvane {

namespace {

// The closing 0xFF marks where a string ends; UTF-8 text cannot contain that byte. Without it,
// title "ab" with description "c" would feed the same bytes as "a" with "bc".
void feed_string(SipHasher13& hasher, std::string_view text) {
  hasher.write(text);
  hasher.write_u8(0xFF);
}

// The counts written ahead of the variable parts keep neighbouring icons and fields apart. An
// empty list still feeds eight zero bytes.
void feed_icons(SipHasher13& hasher, std::span<const ArgbIcon> icons) {
  hasher.write_u64(icons.size());
  for (const ArgbIcon& icon : icons) {
    hasher.write_u32(static_cast<uint32_t>(icon.width));
    hasher.write_u32(static_cast<uint32_t>(icon.height));
    hasher.write_u64(icon.data.size());
    hasher.write(icon.data);
  }
}

std::atomic<uint64_t>& slot_ref(std::array<std::atomic<uint64_t>, DIGEST_SLOT_COUNT>& slots,
                                DigestSlot slot) {
  return slots[static_cast<size_t>(slot)];
}

}  // namespace

uint64_t digest_string(std::string_view text) {
  SipHasher13 hasher(0, 0);
  feed_string(hasher, text);
  return hasher.finish();
}

// The enumeration template in the header casts and then lands here, because a non-template
// overload wins for an exact uint64_t argument.
uint64_t digest_enumeration(uint64_t number) {
  SipHasher13 hasher(0, 0);
  hasher.write_u64(number);
  return hasher.finish();
}

uint64_t digest_window_id(int32_t window_id) {
  SipHasher13 hasher(0, 0);
  // The cast keeps the bit pattern, so -1 is fed as four 0xFF bytes.
  hasher.write_u32(static_cast<uint32_t>(window_id));
  return hasher.finish();
}

uint64_t digest_icons(std::span<const ArgbIcon> icons) {
  SipHasher13 hasher(0, 0);
  feed_icons(hasher, icons);
  return hasher.finish();
}

uint64_t digest_tool_tip(const ToolTip& tool_tip) {
  SipHasher13 hasher(0, 0);
  feed_string(hasher, tool_tip.icon_name);
  feed_icons(hasher, tool_tip.icon_pixmap);
  feed_string(hasher, tool_tip.title);
  feed_string(hasher, tool_tip.description);
  return hasher.finish();
}

// The enumerators double as indexes into slots_, so a new slot needs a case here and a larger
// DIGEST_SLOT_COUNT.
uint64_t digest_of(DigestSlot slot, const TrayPropertyValues& values) {
  switch (slot) {
    case DigestSlot::Category:
      return digest_enumeration(values.category);
    case DigestSlot::Title:
      return digest_string(values.title);
    case DigestSlot::Status:
      return digest_enumeration(values.status);
    case DigestSlot::WindowId:
      return digest_window_id(values.window_id);
    case DigestSlot::IconThemePath:
      return digest_string(values.icon_theme_path);
    case DigestSlot::IconName:
      return digest_string(values.icon_name);
    case DigestSlot::IconPixmap:
      return digest_icons(values.icon_pixmap);
    case DigestSlot::OverlayIconName:
      return digest_string(values.overlay_icon_name);
    case DigestSlot::OverlayIconPixmap:
      return digest_icons(values.overlay_icon_pixmap);
    case DigestSlot::AttentionIconName:
      return digest_string(values.attention_icon_name);
    case DigestSlot::AttentionIconPixmap:
      return digest_icons(values.attention_icon_pixmap);
    case DigestSlot::AttentionMovieName:
      return digest_string(values.attention_movie_name);
    case DigestSlot::ToolTip:
      return digest_tool_tip(values.tool_tip);
    case DigestSlot::MenuTextDirection:
      return digest_enumeration(values.text_direction);
  }
  return 0;
}

PropertyDigests::PropertyDigests(const TrayPropertyValues& values) {
  // Casting the index to a slot relies on the enumerators running from 0 without gaps.
  for (size_t i = 0; i < DIGEST_SLOT_COUNT; ++i) {
    slots_[i].store(digest_of(static_cast<DigestSlot>(i), values), std::memory_order_relaxed);
  }
}

uint64_t PropertyDigests::load(DigestSlot slot) const {
  // Relaxed order is enough because each slot stands alone: no other data is published through it.
  return slots_[static_cast<size_t>(slot)].load(std::memory_order_relaxed);
}

void PropertyDigests::store(DigestSlot slot, uint64_t digest) {
  slot_ref(slots_, slot).store(digest, std::memory_order_relaxed);
}

// Swapping in one atomic step means the returned digest is exactly the one this call replaced,
// which a separate load and store could not promise.
uint64_t PropertyDigests::exchange(DigestSlot slot, uint64_t digest) {
  return slot_ref(slots_, slot).exchange(digest, std::memory_order_relaxed);
}

}  // namespace tapvane
