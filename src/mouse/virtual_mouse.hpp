// The main thread's pointer emulation: XTEST button events on the root window, preceded by the
// release of every modifier the user holds (so that the click arrives without Super and the
// like), and the final modifier releases at shutdown.
//
// Only the main thread uses it; the KeyTracker inside is shared with the X event thread. No
// operation reports a failure: every request goes out unchecked, and on a dead connection the
// operations still return and change the state as if the requests had been sent.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mouse/button_state.hpp"
#include "mouse/key_tracker.hpp"
#include "x11/connection.hpp"

namespace tapvane {

// X event types of pointer button events, as FakeInput numbers them.
inline constexpr uint8_t BUTTON_PRESS = XCB_BUTTON_PRESS;      // 4
inline constexpr uint8_t BUTTON_RELEASE = XCB_BUTTON_RELEASE;  // 5

struct VirtualMouse {
  SharedConnection conn;
  std::shared_ptr<KeyTracker> keys;
  xcb_window_t root;
  // The highest keycode without keysyms, if any: tapping it before the modifier releases keeps a
  // lone modifier release from counting as a tap of that modifier (Super alone opens menus).
  std::optional<uint8_t> spare_keycode;
};

// XTEST FakeInput of a button event (BUTTON_PRESS or BUTTON_RELEASE; button 1..5) on the root
// window, then a flush.
void inject_button_event(const VirtualMouse& mouse, uint8_t type, uint8_t button);
// The same without the flush: the caller flushes once after the series.
void queue_button_event(const VirtualMouse& mouse, uint8_t type, uint8_t button);

// Releases through XTEST every held modifier not released yet, after a tap of the spare
// keycode; sends nothing at all when there is none. The requests are queued for the caller's
// next flush (the button event that follows).
void release_held_modifiers(const VirtualMouse& mouse);

// UngrabKeyboard, the modifier releases, ButtonPress; nothing at all when already pressed.
void press_button(const VirtualMouse& mouse, ButtonState& state);

// UngrabKeyboard, the modifier releases, ButtonRelease, whatever `pressed` says; then keeps in
// released_modifiers only the keys still held.
void release_button(const VirtualMouse& mouse, ButtonState& state);

// At shutdown: one more KeyRelease of every key in released_modifiers, which ends up empty.
void release_remaining_modifiers(const VirtualMouse& mouse);

// --- The bookkeeping, over the plain state ---

// Moves every held modifier into released_modifiers; gives those that were not there yet, in
// the order of the walk over held_modifiers.
std::vector<uint8_t> mark_held_modifiers_released(KeyTrackerState& state);

// Drops from released_modifiers every key that is no longer held.
void forget_released_not_held(KeyTrackerState& state);

// Empties released_modifiers and gives what it held, in its order.
std::vector<uint8_t> take_released_modifiers(KeyTrackerState& state);

}  // namespace tapvane
