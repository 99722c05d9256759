// The answers of org.freedesktop.DBus.Properties on the item object and the menu object, as
// plain values: what Get, GetAll and Set give for an interface and a property name. Every read
// of a value that has a digest stores that value's digest.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "icon/picture.hpp"
#include "tray/property_digests.hpp"
#include "tray/tray_item.hpp"

namespace tapvane {

inline constexpr std::string_view ERROR_UNKNOWN_PROPERTY =
    "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr std::string_view ERROR_UNKNOWN_INTERFACE =
    "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr std::string_view ERROR_UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr std::string_view ERROR_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr std::string_view ERROR_FAILED = "org.freedesktop.DBus.Error.Failed";

// A D-Bus error reply: its name and its message.
struct BusError {
  std::string name;
  std::string message;

  bool operator==(const BusError&) const = default;
};

BusError unknown_property(std::string_view name);
BusError unknown_interface(std::string_view name);
BusError unknown_method(std::string_view name);

struct ObjectPath {
  std::string path;
  bool operator==(const ObjectPath&) const = default;
};

// A property's value; the alternative decides its D-Bus type: s, i, u, b, o, as, a(iiay) and
// (sa(iiay)ss).
using PropertyValue = std::variant<std::string, int32_t, uint32_t, bool, ObjectPath,
                                   std::vector<std::string>, std::vector<ArgbIcon>, ToolTip>;

std::string_view signature_of(const PropertyValue& value);

struct NamedValue {
  std::string name;
  PropertyValue value;

  bool operator==(const NamedValue&) const = default;
};

enum class TrayObject { Item, Menu };

// Get on org.kde.StatusNotifierItem: names compare byte for byte, case-sensitively.
std::expected<PropertyValue, BusError> get_item_property(std::string_view name,
                                                         const TrayItem& item,
                                                         PropertyDigests& digests);
// GetAll on org.kde.StatusNotifierItem: the sixteen properties.
std::vector<NamedValue> get_all_item_properties(const TrayItem& item, PropertyDigests& digests);

// The same for com.canonical.dbusmenu on the menu object.
std::expected<PropertyValue, BusError> get_menu_property(std::string_view name,
                                                         PropertyDigests& digests);
std::vector<NamedValue> get_all_menu_properties(PropertyDigests& digests);

// The three Properties methods on one of the objects, for any interface name.
std::expected<PropertyValue, BusError> properties_get(TrayObject object, std::string_view interface,
                                                      std::string_view name, const TrayItem& item,
                                                      PropertyDigests& digests);
std::expected<std::vector<NamedValue>, BusError> properties_get_all(TrayObject object,
                                                                    std::string_view interface,
                                                                    const TrayItem& item,
                                                                    PropertyDigests& digests);
// Every property is read-only, so this always gives the error to answer with.
BusError properties_set(TrayObject object, std::string_view interface, std::string_view name);

}  // namespace tapvane
