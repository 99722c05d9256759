// Events that a test window receives, collected with deadlines.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <vector>

#include "x_test_env.hpp"

namespace testing_support {

struct SeenEvent {
  uint8_t type;         // response_type without the sent bit
  uint8_t detail;       // keycode or button
  uint16_t state;       // modifier and button mask at the time
  xcb_window_t window;  // the event window; for Map-, Unmap- and DestroyNotify the window itself
};

class EventLog {
 public:
  explicit EventLog(TestClient& client) : client_(client) {}

  // Collects until the predicate holds for one event (true) or the time is up (false).
  bool wait_for(const std::function<bool(const SeenEvent&)>& wanted,
                std::chrono::milliseconds timeout = 5s);
  // Collects for a quiet period, to show that nothing more arrives.
  void drain(std::chrono::milliseconds quiet = 300ms);

  int count(uint8_t type, uint8_t detail) const;
  const std::vector<SeenEvent>& events() const { return events_; }
  void clear() { events_.clear(); }

 private:
  bool take(Reply<xcb_generic_event_t> event);

  TestClient& client_;
  std::vector<SeenEvent> events_;
};

// Super+digit pressed and released as a user does, waiting for the ButtonPress and then the
// ButtonRelease of the button on the test window; false when either does not come.
bool click_with_super(TestClient& client, EventLog& log, uint32_t digit_keysym = XK_1,
                      uint8_t button = 1);

inline auto is(uint8_t type, uint8_t detail) {
  return [=](const SeenEvent& e) { return e.type == type && e.detail == detail; };
}

}  // namespace testing_support
