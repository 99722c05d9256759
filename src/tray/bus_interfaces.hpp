// The D-Bus interfaces of the item object and the menu object, as data: the service dispatches
// calls, checks argument signatures and writes its introspection XML from these tables, so the
// three cannot drift apart.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tapvane {

inline constexpr std::string_view ITEM_INTERFACE = "org.kde.StatusNotifierItem";
inline constexpr std::string_view MENU_INTERFACE = "com.canonical.dbusmenu";
inline constexpr std::string_view PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
inline constexpr std::string_view INTROSPECTABLE_INTERFACE = "org.freedesktop.DBus.Introspectable";
inline constexpr std::string_view PEER_INTERFACE = "org.freedesktop.DBus.Peer";

enum class MethodId {
  PeerPing,
  PeerGetMachineId,
  Introspect,
  PropertiesGet,
  PropertiesGetAll,
  PropertiesSet,
  ItemContextMenu,
  ItemSecondaryActivate,
  ItemScroll,
  ItemProvideXdgActivationToken,
  MenuGetLayout,
  MenuGetGroupProperties,
  MenuGetProperty,
  MenuEvent,
  MenuEventGroup,
  MenuAboutToShow,
  MenuAboutToShowGroup,
};

struct BusArg {
  std::string_view name;
  std::string_view type;
};

struct BusMethod {
  std::string_view name;
  MethodId id;
  std::span<const BusArg> in;
  std::span<const BusArg> out;
};

struct BusSignal {
  std::string_view name;
  std::span<const BusArg> args;
};

struct BusProperty {
  std::string_view name;
  std::string_view type;
};

struct BusInterface {
  std::string_view name;
  std::span<const BusMethod> methods;
  std::span<const BusSignal> signals;
  std::span<const BusProperty> properties;  // all read-only
};

// Peer, Introspectable, Properties, then the object's own interface.
std::span<const BusInterface> item_object_interfaces();
std::span<const BusInterface> menu_object_interfaces();

const BusInterface* find_interface(std::span<const BusInterface> interfaces, std::string_view name);
const BusMethod* find_method(const BusInterface& interface, std::string_view name);
const BusProperty* find_property(const BusInterface& interface, std::string_view name);

// The method's argument types joined, as a message's signature shows them.
std::string in_signature(const BusMethod& method);

// The introspection document of an object that serves these interfaces.
std::string introspection_xml(std::span<const BusInterface> interfaces);

}  // namespace tapvane
