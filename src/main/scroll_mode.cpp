/*
 * Turns the pointer's vertical offset from an anchor into wheel clicks. A key press passes through
 * a latch that decides between start and stop; starting fixes the anchor and shows the overlay.
 * While the mode is active, each poll reads the pointer, adds fractional clicks to the accumulator
 * and sends the whole ones. ScrollState carries this between calls and has no lock.
 */
#include "main/scroll_mode.hpp"

#include <algorithm>

#include "overlay/overlay_window.hpp"

namespace tapvane {

namespace {

struct PointerPosition {
  int16_t x;
  int16_t y;
};

// The error is dropped here: a failed query costs one start or one poll and ends nothing.
std::optional<PointerPosition> query_pointer(const XConnection& conn, xcb_window_t root) {
  auto reply = conn.await_reply(xcb_query_pointer(conn.raw(), root), xcb_query_pointer_reply,
                                "QueryPointer");
  if (!reply) {
    return std::nullopt;
  }
  return PointerPosition{(*reply)->root_x, (*reply)->root_y};
}

}  // namespace

double scroll_rate(uint16_t distance) {
  // At distance 70, 40 pixels count and give 10 clicks per second; the cap is reached at 270.
  // Inside the dead zone the difference is negative and becomes 0.
  const double beyond = std::max(static_cast<double>(distance) - SCROLL_DEAD_ZONE, 0.0);
  return std::min(beyond * SCROLL_GAIN, SCROLL_MAX_RATE);
}

WheelClicks earn_wheel_clicks(ScrollState& state, int16_t pointer_y) {
  // 16-bit wrapping difference, as the protocol's coordinates wrap.
  const auto dy = static_cast<int16_t>(static_cast<uint16_t>(pointer_y) -
                                       static_cast<uint16_t>(state.anchor_y));
  // Negated in 32 bits, because -32768 has no positive int16_t counterpart; its magnitude 32768
  // fits uint16_t.
  const auto distance = static_cast<uint16_t>(dy < 0 ? -static_cast<int32_t>(dy) : dy);
  // At 10 clicks per second a poll adds 0.2, so a click comes about every fifth poll.
  state.accumulator += scroll_rate(distance) * SCROLL_STEP;
  WheelClicks clicks;
  clicks.button = dy < 0 ? WHEEL_UP : WHEEL_DOWN;
  while (state.accumulator >= 1.0) {
    state.accumulator -= 1.0;
    ++clicks.count;
  }
  return clicks;
}

OverlayPosition overlay_position(int16_t pointer_x, int16_t pointer_y, uint16_t width,
                                 uint16_t height) {
  // The subtraction runs in int, so a pointer at x 10 with width 48 gives -14 and does not wrap.
  return {static_cast<int16_t>(pointer_x - width / 2),
          static_cast<int16_t>(pointer_y - height / 2)};
}

ScrollKeyAction press_scroll_key(ScrollState& state) {
  // One key press can arrive twice (raw and grabbed), and a held key repeats: only the first
  // counts until the key comes up.
  if (state.key_down) {
    return ScrollKeyAction::Ignore;
  }
  state.key_down = true;
  return state.active ? ScrollKeyAction::Stop : ScrollKeyAction::Start;
}

void toggle_scroll_mode(ScrollState& state, Overlay& overlay, xcb_window_t root,
                        const XConnection& conn) {
  switch (press_scroll_key(state)) {
    case ScrollKeyAction::Ignore:
      return;
    case ScrollKeyAction::Stop:
      stop_scroll_mode(state, overlay);
      return;
    case ScrollKeyAction::Start:
      start_scroll_mode(state, overlay, root, conn);
      return;
  }
}

void release_scroll_key(ScrollState& state) {
  // The mode itself stays as it is: releasing the key only lets the next press toggle again.
  state.key_down = false;
}

void start_scroll_mode(ScrollState& state, Overlay& overlay, xcb_window_t root,
                       const XConnection& conn) {
  // Asked before any state changes, so a failure leaves the mode off. The latch stays set, and
  // another try needs the key released first.
  auto pointer = query_pointer(conn, root);
  if (!pointer) {
    return;
  }
  state.anchor_y = pointer->y;
  state.accumulator = 0.0;
  state.active = true;
  const OverlayPosition at =
      overlay_position(pointer->x, pointer->y, overlay.width, overlay.height);
  show_overlay_at(overlay, at.x, at.y);
}

void poll_scroll(ScrollState& state, const VirtualMouse& mouse, xcb_window_t root,
                 const XConnection& conn) {
  auto pointer = query_pointer(conn, root);
  if (!pointer) {
    return;  // the next poll tries again
  }
  const WheelClicks clicks = earn_wheel_clicks(state, pointer->y);
  // Each press with its release, all of one poll in one write.
  for (int i = 0; i < clicks.count; ++i) {
    queue_button_event(mouse, BUTTON_PRESS, clicks.button);
    queue_button_event(mouse, BUTTON_RELEASE, clicks.button);
  }
  if (clicks.count > 0) {
    conn.flush();
  }
}

void stop_scroll_mode(ScrollState& state, Overlay& overlay) {
  // key_down is left alone, so repeats of a key still held cannot restart the mode.
  state.active = false;
  hide_overlay(overlay);
}

}  // namespace tapvane
