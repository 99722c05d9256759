/*
 * Measures what the program costs when idle and in scroll mode, and how fast its wheel clicks
 * arrive. run_idle_bench uses one X server for the whole run: first idle_usage starts a fresh
 * program without a bus and, where compiled in, another with one, then a third program is put into
 * scroll mode and kept there for every remaining figure. sample_usage turns the counters of the
 * process into per-second summaries, while measure_rate times wheel presses at one pointer
 * distance. The scroll figures depend on the pointer being at the anchor when the mode starts.
 * idle_rows only formats the results.
 */
#include "idle_bench.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "bench_env.hpp"

#if __has_include("dbus_watcher.hpp")
#include "dbus_session.hpp"
#include "dbus_watcher.hpp"
// Without the watcher header the bus measurement is not compiled, idle_with_bus stays empty and
// idle_rows leaves out its rows.
#define TAPVANE_BENCH_HAS_WATCHER 1
#endif

namespace bench {

namespace {

using testing_support::XK_1;
using testing_support::XK_4;
using testing_support::XK_Super_L;

constexpr int IDLE_SECONDS = 10;
constexpr int SCROLL_USAGE_SECONDS = 5;
constexpr int16_t ANCHOR_X = 640;
constexpr int16_t ANCHOR_Y = 300;
// By nominal_rate these give 0.25, 12.5, 25 and 60 clicks per second: just past the dead zone, two
// points on the slope, and the distance where the cap is reached. The farthest puts the pointer at
// y = 570, so the screen must be taller than that.
constexpr std::array<int, 4> RATE_DISTANCES = {31, 80, 130, 270};

void progress(const std::string& text) {
  std::cerr << "  idle/scroll: " << text << std::endl;
}

// Samples the process's counters once a second for the period while the client's events are
// read and dropped.
UsageFigures sample_usage(pid_t pid, TestClient& client, int seconds) {
  UsageFigures figures;
  auto previous = read_usage(pid);
  if (!previous) {
    throw std::runtime_error("the program is gone");
  }
  // Kept for the total, while `previous` moves on with each sample.
  const ProcessUsage first = *previous;
  const auto start = Clock::now();
  std::vector<double> switches;
  std::vector<double> cpu;
  for (int s = 1; s <= seconds; ++s) {
    // Each sample is due at a whole second from the start, not from the sample before, so small
    // delays do not add up. If one is already overdue, drain_for gets a negative period and
    // returns at once.
    const auto until = start + std::chrono::seconds(s);
    drain_for(client, std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()));
    auto now = read_usage(pid);
    if (!now) {
      throw std::runtime_error("the program is gone");
    }
    const ProcessUsage second = usage_between(*previous, *now);
    switches.push_back(static_cast<double>(second.context_switches));
    cpu.push_back(second.run_cpu_ms);
    previous = now;
  }
  // The time that really passed, a little over the nominal one; idle_rows divides the write calls
  // by it.
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.total = usage_between(first, *previous);
  figures.switches_per_s = summarize(switches);
  figures.run_cpu_ms_per_s = summarize(cpu);
  return figures;
}

// A Super+1 click and the release of Super: the main loop has run, and the program is in the
// state it keeps between a user's clicks.
void one_click(TestClient& client) {
  const uint8_t super = *client.keycode_of(XK_Super_L);
  const uint8_t one = *client.keycode_of(XK_1);
  client.press(super);
  client.press(one);
  // Seeing the click proves that the program holds its key and reacts, so the idle figures cannot
  // come from one that never got that far.
  if (!wait_for(client, XCB_BUTTON_PRESS, 1, 2s)) {
    throw std::runtime_error("no click from tapvane");
  }
  client.release(one);
  wait_for(client, XCB_BUTTON_RELEASE, 1, 2s);
  client.release(super);
  client.sync();
}

// The client is declared before the program, so on return, or when something throws, the program
// is stopped first and the X connection closes after it.
UsageFigures idle_usage(testing_support::XvfbServer& server,
                        const std::optional<std::string>& bus_address) {
  TestClient client{server.display()};
  client.open_recording_window();
  ProgramRun run(server.display(), bus_address);
  if (!run.wait_ready()) {
    throw std::runtime_error("tapvane did not start: " + run.process().stderr_text());
  }
  one_click(client);
  // Whatever the click set going has long finished after this.
  drain_for(client, 500ms);
  return sample_usage(run.pid(), client, IDLE_SECONDS);
}

// Wheel-down presses while the pointer stays `distance` pixels below the anchor.
RateFigure measure_rate(TestClient& client, int distance) {
  RateFigure figure;
  figure.distance = distance;
  figure.nominal = nominal_rate(distance);
  client.move_pointer(ANCHOR_X, static_cast<int16_t>(ANCHOR_Y + distance));
  // The clicks the previous position earned still come in: skip them.
  drain_for(client, 300ms);
  // About a second per window, or a single interval when slower; at least four windows.
  const size_t per_window = std::max<size_t>(1, static_cast<size_t>(std::lround(figure.nominal)));
  // One more than the intervals wanted, since n intervals lie between n + 1 clicks: at 25 per
  // second, 25 × 4 + 1 = 101.
  const size_t wanted = per_window * 4 + 1;
  // Time for the wanted clicks plus a tenth and one second, but never under 5 s. At 0.25 per
  // second 5 clicks need 5 / 0.25 × 1.1 + 1 = 23 s; at 60 per second 241 clicks need about 5.4 s.
  const double seconds = std::max(5.0, static_cast<double>(wanted) / figure.nominal * 1.1 + 1);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<double> times;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto event = client.next_event(std::max(left, 1ms));
    const auto seen = Clock::now();
    // Time-outs and the releases that pair with the presses are skipped, so each wheel click is
    // counted once.
    if (!event || (event->response_type & 0x7f) != XCB_BUTTON_PRESS) {
      continue;
    }
    const auto* press = reinterpret_cast<xcb_button_press_event_t*>(event.get());
    // X reports the wheel as buttons: 5 is down, 4 is up.
    if (press->detail == 5) {
      times.push_back(std::chrono::duration<double>(seen - start).count());
    } else if (press->detail == 4) {
      ++figure.wrong_direction;
    }
  }
  figure.clicks = times.size();
  figure.measured = overall_rate(times);
  figure.windows = summarize(windowed_rates(times, per_window));
  return figure;
}

std::string usage_cell(const Summary& per_second) {
  return figure(per_second.median) + " (" + min_median_max(per_second) + ")";
}

}  // namespace

double nominal_rate(int distance) {
  // The first 30 pixels give nothing and each further one adds a quarter click per second: 80
  // gives 50 × 0.25 = 12.5, and from 270 on the cap of 60 holds.
  return std::min(std::max(distance - 30, 0) * 0.25, 60.0);
}

IdleResults run_idle_bench() {
  IdleResults results;
  testing_support::XvfbServer server;

  progress(std::to_string(IDLE_SECONDS) + " s idle, no bus");
  results.idle = idle_usage(server, std::nullopt);
#ifdef TAPVANE_BENCH_HAS_WATCHER
  {
    progress(std::to_string(IDLE_SECONDS) + " s idle, with a bus and a watcher");
    // The daemon and the watcher live only in this block; idle_usage has stopped its program by
    // the time they go.
    testing_support::DbusDaemon daemon;
    testing_support::TestWatcher watcher(daemon.address());
    results.idle_with_bus = idle_usage(server, daemon.address());
  }
#endif

  TestClient client{server.display()};
  const xcb_window_t window = client.open_recording_window();
  // Selected before scroll mode is started, or the MapNotify awaited below could be missed.
  watch_root_children(client);
  ProgramRun run(server.display());
  if (!run.wait_ready()) {
    throw std::runtime_error("tapvane did not start: " + run.process().stderr_text());
  }
  // The distances measured later count from this point, so the pointer must be here before Super+4
  // starts the mode.
  client.move_pointer(ANCHOR_X, ANCHOR_Y);
  const uint8_t super = *client.keycode_of(XK_Super_L);
  const uint8_t four = *client.keycode_of(XK_4);
  client.press(super);
  client.press(four);
  client.release(four);
  client.release(super);
  // The mapped window is the sign that the mode is on; the client's own window is excluded so that
  // it cannot be taken for it.
  if (!wait_for_override_window(client, XCB_MAP_NOTIFY, window, 5s)) {
    throw std::runtime_error("scroll mode did not start");
  }
  drain_for(client, 300ms);

  progress("scroll mode, pointer still");
  results.scroll_still = sample_usage(run.pid(), client, SCROLL_USAGE_SECONDS);
  progress("scroll mode, pointer at 80 px");
  client.move_pointer(ANCHOR_X, ANCHOR_Y + 80);
  // Lets the change of position settle, so the sample holds only the steady state at 80 px.
  drain_for(client, 300ms);
  results.scroll_80 = sample_usage(run.pid(), client, SCROLL_USAGE_SECONDS);
  for (int distance : RATE_DISTANCES) {
    progress("wheel rate at " + std::to_string(distance) + " px");
    results.rates.push_back(measure_rate(client, distance));
  }
  client.move_pointer(ANCHOR_X, ANCHOR_Y);
  return results;
}

std::vector<TableRow> idle_rows(const IdleResults& r) {
  std::vector<TableRow> rows;
  auto idle = [&](const UsageFigures& u, const std::string& label) {
    rows.push_back(
        {label + ": context switches in " + fixed(u.seconds, 1) +
             " s (all threads; per s min–median–max)",
         "—",
         std::to_string(u.total.context_switches) + " (" + min_median_max(u.switches_per_s) + ")",
         "—", "—", "—", "—", "0"});
    rows.push_back({label + ": write calls in " + fixed(u.seconds, 1) + " s", "—",
                    std::to_string(u.total.write_calls), "—", "—", "—", "—", "0"});
    rows.push_back({label + ": CPU time in " + fixed(u.seconds, 1) + " s (ms; schedstat / stat)",
                    "—", fixed(u.total.run_cpu_ms, 3) + " / " + fixed(u.total.stat_cpu_ms, 0), "—",
                    "—", "—", "—", "0"});
  };
  idle(r.idle, "idle, no bus");
  if (r.idle_with_bus) {
    idle(*r.idle_with_bus, "idle, bus + watcher");
  }
  auto scroll = [&](const UsageFigures& u, const std::string& label, const std::string& goal) {
    rows.push_back({"scroll mode, " + label + ": wakeups/s (median (min–median–max))", "—",
                    usage_cell(u.switches_per_s), "—", "—", "—", "—", goal});
    const double writes = static_cast<double>(u.total.write_calls) / u.seconds;
    rows.push_back({"scroll mode, " + label + ": CPU ms/s (schedstat); write calls/s", "—",
                    usage_cell(u.run_cpu_ms_per_s) + "; " + figure(writes), "—", "—", "—", "—",
                    "—"});
  };
  // One poll per 20 ms comes to 50 wakeups per second, the number to hold the cell against.
  scroll(r.scroll_still, "pointer still", "one poll per 20 ms");
  scroll(r.scroll_80, "pointer at 80 px", "one poll per 20 ms");
  for (const RateFigure& rate : r.rates) {
    std::string cell = figure(rate.measured) + " (windows " + min_median_max(rate.windows) + "; " +
                       std::to_string(rate.clicks) + " clicks";
    // Shown only when it happened: the pointer is below the anchor throughout, so a wheel-up press
    // goes against the scroll direction.
    if (rate.wrong_direction > 0) {
      cell += ", " + std::to_string(rate.wrong_direction) + " wheel-up";
    }
    cell += ")";
    rows.push_back({"wheel rate at " + std::to_string(rate.distance) + " px (clicks/s)",
                    figure(rate.nominal) + " nominal", cell, "—",
                    ratio(rate.measured, rate.nominal), "—", "—", "within 5% of nominal"});
  }
  return rows;
}

}  // namespace bench
