/*
 * Builds the session bus address from the environment and checks the syntax of such addresses.
 * read_bus_environment takes the snapshot and session_bus_address decides from that alone, so the
 * decision can be repeated with made-up values. address_problem is separate: session_bus_address
 * does not call it.
 */
#include "tray/bus_address.hpp"

#include <unistd.h>

#include <cstdlib>

#include "icon/utf8_text.hpp"

namespace tapvane {

namespace {

// A variable that is set but empty gives an empty string, not nullopt. The copy keeps the value
// independent of later changes to the environment.
std::optional<std::string> environment_value(const char* name) {
  if (const char* value = std::getenv(name)) {
    return std::string(value);
  }
  return std::nullopt;
}

bool optionally_escaped(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '_' || byte == '/' || byte == '.' ||
         byte == '\\' || byte == '*';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reports the first problem of one entry, or nullopt. The pairs are cut off the front one by one.
std::optional<std::string> entry_problem(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos) {
    return "no ':' after the transport name";
  }
  if (colon == 0) {
    return "no transport name before ':'";
  }
  std::string_view rest = entry.substr(colon + 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    // Only the first '=' separates: in "path=/a=b" the value is "/a=b".
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      // Appended, not "'" + std::string(pair): g++ 12 at -O3 warns falsely (-Wrestrict) there.
      std::string problem = "'";
      problem.append(pair).append("' is not key=value");
      return problem;
    }
    if (equals == 0) {
      return "a value without a key";
    }
    const std::string_view value = pair.substr(equals + 1);
    for (size_t i = 0; i < value.size(); ++i) {
      // Both digits must lie inside this value: for "%2" the test 0 + 2 >= 2 reports it before
      // value[2] is read.
      if (value[i] == '%' &&
          (i + 2 >= value.size() || !is_hex(value[i + 1]) || !is_hex(value[i + 2]))) {
        return "a '%' that is not followed by two hexadecimal digits";
      }
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return std::nullopt;
}

}  // namespace

// Empty entries are skipped, so ";;" ends as an empty address. The first faulty entry decides,
// even when others are well formed.
std::optional<std::string> address_problem(std::string_view address) {
  bool any = false;
  while (!address.empty()) {
    const size_t semicolon = address.find(';');
    const std::string_view entry = address.substr(0, semicolon);
    if (!entry.empty()) {
      if (auto problem = entry_problem(entry)) {
        return problem;
      }
      any = true;
    }
    address =
        semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
  }
  if (!any) {
    return "the address is empty";
  }
  return std::nullopt;
}

BusEnvironment read_bus_environment() {
  return BusEnvironment{environment_value("DBUS_SESSION_BUS_ADDRESS"),
                        environment_value("XDG_RUNTIME_DIR"), ::geteuid()};
}

// For example "/run/a,b" becomes "/run/a%2cb", since ',' is 0x2c.
std::string escape_address_value(std::string_view value) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    // A plain char may be negative, and its shifted value would then index outside HEX.
    const auto byte = static_cast<unsigned char>(c);
    if (optionally_escaped(byte)) {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(HEX[byte >> 4]);
      escaped.push_back(HEX[byte & 0x0f]);
    }
  }
  return escaped;
}

std::string session_bus_address(const BusEnvironment& environment) {
  if (environment.session_bus_address && is_valid_utf8(*environment.session_bus_address)) {
    return *environment.session_bus_address;
  }
  std::string runtime_dir;
  if (environment.runtime_dir && is_valid_utf8(*environment.runtime_dir)) {
    runtime_dir = *environment.runtime_dir;
  } else {
    runtime_dir = "/run/user/" + std::to_string(environment.effective_uid);
  }
  // "/bus" is joined on before escaping; its '/' passes unescaped. User id 1000 without a runtime
  // directory gives "unix:path=/run/user/1000/bus".
  return "unix:path=" + escape_address_value(runtime_dir + "/bus");
}

}  // namespace tapvane
