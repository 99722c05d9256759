/*
 * Answers questions about the tray item from what it was built with, and turns a click into a
 * message. The optional picture decides between icon_name and icon_pixmap, so exactly one of them
 * is non-empty. menu() hands out on_quit_activated as its entry's action, and that function sends
 * Quit through the item's own sender.
 */
#include "tray/tray_item.hpp"

#include "common/product.hpp"

namespace tapvane {

TrayItem::TrayItem(std::optional<ArgbIcon> icon, LoopSender sender)
    : icon_(std::move(icon)), sender_(std::move(sender)) {}

std::string TrayItem::id() const {
  return TRAY_ID;
}

std::string TrayItem::title() const {
  return TRAY_TITLE;
}

std::string TrayItem::icon_name() const {
  return icon_ ? std::string() : std::string(FALLBACK_ICON_NAME);
}

std::vector<ArgbIcon> TrayItem::icon_pixmap() const {
  if (!icon_) {
    return {};
  }
  return {*icon_};
}

ToolTip TrayItem::tool_tip() const {
  return ToolTip{.icon_name = {},
                 .icon_pixmap = {},
                 .title = TRAY_TITLE,
                 .description = std::string(TOOL_TIP_TEXT)};
}

std::vector<StandardMenuItem> TrayItem::menu() const {
  StandardMenuItem quit;
  quit.label = QUIT_ITEM_LABEL;
  quit.activate = on_quit_activated;
  std::vector<StandardMenuItem> items;
  items.push_back(std::move(quit));
  return items;
}

void on_quit_activated(TrayItem& item) {
  // Sends through the same item take turns on this lock.
  std::lock_guard lock(item.sender_mutex_);
  (void)item.sender_.send(LoopMessage::of(MessageKind::Quit));
}

}  // namespace tapvane
