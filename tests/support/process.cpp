/*
 * Starts a program with its output piped back to the test, and reads /proc to learn how much
 * memory and CPU time a process uses. The constructor spawns the child and keeps the read ends of
 * two pipes; pump() moves what has arrived into out_ and err_, and the waiting functions and text
 * getters go through it. running() reaps the child and stores the result in status_, after which
 * the pid is no longer signalled, because the kernel may give it to another process. The remaining
 * functions take a plain pid or prepare the environment and the directory for a run.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {

namespace {
void make_pipe(int fds[2]) {
  // Close-on-exec keeps the original pipe ends out of the spawned program. The dup2 actions in the
  // constructor make copies without that flag, so the child ends up with just its two output
  // streams.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}
}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int out[2];
  int err[2];
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal actions and an empty mask, as from a shell.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The strings must all be in place before pointers to them are taken: a growing vector moves its
  // elements, which would leave earlier data() pointers dangling. The environment below is built
  // in the same two steps.
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // This list becomes the child's whole environment; nothing is inherited from the test process.
  std::vector<std::string> env_store;
  for (auto& [k, v] : env)
    env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn returns the error number instead of setting errno, so rc goes into the exception
  // below. The path is used as given, without a search through PATH.
  int rc = posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + path);
  }
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // An unset status_ means the child has not been reaped, so the pid is still its own. The wait
  // after SIGKILL keeps a zombie from staying behind.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0)
    ::close(out_fd_);
  if (err_fd_ >= 0)
    ::close(err_fd_);
}

void ChildProcess::signal(int signo) const {
  if (!status_) {
    ::kill(pid_, signo);
  }
}

// Waits up to the timeout for output on either pipe, then empties both. A time-out or an
// interrupted poll just returns; the callers loop or work with what they have.
void ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (n <= 0) {
    return;
  }
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0)
      continue;
    // Reads until the pipe is empty (-1) or at its end (0). This relies on the O_NONBLOCK set in
    // the constructor; otherwise the last read would block.
    for (;;) {
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0)
        break;
      (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(got));
    }
  }
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The search covers the whole text since the start, so a message that came before the call
  // counts, and so does one split across two reads.
  while (err_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms)
      return false;
    // The child has ended, so its own output is already in the pipe: one last pump decides.
    if (!running()) {
      pump(0ms);
      return err_.find(text) != std::string::npos;
    }
    // Short slices let the loop notice the end of the process before the deadline.
    pump(std::min(left, 50ms));
  }
  return true;
}

const std::string& ChildProcess::stderr_text() {
  pump(0ms);
  return err_;
}

const std::string& ChildProcess::stdout_text() {
  pump(0ms);
  return out_;
}

bool ChildProcess::running() {
  if (status_)
    return false;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    // Exit code 3 is stored as 3, death by SIGKILL (9) as -9.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline)
      return std::nullopt;
    // Reading while waiting matters: a child that has filled its pipe would block in write and
    // never exit.
    pump(5ms);
  }
  // Collect whatever the process wrote before it ended.
  pump(0ms);
  return status_;
}

namespace {
// The value after "Name:" in /proc/<pid>/status.
std::optional<std::string> status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) {
      // The rest of the line keeps its leading blanks and unit, as in "  1234 kB". std::stol and
      // std::stoull skip the blanks and stop after the digits.
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<MemoryUse> memory_use(pid_t pid) {
  auto rss = status_field(pid, "VmRSS");
  auto hwm = status_field(pid, "VmHWM");
  if (!rss || !hwm) {
    return std::nullopt;  // gone, or a zombie without memory
  }
  return MemoryUse{std::stol(*rss), std::stol(*hwm)};
}

std::optional<unsigned long long> cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name may hold spaces and parentheses; the fields follow its last ')'.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Counting starts at 3 because the pid and the name, fields 1 and 2, were cut off above.
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // field 3 is the state
    if (i == 14)
      utime = std::stoull(field);
    if (i == 15)
      stime = std::stoull(field);
  }
  return utime + stime;
}

bool wait_until_idle(pid_t pid, std::chrono::milliseconds quiet,
                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto last = cpu_ticks(pid);
  auto quiet_since = Clock::now();
  while (last) {
    if (Clock::now() - quiet_since >= quiet)
      return true;
    if (Clock::now() > deadline)
      return false;
    ::poll(nullptr, 0, 10);
    auto now = cpu_ticks(pid);
    // A change in the tick count restarts the quiet period, so it must pass without interruption.
    if (now != last)
      quiet_since = Clock::now();
    last = now;
  }
  return false;
}

bool signal_pending(pid_t pid, int signo) {
  auto mask = status_field(pid, "ShdPnd");
  // Bit 0 stands for signal 1, hence the shift by signo - 1: SIGTERM (15) is bit 14, 0x4000 in the
  // hexadecimal mask.
  return mask && ((std::stoull(*mask, nullptr, 16) >> (signo - 1)) & 1) != 0;
}

std::map<std::string, std::string> program_env(const std::string& display,
                                               const std::string& home) {
  std::map<std::string, std::string> env{
      {"DISPLAY", display},
      {"HOME", home},
      {"PATH", "/usr/bin:/bin"},
      // No session bus unless a test starts one: the tray then reports itself unavailable.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tapvane-test-bus"},
      {"XDG_RUNTIME_DIR", home},
  };
  // The child sees nothing but this map, so sanitizer settings have to be copied over explicitly.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(keep))
      env[keep] = value;
  }
  return env;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so afterwards the pattern holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tapvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
