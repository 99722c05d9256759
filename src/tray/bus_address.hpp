// Where the session bus is: DBUS_SESSION_BUS_ADDRESS when it is set and valid UTF-8, otherwise
// the socket "bus" in the user's runtime directory (XDG_RUNTIME_DIR when it is set and valid
// UTF-8, else /run/user/<effective uid>). A set address is used as it is, also when it is not
// a usable D-Bus address: connecting then fails, and no other address is tried.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tapvane {

struct BusEnvironment {
  std::optional<std::string> session_bus_address;  // DBUS_SESSION_BUS_ADDRESS
  std::optional<std::string> runtime_dir;          // XDG_RUNTIME_DIR
  uid_t effective_uid = 0;
};

BusEnvironment read_bus_environment();

std::string session_bus_address(const BusEnvironment& environment);

// Why the text is not a D-Bus address ("transport:key=value,...", entries separated by ';',
// values %-escaped), or none when it is one. Whether the transport works is left to connecting.
std::optional<std::string> address_problem(std::string_view address);

// A value escaped for a D-Bus address: bytes outside [-0-9A-Za-z_/.\*] become %XX, so that a
// directory name with ',', ';', '=' or '%' in it names that very directory.
std::string escape_address_value(std::string_view value);

}  // namespace tapvane
