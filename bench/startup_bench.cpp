/*
 * Measures how long the program takes to start and how much memory that needs, then lays the
 * figures out as table rows. run_startup_bench shares one X server and client between the series;
 * start_series launches the program again and again and collects raw samples, which summarize
 * reduces. The series with a bus is compiled in only when the watcher header is found, so its
 * results are optional and startup_rows chooses its rows by them.
 */
#include "startup_bench.hpp"

#include <filesystem>
#include <iostream>

#include "bench_env.hpp"
#include "proc_usage.hpp"

#if __has_include("dbus_watcher.hpp")
#include "dbus_session.hpp"
#include "dbus_watcher.hpp"
#define TAPVANE_BENCH_HAS_WATCHER 1
#endif

namespace bench {

namespace {

// The two lists can differ in length: a start whose overlay or memory reading is missing still
// adds its time.
struct Series {
  std::vector<double> ms;
  std::vector<double> rss_kib;
  int failed = 0;
};

// Starts and stops the program `runs` times on the same server; the first run only warms the
// page cache and is not counted.
Series start_series(testing_support::XvfbServer& server, TestClient& client, int runs,
                    const std::optional<std::string>& bus_address) {
  Series series;
  // The bound is inclusive: runs = 20 makes 21 starts and at most 20 samples.
  for (int i = 0; i <= runs; ++i) {
    ProgramRun run(server.display(), bus_address);
    auto ready = run.wait_ready();
    if (!ready) {
      // A failed warm-up start is counted too, since this comes before the skip of run 0.
      ++series.failed;
      std::cerr << "  start-up: no usage line: " << run.process().stderr_text() << std::endl;
      continue;
    }
    // The overlay is the last step of start-up; once it exists the peak is reached.
    auto overlay = wait_for_override_window(client, XCB_CREATE_NOTIFY, XCB_NONE, 5s);
    drain_for(client, 50ms);
    // This has to come before stop(), because the /proc entry goes away with the process.
    auto rss = read_peak_rss_kib(run.pid());
    run.stop();
    if (i == 0) {
      continue;
    }
    // The ready time was taken before the wait for the overlay, so that wait does not lengthen the
    // sample.
    series.ms.push_back(millis(run.started_at(), *ready));
    if (overlay && rss) {
      series.rss_kib.push_back(static_cast<double>(*rss));
    }
  }
  return series;
}

std::string ms_cell(const Summary& s) {
  return figure(s.median) + " / p99 " + figure(s.p99);
}

// Turns KiB into MiB: a median of 5120 between 4096 and 6144 gives "5.00 (4.00–6.00)".
std::string mib_cell(const Summary& s) {
  return fixed(s.median / 1024, 2) + " (" + fixed(s.min / 1024, 2) + "–" + fixed(s.max / 1024, 2) +
         ")";
}

}  // namespace

StartupResults run_startup_bench(int runs) {
  StartupResults results;
  results.runs = runs;
  results.executable_bytes = std::filesystem::file_size(program_path());
  testing_support::XvfbServer server;
  TestClient client{server.display()};
  // This must precede the first start, as start_series waits for the overlay's creation event on
  // this client.
  watch_root_children(client);

  std::cerr << "  start-up: " << runs << " starts without a bus" << std::endl;
  Series plain = start_series(server, client, runs, std::nullopt);
  results.no_bus_ms = summarize(plain.ms);
  results.rss_kib = summarize(plain.rss_kib);
  results.failed += plain.failed;
#ifdef TAPVANE_BENCH_HAS_WATCHER
  std::cerr << "  start-up: " << runs << " starts with a bus and a watcher" << std::endl;
  testing_support::DbusDaemon daemon;
  testing_support::TestWatcher watcher(daemon.address());
  Series bus = start_series(server, client, runs, daemon.address());
  // The warm-up start registers as well, so startup_rows sets this count against runs + 1.
  results.tray_registrations = watcher.registrations().size();
  results.with_bus_ms = summarize(bus.ms);
  results.rss_with_bus_kib = summarize(bus.rss_kib);
  results.failed += bus.failed;
#else
  std::cerr << "  start-up: the test suite has no watcher yet: no start-up with a bus" << std::endl;
#endif
  return results;
}

std::vector<TableRow> startup_rows(const StartupResults& r) {
  std::vector<TableRow> rows;
  const std::string n = " (ms, median / p99, n=" + std::to_string(r.runs) + ")";
  rows.push_back({"start-up, exec → usage line, no bus" + n, "—", ms_cell(r.no_bus_ms), "—", "—",
                  "—", "—", "< 50 ms"});
  if (r.with_bus_ms) {
    // The median without a bus is the reference here: 30 ms against 20 ms gives "1.50×".
    rows.push_back({"start-up, exec → usage line, bus + watcher" + n + "; tray up " +
                        std::to_string(r.tray_registrations) + "/" + std::to_string(r.runs + 1),
                    figure(r.no_bus_ms.median) + " no bus", ms_cell(*r.with_bus_ms), "—",
                    ratio(r.with_bus_ms->median, r.no_bus_ms.median), "—", "—", "—"});
  } else {
    rows.push_back({"start-up, exec → usage line, bus + watcher", "—",
                    "not measured (no test watcher)", "—", "—", "—", "—", "—"});
  }
  rows.push_back({"peak RSS (VmHWM) after start-up, no bus (MiB, median (min–max))", "—",
                  mib_cell(r.rss_kib), "—", "—", "—", "—", "< 8 MB"});
  if (r.rss_with_bus_kib) {
    rows.push_back({"peak RSS (VmHWM) after start-up, bus + watcher (MiB, median (min–max))", "—",
                    mib_cell(*r.rss_with_bus_kib), "—", "—", "—", "—", "< 8 MB"});
  }
  rows.push_back({"executable size (KiB, release build)", "—",
                  fixed(static_cast<double>(r.executable_bytes) / 1024, 0), "—", "—", "—", "—",
                  "—"});
  // Sums the failures of both series; the row appears only when there are some.
  if (r.failed > 0) {
    rows.push_back(
        {"start-ups without a usage line", "—", std::to_string(r.failed), "—", "—", "—", "—", "0"});
  }
  return rows;
}

}  // namespace bench
