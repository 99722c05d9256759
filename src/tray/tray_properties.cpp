/*
 * Resolves an interface and a property name to a plain value or a BusError, without touching the
 * bus. properties_get and properties_get_all compare the interface with the object's own one first
 * and then with the rest of its table. Names on the own interface are checked against that table,
 * and read_item_property or read_menu_property then builds the value and updates the caller's
 * digests. The tables and the name chains in those two readers must stay in step, because a single
 * Get dereferences the reader's result without a check.
 */
#include "tray/tray_properties.hpp"

#include "tray/bus_interfaces.hpp"
#include "tray/tray_values.hpp"

namespace tapvane {

BusError unknown_property(std::string_view name) {
  return {std::string(ERROR_UNKNOWN_PROPERTY), "Unknown property '" + std::string(name) + "'"};
}

BusError unknown_interface(std::string_view name) {
  return {std::string(ERROR_UNKNOWN_INTERFACE), "Unknown interface '" + std::string(name) + "'"};
}

BusError unknown_method(std::string_view name) {
  return {std::string(ERROR_UNKNOWN_METHOD), "Unknown method '" + std::string(name) + "'"};
}

// Each alternative has an overload of its own, and the bool, int32_t and uint32_t ones match
// exactly, so no conversion can pick a wrong letter. A tool tip gives "(sa(iiay)ss)": icon name,
// pictures, title, description. A new alternative needs its overload here.
std::string_view signature_of(const PropertyValue& value) {
  struct Visitor {
    std::string_view operator()(const std::string&) const { return "s"; }
    std::string_view operator()(int32_t) const { return "i"; }
    std::string_view operator()(uint32_t) const { return "u"; }
    std::string_view operator()(bool) const { return "b"; }
    std::string_view operator()(const ObjectPath&) const { return "o"; }
    std::string_view operator()(const std::vector<std::string>&) const { return "as"; }
    std::string_view operator()(const std::vector<ArgbIcon>&) const { return "a(iiay)"; }
    std::string_view operator()(const ToolTip&) const { return "(sa(iiay)ss)"; }
  };
  return std::visit(Visitor{}, value);
}

namespace {

// Strings, icon lists and the tool tip: store the digest of exactly what goes out.
PropertyValue stored(PropertyDigests& digests, DigestSlot slot, std::string value) {
  // The digest is taken first, because the return gives the string up to the variant.
  digests.store(slot, digest_string(value));
  return value;
}

PropertyValue stored(PropertyDigests& digests, DigestSlot slot, std::vector<ArgbIcon> icons) {
  digests.store(slot, digest_icons(icons));
  return icons;
}

template <class Enumeration>
PropertyValue stored_text(PropertyDigests& digests, DigestSlot slot, Enumeration value,
                          std::string_view text) {
  // The digest covers the enumeration value and not the text. Two properties that word the same
  // value differently can therefore share a slot, as the two Status properties do.
  digests.store(slot, digest_enumeration(value));
  return std::string(text);
}

// Reads one property of the item's interface; the name is one of the table's.
std::optional<PropertyValue> read_item_property(std::string_view name, const TrayItem& item,
                                                PropertyDigests& digests) {
  using S = DigestSlot;
  if (name == "Category") {
    return stored_text(digests, S::Category, ITEM_CATEGORY, category_text(ITEM_CATEGORY));
  }
  if (name == "Id") {
    // Id, Menu and ItemIsMenu are the item properties answered without storing a digest.
    return item.id();
  }
  if (name == "Title") {
    return stored(digests, S::Title, item.title());
  }
  if (name == "Status") {
    return stored_text(digests, S::Status, ITEM_STATUS, status_text(ITEM_STATUS));
  }
  if (name == "WindowId") {
    digests.store(S::WindowId, digest_window_id(ITEM_WINDOW_ID));
    return ITEM_WINDOW_ID;
  }
  if (name == "IconThemePath") {
    return stored(digests, S::IconThemePath, std::string(ITEM_ICON_THEME_PATH));
  }
  if (name == "Menu") {
    // The ObjectPath wrapper makes the value go out as type "o"; a bare string would select "s".
    return ObjectPath{std::string(MENU_OBJECT_PATH)};
  }
  if (name == "ItemIsMenu") {
    return MENU_ON_ACTIVATE;
  }
  if (name == "IconName") {
    return stored(digests, S::IconName, item.icon_name());
  }
  if (name == "IconPixmap") {
    return stored(digests, S::IconPixmap, item.icon_pixmap());
  }
  if (name == "OverlayIconName") {
    // The overlay and attention properties are fixed as empty, but reading them still fills their
    // digest slots like any other read.
    return stored(digests, S::OverlayIconName, std::string());
  }
  if (name == "OverlayIconPixmap") {
    return stored(digests, S::OverlayIconPixmap, std::vector<ArgbIcon>());
  }
  if (name == "AttentionIconName") {
    return stored(digests, S::AttentionIconName, std::string());
  }
  if (name == "AttentionIconPixmap") {
    return stored(digests, S::AttentionIconPixmap, std::vector<ArgbIcon>());
  }
  if (name == "AttentionMovieName") {
    return stored(digests, S::AttentionMovieName, std::string());
  }
  if (name == "ToolTip") {
    ToolTip tool_tip = item.tool_tip();
    // Digested before the return, while the tool tip is still whole.
    digests.store(S::ToolTip, digest_tool_tip(tool_tip));
    return tool_tip;
  }
  // Get must not come this far, since it dereferences the result; GetAll leaves such a name out.
  return std::nullopt;
}

std::optional<PropertyValue> read_menu_property(std::string_view name, PropertyDigests& digests) {
  if (name == "Version") {
    // The one menu property without a digest.
    return DBUSMENU_VERSION;
  }
  if (name == "TextDirection") {
    return stored_text(digests, DigestSlot::MenuTextDirection, MENU_TEXT_DIRECTION,
                       text_direction_text(MENU_TEXT_DIRECTION));
  }
  if (name == "Status") {
    // The menu's status follows the item's, so the read keeps the item's Status digest.
    return stored_text(digests, DigestSlot::Status, ITEM_STATUS, menu_status_text(ITEM_STATUS));
  }
  if (name == "IconThemePath") {
    // Item and menu share this slot. The item sends the path as a string and the menu as a list
    // with that one string, but both digest the bare path, so a read on either side leaves the
    // same digest.
    digests.store(DigestSlot::IconThemePath, digest_string(ITEM_ICON_THEME_PATH));
    return std::vector<std::string>{std::string(ITEM_ICON_THEME_PATH)};
  }
  return std::nullopt;
}

// Relies on each object's table containing its own interface, as the result of find_interface is
// dereferenced unchecked.
const BusInterface& own_interface(TrayObject object) {
  return object == TrayObject::Item ? *find_interface(item_object_interfaces(), ITEM_INTERFACE)
                                    : *find_interface(menu_object_interfaces(), MENU_INTERFACE);
}

std::span<const BusInterface> interfaces_of(TrayObject object) {
  return object == TrayObject::Item ? item_object_interfaces() : menu_object_interfaces();
}

}  // namespace

std::expected<PropertyValue, BusError> get_item_property(std::string_view name,
                                                         const TrayItem& item,
                                                         PropertyDigests& digests) {
  // An unknown name is refused before the reader runs, so it leaves the digests untouched.
  if (find_property(own_interface(TrayObject::Item), name) == nullptr) {
    return std::unexpected(unknown_property(name));
  }
  return *read_item_property(name, item, digests);
}

std::vector<NamedValue> get_all_item_properties(const TrayItem& item, PropertyDigests& digests) {
  std::vector<NamedValue> entries;
  // The entries follow the order of the table. Reading them all also renews every item digest that
  // the reader stores.
  for (const BusProperty& property : own_interface(TrayObject::Item).properties) {
    if (auto value = read_item_property(property.name, item, digests)) {
      entries.push_back({std::string(property.name), std::move(*value)});
    }
  }
  return entries;
}

std::expected<PropertyValue, BusError> get_menu_property(std::string_view name,
                                                         PropertyDigests& digests) {
  // Same rule as for the item: whatever the table lists, read_menu_property must have a branch
  // for.
  if (find_property(own_interface(TrayObject::Menu), name) == nullptr) {
    return std::unexpected(unknown_property(name));
  }
  return *read_menu_property(name, digests);
}

std::vector<NamedValue> get_all_menu_properties(PropertyDigests& digests) {
  std::vector<NamedValue> entries;
  // Also renews the Status and IconThemePath digests that are shared with the item.
  for (const BusProperty& property : own_interface(TrayObject::Menu).properties) {
    if (auto value = read_menu_property(property.name, digests)) {
      entries.push_back({std::string(property.name), std::move(*value)});
    }
  }
  return entries;
}

std::expected<PropertyValue, BusError> properties_get(TrayObject object, std::string_view interface,
                                                      std::string_view name, const TrayItem& item,
                                                      PropertyDigests& digests) {
  // There are three outcomes. On the item object, its own interface with "Title" gives the title,
  // another interface from its table gives UnknownProperty for whatever name, and an interface
  // outside the table gives UnknownInterface.
  if (interface == own_interface(object).name) {
    return object == TrayObject::Item ? get_item_property(name, item, digests)
                                      : get_menu_property(name, digests);
  }
  if (find_interface(interfaces_of(object), interface) != nullptr) {
    return std::unexpected(unknown_property(name));  // a standard interface: no properties
  }
  return std::unexpected(unknown_interface(interface));
}

std::expected<std::vector<NamedValue>, BusError> properties_get_all(TrayObject object,
                                                                    std::string_view interface,
                                                                    const TrayItem& item,
                                                                    PropertyDigests& digests) {
  if (interface == own_interface(object).name) {
    return object == TrayObject::Item ? get_all_item_properties(item, digests)
                                      : get_all_menu_properties(digests);
  }
  // Here a listed interface without properties is a success with an empty list, whereas
  // properties_get answers it with an error, having a particular name to refuse.
  if (find_interface(interfaces_of(object), interface) != nullptr) {
    return std::vector<NamedValue>{};
  }
  return std::unexpected(unknown_interface(interface));
}

// Has no success path and needs neither item nor digests. The interface alone decides the error: a
// listed one gives UnknownProperty, any other UnknownInterface.
BusError properties_set(TrayObject object, std::string_view interface, std::string_view name) {
  if (find_interface(interfaces_of(object), interface) == nullptr) {
    return unknown_interface(interface);
  }
  return unknown_property(name);
}

}  // namespace tapvane
