// What the program costs while nothing happens, and in scroll mode: context switches (all
// threads) and CPU time from /proc, and the wheel rates its window receives against the
// nominal rates of the scroll rule.
#pragma once

#include <optional>
#include <vector>

#include "proc_usage.hpp"
#include "stats.hpp"
#include "table.hpp"

namespace bench {

// Usage over a period sampled once a second: the total, and per second.
struct UsageFigures {
  double seconds = 0;
  ProcessUsage total;
  Summary switches_per_s;
  Summary run_cpu_ms_per_s;
};

struct RateFigure {
  int distance = 0;     // pixels below the anchor
  double nominal = 0;   // clicks per second by the scroll rule
  double measured = 0;  // (clicks − 1) / (last − first)
  Summary windows;      // rates over windows of about a second (one interval when slower)
  size_t clicks = 0;
  int wrong_direction = 0;  // wheel-up presses while the pointer is below the anchor
};

struct IdleResults {
  UsageFigures idle;
  std::optional<UsageFigures> idle_with_bus;  // with a session bus and a watcher
  UsageFigures scroll_still;
  UsageFigures scroll_80;
  std::vector<RateFigure> rates;
};

// Nominal wheel rate at a distance from the anchor: min(max(d − 30, 0) × 0.25, 60) per second.
double nominal_rate(int distance);

IdleResults run_idle_bench();
std::vector<TableRow> idle_rows(const IdleResults& results);

}  // namespace bench
