// TrayItem: the program's side of its StatusNotifierItem. Built once on the main thread during
// start-up and then owned by the tray service, which calls its operations (on the main thread
// while the service is created, afterwards only on the tray thread). Everything it answers is
// fixed when it is built; it reaches the core in one way only: Quit from its menu item.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/loop_channel.hpp"
#include "icon/picture.hpp"

namespace tapvane {

inline constexpr std::string_view FALLBACK_ICON_NAME = "input-mouse";
inline constexpr std::string_view TOOL_TIP_TEXT =
    "Win+1 — ЛКМ, Win+2 — ЦКМ, Win+3 — ПКМ, Win+4 — прокрутка";
inline constexpr std::string_view QUIT_ITEM_LABEL = "Выключить";
// Activating the icon shows the menu (the item's ItemIsMenu).
inline constexpr bool MENU_ON_ACTIVATE = true;

struct ToolTip {
  std::string icon_name;
  std::vector<ArgbIcon> icon_pixmap;
  std::string title;
  std::string description;

  bool operator==(const ToolTip&) const = default;
};

enum class MenuDisposition { Normal, Informative, Warning, Alert };

class TrayItem;

// One entry of the item's menu. Fields at their defaults are not published.
struct StandardMenuItem {
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string icon_name;
  std::vector<uint8_t> icon_data;                  // PNG bytes
  std::vector<std::vector<std::string>> shortcut;  // key combinations, each modifiers then key
  MenuDisposition disposition = MenuDisposition::Normal;
  std::function<void(TrayItem&)> activate;  // called with exclusive access to the item
};

class TrayItem {
 public:
  TrayItem(std::optional<ArgbIcon> icon, LoopSender sender);
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  std::string id() const;
  std::string title() const;
  // FALLBACK_ICON_NAME without a picture, empty with one: the host sees one or the other.
  std::string icon_name() const;
  // Empty without a picture, else exactly one copy of it.
  std::vector<ArgbIcon> icon_pixmap() const;
  // Never carries the picture.
  ToolTip tool_tip() const;
  // The one item "Выключить", which runs on_quit_activated.
  std::vector<StandardMenuItem> menu() const;

 private:
  friend void on_quit_activated(TrayItem& item);

  std::optional<ArgbIcon> icon_;
  // Held only for the length of one send; kept apart from the service's own state.
  std::mutex sender_mutex_;
  LoopSender sender_;
};

// The menu item's action: sends Quit to the main loop. A failed send means the main loop is
// already gone, so the outcome is ignored.
void on_quit_activated(TrayItem& item);

}  // namespace tapvane
