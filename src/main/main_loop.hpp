// The main loop: the only reader of the LoopChannel. Every pointer action of the program runs
// here, one message at a time, in the order the messages arrive; then the orderly shutdown.
#pragma once

#include <array>
#include <vector>

#include "common/loop_channel.hpp"
#include "main/hotkey_config.hpp"
#include "main/scroll_mode.hpp"
#include "mouse/button_state.hpp"
#include "mouse/virtual_mouse.hpp"
#include "overlay/overlay.hpp"
#include "tray/tray.hpp"
#include "x11/connection.hpp"

namespace tapvane {

// What start-up leaves with the main thread for the loop and the shutdown.
struct MainThreadState {
  SharedConnection conn;
  xcb_window_t root = 0;
  std::vector<KeyGrab> grabs;  // in the order made
  VirtualMouse mouse;
  LoopReceiver receiver;
  // Never used to send: it keeps the channel open, so the receive never reports it closed
  // while the loop runs.
  LoopSender own_sender;
  // Indexed by the MouseButton value.
  std::array<ButtonState, 3> buttons{
      {{false, MouseButton::Left}, {false, MouseButton::Middle}, {false, MouseButton::Right}}};
  ScrollState scroll;
  Overlay overlay;
  std::optional<TrayHandle> tray;  // only when the tray came up
};

// Runs until Quit, EventThreadEnded or a closed channel. No X failure ends it.
void run_main_loop(MainThreadState& state);

// Releases what the program may still hold on the X server, in a fixed order, then waits (a
// bounded time) until the server has carried that out, and stops the tray. No request waits
// for its own outcome and nothing is printed.
void shut_down(MainThreadState& state);

}  // namespace tapvane
