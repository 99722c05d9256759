#include "main/main_loop.hpp"

#include "main/startup_grabs.hpp"
#include "overlay/overlay_draw.hpp"
#include "overlay/overlay_window.hpp"

namespace tapvane {

namespace {

// How long the shutdown waits for the server to carry out its last requests.
constexpr std::chrono::milliseconds SHUTDOWN_SYNC_LIMIT{1000};

ButtonState& button_state(MainThreadState& state, const LoopMessage& message) {
  return state.buttons[static_cast<size_t>(message.button()) % state.buttons.size()];
}

LoopReceiver::Received wait_for_message(MainThreadState& state) {
  if (state.scroll.active) {
    // Taken afresh before every wait: each message postpones the next poll by a full interval.
    return state.receiver.receive_until(std::chrono::steady_clock::now() + SCROLL_POLL_INTERVAL);
  }
  return state.receiver.receive();
}

}  // namespace

void run_main_loop(MainThreadState& state) {
  for (;;) {
    LoopReceiver::Received got = wait_for_message(state);
    if (got.status == LoopReceiver::Status::Closed) {
      return;
    }
    if (got.status == LoopReceiver::Status::Timeout) {
      poll_scroll(state.scroll, state.mouse, state.root, *state.conn);
      continue;
    }
    switch (got.message.kind) {
      case MessageKind::Quit:
      case MessageKind::EventThreadEnded:
        return;
      case MessageKind::ButtonDown:
        press_button(state.mouse, button_state(state, got.message));
        break;
      case MessageKind::ButtonUp:
        // Every release runs in full, pressed or not: a stale press elsewhere must not
        // leave a button down.
        release_button(state.mouse, button_state(state, got.message));
        break;
      case MessageKind::ScrollKeyDown:
        toggle_scroll_mode(state.scroll, state.overlay, state.root, *state.conn);
        break;
      case MessageKind::ScrollKeyUp:
        release_scroll_key(state.scroll);
        break;
      case MessageKind::Redraw:
        draw_overlay(state.overlay);
        break;
    }
  }
}

void shut_down(MainThreadState& state) {
  const XConnection& conn = *state.conn;
  stop_scroll_mode(state.scroll, state.overlay);
  destroy_overlay(state.overlay);
  conn.flush();
  for (ButtonState& button : state.buttons) {
    release_button(state.mouse, button);
  }
  release_remaining_modifiers(state.mouse);
  ungrab_startup_hotkeys(conn, state.root, state.grabs);
  conn.flush();  // a lost connection fails here without a word
  // A flush only hands the requests to the kernel. A server that finds this client gone closes
  // it without reading what is still in its socket, and a button released there would stay
  // down: the program ends only once the server has carried them out, or after a bounded wait
  // when the server does not answer.
  conn.sync_with_server(SHUTDOWN_SYNC_LIMIT);
  if (state.tray) {
    state.tray->stop();
  }
}

}  // namespace tapvane
