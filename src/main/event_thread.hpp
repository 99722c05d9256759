// The X event thread: the program's only reader of X events. It keeps the held modifiers of
// the KeyTracker current from XInput raw key events, turns hotkeys into messages for the main
// loop, places and moves the bare-hotkey grabs, and gives back a grabbed hotkey that was
// pressed without Super. It prints nothing and is never joined.
#pragma once

#include <memory>
#include <optional>
#include <set>

#include "common/loop_channel.hpp"
#include "main/bare_grabs.hpp"
#include "main/hotkey_config.hpp"
#include "main/key_classes.hpp"
#include "mouse/key_tracker.hpp"
#include "x11/connection.hpp"
#include "x11/xinput.hpp"

namespace tapvane {

// Starts the detached thread; it owns what it is given. A thread that cannot be started is
// an unrecoverable internal error (std::terminate).
void start_event_thread(LoopSender sender, HotkeyConfig config, SharedConnection conn,
                        std::shared_ptr<KeyTracker> keys, xcb_window_t root);

// The thread's body: owns its inputs and drops them when it ends.
void event_thread_entry(LoopSender sender, HotkeyConfig config, SharedConnection conn,
                        std::shared_ptr<KeyTracker> keys, xcb_window_t root);

// Runs the start and the event loop; returns when the event wait fails (after EventThreadEnded) or
// when a message cannot be sent (the main loop is gone).
void run_event_thread(SharedConnection conn, const HotkeyConfig& config, const LoopSender& sender,
                      std::shared_ptr<KeyTracker> keys, xcb_window_t root);

// The handling of one event at a time; the thread state is private to the thread.
class EventHandler {
 public:
  EventHandler(const XConnection& conn, const HotkeyConfig& config, const LoopSender& sender,
               KeyTracker& keys, xcb_window_t root);

  // Interns _NET_ACTIVE_WINDOW and selects property changes on the root window.
  void watch_active_window();

  // False when a message could not be sent: the thread must end.
  bool handle(const xcb_generic_event_t& event, size_t length);

  bool on_raw_press(const RawKeyEvent& raw);
  bool on_raw_release(const RawKeyEvent& raw);
  bool on_core_press(uint8_t keycode);
  bool on_core_release(uint8_t keycode);
  void on_property_notify(xcb_atom_t atom);
  // Focus events come only from a focus window titled as the menu, while it is watched.
  void on_focus_out(xcb_window_t window, uint8_t detail, uint8_t mode);

  const BareGrabState& bare_grabs() const { return bare_grabs_; }

 private:
  bool from_xtest_keyboard(const RawKeyEvent& raw) const;
  bool super_held(const KeyTrackerState& state) const;
  void replay_grabbed_key(uint8_t keycode);
  // ButtonDown/ButtonUp for a button key, ScrollKeyDown/ScrollKeyUp for the scroll key,
  // nothing for other keys; false when the send failed.
  bool send_hotkey_message(const KeyClass& key, bool down);

  const XConnection& conn_;
  const HotkeyConfig& config_;
  const LoopSender& sender_;
  KeyTracker& keys_;
  xcb_window_t root_;
  EventContext context_;
  uint8_t xinput_opcode_ = 0;

  std::optional<xcb_atom_t> active_window_atom_;
  BareGrabState bare_grabs_;
  std::set<uint8_t> replayed_keys_;
};

}  // namespace tapvane
