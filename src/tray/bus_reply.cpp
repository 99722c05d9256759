#include "tray/bus_reply.hpp"

namespace tapvane {

void reply_error(sd_bus_message* call, const BusError& error) {
  if (sd_bus_message_get_expect_reply(call) == 0) {
    return;
  }
  sd_bus_error bus_error = SD_BUS_ERROR_MAKE_CONST(error.name.c_str(), error.message.c_str());
  if (sd_bus_reply_method_error(call, &bus_error) < 0) {
    // The message may be too long to fit (it can quote what the caller sent): say less.
    sd_bus_error short_error = SD_BUS_ERROR_MAKE_CONST(error.name.c_str(), nullptr);
    (void)sd_bus_reply_method_error(call, &short_error);
  }
}

BusError failure(std::string_view what, int r) {
  return {std::string(ERROR_FAILED), std::string(what) + ": " + errno_text(r)};
}

}  // namespace tapvane
