/*
 * Records raw key and button events from an X server over a connection of its own. The constructor
 * checks for XInput 2 and selects the four raw event kinds on the root window; from then on the
 * events collect in xcb's queue until take_all() or take() empties it. Both use round_trip()
 * first, which brings in what the server has already sent. The free functions work on any
 * connection.
 */
#include "raw_input_recorder.hpp"

#include <xcb/xinput.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "x_test_env.hpp"

namespace testing_support {

// Writes, for example, "KeyPress 38"; a kind outside the enum leaves just the number.
void PrintTo(const RawInput& input, std::ostream* os) {
  switch (input.kind) {
    case RawKind::KeyPress:
      *os << "KeyPress ";
      break;
    case RawKind::KeyRelease:
      *os << "KeyRelease ";
      break;
    case RawKind::ButtonPress:
      *os << "ButtonPress ";
      break;
    case RawKind::ButtonRelease:
      *os << "ButtonRelease ";
      break;
  }
  *os << input.detail;
}

bool round_trip(xcb_connection_t* conn) {
  // GetInputFocus changes nothing and always has a reply. The server handles a connection's
  // requests in order, so the reply shows that the earlier ones are done.
  auto r = reply(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  return r != nullptr;
}

bool keyboard_grab_refused(xcb_connection_t* conn, xcb_window_t root) {
  auto r = reply(xcb_grab_keyboard_reply(
      conn,
      xcb_grab_keyboard(conn, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr));
  if (!r) {
    throw std::runtime_error("GrabKeyboard got no reply");
  }
  if (r->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_keyboard(conn, XCB_CURRENT_TIME);
    // Makes sure the server has released the grab before the caller goes on.
    round_trip(conn);
    return false;
  }
  // Other refusals, such as a window that is not viewable, do not count as a grab by another
  // client.
  return r->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

RawInputRecorder::RawInputRecorder(const std::string& display) {
  conn_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns an object even when it fails, and that object must be disconnected too.
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    throw std::runtime_error("raw input recorder cannot connect to " + display);
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_input_id);
  if (ext == nullptr || !ext->present) {
    xcb_disconnect(conn_);
    throw std::runtime_error("the test server lacks XInputExtension");
  }
  xinput_opcode_ = ext->major_opcode;
  // Raw events reach a root-window selection only for clients that announced XI 2.1 or later.
  auto version = reply(
      xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr));
  if (!version) {
    xcb_disconnect(conn_);
    throw std::runtime_error("XIQueryVersion failed");
  }
  // The request carries the mask words directly behind the header, so the two members must stay
  // adjacent. The 1 is the mask's length in 32-bit words.
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
             XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  // The checked form waits for the server's verdict, so the selection is in force once the
  // constructor returns.
  xcb_generic_error_t* error =
      xcb_request_check(conn_, xcb_input_xi_select_events_checked(conn_, root, 1, &mask.head));
  if (error != nullptr) {
    std::free(error);
    xcb_disconnect(conn_);
    throw std::runtime_error("XISelectEvents failed");
  }
}

RawInputRecorder::~RawInputRecorder() {
  xcb_disconnect(conn_);
}

std::vector<RawInputEvent> RawInputRecorder::take_all() {
  // The loop below looks at the queue alone and never reads the socket; this round trip is what
  // fills it.
  round_trip(conn_);
  std::vector<RawInputEvent> events;
  while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(conn_)) {
    auto event = reply(raw);
    // The top bit marks events that came through SendEvent and is not part of the type.
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) {
      continue;
    }
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
    // Event type numbers are unique only within one extension, so the opcode is compared as well.
    // The accepted range 13 to 16 matches RawKind, which makes the cast below valid.
    if (ge->extension != xinput_opcode_ || ge->event_type < XCB_INPUT_RAW_KEY_PRESS ||
        ge->event_type > XCB_INPUT_RAW_BUTTON_RELEASE) {
      continue;
    }
    // The four raw event kinds share one layout.
    const auto* r = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event.get());
    events.push_back({static_cast<RawKind>(r->event_type), r->detail, r->deviceid, r->sourceid});
  }
  return events;
}

std::vector<RawInput> RawInputRecorder::take() {
  std::vector<RawInput> inputs;
  for (const RawInputEvent& e : take_all()) {
    // On the master's copy deviceid names the master while sourceid still names the slave, so the
    // two differ. This empties the same queue as take_all(): an event is returned by one of them,
    // once.
    if (e.deviceid == e.sourceid) {
      inputs.push_back({e.kind, e.detail});
    }
  }
  return inputs;
}

std::optional<uint16_t> RawInputRecorder::xtest_keyboard_id() {
  auto r = reply(xcb_input_xi_query_device_reply(
      conn_, xcb_input_xi_query_device(conn_, XCB_INPUT_DEVICE_ALL), nullptr));
  if (!r) {
    return std::nullopt;
  }
  constexpr std::string_view NAME = "Virtual core XTEST keyboard";
  for (auto it = xcb_input_xi_query_device_infos_iterator(r.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    // The name in the reply has no terminating NUL, so its length must be passed along.
    std::string_view name(xcb_input_xi_device_info_name(it.data),
                          static_cast<size_t>(xcb_input_xi_device_info_name_length(it.data)));
    if (name == NAME && it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD) {
      return it.data->deviceid;
    }
  }
  return std::nullopt;
}

}  // namespace testing_support
