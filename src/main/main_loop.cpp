#include "main/main_loop.hpp"

#include "main/startup_grabs.hpp"

namespace tapvane {

namespace {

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
      continue;
    }
    switch (got.message.kind) {
      case MessageKind::Quit:
      case MessageKind::EventThreadEnded:
        return;
      case MessageKind::ButtonDown:
      case MessageKind::ButtonUp:
      case MessageKind::ScrollKeyDown:
      case MessageKind::ScrollKeyUp:
      case MessageKind::Redraw:
        break;
    }
  }
}

void shut_down(MainThreadState& state) {
  const XConnection& conn = *state.conn;
  ungrab_startup_hotkeys(conn, state.root, state.grabs);
  conn.flush();  // a lost connection fails here without a word
}

}  // namespace tapvane
