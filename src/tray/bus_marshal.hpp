// Writing the tray's values into sd-bus messages. Every function returns the first negative
// errno of sd-bus, or a non-negative number when all went in.
#pragma once

#include <systemd/sd-bus.h>

#include <span>
#include <string_view>
#include <vector>

#include "tray/menu_layout.hpp"
#include "tray/tray_properties.hpp"

namespace tapvane {

// The value inside a variant (v).
int append_variant(sd_bus_message* message, const PropertyValue& value);
// a{sv}
int append_named_values(sd_bus_message* message, std::span<const NamedValue> values);

int append_menu_variant(sd_bus_message* message, const MenuValue& value);
// a{sv} of menu properties
int append_menu_properties(sd_bus_message* message, std::span<const MenuProperty> properties);
// (ia{sv}av), each child a variant holding the same structure
int append_menu_layout(sd_bus_message* message, const MenuLayout& layout);

}  // namespace tapvane
