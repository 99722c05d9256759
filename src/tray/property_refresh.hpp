// refresh_tray_properties: compares the current tray values with the digests of what the host
// was last given and sends the change signals for what differs. The signals go out through an
// emitter, so the order and the conditions can be checked without a bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "tray/property_digests.hpp"
#include "tray/tray_properties.hpp"
#include "tray/tray_values.hpp"

namespace tapvane {

class TraySignalEmitter {
 public:
  virtual ~TraySignalEmitter() = default;
  // A signal of org.kde.StatusNotifierItem from the item object, with no argument or one string.
  virtual Result<void> item_signal(std::string_view member,
                                   std::optional<std::string> argument) = 0;
  // org.freedesktop.DBus.Properties.PropertiesChanged from the object, with no invalidated names.
  virtual Result<void> properties_changed(TrayObject object, std::string_view interface,
                                          const std::vector<NamedValue>& changed) = 0;
};

// Stops at the first signal that cannot be sent and gives back its failure; digests replaced
// before that keep their new values.
Result<void> refresh_tray_properties(const TrayPropertyValues& current, PropertyDigests& digests,
                                     TraySignalEmitter& emitter);

}  // namespace tapvane
