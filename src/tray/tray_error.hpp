// Why the tray could not be started: one of three kinds, each with its own text.
#pragma once

#include <string>
#include <string_view>

namespace tapvane {

enum class TrayErrorKind {
  Dbus,     // the bus, the connection, the objects, the name, the host property, the subscription
  Watcher,  // the watcher answered the registration with a standard D-Bus error
  NoHost,   // the watcher knows no tray host
};

struct TrayError {
  TrayErrorKind kind;
  std::string detail;  // the D-Bus layer's words; empty for NoHost

  static TrayError dbus(std::string detail) { return {TrayErrorKind::Dbus, std::move(detail)}; }
  static TrayError watcher(std::string detail) {
    return {TrayErrorKind::Watcher, std::move(detail)};
  }
  static TrayError no_host() { return {TrayErrorKind::NoHost, {}}; }

  // "D-Bus connection error: {}", "failed to register to the StatusNotifierWatcher: {}" or
  // "no StatusNotifierHost exists".
  std::string text() const;

  bool operator==(const TrayError&) const = default;
};

// The line that start-up prints when the tray is unavailable.
std::string tray_unavailable_line(const TrayError& error);

}  // namespace tapvane
