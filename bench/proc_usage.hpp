// What /proc tells about a running process: context switches and CPU time summed over all its
// threads, and its peak resident memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace bench {

struct ProcessUsage {
  uint64_t context_switches = 0;  // voluntary + nonvoluntary, /proc/<pid>/task/*/status
  double stat_cpu_ms = 0;         // utime + stime of /proc/<pid>/stat (clock-tick resolution)
  double run_cpu_ms = 0;          // run time of /proc/<pid>/task/*/schedstat (nanoseconds)
  uint64_t write_calls = 0;       // syscw of /proc/<pid>/io: write and writev calls, i.e. flushes
};

// Counters as they are now; none when the process is gone.
std::optional<ProcessUsage> read_usage(pid_t pid);
// later − earlier, field by field.
ProcessUsage usage_between(const ProcessUsage& earlier, const ProcessUsage& later);

// VmHWM of /proc/<pid>/status in KiB.
std::optional<uint64_t> read_peak_rss_kib(pid_t pid);

// --- Parsers of the files' texts ---

// The number after "name:" in a status text ("voluntary_ctxt_switches", "VmHWM", …).
std::optional<uint64_t> status_field(std::string_view status, std::string_view name);
// utime + stime in clock ticks from a stat line; the command name may hold spaces and
// parentheses, so the fields are counted from the last ')'.
std::optional<uint64_t> stat_cpu_ticks(std::string_view stat);
// The first field of a schedstat line: nanoseconds spent running.
std::optional<uint64_t> schedstat_run_ns(std::string_view schedstat);

}  // namespace bench
