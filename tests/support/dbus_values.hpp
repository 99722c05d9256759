// Reading D-Bus values in tests as short texts, so that whole answers compare with one line:
// strings in double quotes, numbers and booleans bare, arrays [..], structs (..), dictionaries
// {key: value, ..}, variants <signature:value>.
#pragma once

#include <systemd/sd-bus.h>

#include <map>
#include <string>

namespace testing_support {

// The next complete value of the message; throws when there is none or it cannot be read.
std::string read_value_text(sd_bus_message* message);
// All remaining values of the message, separated by ", ".
std::string read_all_text(sd_bus_message* message);
// An a{sv} as its keys and the texts of the values inside the variants, with the variant's
// signature in front: "s:\"Tapvane\"".
std::map<std::string, std::string> read_property_map(sd_bus_message* message);

}  // namespace testing_support
