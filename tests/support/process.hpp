// Child processes of the test suite: an X server, a bus, the program under test.
// Each object kills exactly the process it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sanitized builds run the program several times slower: deadlines that stand for "at once"
// stretch by this factor there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int SANITIZER_SLOWDOWN = 10;
#else
inline constexpr int SANITIZER_SLOWDOWN = 1;
#endif

// A started program with its standard output and standard error captured.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void signal(int signo) const;

  // Waits until standard error holds the text (or the process ends, or the time is up).
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Everything read so far (reads what is pending first).
  const std::string& stderr_text();
  const std::string& stdout_text();

  // The exit status (WEXITSTATUS), or -signo when a signal ended it; none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  bool running();

 private:
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// A process's memory as /proc/<pid>/status gives it, in KiB: resident now and its peak.
struct MemoryUse {
  long rss_kib = 0;  // VmRSS
  long hwm_kib = 0;  // VmHWM
};
// None when the process is gone.
std::optional<MemoryUse> memory_use(pid_t pid);
// AddressSanitizer keeps freed memory in quarantine, so a process built with it grows with what
// it allocates rather than with what it keeps: there its figures are only worth reporting.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool MEMORY_FIGURES_COUNT = false;
#else
inline constexpr bool MEMORY_FIGURES_COUNT = true;
#endif

// CPU time the process has used so far, all its threads together, in clock ticks (utime and
// stime of /proc/<pid>/stat). None when the process is gone.
std::optional<unsigned long long> cpu_ticks(pid_t pid);
// Waits until the process has used no CPU time for `quiet` (true), or the timeout passes or it
// ends (false): it has worked through everything it was given.
bool wait_until_idle(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

// The signal is pending for the whole process: sent, and not taken by any of its threads yet
// (the ShdPnd mask of /proc/<pid>/status). False when the process is gone.
bool signal_pending(pid_t pid, int signo);

// The environment a test gives the program: the display, a HOME of its own, no bus.
std::map<std::string, std::string> program_env(const std::string& display, const std::string& home);

// A fresh empty directory below the build's temporary area, removed by the destructor.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testing_support
