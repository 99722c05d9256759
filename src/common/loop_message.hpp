// The messages that the X event thread, the tray and the interrupt thread send to the main loop.
#pragma once

#include <cstdint>

namespace tapvane {

enum class MouseButton : uint8_t { Left = 0, Middle = 1, Right = 2 };

// The X pointer button number of an emulated button.
constexpr uint8_t x_button(MouseButton button) {
  return static_cast<uint8_t>(button) + 1;
}

enum class MessageKind : uint8_t {
  ButtonDown = 0,
  ButtonUp = 1,
  ScrollKeyDown = 2,
  ScrollKeyUp = 3,
  Redraw = 4,
  Quit = 5,
  EventThreadEnded = 6,
};

// Two bytes: a kind and a payload (a MouseButton for ButtonDown and ButtonUp, else unread).
struct LoopMessage {
  MessageKind kind;
  uint8_t payload = 0;

  static constexpr LoopMessage of(MessageKind kind) { return LoopMessage{kind, 0}; }
  static constexpr LoopMessage button_down(MouseButton b) {
    return LoopMessage{MessageKind::ButtonDown, static_cast<uint8_t>(b)};
  }
  static constexpr LoopMessage button_up(MouseButton b) {
    return LoopMessage{MessageKind::ButtonUp, static_cast<uint8_t>(b)};
  }
  MouseButton button() const { return static_cast<MouseButton>(payload); }

  bool operator==(const LoopMessage&) const = default;
};
static_assert(sizeof(LoopMessage) == 2);

}  // namespace tapvane
