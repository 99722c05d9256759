#include "mouse/virtual_mouse.hpp"

#include <xcb/xtest.h>

#include <utility>

namespace tapvane {

namespace {

// Ends a keyboard grab of this client (the one a passive hotkey grab started), so that the
// injected events are not caught by it. Unchecked and not flushed: the injections that follow
// flush it.
void ungrab_keyboard(const XConnection& conn) {
  xcb_ungrab_keyboard(conn.raw(), XCB_CURRENT_TIME);
}

}  // namespace

std::vector<uint8_t> mark_held_modifiers_released(KeyTrackerState& state) {
  std::vector<uint8_t> newly_released;
  for (uint8_t keycode : state.held_modifiers) {
    if (state.released_modifiers.insert(keycode).second) {
      newly_released.push_back(keycode);
    }
  }
  return newly_released;
}

void forget_released_not_held(KeyTrackerState& state) {
  std::erase_if(state.released_modifiers,
                [&state](uint8_t keycode) { return !state.held_modifiers.contains(keycode); });
}

std::vector<uint8_t> take_released_modifiers(KeyTrackerState& state) {
  std::set<uint8_t> taken = std::exchange(state.released_modifiers, {});
  return {taken.begin(), taken.end()};
}

void queue_button_event(const VirtualMouse& mouse, uint8_t type, uint8_t button) {
  // Unchecked: an X error comes back to the event thread as an error event and is dropped there.
  xcb_test_fake_input(mouse.conn->raw(), type, button, XCB_CURRENT_TIME, mouse.root, 0, 0, 0);
}

void inject_button_event(const VirtualMouse& mouse, uint8_t type, uint8_t button) {
  queue_button_event(mouse, type, button);
  mouse.conn->flush();
}

void release_held_modifiers(const VirtualMouse& mouse) {
  std::vector<uint8_t> newly_released;
  {
    auto state = mouse.keys->lock();
    newly_released = mark_held_modifiers_released(*state);
  }
  if (newly_released.empty()) {
    return;
  }
  // Queued: the button event that follows in press_button and release_button flushes them all
  // in one write, in this order.
  if (mouse.spare_keycode) {
    queue_key_event(*mouse.conn, *mouse.keys, mouse.root, KEY_PRESS, *mouse.spare_keycode);
    queue_key_event(*mouse.conn, *mouse.keys, mouse.root, KEY_RELEASE, *mouse.spare_keycode);
  }
  for (uint8_t keycode : newly_released) {
    queue_key_event(*mouse.conn, *mouse.keys, mouse.root, KEY_RELEASE, keycode);
  }
}

void press_button(const VirtualMouse& mouse, ButtonState& state) {
  if (state.pressed) {
    return;
  }
  ungrab_keyboard(*mouse.conn);
  release_held_modifiers(mouse);
  inject_button_event(mouse, BUTTON_PRESS, x_button(state.button));
  state.pressed = true;
}

void release_button(const VirtualMouse& mouse, ButtonState& state) {
  ungrab_keyboard(*mouse.conn);
  release_held_modifiers(mouse);
  inject_button_event(mouse, BUTTON_RELEASE, x_button(state.button));
  {
    auto keys = mouse.keys->lock();
    forget_released_not_held(*keys);
  }
  state.pressed = false;
}

void release_remaining_modifiers(const VirtualMouse& mouse) {
  std::vector<uint8_t> remaining;
  {
    auto state = mouse.keys->lock();
    remaining = take_released_modifiers(*state);
  }
  for (uint8_t keycode : remaining) {
    inject_key_event(*mouse.conn, *mouse.keys, mouse.root, KEY_RELEASE, keycode);
  }
}

}  // namespace tapvane
