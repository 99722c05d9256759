// Key-to-click latency: from the bench client's XTEST key event to the button event its window
// receives, for the floor (the client's own XTEST button event), tapvane, and xbindkeys bound to
// Super+1 running xdotool. Also the program's peak resident memory after the clicks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stats.hpp"
#include "table.hpp"

namespace bench {

// Clicks before the measured ones, to let every cache and lazy start-up step settle.
inline constexpr int WARMUP_CLICKS = 20;

struct ClickLatency {
  Summary press_us;    // key press (or the floor's button press) to ButtonPress
  Summary release_us;  // key release (or button release) to ButtonRelease
  int lost = 0;        // clicks whose button event did not come within 2 s
};

// The program's own work over a series of clicks, per click.
struct WorkPerClick {
  double context_switches = 0;  // all threads
  double cpu_us = 0;            // schedstat run time
  double writes = 0;            // write calls: each flush that sends something is one
};

struct LatencyResults {
  int clicks = 0;
  ClickLatency floor;
  ClickLatency key_floor;  // the client's own XTEST key press to the KeyPress it receives
  WorkPerClick tapvane_each_work;
  WorkPerClick tapvane_held_work;
  ClickLatency tapvane_each;  // Super pressed and released around every click
  ClickLatency tapvane_held;  // Super held across all the clicks
  std::optional<ClickLatency> peer_each;
  std::optional<ClickLatency> peer_held;
  std::optional<uint64_t> tapvane_rss_start_kib;   // VmHWM before the first click
  std::optional<uint64_t> tapvane_rss_clicks_kib;  // VmHWM after the clicks of tapvane_each
                                                   // (WARMUP_CLICKS + clicks of them)
};

LatencyResults run_latency_bench(int clicks);
std::vector<TableRow> latency_rows(const LatencyResults& results);

}  // namespace bench
