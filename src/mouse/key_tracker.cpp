/*
 * Keeps a list of the key events the program injects and strikes them off as their echoes return,
 * so that the event thread can tell them from typing. Sending records an entry under the lock
 * before queueing the request; matching prunes the list, then marks or removes an entry. The same
 * unit also steps through the keys a keymap shows as down.
 */
#include "mouse/key_tracker.hpp"

#include <xcb/xtest.h>

#include <algorithm>

namespace tapvane {

namespace {

bool unanswered_too_long(const InjectedKeyEvent& event, MonotonicTime now) {
  return now - event.sent_at >= INJECTED_EVENT_LIFETIME;
}

bool second_echo_overdue(const InjectedKeyEvent& event, MonotonicTime now) {
  // An entry without a first echo is not overdue by this rule; only its lifetime limits it.
  return event.seen_at && now - *event.seen_at >= SECOND_ECHO_WINDOW;
}

}  // namespace

void forget_unanswered(std::vector<InjectedKeyEvent>& events, MonotonicTime now) {
  std::erase_if(events, [now](const InjectedKeyEvent& e) { return unanswered_too_long(e, now); });
}

void forget_expired(std::vector<InjectedKeyEvent>& events, MonotonicTime now) {
  std::erase_if(events, [now](const InjectedKeyEvent& e) {
    return unanswered_too_long(e, now) || second_echo_overdue(e, now);
  });
}

void record_injected_event(std::vector<InjectedKeyEvent>& events, MonotonicTime now, uint8_t kind,
                           uint8_t keycode) {
  // Prunes on the sending side too, so entries whose echoes never come do not pile up while no
  // XTEST event arrives to trigger matching.
  forget_unanswered(events, now);
  events.push_back(InjectedKeyEvent{now, std::nullopt, kind, keycode});
}

bool match_injected_echo(std::vector<InjectedKeyEvent>& events, MonotonicTime now,
                         bool from_xtest_keyboard, uint8_t kind, uint8_t keycode) {
  if (!from_xtest_keyboard) {
    return false;
  }
  forget_expired(events, now);
  // New entries go to the back and erasing keeps the order, so the first hit is the oldest
  // injection.
  auto match = std::ranges::find_if(events, [kind, keycode](const InjectedKeyEvent& e) {
    return e.kind == kind && e.keycode == keycode;
  });
  if (match == events.end()) {
    return false;
  }
  // One injection echoes twice under an all-devices selection: from the XTEST slave keyboard
  // and from its master.
  if (!match->seen_at) {
    // For one injected press, the first echo sets seen_at, the second erases the entry, and a
    // third would find nothing and count as foreign.
    match->seen_at = now;
  } else {
    events.erase(match);
  }
  return true;
}

void queue_key_event(const XConnection& conn, KeyTracker& keys, xcb_window_t window, uint8_t kind,
                     uint8_t keycode) {
  {
    // The inner block frees the mutex before the XTEST request, which may block on the socket.
    auto state = keys.lock();
    record_injected_event(state->injected_events, MonotonicClock::now(), kind, keycode);
  }
  // Unchecked: an X error comes back to the event thread as an error event and is dropped there.
  xcb_test_fake_input(conn.raw(), kind, keycode, XCB_CURRENT_TIME, window, 0, 0, 0);
}

void inject_key_event(const XConnection& conn, KeyTracker& keys, xcb_window_t window, uint8_t kind,
                      uint8_t keycode) {
  queue_key_event(conn, keys, window, kind, keycode);
  conn.flush();
}

bool is_own_injected_event(KeyTracker& keys, bool from_xtest_keyboard, uint8_t kind,
                           uint8_t keycode) {
  if (!from_xtest_keyboard) {
    return false;
  }
  auto state = keys.lock();
  return match_injected_echo(state->injected_events, MonotonicClock::now(), true, kind, keycode);
}

// Stops on the current position if it qualifies, so operator++ must step past it first. With list_
// at 2 the loop does not run, which keeps a default-constructed iterator from reading its null
// keymap.
void HeldKeys::Iterator::settle() {
  while (list_ < 2) {
    std::span<const uint8_t> current = list();
    for (; position_ < current.size(); ++position_) {
      uint8_t keycode = current[position_];
      bool excluded = std::ranges::find(in_.exclusion, keycode) != in_.exclusion.end();
      // With first list {37, 50}, exclusion {37} and key 50 down, 37 is skipped and the walk stops
      // at position 1; the bit read for 50 is bit 2 of byte 6.
      if (!excluded && key_is_down(std::span<const uint8_t, 32>(in_.keymap, 32), keycode)) {
        return;
      }
    }
    // An empty or exhausted first list leads on to the second; after that list_ becomes 2, which
    // equals the end sentinel.
    ++list_;
    position_ = 0;
  }
}

}  // namespace tapvane
