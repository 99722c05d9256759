/*
 * Turns on XInput 2 raw key events for a connection, finds the XTEST keyboard and decodes the
 * events that arrive. The set-up goes from extension to version to selection and stops at the
 * first failure. Version check, device choice and decoding work on plain values, without a
 * connection.
 */
#include "x11/xinput.hpp"

#include <xcb/xinput.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tapvane {

namespace {
constexpr uint16_t SLAVE_KEYBOARD = 4;
constexpr uint32_t RAW_KEY_MASK =
    XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;  // 0x6000
}  // namespace

Result<void> check_xinput_version(uint16_t major, uint16_t minor) {
  // Version 2.0 is refused because raw events reach clients during another client's grab only from
  // 2.1 on.
  if (major < 2 || (major == 2 && minor == 0)) {
    return fail(Error::text(XINPUT_TOO_OLD));
  }
  return {};
}

std::optional<uint16_t> xtest_keyboard_in(const std::vector<InputDevice>& devices) {
  for (const InputDevice& device : devices) {
    if (device.type == SLAVE_KEYBOARD && device.name.find("XTEST") != std::string::npos) {
      return device.id;
    }
  }
  return std::nullopt;
}

Result<void> require_xinput_raw_keys(const XConnection& conn, xcb_window_t root) {
  if (auto present = conn.require_extension(&xcb_input_id, "XInputExtension"); !present) {
    return fail(present.error());
  }
  // This also tells the server which version the client speaks, so it has to precede the
  // selection.
  auto version = conn.await_reply(xcb_input_xi_query_version(conn.raw(), 2, 1),
                                  xcb_input_xi_query_version_reply, "XIQueryVersion");
  if (!version) {
    return fail(version.error());
  }
  if (auto ok = check_xinput_version((*version)->major_version, (*version)->minor_version); !ok) {
    return ok;
  }
  // The request expects the mask words directly behind their header; the 1 is the mask's length in
  // 32-bit words.
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL, 1}, RAW_KEY_MASK};
  auto cookie = xcb_input_xi_select_events_checked(conn.raw(), root, 1, &selection.head);
  return conn.await_outcome(cookie, "XISelectEvents");
}

std::optional<uint16_t> find_xtest_keyboard(const XConnection& conn) {
  if (!conn.has_extension(&xcb_input_id)) {
    return std::nullopt;
  }
  auto reply = conn.await_reply(xcb_input_xi_query_device(conn.raw(), XCB_INPUT_DEVICE_ALL),
                                xcb_input_xi_query_device_reply, "XIQueryDevice");
  if (!reply) {
    return std::nullopt;
  }
  std::vector<InputDevice> devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply->get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    const char* name = xcb_input_xi_device_info_name(it.data);
    // The name in the reply has no terminating zero, so its length is passed along.
    devices.push_back(
        {it.data->deviceid, it.data->type,
         std::string(name, static_cast<size_t>(xcb_input_xi_device_info_name_length(it.data)))});
  }
  return xtest_keyboard_in(devices);
}

std::optional<RawKeyEvent> decode_raw_key_event(const uint8_t* bytes, size_t length,
                                                uint8_t xinput_opcode) {
  xcb_input_raw_key_press_event_t event{};
  // An X event has at least 32 bytes, and every field read below lies within them.
  if (length < 32) {
    return std::nullopt;
  }
  // Copying avoids any alignment demand on the bytes. A shorter event leaves the tail zero; a
  // longer one is cut to the struct.
  std::memcpy(&event, bytes, std::min(length, sizeof event));
  // The top bit only marks an event sent by another client, so it is masked off. Extensions share
  // the generic event type and number their events separately, so the opcode must match before
  // event_type means anything.
  if ((event.response_type & 0x7f) != XCB_GE_GENERIC || event.extension != xinput_opcode) {
    return std::nullopt;
  }
  if (event.event_type != XCB_INPUT_RAW_KEY_PRESS &&
      event.event_type != XCB_INPUT_RAW_KEY_RELEASE) {
    return std::nullopt;
  }
  return RawKeyEvent{event.event_type == XCB_INPUT_RAW_KEY_PRESS,
                     static_cast<uint8_t>(event.detail & 0xff), event.sourceid};
}

}  // namespace tapvane
