// What every benchmark shares: the program under measurement started on a private display,
// and the bench client's timed waits for what its window receives.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "process.hpp"
#include "x_test_env.hpp"

namespace bench {

using testing_support::ChildProcess;
using testing_support::Clock;
using testing_support::TestClient;
using namespace std::chrono_literals;

// The program measured: $TAPVANE_BENCH_PROGRAM when set, else the one built with the benchmarks.
std::string program_path();

// Microseconds and milliseconds between two moments.
double micros(Clock::time_point from, Clock::time_point to);
double millis(Clock::time_point from, Clock::time_point to);

// The program on a display, with a home of its own, and on a session bus when an address is
// given (else with none, as the test suite starts it).
class ProgramRun {
 public:
  explicit ProgramRun(const std::string& display,
                      const std::optional<std::string>& bus_address = std::nullopt);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  ChildProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  // Just before the spawn.
  Clock::time_point started_at() const { return started_; }
  // The moment the usage line was seen on standard error; none on time-out or an early end.
  std::optional<Clock::time_point> wait_ready(std::chrono::milliseconds timeout = 10s);
  // Ctrl+C, and the wait for the end.
  void stop();

 private:
  testing_support::TempDir home_;
  Clock::time_point started_;
  std::unique_ptr<ChildProcess> process_;
};

// The next event of that type and detail (ButtonPress of button 1, KeyPress of a keycode) on
// the client's connection, and when it was taken off; the other events are dropped.
std::optional<Clock::time_point> wait_for(TestClient& client, uint8_t type, uint8_t detail,
                                          std::chrono::milliseconds timeout);
// The next CreateNotify (create) or MapNotify (map) of an override-redirect child of the root
// other than `except`; needs SubstructureNotify on the root.
std::optional<xcb_window_t> wait_for_override_window(TestClient& client, uint8_t type,
                                                     xcb_window_t except,
                                                     std::chrono::milliseconds timeout);
// Reads and drops every event for the period.
void drain_for(TestClient& client, std::chrono::microseconds period);
// Selects SubstructureNotify on the root, to see windows come and go.
void watch_root_children(TestClient& client);

// The pause the bench puts between the steps of a click, the same for every column: a hand
// does not press keys thousands of times a second, and a program may finish its work between.
inline constexpr std::chrono::microseconds STEP_PAUSE{2000};
void pause_step();

}  // namespace bench
