/*
 * Finds which tray values differ from their stored digests and announces them through the emitter.
 * Signals of the item's own interface go out as the comparison proceeds, while changed properties
 * are collected in two lists, one per object, and sent at the end as at most one PropertiesChanged
 * each. Comparing a slot also updates it, so a second pass over unchanged slots that were already
 * compared sends nothing for them.
 */
#include "tray/property_refresh.hpp"

#include "tray/bus_interfaces.hpp"

namespace tapvane {

Result<void> refresh_tray_properties(const TrayPropertyValues& current, PropertyDigests& digests,
                                     TraySignalEmitter& emitter) {
  // Comparing puts the current digest in place and tells whether the displaced one differed.
  const auto changed = [&](DigestSlot slot) {
    const uint64_t digest = digest_of(slot, current);
    // The comparison has a side effect: each call consumes the change, so asking twice about the
    // same slot gives false the second time.
    return digests.exchange(slot, digest) != digest;
  };
  std::vector<NamedValue> item_changes;
  std::vector<NamedValue> menu_changes;

  if (changed(DigestSlot::MenuTextDirection)) {
    menu_changes.push_back(
        {"TextDirection", std::string(text_direction_text(current.text_direction))});
  }
  // One status is published twice in different words: the item's text as the signal's argument,
  // the menu's text as a property of the menu object.
  if (changed(DigestSlot::Status)) {
    if (auto sent = emitter.item_signal("NewStatus", std::string(status_text(current.status)));
        !sent) {
      return sent;
    }
    menu_changes.push_back({"Status", std::string(menu_status_text(current.status))});
  }
  if (changed(DigestSlot::IconThemePath)) {
    if (auto sent = emitter.item_signal("NewIconThemePath", current.icon_theme_path); !sent) {
      return sent;
    }
    item_changes.push_back({"IconThemePath", current.icon_theme_path});
    // The menu's property is a list of strings, so the single path is wrapped in a one-element
    // list.
    menu_changes.push_back({"IconThemePath", std::vector<std::string>{current.icon_theme_path}});
  }
  if (changed(DigestSlot::Category)) {
    item_changes.push_back({"Category", std::string(category_text(current.category))});
  }
  if (changed(DigestSlot::WindowId)) {
    item_changes.push_back({"WindowId", current.window_id});
  }

  // One signal per group at most; a group stops comparing at its first changed member.
  struct Group {
    std::initializer_list<DigestSlot> members;
    std::string_view signal;
  };
  const Group groups[] = {
      {{DigestSlot::Title}, "NewTitle"},
      {{DigestSlot::IconName, DigestSlot::IconPixmap}, "NewIcon"},
      {{DigestSlot::OverlayIconName, DigestSlot::OverlayIconPixmap}, "NewOverlayIcon"},
      {{DigestSlot::AttentionIconName, DigestSlot::AttentionIconPixmap,
        DigestSlot::AttentionMovieName},
       "NewAttentionIcon"},
      {{DigestSlot::ToolTip}, "NewToolTip"},
  };
  // If IconName changed, IconPixmap is not compared in this pass and its digest stays as it was;
  // one NewIcon covers both.
  for (const Group& group : groups) {
    bool any = false;
    for (DigestSlot slot : group.members) {
      if (changed(slot)) {
        any = true;
        break;
      }
    }
    if (any) {
      // These signals carry no value, so a host has to read the properties again to learn the new
      // one.
      if (auto sent = emitter.item_signal(group.signal, std::nullopt); !sent) {
        return sent;
      }
    }
  }

  // An empty list sends no message, so a refresh that finds nothing changed stays silent on the
  // bus.
  if (!item_changes.empty()) {
    if (auto sent = emitter.properties_changed(TrayObject::Item, ITEM_INTERFACE, item_changes);
        !sent) {
      return sent;
    }
  }
  if (!menu_changes.empty()) {
    if (auto sent = emitter.properties_changed(TrayObject::Menu, MENU_INTERFACE, menu_changes);
        !sent) {
      return sent;
    }
  }
  return {};
}

}  // namespace tapvane
