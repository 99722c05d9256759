// The bare-hotkey grabs: while a Super key is held, the hotkeys are also grabbed without the
// Super bit. Once the main loop has released Super towards the server on the user's behalf,
// the next digit carries no Super bit, and without these grabs it would reach the focused
// application as a plain digit. Runs on the X event thread only.
#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <vector>

#include "main/focus_test.hpp"
#include "main/hotkey_config.hpp"
#include "mouse/key_tracker.hpp"
#include "x11/connection.hpp"

namespace tapvane {

// The X event thread's handles, for the grab operations on the root window.
struct EventContext {
  const XConnection& conn;
  KeyTracker& keys;
  const HotkeyConfig& config;
  xcb_window_t root;
};

// Where the bare-hotkey grab set lies (the event thread's own state).
struct BareGrabState {
  bool bare_grabs_armed = false;
  // The menu focus window holding the set and the keyboard grab; none on the root window.
  std::optional<xcb_window_t> focus_grab_window;
  // A focus window titled as the menu, on which this client listens for the focus moving
  // into a child: no property changes when it does.
  std::optional<xcb_window_t> focus_watch_window;

  bool operator==(const BareGrabState&) const = default;
};

// One step of a transition, in the order sent. A set operation ends with its own flush.
struct GrabStep {
  enum Kind {
    GrabSet,
    UngrabSet,
    GrabKeyboard,
    UngrabKeyboard,
    Flush,
    WatchFocus,
    UnwatchFocus
  } kind;
  xcb_window_t window = 0;  // for the set, keyboard-grab and watch steps

  bool operator==(const GrabStep&) const = default;
};
using GrabPlan = std::vector<GrabStep>;

// The transitions as plans; each updates the state. Arming and following take the verdict
// of the focus test that they run first.
GrabPlan plan_arming(BareGrabState& state, const FocusVerdict& verdict, xcb_window_t root);
GrabPlan plan_disarming(BareGrabState& state, xcb_window_t root);
GrabPlan plan_following(BareGrabState& state, const FocusVerdict& verdict, xcb_window_t root);

// Whether a focus event tells that the focus went from the watched window into a child of
// it. Focus events of grabs (mode Grab or Ungrab) are no moves of the focus.
bool focus_went_into_child(const BareGrabState& state, xcb_window_t event_window, uint8_t detail,
                           uint8_t mode);

// Sends a plan. Nothing waits for a grab's outcome but GrabKeyboard's reply.
void carry_out(const EventContext& context, const GrabPlan& plan);

void grab_bare_hotkeys_on(const XConnection& conn, const HotkeyConfig& config, xcb_window_t window);
void ungrab_bare_hotkeys_on(const XConnection& conn, const HotkeyConfig& config,
                            xcb_window_t window);
void grab_bare_hotkeys(const EventContext& context);
void ungrab_bare_hotkeys(const EventContext& context);
void grab_keyboard_on(const XConnection& conn, xcb_window_t window);

// Whether a keycode of the list is in held_modifiers (takes the tracker's lock itself).
bool any_key_held(const std::vector<uint8_t>& keycodes, KeyTracker& keys);

// The three steps of the event thread: each runs the focus test where it needs one. Following
// runs for a change of the active window and for the focus going into a watched window's child.
void arm_bare_grabs(const EventContext& context, BareGrabState& state);
void disarm_bare_grabs(const EventContext& context, BareGrabState& state);
void follow_focus(const EventContext& context, BareGrabState& state);

}  // namespace tapvane
