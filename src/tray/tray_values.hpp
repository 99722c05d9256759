// The values that the tray host receives for the item and its menu, gathered in one record,
// and the service's own answers for what the item does not set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "icon/picture.hpp"
#include "tray/tray_item.hpp"

namespace tapvane {

// Enumerations go on the bus as their texts; their numbers only feed the digests.
enum class ItemCategory : uint64_t {
  ApplicationStatus = 0,
  Communications = 1,
  SystemServices = 2,
  Hardware = 3,
};
enum class ItemStatus : uint64_t { Passive = 0, Active = 1, NeedsAttention = 2 };
enum class TextDirection : uint64_t { Ltr = 0, Rtl = 1 };

std::string_view category_text(ItemCategory category);
std::string_view status_text(ItemStatus status);
// The menu's own Status follows the item's: "notice" while it asks for attention.
std::string_view menu_status_text(ItemStatus status);
std::string_view text_direction_text(TextDirection direction);

// The service's answers for the values that the item leaves at their defaults.
inline constexpr ItemCategory ITEM_CATEGORY = ItemCategory::ApplicationStatus;
inline constexpr ItemStatus ITEM_STATUS = ItemStatus::Active;
inline constexpr int32_t ITEM_WINDOW_ID = 0;
inline constexpr std::string_view ITEM_ICON_THEME_PATH = "";
inline constexpr TextDirection MENU_TEXT_DIRECTION = TextDirection::Ltr;
inline constexpr uint32_t DBUSMENU_VERSION = 3;
inline constexpr std::string_view ITEM_OBJECT_PATH = "/StatusNotifierItem";
inline constexpr std::string_view MENU_OBJECT_PATH = "/MenuBar";

// Every value that has a change signal, as the item and the service answer it right now.
struct TrayPropertyValues {
  ItemCategory category = ITEM_CATEGORY;
  std::string title;
  ItemStatus status = ITEM_STATUS;
  int32_t window_id = ITEM_WINDOW_ID;
  std::string icon_theme_path{ITEM_ICON_THEME_PATH};
  std::string icon_name;
  std::vector<ArgbIcon> icon_pixmap;
  std::string overlay_icon_name;
  std::vector<ArgbIcon> overlay_icon_pixmap;
  std::string attention_icon_name;
  std::vector<ArgbIcon> attention_icon_pixmap;
  std::string attention_movie_name;
  ToolTip tool_tip;
  TextDirection text_direction = MENU_TEXT_DIRECTION;
};

// Reads the item's title, icon name, icon pixmap and tool tip, in that order.
TrayPropertyValues read_tray_values(const TrayItem& item);

}  // namespace tapvane
