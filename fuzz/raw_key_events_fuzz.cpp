// The X event thread's key path without a server: decode_raw_key_event over arbitrary bytes,
// classify_key, the key tracker's echo rules driven by a sequence of operations on a monotonic
// clock, and held_keys.
//
// Input: the configuration (XInput opcode; the XTEST keyboard flag and id; counts and keycodes
// of the Super keys, the other modifiers and the button keys with their buttons; the scroll key
// flag and keycode), then operations until the input ends, each one byte and its operands:
//   0 advance the clock by u16 units (unit by one byte: 1 us, 1 ms, 10 ms, 100 ms)
//   1 record an injection (press flag, keycode)
//   2 a raw event (length byte, that many bytes): decoded, and an echo check when it is a key
//   3 an echo check from given values (XTEST flag, kind byte, keycode)
//   4 forget_expired            5 forget_unanswered
//   6 held_keys (32 keymap bytes, exclusion count and keycodes)
//
// The tracker list is followed by a model kept here, and after every step it must hold only what
// the rules allow: oldest first, nothing 2 s old after a prune, nothing longer than the second
// echo window seen after a full prune, and never more entries than injections of the last 2 s.
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <ranges>
#include <vector>

#include "fuzz_input.hpp"
#include "main/key_classes.hpp"
#include "mouse/key_tracker.hpp"
#include "x11/xinput.hpp"

using namespace tapvane;
using std::chrono::nanoseconds;

namespace {

// The wire layout the reference decoder reads.
static_assert(offsetof(xcb_input_raw_key_press_event_t, event_type) == 8);
static_assert(offsetof(xcb_input_raw_key_press_event_t, detail) == 16);
static_assert(offsetof(xcb_input_raw_key_press_event_t, sourceid) == 20);

std::optional<RawKeyEvent> reference_decode(const std::vector<uint8_t>& b, uint8_t opcode) {
  if (b.size() < 32 || (b[0] & 0x7f) != XCB_GE_GENERIC || b[1] != opcode) {
    return std::nullopt;
  }
  const int type = b[8] | (b[9] << 8);
  if (type != XCB_INPUT_RAW_KEY_PRESS && type != XCB_INPUT_RAW_KEY_RELEASE) {
    return std::nullopt;
  }
  return RawKeyEvent{type == XCB_INPUT_RAW_KEY_PRESS, b[16],
                     static_cast<uint16_t>(b[20] | (b[21] << 8))};
}

bool contains(const std::vector<uint8_t>& list, uint8_t keycode) {
  return std::ranges::find(list, keycode) != list.end();
}

void check_classes(const HotkeyConfig& config) {
  for (int k = 0; k < 256; ++k) {
    const auto keycode = static_cast<uint8_t>(k);
    const KeyClass got = classify_key(config, keycode);
    KeyClass expected;
    expected.super = contains(config.super_keycodes, keycode);
    expected.modifier = expected.super || contains(config.modifier_keycodes, keycode);
    if (auto it = config.key_buttons.find(keycode); it != config.key_buttons.end()) {
      expected.button = it->second;
    }
    expected.scroll = config.scroll_keycode && *config.scroll_keycode == keycode;
    FUZZ_CHECK(got == expected);
    FUZZ_CHECK(got.hotkey() == (expected.button.has_value() || expected.scroll));
  }
}

// The rules restated over plain numbers: times are nanoseconds from the run's origin.
struct ModelEntry {
  int64_t sent;
  std::optional<int64_t> seen;
  uint8_t kind;
  uint8_t keycode;
};

constexpr int64_t LIFETIME = 2'000'000'000;
constexpr int64_t WINDOW = 100'000'000;

class Model {
 public:
  void record(int64_t now, uint8_t kind, uint8_t keycode) {
    std::erase_if(entries_, [now](const ModelEntry& e) { return now - e.sent >= LIFETIME; });
    entries_.push_back({now, std::nullopt, kind, keycode});
    recorded_at_.push_back(now);
  }
  void forget_expired(int64_t now) {
    std::erase_if(entries_, [now](const ModelEntry& e) {
      return now - e.sent >= LIFETIME || (e.seen && now - *e.seen >= WINDOW);
    });
  }
  void forget_unanswered(int64_t now) {
    std::erase_if(entries_, [now](const ModelEntry& e) { return now - e.sent >= LIFETIME; });
  }
  bool echo(int64_t now, bool from_xtest, uint8_t kind, uint8_t keycode) {
    if (!from_xtest) {
      return false;
    }
    forget_expired(now);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->kind == kind && it->keycode == keycode) {
        if (it->seen) {
          entries_.erase(it);
        } else {
          it->seen = now;
        }
        return true;
      }
    }
    return false;
  }
  // Injections recorded within the lifetime before now: the most the list may hold.
  size_t recent_records(int64_t now) {
    while (!recorded_at_.empty() && now - recorded_at_.front() >= LIFETIME) {
      recorded_at_.pop_front();
    }
    return recorded_at_.size();
  }
  const std::vector<ModelEntry>& entries() const { return entries_; }

 private:
  std::vector<ModelEntry> entries_;
  std::deque<int64_t> recorded_at_;
};

const MonotonicTime ORIGIN = MonotonicTime{} + std::chrono::hours(1);

int64_t offset_of(MonotonicTime t) {
  return std::chrono::duration_cast<nanoseconds>(t - ORIGIN).count();
}

enum class Pruned { None, Unanswered, Expired };

void check_list(const std::vector<InjectedKeyEvent>& events, const Model& model, MonotonicTime now,
                Pruned pruned) {
  const auto& expected = model.entries();
  FUZZ_CHECK(events.size() == expected.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const InjectedKeyEvent& e = events[i];
    FUZZ_CHECK(offset_of(e.sent_at) == expected[i].sent);
    FUZZ_CHECK(e.seen_at.has_value() == expected[i].seen.has_value());
    FUZZ_CHECK(!e.seen_at || offset_of(*e.seen_at) == *expected[i].seen);
    FUZZ_CHECK(e.kind == expected[i].kind && e.keycode == expected[i].keycode);
    // Oldest first; nothing from the future of a monotonic clock.
    FUZZ_CHECK(i == 0 || events[i - 1].sent_at <= e.sent_at);
    FUZZ_CHECK(e.sent_at <= now && (!e.seen_at || (e.sent_at <= *e.seen_at && *e.seen_at <= now)));
    if (pruned != Pruned::None) {
      FUZZ_CHECK(now - e.sent_at < INJECTED_EVENT_LIFETIME);
    }
    if (pruned == Pruned::Expired) {
      FUZZ_CHECK(!e.seen_at || now - *e.seen_at < SECOND_ECHO_WINDOW);
    }
  }
}

void check_held_keys(const HotkeyConfig& config, fuzz::ByteReader& in) {
  std::array<uint8_t, 32> keymap{};
  for (uint8_t& byte : keymap) {
    byte = in.u8();
  }
  const std::vector<uint8_t> exclusion = in.bytes(in.u8() % 8);
  const std::vector<uint8_t>& first = config.super_keycodes;
  const std::vector<uint8_t>& second = config.modifier_keycodes;

  std::vector<uint8_t> expected;
  for (const std::vector<uint8_t>* list : {&first, &second}) {
    for (uint8_t keycode : *list) {
      const bool down = ((keymap[keycode / 8] >> (keycode % 8)) & 1) != 0;
      if (down && !contains(exclusion, keycode)) {
        expected.push_back(keycode);
      }
    }
  }

  const HeldKeys held = held_keys(first, second, exclusion, keymap);
  std::vector<uint8_t> got;
  for (uint8_t keycode : held) {
    FUZZ_CHECK(key_is_down(keymap, keycode));
    got.push_back(keycode);
  }
  FUZZ_CHECK(got == expected);
  FUZZ_CHECK(static_cast<size_t>(std::ranges::distance(held)) == expected.size());
  // Two walks of one sequence meet step by step (a forward iterator).
  auto a = held.begin();
  auto b = held.begin();
  for (size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(a == b && !(a == std::default_sentinel));
    FUZZ_CHECK(*a++ == expected[i]);
    ++b;
  }
  FUZZ_CHECK(a == b && a == std::default_sentinel);
}

HotkeyConfig read_config(fuzz::ByteReader& in) {
  HotkeyConfig config;
  if (in.flag()) {
    config.xtest_keyboard = in.u16();
  }
  config.super_keycodes = in.bytes(in.u8() % 4);
  config.modifier_keycodes = in.bytes(in.u8() % 16);
  for (int n = in.u8() % 5; n > 0; --n) {
    const uint8_t keycode = in.u8();
    config.key_buttons.emplace(keycode, static_cast<MouseButton>(in.u8() % 3));
  }
  if (in.flag()) {
    config.scroll_keycode = in.u8();
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  const uint8_t opcode = in.u8();
  const HotkeyConfig config = read_config(in);
  check_classes(config);

  std::vector<InjectedKeyEvent> events;
  Model model;
  MonotonicTime now = ORIGIN;
  while (!in.empty()) {
    Pruned pruned = Pruned::None;
    switch (in.u8() % 7) {
      case 0: {
        static constexpr nanoseconds UNITS[] = {
            std::chrono::microseconds(1), std::chrono::milliseconds(1),
            std::chrono::milliseconds(10), std::chrono::milliseconds(100)};
        const nanoseconds unit = UNITS[in.u8() % 4];
        now += unit * in.u16();
        break;
      }
      case 1: {
        const uint8_t kind = in.flag() ? KEY_PRESS : KEY_RELEASE;
        const uint8_t keycode = in.u8();
        record_injected_event(events, now, kind, keycode);
        model.record(offset_of(now), kind, keycode);
        pruned = Pruned::Unanswered;
        FUZZ_CHECK(!events.empty() && events.back().sent_at == now && !events.back().seen_at);
        break;
      }
      case 2: {
        const std::vector<uint8_t> bytes = in.bytes(in.u8());
        const std::optional<RawKeyEvent> event =
            decode_raw_key_event(bytes.data(), bytes.size(), opcode);
        const std::optional<RawKeyEvent> expected = reference_decode(bytes, opcode);
        FUZZ_CHECK(event.has_value() == expected.has_value());
        if (!event) {
          break;
        }
        FUZZ_CHECK(event->press == expected->press && event->keycode == expected->keycode &&
                   event->source == expected->source);
        const bool from_xtest = config.xtest_keyboard && *config.xtest_keyboard == event->source;
        const uint8_t kind = event->press ? KEY_PRESS : KEY_RELEASE;
        const bool own = match_injected_echo(events, now, from_xtest, kind, event->keycode);
        FUZZ_CHECK(own == model.echo(offset_of(now), from_xtest, kind, event->keycode));
        // Not from the XTEST keyboard: never an echo, and the list is left as it was (the
        // model does not change then, and check_list compares the whole list).
        FUZZ_CHECK(from_xtest || !own);
        pruned = from_xtest ? Pruned::Expired : Pruned::None;
        break;
      }
      case 3: {
        const bool from_xtest = in.flag();
        const uint8_t kind = in.u8();
        const uint8_t keycode = in.u8();
        const bool own = match_injected_echo(events, now, from_xtest, kind, keycode);
        FUZZ_CHECK(own == model.echo(offset_of(now), from_xtest, kind, keycode));
        pruned = from_xtest ? Pruned::Expired : Pruned::None;
        break;
      }
      case 4:
        forget_expired(events, now);
        model.forget_expired(offset_of(now));
        pruned = Pruned::Expired;
        break;
      case 5:
        forget_unanswered(events, now);
        model.forget_unanswered(offset_of(now));
        pruned = Pruned::Unanswered;
        break;
      default:
        check_held_keys(config, in);
        break;
    }
    check_list(events, model, now, pruned);
    if (pruned != Pruned::None) {
      FUZZ_CHECK(events.size() <= model.recent_records(offset_of(now)));
    }
  }
  return 0;
}
