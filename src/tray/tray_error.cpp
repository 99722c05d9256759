/*
 * Puts a tray start-up error into words: text() joins a fixed prefix to the detail, and
 * tray_unavailable_line wraps the result for the user.
 */
#include "tray/tray_error.hpp"

namespace tapvane {

std::string TrayError::text() const {
  switch (kind) {
    case TrayErrorKind::Dbus:
      return "D-Bus connection error: " + detail;
    case TrayErrorKind::Watcher:
      return "failed to register to the StatusNotifierWatcher: " + detail;
    case TrayErrorKind::NoHost:
      return "no StatusNotifierHost exists";
  }
  // Reached only when kind holds none of the named values.
  return detail;
}

std::string tray_unavailable_line(const TrayError& error) {
  return "Трей недоступен (" + error.text() + "); выход — Ctrl+C.";
}

}  // namespace tapvane
