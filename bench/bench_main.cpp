// tapvane_bench: runs every benchmark (or the sections named on the command line: latency,
// idle, startup) and prints one table. Figures only: nothing here passes or fails.
// --clicks N changes the number of measured clicks per column (1000).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "idle_bench.hpp"
#include "latency_bench.hpp"
#include "startup_bench.hpp"
#include "table.hpp"

namespace {

constexpr int CLICKS = 1000;
constexpr int STARTS = 40;

std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Takes the first "model name" line and drops the colon and the one space after it. A machine
// whose cpuinfo has no such line gets the fallback text.
std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown CPU";
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> sections;
  int clicks = CLICKS;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--clicks" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, so "--clicks abc" measures one click, as do 0
      // and negative counts.
      clicks = std::max(1, std::atoi(argv[++i]));
    } else {
      // A "--clicks" with no value after it lands here too, and the check below then answers it
      // with the usage text.
      sections.insert(arg);
    }
  }
  auto wanted = [&](const std::string& name) {
    return sections.empty() || sections.contains(name);
  };
  // Names are checked before anything is started, so a mistyped section ends at once with status 2
  // instead of after minutes of measuring.
  for (const std::string& name : sections) {
    if (name != "startup" && name != "latency" && name != "idle") {
      std::cerr << "usage: tapvane_bench [--clicks N] [latency] [idle] [startup]\n";
      return 2;
    }
  }

  std::cerr << "Benchmarking " << bench::program_path() << std::endl;
  // Read before the first section, because the benchmarks add load of their own.
  const std::string load_at_start = load_average();
  std::vector<bench::TableRow> rows;
  std::optional<bench::StartupResults> startup;
  std::optional<bench::LatencyResults> latency;
  try {
    if (wanted("latency")) {
      latency = bench::run_latency_bench(clicks);
      for (auto& row : bench::latency_rows(*latency)) {
        rows.push_back(row);
      }
    }
    if (wanted("idle")) {
      auto idle = bench::run_idle_bench();
      for (auto& row : bench::idle_rows(idle)) {
        rows.push_back(row);
      }
    }
    if (wanted("startup")) {
      startup = bench::run_startup_bench(STARTS);
      for (auto& row : bench::startup_rows(*startup)) {
        rows.push_back(row);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "tapvane_bench: " << e.what() << std::endl;
    return 1;
  }
  // This row needs the latency section and a reading taken after its clicks; otherwise it is left
  // out. The readings are in KiB, so 5120 shows as 5.00 MiB.
  if (latency && latency->tapvane_rss_clicks_kib) {
    const double after = static_cast<double>(*latency->tapvane_rss_clicks_kib) / 1024;
    const double before = static_cast<double>(latency->tapvane_rss_start_kib.value_or(0)) / 1024;
    // Warm-up clicks are added because the process handled them before the second reading, even
    // though their times are not reported.
    rows.push_back({"peak RSS (VmHWM) after " +
                        std::to_string(latency->clicks + bench::WARMUP_CLICKS) + " clicks (MiB)",
                    bench::fixed(before, 2) + " before them", bench::fixed(after, 2), "—",
                    bench::ratio(after, before), "—", "—", "< 8 MB"});
  }

  std::cout << "Machine: " << cpu_model() << ", " << sysconf(_SC_NPROCESSORS_ONLN)
            << " CPUs; load average " << load_at_start << " at the start, " << load_average()
            << " at the end. Each benchmark on its own Xvfb; times in µs unless marked.\n\n";
  bench::print_table(std::cout, rows);
  return 0;
}
