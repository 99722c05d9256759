/*
 * Takes snapshots of a process's counters from the text files under /proc. read_usage loads stat,
 * the per-thread files and io through read_file, and hands the texts to parsers that work on
 * strings alone and end in leading_number. Two snapshots then go to usage_between, which gives the
 * cost of the work between them. A missing file or malformed number comes back as nullopt, and
 * read_usage decides whether that voids the snapshot or counts as zero.
 */
#include "proc_usage.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// from_chars skips no white space itself, hence the search for the start. It stops at the first
// non-digit, so "\t 5120 kB" gives 5120; text that does not start with a digit, or a number too
// large for 64 bits, gives none.
std::optional<uint64_t> leading_number(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (error != std::errc{}) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<uint64_t> status_field(std::string_view status, std::string_view name) {
  for (size_t line = 0; line < status.size();) {
    size_t end = status.find('\n', line);
    if (end == std::string_view::npos) {
      end = status.size();
    }
    std::string_view text = status.substr(line, end - line);
    // The size test keeps text[name.size()] in range, and the colon rejects longer names that
    // share the prefix. Matching at the line's start keeps "voluntary_ctxt_switches" from hitting
    // the nonvoluntary line.
    if (text.size() > name.size() && text.substr(0, name.size()) == name &&
        text[name.size()] == ':') {
      return leading_number(text.substr(name.size() + 1));
    }
    line = end + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> stat_cpu_ticks(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  // After the name come field 3 (state) onwards; utime and stime are fields 14 and 15.
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  uint64_t utime = 0;
  uint64_t stime = 0;
  // For "7 (a) b) S 1 …" the stream starts at S, so the count begins at 3.
  for (int number = 3; number <= 15; ++number) {
    if (!(fields >> field)) {
      return std::nullopt;
    }
    if (number == 14 || number == 15) {
      auto value = leading_number(field);
      if (!value) {
        return std::nullopt;
      }
      (number == 14 ? utime : stime) = *value;
    }
  }
  return utime + stime;
}

std::optional<uint64_t> schedstat_run_ns(std::string_view schedstat) {
  return leading_number(schedstat);
}

std::optional<ProcessUsage> read_usage(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  auto stat = read_file(proc / "stat");
  if (!stat) {
    return std::nullopt;
  }
  auto ticks = stat_cpu_ticks(*stat);
  if (!ticks) {
    return std::nullopt;
  }
  ProcessUsage usage;
  // 250 ticks at 100 ticks a second make 2500 ms.
  usage.stat_cpu_ms =
      static_cast<double>(*ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code error;
  uint64_t run_ns = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
    // A thread that ends between the listing and the read just drops out.
    if (auto status = read_file(task.path() / "status")) {
      usage.context_switches += status_field(*status, "voluntary_ctxt_switches").value_or(0) +
                                status_field(*status, "nonvoluntary_ctxt_switches").value_or(0);
    }
    if (auto schedstat = read_file(task.path() / "schedstat")) {
      run_ns += schedstat_run_ns(*schedstat).value_or(0);
    }
  }
  // A failure to open the task directory sets error and leaves the loop nothing to visit; without
  // this check a vanished process would report zero switches and run time.
  if (error) {
    return std::nullopt;
  }
  usage.run_cpu_ms = static_cast<double>(run_ns) / 1e6;
  // An unreadable io leaves write_calls at 0, and the rest of the snapshot stands.
  if (auto io = read_file(proc / "io")) {
    usage.write_calls = status_field(*io, "syscw").value_or(0);
  }
  return usage;
}

ProcessUsage usage_between(const ProcessUsage& earlier, const ProcessUsage& later) {
  // A thread that ended in between takes its switches along; the count then cannot go below 0.
  const uint64_t switches = later.context_switches > earlier.context_switches
                                ? later.context_switches - earlier.context_switches
                                : 0;
  return {switches, later.stat_cpu_ms - earlier.stat_cpu_ms, later.run_cpu_ms - earlier.run_cpu_ms,
          later.write_calls - earlier.write_calls};
}

std::optional<uint64_t> read_peak_rss_kib(pid_t pid) {
  auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) {
    return std::nullopt;
  }
  return status_field(*status, "VmHWM");
}

}  // namespace bench
