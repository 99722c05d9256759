#include "main/event_thread.hpp"

#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>
#include <vector>

#include "main/key_classes.hpp"

namespace tapvane {

namespace {
constexpr std::string_view ACTIVE_WINDOW_ATOM = "_NET_ACTIVE_WINDOW";

// The size of an event as xcb delivers it: 32 bytes, or more for a generic event (xcb puts
// its full_sequence word after the first 32 bytes).
size_t event_length(const xcb_generic_event_t& event) {
  if ((event.response_type & 0x7f) == XCB_GE_GENERIC) {
    const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    return 32 + 4 + size_t{generic.length} * 4;
  }
  return 32;
}
}  // namespace

EventHandler::EventHandler(const XConnection& conn, const HotkeyConfig& config,
                           const LoopSender& sender, KeyTracker& keys, xcb_window_t root)
    : conn_(conn),
      config_(config),
      sender_(sender),
      keys_(keys),
      root_(root),
      context_{conn, keys, config, root} {
  if (const auto* xinput = xcb_get_extension_data(conn.raw(), &xcb_input_id)) {
    xinput_opcode_ = xinput->major_opcode;
  }
}

void EventHandler::watch_active_window() {
  // only_if_exists: a server that never heard the name answers None, which no event matches.
  auto reply = conn_.await_reply(
      xcb_intern_atom(conn_.raw(), 1, static_cast<uint16_t>(ACTIVE_WINDOW_ATOM.size()),
                      ACTIVE_WINDOW_ATOM.data()),
      xcb_intern_atom_reply, "InternAtom");
  if (!reply) {
    return;  // the active window is then never followed
  }
  active_window_atom_ = (*reply)->atom;
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn_.raw(), root_, XCB_CW_EVENT_MASK, &mask);
  conn_.flush();
}

bool EventHandler::from_xtest_keyboard(const RawKeyEvent& raw) const {
  return config_.xtest_keyboard == raw.source;
}

bool EventHandler::super_held(const KeyTrackerState& state) const {
  return std::ranges::any_of(config_.super_keycodes,
                             [&](uint8_t key) { return state.held_modifiers.contains(key); });
}

bool EventHandler::handle(const xcb_generic_event_t& event, size_t length) {
  switch (event.response_type & 0x7f) {
    case XCB_GE_GENERIC: {
      auto raw =
          decode_raw_key_event(reinterpret_cast<const uint8_t*>(&event), length, xinput_opcode_);
      if (!raw) {
        return true;
      }
      return raw->press ? on_raw_press(*raw) : on_raw_release(*raw);
    }
    case XCB_KEY_PRESS:
      return on_core_press(reinterpret_cast<const xcb_key_press_event_t&>(event).detail);
    case XCB_KEY_RELEASE:
      return on_core_release(reinterpret_cast<const xcb_key_release_event_t&>(event).detail);
    case XCB_EXPOSE:
      return sender_.send(LoopMessage::of(MessageKind::Redraw));
    case XCB_PROPERTY_NOTIFY:
      on_property_notify(reinterpret_cast<const xcb_property_notify_event_t&>(event).atom);
      return true;
    case XCB_FOCUS_OUT: {
      const auto& focus = reinterpret_cast<const xcb_focus_out_event_t&>(event);
      on_focus_out(focus.event, focus.detail, focus.mode);
      return true;
    }
    default:
      // Errors of requests nobody waited for, MappingNotify and the rest: not acted upon.
      return true;
  }
}

bool EventHandler::send_hotkey_message(const KeyClass& key, bool down) {
  if (key.button) {
    return sender_.send(down ? LoopMessage::button_down(*key.button)
                             : LoopMessage::button_up(*key.button));
  }
  if (key.scroll) {
    return sender_.send(
        LoopMessage::of(down ? MessageKind::ScrollKeyDown : MessageKind::ScrollKeyUp));
  }
  return true;  // not a hotkey: nothing to say
}

bool EventHandler::on_raw_press(const RawKeyEvent& raw) {
  if (is_own_injected_event(keys_, from_xtest_keyboard(raw), KEY_PRESS, raw.keycode)) {
    return true;
  }
  const KeyClass key = classify_key(config_, raw.keycode);
  bool held_before = false;
  bool held_after = false;
  {
    auto state = keys_.lock();
    held_before = super_held(*state);
    if (key.modifier) {
      state->released_modifiers.erase(raw.keycode);
      state->held_modifiers.insert(raw.keycode);
    }
    held_after = super_held(*state);
  }
  if (!held_before && held_after && !bare_grabs_.bare_grabs_armed) {
    arm_bare_grabs(context_, bare_grabs_);
  }
  // With no Super key held the digit is the user's to type.
  return !held_after || send_hotkey_message(key, true);
}

bool EventHandler::on_raw_release(const RawKeyEvent& raw) {
  if (is_own_injected_event(keys_, from_xtest_keyboard(raw), KEY_RELEASE, raw.keycode)) {
    return true;
  }
  const KeyClass key = classify_key(config_, raw.keycode);
  if (key.modifier) {
    bool still_held = false;
    {
      auto state = keys_.lock();
      state->released_modifiers.erase(raw.keycode);
      state->held_modifiers.erase(raw.keycode);
      still_held = super_held(*state);
    }
    if (!still_held && bare_grabs_.bare_grabs_armed) {
      disarm_bare_grabs(context_, bare_grabs_);
    }
    return true;
  }
  if (replayed_keys_.erase(raw.keycode) > 0) {
    // The replayed press was ours; the user's release follows it to the focused window.
    inject_key_event(conn_, keys_, root_, KEY_RELEASE, raw.keycode);
    return true;
  }
  return send_hotkey_message(key, false);
}

bool EventHandler::on_core_press(uint8_t keycode) {
  const KeyClass key = classify_key(config_, keycode);
  if (!key.hotkey()) {
    return true;
  }
  if (any_key_held(config_.super_keycodes, keys_)) {
    return send_hotkey_message(key, true);
  }
  replay_grabbed_key(keycode);
  return true;
}

bool EventHandler::on_core_release(uint8_t keycode) {
  return send_hotkey_message(classify_key(config_, keycode), false);
}

void EventHandler::on_property_notify(xcb_atom_t atom) {
  if (active_window_atom_ != atom || !bare_grabs_.bare_grabs_armed ||
      !any_key_held(config_.super_keycodes, keys_)) {
    return;
  }
  follow_focus(context_, bare_grabs_);
}

void EventHandler::on_focus_out(xcb_window_t window, uint8_t detail, uint8_t mode) {
  // The menu's toolkit moves the focus from its titled window into a child without changing
  // any property; follow it as a change of the active window.
  if (!focus_went_into_child(bare_grabs_, window, detail, mode) || !bare_grabs_.bare_grabs_armed ||
      !any_key_held(config_.super_keycodes, keys_)) {
    return;
  }
  follow_focus(context_, bare_grabs_);
}

void EventHandler::replay_grabbed_key(uint8_t keycode) {
  // A key already given back and caught again (our own injected press) is left alone.
  if (!replayed_keys_.insert(keycode).second) {
    return;
  }
  // The server still counts a Super (or other modifier) down that the user no longer holds,
  // which is why the grab took the key: release those first so the key arrives plain.
  auto keymap =
      conn_.await_reply(xcb_query_keymap(conn_.raw()), xcb_query_keymap_reply, "QueryKeymap");
  if (keymap) {
    std::vector<uint8_t> held;
    {
      auto state = keys_.lock();
      held.assign(state->held_modifiers.begin(), state->held_modifiers.end());
    }
    const std::span<const uint8_t, 32> keys_down((*keymap)->keys);
    std::vector<uint8_t> stale;
    for (uint8_t key :
         held_keys(config_.modifier_keycodes, config_.super_keycodes, held, keys_down)) {
      stale.push_back(key);
    }
    for (uint8_t key : stale) {
      inject_key_event(conn_, keys_, root_, KEY_RELEASE, key);
    }
  }
  // Flushed by the injection that follows.
  xcb_ungrab_keyboard(conn_.raw(), XCB_CURRENT_TIME);
  inject_key_event(conn_, keys_, root_, KEY_RELEASE, keycode);
  inject_key_event(conn_, keys_, root_, KEY_PRESS, keycode);
}

void run_event_thread(SharedConnection conn, const HotkeyConfig& config, const LoopSender& sender,
                      std::shared_ptr<KeyTracker> keys, xcb_window_t root) {
  EventHandler handler(*conn, config, sender, *keys, root);
  handler.watch_active_window();
  for (;;) {
    auto event = conn->wait_for_event();
    if (!event) {
      sender.send(LoopMessage::of(MessageKind::EventThreadEnded));
      return;
    }
    if (!handler.handle(**event, event_length(**event))) {
      return;
    }
  }
}

void event_thread_entry(LoopSender sender, HotkeyConfig config, SharedConnection conn,
                        std::shared_ptr<KeyTracker> keys, xcb_window_t root) {
  run_event_thread(std::move(conn), config, sender, std::move(keys), root);
}

void start_event_thread(LoopSender sender, HotkeyConfig config, SharedConnection conn,
                        std::shared_ptr<KeyTracker> keys, xcb_window_t root) {
  // A named body rather than a lambda, so that stack traces and sanitizer reports name it.
  std::thread(event_thread_entry, std::move(sender), std::move(config), std::move(conn),
              std::move(keys), root)
      .detach();
}

}  // namespace tapvane
