// PropertyDigests: what the host was last given for each tray value that can change, kept as
// a SipHash-1-3 digest (both keys zero) of the value. Filled on the main thread before the item
// is published; afterwards written by property reads and refreshes on the tray thread. Each
// digest is one atomic word.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "icon/picture.hpp"
#include "tray/tray_item.hpp"
#include "tray/tray_values.hpp"

namespace tapvane {

enum class DigestSlot : size_t {
  Category,
  Title,
  Status,
  WindowId,
  IconThemePath,
  IconName,
  IconPixmap,
  OverlayIconName,
  OverlayIconPixmap,
  AttentionIconName,
  AttentionIconPixmap,
  AttentionMovieName,
  ToolTip,
  MenuTextDirection,
};
inline constexpr size_t DIGEST_SLOT_COUNT = 14;

// How each kind of value is fed to the hash (integers little-endian): a string as its bytes
// and one 0xFF; an enumeration as its number in 8 bytes; the window id as its 4 bytes; an icon
// list as its element count in 8 bytes, then per icon width and height (4 bytes each), the
// byte count in 8 bytes and the bytes; a tool tip as its four fields in order.
uint64_t digest_string(std::string_view text);
uint64_t digest_enumeration(uint64_t number);
uint64_t digest_window_id(int32_t window_id);
uint64_t digest_icons(std::span<const ArgbIcon> icons);
uint64_t digest_tool_tip(const ToolTip& tool_tip);

template <class Enumeration>
uint64_t digest_enumeration(Enumeration value) {
  return digest_enumeration(static_cast<uint64_t>(value));
}

// The digest of the value that the slot stands for.
uint64_t digest_of(DigestSlot slot, const TrayPropertyValues& values);

class PropertyDigests {
 public:
  // Every slot holds the digest of its value in `values`.
  explicit PropertyDigests(const TrayPropertyValues& values);

  uint64_t load(DigestSlot slot) const;
  void store(DigestSlot slot, uint64_t digest);
  // Puts the digest in place and gives back the one it displaced.
  uint64_t exchange(DigestSlot slot, uint64_t digest);

 private:
  std::array<std::atomic<uint64_t>, DIGEST_SLOT_COUNT> slots_;
};

}  // namespace tapvane
