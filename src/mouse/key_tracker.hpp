// The bookkeeping of the program's own XTEST key injections and of the modifier keys the user
// holds, shared by the main thread and the X event thread.
//
// XInput reports every key the program injects back to it as raw key events; the tracker keeps
// each injection until its echoes have come back so that the event thread does not take them
// for the user's typing. Its one mutex is held only for short bookkeeping: never across an X
// request, a message send or an event wait.
//
// The rules live in plain functions over the collections with an explicit `now`, so they can be
// checked without a clock or a server; the locking wrappers below read the steady clock.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <vector>

#include "x11/connection.hpp"

namespace tapvane {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;

// X event types of key events, as FakeInput and the raw events number them.
inline constexpr uint8_t KEY_PRESS = XCB_KEY_PRESS;      // 2
inline constexpr uint8_t KEY_RELEASE = XCB_KEY_RELEASE;  // 3

// An injection that has seen no echo for this long is forgotten.
inline constexpr std::chrono::nanoseconds INJECTED_EVENT_LIFETIME = std::chrono::seconds(2);
// The second echo (the master device's) follows the first almost at once; one that has not
// come within this time is not waited for any longer.
inline constexpr std::chrono::nanoseconds SECOND_ECHO_WINDOW = std::chrono::milliseconds(100);

struct InjectedKeyEvent {
  MonotonicTime sent_at;
  std::optional<MonotonicTime> seen_at;  // the first matching echo
  uint8_t kind;                          // KEY_PRESS or KEY_RELEASE
  uint8_t keycode;
};

// What the tracker's mutex guards.
struct KeyTrackerState {
  // In the order of injection, which removals preserve.
  std::vector<InjectedKeyEvent> injected_events;
  // Modifier and Super keys the user is holding, as raw key events tell; only the X event
  // thread writes it.
  std::set<uint8_t> held_modifiers;
  // Those of held_modifiers that the program let go towards the server on the user's behalf
  // while the user still holds them.
  std::set<uint8_t> released_modifiers;
};

class KeyTracker {
 public:
  // Exclusive access to the state for as long as it lives; keep it short, and drop it before any
  // X request or call to inject_key_event / is_own_injected_event.
  class Locked {
   public:
    KeyTrackerState* operator->() const { return state_; }
    KeyTrackerState& operator*() const { return *state_; }

   private:
    friend class KeyTracker;
    Locked(std::mutex& mutex, KeyTrackerState& state) : lock_(mutex), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    KeyTrackerState* state_;
  };

  KeyTracker() = default;
  KeyTracker(const KeyTracker&) = delete;
  KeyTracker& operator=(const KeyTracker&) = delete;

  [[nodiscard]] Locked lock() { return Locked(mutex_, state_); }

 private:
  std::mutex mutex_;
  KeyTrackerState state_;
};

// --- The rules, over the plain collections ---

// Drops every entry sent INJECTED_EVENT_LIFETIME or longer before now.
void forget_unanswered(std::vector<InjectedKeyEvent>& events, MonotonicTime now);

// Drops what forget_unanswered drops, and every entry first seen SECOND_ECHO_WINDOW or longer
// before now. An entry whose stored time lies after now stays.
void forget_expired(std::vector<InjectedKeyEvent>& events, MonotonicTime now);

// The bookkeeping of one injection: only the lifetime rule prunes here, then the entry is
// appended unseen.
void record_injected_event(std::vector<InjectedKeyEvent>& events, MonotonicTime now, uint8_t kind,
                           uint8_t keycode);

// Whether a raw key event is an echo of one of the program's injections. Only events whose
// source is the XTEST slave keyboard can be; for any other the list is not touched. Otherwise
// the list is pruned (forget_expired) and the oldest entry of that kind and keycode is marked
// seen at its first echo and removed at its second.
bool match_injected_echo(std::vector<InjectedKeyEvent>& events, MonotonicTime now,
                         bool from_xtest_keyboard, uint8_t kind, uint8_t keycode);

// --- Locking wrappers ---

// Records the injection, then sends it through XTEST on `window` and flushes. The entry is in
// place before the request leaves, since the event thread may read the echo before this
// returns. Send and flush failures are ignored: the entry then expires by the lifetime rule.
void inject_key_event(const XConnection& conn, KeyTracker& keys, xcb_window_t window, uint8_t kind,
                      uint8_t keycode);
// The same without the flush, for a series that the caller's next flush sends in one write: the
// server receives the same requests in the same order, and the echoes are recognised alike.
void queue_key_event(const XConnection& conn, KeyTracker& keys, xcb_window_t window, uint8_t kind,
                     uint8_t keycode);

// match_injected_echo under the lock, at the current time; does not lock when the event is not
// from the XTEST slave keyboard.
bool is_own_injected_event(KeyTracker& keys, bool from_xtest_keyboard, uint8_t kind,
                           uint8_t keycode);

// --- Keys that the server reports down ---

// QueryKeymap packs one bit per keycode, eight to a byte, lowest keycode in the lowest bit.
constexpr bool key_is_down(std::span<const uint8_t, 32> keymap, uint8_t keycode) {
  return ((static_cast<unsigned>(keymap[keycode / 8u]) >> (keycode % 8u)) & 1u) != 0;
}

// The keys the server still has down that the caller does not already know about: walks the
// first list, then the second, and yields each entry whose key is down and not excluded, as
// often as it appears. Nothing is computed until the caller advances. It only points at the
// caller's lists and keymap, so those must outlive it and its iterators (name temporaries
// before a range-for).
class HeldKeys : public std::ranges::view_interface<HeldKeys> {
  struct Inputs {
    std::span<const uint8_t> first;
    std::span<const uint8_t> second;
    std::span<const uint8_t> exclusion;
    const uint8_t* keymap = nullptr;  // 32 bytes
  };

 public:
  class Iterator {
   public:
    using value_type = uint8_t;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::forward_iterator_tag;

    Iterator() = default;
    uint8_t operator*() const { return list()[position_]; }
    Iterator& operator++() {
      ++position_;
      settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // Iterators of one sequence differ only in where they stand.
    bool operator==(const Iterator& other) const {
      return list_ == other.list_ && position_ == other.position_;
    }
    bool operator==(std::default_sentinel_t) const { return list_ == 2; }

   private:
    friend class HeldKeys;
    explicit Iterator(const Inputs& in) : in_(in), list_(0) { settle(); }
    std::span<const uint8_t> list() const { return list_ == 0 ? in_.first : in_.second; }
    // Moves to the next keycode to yield (the current one included), or to the end.
    void settle();

    Inputs in_;
    int list_ = 2;  // 0 the first list, 1 the second, 2 the end
    std::size_t position_ = 0;
  };

  HeldKeys() = default;
  HeldKeys(std::span<const uint8_t> first, std::span<const uint8_t> second,
           std::span<const uint8_t> exclusion, std::span<const uint8_t, 32> keymap)
      : in_{first, second, exclusion, keymap.data()} {}

  Iterator begin() const { return Iterator(in_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  Inputs in_;
};

inline HeldKeys held_keys(std::span<const uint8_t> first, std::span<const uint8_t> second,
                          std::span<const uint8_t> exclusion, std::span<const uint8_t, 32> keymap) {
  return HeldKeys(first, second, exclusion, keymap);
}

}  // namespace tapvane

// The iterators carry the spans themselves, so they stay valid when the sequence object goes.
template <>
inline constexpr bool std::ranges::enable_borrowed_range<tapvane::HeldKeys> = true;
