// Scroll mode: Super+4 shows the overlay at the pointer, and the pointer's vertical distance
// from where the mode began becomes wheel clicks.
#pragma once

#include <chrono>
#include <cstdint>

namespace tapvane {

inline constexpr std::chrono::milliseconds SCROLL_POLL_INTERVAL{20};
inline constexpr double SCROLL_DEAD_ZONE = 30.0;  // pixels that earn nothing
inline constexpr double SCROLL_GAIN = 0.25;       // clicks per second per pixel beyond it
inline constexpr double SCROLL_MAX_RATE = 60.0;   // clicks per second
inline constexpr double SCROLL_STEP = 0.02;       // seconds credited per poll

// The main loop's scroll-mode state.
struct ScrollState {
  double accumulator = 0.0;  // clicks earned but not sent yet
  int16_t anchor_y = 0;      // the pointer's root y when the mode last started
  bool active = false;
  bool key_down = false;  // a ScrollKeyDown was handled and its ScrollKeyUp has not come
};

}  // namespace tapvane
