/*
 * Collects X events from a test client into a list and waits for chosen ones. take() turns a raw
 * event into a SeenEvent and appends it; wait_for() and drain() feed it from the client, so events
 * that do not match are still kept for count() and events().
 */
#include "event_log.hpp"

namespace testing_support {

bool EventLog::take(Reply<xcb_generic_event_t> event) {
  if (!event)
    return false;
  SeenEvent seen{static_cast<uint8_t>(event->response_type & 0x7f), 0, 0, 0};
  switch (seen.type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
    case XCB_MOTION_NOTIFY: {
      // These share one layout.
      auto* e = reinterpret_cast<xcb_key_press_event_t*>(event.get());
      seen.detail = e->detail;
      seen.state = e->state;
      seen.window = e->event;
      break;
    }
    case XCB_MAP_NOTIFY:
      seen.window = reinterpret_cast<xcb_map_notify_event_t*>(event.get())->window;
      break;
    case XCB_UNMAP_NOTIFY:
      seen.window = reinterpret_cast<xcb_unmap_notify_event_t*>(event.get())->window;
      break;
    case XCB_DESTROY_NOTIFY:
      seen.window = reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window;
      break;
    default:
      break;
  }
  events_.push_back(seen);
  return true;
}

bool EventLog::wait_for(const std::function<bool(const SeenEvent&)>& wanted,
                        std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Only newly taken events are judged, not those already in the log. The cast cuts to whole
    // milliseconds, so less than 1 ms left counts as time up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms)
      return false;
    if (take(client_.next_event(left)) && wanted(events_.back()))
      return true;
  }
}

// The quiet period starts again after each event, so a steady stream keeps this going.
void EventLog::drain(std::chrono::milliseconds quiet) {
  client_.sync();
  while (take(client_.next_event(quiet))) {
  }
}

int EventLog::count(uint8_t type, uint8_t detail) const {
  int n = 0;
  for (const SeenEvent& e : events_)
    n += e.type == type && e.detail == detail;
  return n;
}

bool click_with_super(TestClient& client, EventLog& log, uint32_t digit_keysym, uint8_t button) {
  const uint8_t super = *client.keycode_of(XK_Super_L);
  const uint8_t digit = *client.keycode_of(digit_keysym);
  client.press(super);
  client.press(digit);
  const bool pressed = log.wait_for(
      [&](const SeenEvent& e) { return e.type == XCB_BUTTON_PRESS && e.detail == button; });
  // Released even when the press was not seen, so that no key stays down for later steps.
  client.release(digit);
  client.release(super);
  const bool released = log.wait_for(
      [&](const SeenEvent& e) { return e.type == XCB_BUTTON_RELEASE && e.detail == button; });
  return pressed && released;
}

}  // namespace testing_support
