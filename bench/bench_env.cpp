/*
 * Starts and stops the measured program for the benchmarks and gives the test client timed waits
 * on its X connection. ProgramRun's constructor builds an environment, notes the time and spawns
 * the child; wait_ready and stop then act on that child, and the destructor calls stop. The waits
 * take events off the client's one connection, so whatever one of them passes over is gone for the
 * next. watch_root_children has to run before wait_for_override_window can see windows appear.
 */
#include "bench_env.hpp"

#include <signal.h>

#include <cstdlib>
#include <thread>

namespace bench {

std::string program_path() {
  // A variable that is set but empty counts as unset, so the built-in path is used.
  if (const char* chosen = std::getenv("TAPVANE_BENCH_PROGRAM"); chosen && *chosen) {
    return chosen;
  }
  return TAPVANE_BINARY;
}

double micros(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

double millis(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

ProgramRun::ProgramRun(const std::string& display, const std::optional<std::string>& bus_address) {
  auto env = testing_support::program_env(display, home_.path());
  if (bus_address) {
    env["DBUS_SESSION_BUS_ADDRESS"] = *bus_address;
  }
  started_ = Clock::now();
  process_ = std::make_unique<ChildProcess>(program_path(), std::vector<std::string>{}, env);
}

ProgramRun::~ProgramRun() {
  stop();
}

std::optional<Clock::time_point> ProgramRun::wait_ready(std::chrono::milliseconds timeout) {
  if (!process_->wait_for_stderr(testing_support::USAGE_LINE, timeout)) {
    return std::nullopt;
  }
  return Clock::now();
}

// Ends the child with SIGINT and turns to SIGKILL only after 5 s. Once the child has ended a
// further call does nothing, so the destructor may follow an explicit stop.
void ProgramRun::stop() {
  if (process_->running()) {
    process_->signal(SIGINT);
    if (!process_->wait_exit(5s)) {
      process_->signal(SIGKILL);
      process_->wait_exit(5s);
    }
  }
}

std::optional<Clock::time_point> wait_for(TestClient& client, uint8_t type, uint8_t detail,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left < 0ms) {
      return std::nullopt;
    }
    auto event = client.next_event(std::max(left, 1ms));
    // Read before the event is examined, so the filtering below adds nothing to a measured
    // latency.
    const auto seen = Clock::now();
    if (!event) {
      if (Clock::now() >= deadline) {
        return std::nullopt;
      }
      continue;
    }
    // The top bit marks events made with SendEvent: 0x84 masks to 4, ButtonPress.
    const uint8_t kind = event->response_type & 0x7f;
    if (kind == type) {
      // KeyPress, KeyRelease, ButtonPress and ButtonRelease share this layout.
      auto* input = reinterpret_cast<xcb_key_press_event_t*>(event.get());
      if (input->detail == detail) {
        return seen;
      }
    }
  }
}

std::optional<xcb_window_t> wait_for_override_window(TestClient& client, uint8_t type,
                                                     xcb_window_t except,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto event = client.next_event(20ms);
    if (!event || (event->response_type & 0x7f) != type) {
      continue;
    }
    // The two events keep override_redirect at different offsets, so each needs its own cast.
    if (type == XCB_CREATE_NOTIFY) {
      auto* create = reinterpret_cast<xcb_create_notify_event_t*>(event.get());
      if (create->override_redirect && create->window != except) {
        return create->window;
      }
    } else if (type == XCB_MAP_NOTIFY) {
      auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event.get());
      if (map->override_redirect && map->window != except) {
        return map->window;
      }
    }
  }
  return std::nullopt;
}

void drain_for(TestClient& client, std::chrono::microseconds period) {
  const auto deadline = Clock::now() + period;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is cut to whole milliseconds: 200 µs becomes 0 and is raised to 1 ms, so a
    // period can run over by about that much.
    client.next_event(std::max(left, 1ms));
  }
}

void watch_root_children(TestClient& client) {
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(client.conn(), client.root(), XCB_CW_EVENT_MASK, &mask);
  client.sync();
}

void pause_step() {
  std::this_thread::sleep_for(STEP_PAUSE);
}

}  // namespace bench
