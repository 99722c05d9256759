/*
 * Describes two D-Bus objects in constant tables and offers lookups and an XML writer over them.
 * Argument lists feed method and signal tables, these feed the interface entries, and ITEM_OBJECT
 * and MENU_OBJECT gather the interfaces of one object each. A caller takes an object's span, finds
 * the interface by name, then the method or property in it, and can compare a message's signature
 * with in_signature. The tables live as long as the program, so the spans and pointers handed out
 * for them stay valid.
 */
#include "tray/bus_interfaces.hpp"

namespace tapvane {

namespace {

// org.freedesktop.DBus.Peer
constexpr BusArg MACHINE_ID_OUT[] = {{"machine_uuid", "s"}};
// The fields are the wire name, the id to dispatch on, the arguments in and the arguments out; {}
// stands for no arguments.
constexpr BusMethod PEER_METHODS[] = {
    {"Ping", MethodId::PeerPing, {}, {}},
    {"GetMachineId", MethodId::PeerGetMachineId, {}, MACHINE_ID_OUT},
};

// org.freedesktop.DBus.Introspectable
constexpr BusArg INTROSPECT_OUT[] = {{"xml_data", "s"}};
constexpr BusMethod INTROSPECTABLE_METHODS[] = {
    {"Introspect", MethodId::Introspect, {}, INTROSPECT_OUT},
};

// org.freedesktop.DBus.Properties
constexpr BusArg GET_IN[] = {{"interface_name", "s"}, {"property_name", "s"}};
// The type is "v" whatever the property holds: the variant carries the real type along with the
// value.
constexpr BusArg GET_OUT[] = {{"value", "v"}};
constexpr BusArg GET_ALL_IN[] = {{"interface_name", "s"}};
constexpr BusArg GET_ALL_OUT[] = {{"properties", "a{sv}"}};
constexpr BusArg SET_IN[] = {{"interface_name", "s"}, {"property_name", "s"}, {"value", "v"}};
// Set belongs to the standard interface and is listed although the properties in these tables are
// read-only.
constexpr BusMethod PROPERTIES_METHODS[] = {
    {"Get", MethodId::PropertiesGet, GET_IN, GET_OUT},
    {"GetAll", MethodId::PropertiesGetAll, GET_ALL_IN, GET_ALL_OUT},
    {"Set", MethodId::PropertiesSet, SET_IN, {}},
};
// Changed properties travel with their new values; invalidated ones are named without a value.
constexpr BusArg PROPERTIES_CHANGED_ARGS[] = {
    {"interface_name", "s"}, {"changed_properties", "a{sv}"}, {"invalidated_properties", "as"}};
constexpr BusSignal PROPERTIES_SIGNALS[] = {{"PropertiesChanged", PROPERTIES_CHANGED_ARGS}};

// org.kde.StatusNotifierItem. Activate is deliberately absent: activating shows the menu.
constexpr BusArg POSITION_IN[] = {{"x", "i"}, {"y", "i"}};
// Order matters here as in every argument list, since in_signature joins the types as they stand:
// this one gives "is".
constexpr BusArg SCROLL_IN[] = {{"delta", "i"}, {"orientation", "s"}};
constexpr BusArg TOKEN_IN[] = {{"token", "s"}};
constexpr BusMethod ITEM_METHODS[] = {
    {"ContextMenu", MethodId::ItemContextMenu, POSITION_IN, {}},
    {"SecondaryActivate", MethodId::ItemSecondaryActivate, POSITION_IN, {}},
    {"Scroll", MethodId::ItemScroll, SCROLL_IN, {}},
    {"ProvideXdgActivationToken", MethodId::ItemProvideXdgActivationToken, TOKEN_IN, {}},
};
constexpr BusArg STATUS_ARGS[] = {{"status", "s"}};
constexpr BusArg ICON_THEME_PATH_ARGS[] = {{"icon_theme_path", "s"}};
// The first five carry no data, so a listener has to read the property again to see the change.
// The last two bring the new value with them.
constexpr BusSignal ITEM_SIGNALS[] = {
    {"NewTitle", {}},
    {"NewIcon", {}},
    {"NewAttentionIcon", {}},
    {"NewOverlayIcon", {}},
    {"NewToolTip", {}},
    {"NewStatus", STATUS_ARGS},
    {"NewIconThemePath", ICON_THEME_PATH_ARGS},
};
// These types are what introspection announces, so the value sent for a property must have the
// same one. "a(iiay)" is a list of icons, each with width, height and pixel bytes, and the tool
// tip's structure holds such a list between its strings.
constexpr BusProperty ITEM_PROPERTIES[] = {
    {"Category", "s"},
    {"Id", "s"},
    {"Title", "s"},
    {"Status", "s"},
    {"WindowId", "i"},
    {"IconThemePath", "s"},
    {"Menu", "o"},
    {"ItemIsMenu", "b"},
    {"IconName", "s"},
    {"IconPixmap", "a(iiay)"},
    {"OverlayIconName", "s"},
    {"OverlayIconPixmap", "a(iiay)"},
    {"AttentionIconName", "s"},
    {"AttentionIconPixmap", "a(iiay)"},
    {"AttentionMovieName", "s"},
    {"ToolTip", "(sa(iiay)ss)"},
};

// com.canonical.dbusmenu
constexpr BusArg GET_LAYOUT_IN[] = {
    {"parentId", "i"}, {"recursionDepth", "i"}, {"propertyNames", "as"}};
// The layout is recursive: "av" holds the children, each a variant with another "(ia{sv}av)"
// inside, because a D-Bus signature cannot refer to itself.
constexpr BusArg GET_LAYOUT_OUT[] = {{"revision", "u"}, {"layout", "(ia{sv}av)"}};
constexpr BusArg GET_GROUP_PROPERTIES_IN[] = {{"ids", "ai"}, {"propertyNames", "as"}};
constexpr BusArg GET_GROUP_PROPERTIES_OUT[] = {{"properties", "a(ia{sv})"}};
constexpr BusArg GET_PROPERTY_IN[] = {{"id", "i"}, {"name", "s"}};
constexpr BusArg GET_PROPERTY_OUT[] = {{"value", "v"}};
constexpr BusArg EVENT_IN[] = {{"id", "i"}, {"eventId", "s"}, {"data", "v"}, {"timestamp", "u"}};
// Each structure packs the four arguments of a single Event, in the order of EVENT_IN; the two
// must stay in step.
constexpr BusArg EVENT_GROUP_IN[] = {{"events", "a(isvu)"}};
constexpr BusArg EVENT_GROUP_OUT[] = {{"idErrors", "ai"}};
constexpr BusArg ABOUT_TO_SHOW_IN[] = {{"id", "i"}};
constexpr BusArg ABOUT_TO_SHOW_OUT[] = {{"needUpdate", "b"}};
constexpr BusArg ABOUT_TO_SHOW_GROUP_IN[] = {{"ids", "ai"}};
constexpr BusArg ABOUT_TO_SHOW_GROUP_OUT[] = {{"updatesNeeded", "ai"}, {"idErrors", "ai"}};
// An id placed on the wrong row would still compile and send the call to another handler, so name
// and MethodId have to be kept paired by hand.
constexpr BusMethod MENU_METHODS[] = {
    {"GetLayout", MethodId::MenuGetLayout, GET_LAYOUT_IN, GET_LAYOUT_OUT},
    {"GetGroupProperties", MethodId::MenuGetGroupProperties, GET_GROUP_PROPERTIES_IN,
     GET_GROUP_PROPERTIES_OUT},
    {"GetProperty", MethodId::MenuGetProperty, GET_PROPERTY_IN, GET_PROPERTY_OUT},
    {"Event", MethodId::MenuEvent, EVENT_IN, {}},
    {"EventGroup", MethodId::MenuEventGroup, EVENT_GROUP_IN, EVENT_GROUP_OUT},
    {"AboutToShow", MethodId::MenuAboutToShow, ABOUT_TO_SHOW_IN, ABOUT_TO_SHOW_OUT},
    {"AboutToShowGroup", MethodId::MenuAboutToShowGroup, ABOUT_TO_SHOW_GROUP_IN,
     ABOUT_TO_SHOW_GROUP_OUT},
};
// The menu never changes, so none of its own signals is ever sent and none is listed.
constexpr BusProperty MENU_PROPERTIES[] = {
    {"Version", "u"},
    {"TextDirection", "s"},
    {"Status", "s"},
    {"IconThemePath", "as"},
};

// The order here is the order of the introspection XML. The three standard interfaces share their
// tables with MENU_OBJECT, so an edit to one of those shows up on both objects.
constexpr BusInterface ITEM_OBJECT[] = {
    {PEER_INTERFACE, PEER_METHODS, {}, {}},
    {INTROSPECTABLE_INTERFACE, INTROSPECTABLE_METHODS, {}, {}},
    {PROPERTIES_INTERFACE, PROPERTIES_METHODS, PROPERTIES_SIGNALS, {}},
    {ITEM_INTERFACE, ITEM_METHODS, ITEM_SIGNALS, ITEM_PROPERTIES},
};

constexpr BusInterface MENU_OBJECT[] = {
    {PEER_INTERFACE, PEER_METHODS, {}, {}},
    {INTROSPECTABLE_INTERFACE, INTROSPECTABLE_METHODS, {}, {}},
    {PROPERTIES_INTERFACE, PROPERTIES_METHODS, PROPERTIES_SIGNALS, {}},
    {MENU_INTERFACE, MENU_METHODS, {}, MENU_PROPERTIES},
};

// An empty direction leaves the attribute out, as for signals, whose arguments have only one way
// to go. Names and types are written without XML escaping, so the tables must not contain '<', '&'
// or quotes.
void append_args(std::string& xml, std::span<const BusArg> args, std::string_view direction) {
  for (const BusArg& arg : args) {
    xml += "      <arg name=\"";
    xml += arg.name;
    xml += "\" type=\"";
    xml += arg.type;
    xml += "\"";
    if (!direction.empty()) {
      xml += " direction=\"";
      xml += direction;
      xml += "\"";
    }
    xml += "/>\n";
  }
}

}  // namespace

std::span<const BusInterface> item_object_interfaces() {
  return ITEM_OBJECT;
}

std::span<const BusInterface> menu_object_interfaces() {
  return MENU_OBJECT;
}

// The comparison is exact and case-sensitive. The result points into the caller's span, or is null
// when the object has no such interface.
const BusInterface* find_interface(std::span<const BusInterface> interfaces,
                                   std::string_view name) {
  for (const BusInterface& interface : interfaces) {
    if (interface.name == name) {
      return &interface;
    }
  }
  return nullptr;
}

// Looks at the name alone and returns the first match, so a method name may appear only once per
// interface. Whether the arguments fit is a separate question, answered with in_signature.
const BusMethod* find_method(const BusInterface& interface, std::string_view name) {
  for (const BusMethod& method : interface.methods) {
    if (method.name == name) {
      return &method;
    }
  }
  return nullptr;
}

const BusProperty* find_property(const BusInterface& interface, std::string_view name) {
  for (const BusProperty& property : interface.properties) {
    if (property.name == name) {
      return &property;
    }
  }
  return nullptr;
}

// GetLayout gives "iias" from "i", "i" and "as"; a method without arguments, such as Ping, gives
// an empty string.
std::string in_signature(const BusMethod& method) {
  std::string signature;
  for (const BusArg& arg : method.in) {
    signature += arg.type;
  }
  return signature;
}

// Writes each interface with its methods first, then signals, then properties. An empty span adds
// nothing, so an interface without signals needs no special case.
std::string introspection_xml(std::span<const BusInterface> interfaces) {
  std::string xml =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n";
  for (const BusInterface& interface : interfaces) {
    xml += " <interface name=\"";
    xml += interface.name;
    xml += "\">\n";
    for (const BusMethod& method : interface.methods) {
      xml += "  <method name=\"";
      xml += method.name;
      xml += "\">\n";
      append_args(xml, method.in, "in");
      append_args(xml, method.out, "out");
      xml += "  </method>\n";
    }
    for (const BusSignal& signal : interface.signals) {
      xml += "  <signal name=\"";
      xml += signal.name;
      xml += "\">\n";
      append_args(xml, signal.args, "");
      xml += "  </signal>\n";
    }
    for (const BusProperty& property : interface.properties) {
      xml += "  <property name=\"";
      xml += property.name;
      xml += "\" type=\"";
      xml += property.type;
      // The access is fixed text, because BusProperty has no field for it; a writable property
      // would need one.
      xml += "\" access=\"read\"/>\n";
    }
    xml += " </interface>\n";
  }
  xml += "</node>\n";
  return xml;
}

}  // namespace tapvane
