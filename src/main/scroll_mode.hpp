// Scroll mode: Super+4 shows the overlay at the pointer, and the pointer's vertical distance
// from where the mode began becomes wheel clicks. Main thread only, inside the main loop.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>

#include "mouse/virtual_mouse.hpp"
#include "overlay/overlay.hpp"
#include "x11/connection.hpp"

namespace tapvane {

inline constexpr std::chrono::milliseconds SCROLL_POLL_INTERVAL{20};
inline constexpr double SCROLL_DEAD_ZONE = 30.0;  // pixels that earn nothing
inline constexpr double SCROLL_GAIN = 0.25;       // clicks per second per pixel beyond it
inline constexpr double SCROLL_MAX_RATE = 60.0;   // clicks per second
inline constexpr double SCROLL_STEP = 0.02;       // seconds credited per poll, whatever passed

inline constexpr uint8_t WHEEL_UP = 4;
inline constexpr uint8_t WHEEL_DOWN = 5;

// The main loop's scroll-mode state.
struct ScrollState {
  double accumulator = 0.0;  // clicks earned but not sent yet
  int16_t anchor_y = 0;      // the pointer's root y when the mode last started
  bool active = false;
  bool key_down = false;  // a ScrollKeyDown was handled and its ScrollKeyUp has not come
};

// Clicks per second at a distance from the anchor: dead zone, then gain, then cap.
double scroll_rate(uint16_t distance);

struct WheelClicks {
  uint8_t button = WHEEL_DOWN;
  int count = 0;
};
// One poll's earnings with the pointer at root y: credits one step and takes out every whole
// click. The fraction carries over whichever way the pointer goes next.
WheelClicks earn_wheel_clicks(ScrollState& state, int16_t pointer_y);

struct OverlayPosition {
  int16_t x;
  int16_t y;
};
// The overlay centred on the pointer; near a screen edge it hangs over.
OverlayPosition overlay_position(int16_t pointer_x, int16_t pointer_y, uint16_t width,
                                 uint16_t height);

enum class ScrollKeyAction : uint8_t { Ignore, Start, Stop };
// The latch of one ScrollKeyDown: what the toggle is to do. Sets key_down; only
// release_scroll_key clears it again.
ScrollKeyAction press_scroll_key(ScrollState& state);

void toggle_scroll_mode(ScrollState& state, Overlay& overlay, xcb_window_t root,
                        const XConnection& conn);
void release_scroll_key(ScrollState& state);
void start_scroll_mode(ScrollState& state, Overlay& overlay, xcb_window_t root,
                       const XConnection& conn);
void poll_scroll(ScrollState& state, const VirtualMouse& mouse, xcb_window_t root,
                 const XConnection& conn);
void stop_scroll_mode(ScrollState& state, Overlay& overlay);

}  // namespace tapvane
