/*
 * Maps the tray enumerations to their bus texts, as views of string literals that never dangle,
 * and snapshots an item's values for the digests.
 */
#include "tray/tray_values.hpp"

namespace tapvane {

std::string_view category_text(ItemCategory category) {
  switch (category) {
    case ItemCategory::ApplicationStatus:
      return "ApplicationStatus";
    case ItemCategory::Communications:
      return "Communications";
    case ItemCategory::SystemServices:
      return "SystemServices";
    case ItemCategory::Hardware:
      return "Hardware";
  }
  // Reached only by a number cast to the enum that matches no enumerator, such as 7; running off
  // the end would be undefined.
  return "ApplicationStatus";
}

std::string_view status_text(ItemStatus status) {
  switch (status) {
    case ItemStatus::Passive:
      return "Passive";
    case ItemStatus::Active:
      return "Active";
    case ItemStatus::NeedsAttention:
      return "NeedsAttention";
  }
  return "Active";
}

// Passive and Active both give "normal".
std::string_view menu_status_text(ItemStatus status) {
  return status == ItemStatus::NeedsAttention ? "notice" : "normal";
}

std::string_view text_direction_text(TextDirection direction) {
  return direction == TextDirection::Rtl ? "rtl" : "ltr";
}

TrayPropertyValues read_tray_values(const TrayItem& item) {
  TrayPropertyValues values;
  // Fields not assigned here keep the record's defaults, so status stays Active.
  values.title = item.title();
  values.icon_name = item.icon_name();
  values.icon_pixmap = item.icon_pixmap();
  values.tool_tip = item.tool_tip();
  return values;
}

}  // namespace tapvane
