// Owning handles for the sd-bus and sd-event objects of the tray service.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstring>
#include <memory>
#include <string>

namespace tapvane {

struct BusCloser {
  // Closing without a flush: a bus that no longer reads must not hold up the stop.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
struct EventSourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using EventPtr = std::unique_ptr<sd_event, EventUnref>;
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// An sd-bus or sd-event return code (a negative errno) in words.
inline std::string errno_text(int r) {
  return std::strerror(r < 0 ? -r : r);
}

}  // namespace tapvane
