// Start-up: from the spawn to the usage line on standard error, without a session bus and with
// a bus and a watcher; the peak resident memory once start-up is over; the executable's size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stats.hpp"
#include "table.hpp"

namespace bench {

struct StartupResults {
  int runs = 0;
  Summary no_bus_ms;
  std::optional<Summary> with_bus_ms;
  Summary rss_kib;  // VmHWM once the overlay exists, no bus
  std::optional<Summary> rss_with_bus_kib;
  size_t tray_registrations = 0;  // with the watcher, over all the starts with a bus
  uintmax_t executable_bytes = 0;
  int failed = 0;
};

StartupResults run_startup_bench(int runs);
std::vector<TableRow> startup_rows(const StartupResults& results);

}  // namespace bench
