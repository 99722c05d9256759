// Answering method calls. Every call on the tray's objects gets exactly one answer: the reply
// that was built, or an error when building or sending it failed (a reply too large for a
// message, say), or nothing at all when the caller asked for no reply.
#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

#include "tray/sd_handles.hpp"
#include "tray/tray_properties.hpp"

namespace tapvane {

void reply_error(sd_bus_message* call, const BusError& error);

// An error that names what went wrong in sd-bus's own words.
BusError failure(std::string_view what, int r);

// Builds a method return with `fill` (which gives a negative errno on failure) and sends it.
template <class Fill>
void reply_with(sd_bus_message* call, Fill&& fill) {
  if (sd_bus_message_get_expect_reply(call) == 0) {
    return;
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  MessagePtr reply(raw);
  if (r >= 0) {
    r = fill(reply.get());
  }
  if (r >= 0) {
    r = sd_bus_send(nullptr, reply.get(), nullptr);
  }
  if (r < 0) {
    reply_error(call, failure("cannot send the reply", r));
  }
}

inline void reply_empty(sd_bus_message* call) {
  reply_with(call, [](sd_bus_message*) { return 0; });
}

}  // namespace tapvane
