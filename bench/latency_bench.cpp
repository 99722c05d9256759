/*
 * Times how long a key press takes to become a mouse click in the client's window, for tapvane and
 * for xbindkeys with xdotool, against a floor with no program at all. run_latency_bench keeps one
 * X server and one client for all series and runs the programs one after the other, as both claim
 * Super+1. own_events and key_clicks build each series from calls to timed, with a pause after
 * each timed step, and recover or a drain cleans up after a lost click. The Samples are then
 * summarized, and latency_rows sets program, floor and peer side by side.
 */
#include "latency_bench.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "bench_env.hpp"
#include "proc_usage.hpp"

namespace bench {

namespace {

using testing_support::XK_1;
using testing_support::XK_Super_L;

// A missing event costs this long before its click is given up as lost.
constexpr auto EVENT_TIMEOUT = 2000ms;
constexpr uint16_t MOD4_MASK = 0x40;
const std::string PEER = "/usr/bin/xbindkeys";

enum class SuperPattern { EachClick, HeldThroughout };

// The two lists stay paired: a click adds to both or to neither. `lost` counts clicks with either
// half missing, warm-up clicks included.
struct Samples {
  std::vector<double> press_us;
  std::vector<double> release_us;
  int lost = 0;
};

ClickLatency summarize(const Samples& samples) {
  // The qualification is needed: this function hides the one in bench that takes a list of
  // numbers.
  return {bench::summarize(samples.press_us), bench::summarize(samples.release_us), samples.lost};
}

// One timed step: the action sends one XTEST event and flushes; the time runs from just before
// it to the moment the awaited event is taken off the connection.
std::optional<double> timed(TestClient& client, const std::function<void()>& action, uint8_t type,
                            uint8_t detail) {
  // Read before the action, so the cost of sending counts in the floor and the program figures
  // alike.
  const auto sent = Clock::now();
  action();
  auto seen = wait_for(client, type, detail, EVENT_TIMEOUT);
  if (!seen) {
    return std::nullopt;
  }
  return micros(sent, *seen);
}

// A click that went astray: let go of everything and let the dust settle.
void recover(TestClient& client, uint8_t super, uint8_t one) {
  // Button 1 is released as well, since the program may have pressed it and never let go. The
  // drain then drops late events, which the next click's wait would otherwise take for its own.
  client.release(one);
  client.release(super);
  client.button(1, false);
  drain_for(client, 300ms);
}

// The client's own XTEST events with no program in between, each timed to the event its window
// receives: `down` and `up` send them, `pressed` and `released` are the event types awaited.
Samples own_events(TestClient& client, int clicks, const std::function<void()>& down,
                   const std::function<void()>& up, uint8_t pressed, uint8_t released,
                   uint8_t detail) {
  Samples samples;
  // The first WARMUP_CLICKS rounds run like the rest, but their times are not kept.
  for (int i = 0; i < WARMUP_CLICKS + clicks; ++i) {
    auto press = timed(client, down, pressed, detail);
    pause_step();
    auto release = timed(client, up, released, detail);
    pause_step();
    if (!press || !release) {
      ++samples.lost;
      // The release is sent again in case the first did not take effect, and the drain keeps a
      // late event from matching the next round.
      up();
      drain_for(client, 300ms);
      continue;
    }
    if (i >= WARMUP_CLICKS) {
      samples.press_us.push_back(*press);
      samples.release_us.push_back(*release);
    }
  }
  return samples;
}

// The floor: a button event of the client's own.
Samples floor_clicks(TestClient& client, int clicks) {
  return own_events(
      client, clicks, [&] { client.button(1, true); }, [&] { client.button(1, false); },
      XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE, 1);
}

// What the server alone takes for a key (2, which nobody grabs), to tell its share of the
// key-to-click path from the program's.
Samples key_floor_clicks(TestClient& client, int clicks) {
  // A grabbed key would go to the grabbing client instead of this window, and each wait would time
  // out.
  const uint8_t two = *client.keycode_of(testing_support::XK_2);
  return own_events(
      client, clicks, [&] { client.press(two); }, [&] { client.release(two); }, XCB_KEY_PRESS,
      XCB_KEY_RELEASE, two);
}

// Super+1 clicks through whatever program listens: with Super pressed around every click, or
// held across all of them.
Samples key_clicks(TestClient& client, int clicks, SuperPattern pattern) {
  // Sends keys but waits for button events, so each time covers the whole path: server, listening
  // program, its synthetic click and the way back.
  const uint8_t super = *client.keycode_of(XK_Super_L);
  const uint8_t one = *client.keycode_of(XK_1);
  Samples samples;
  auto press_super = [&] {
    client.press(super);
    // Super is not grabbed: its press reaches the window once the server has handled it.
    wait_for(client, XCB_KEY_PRESS, super, EVENT_TIMEOUT);
    pause_step();
  };
  auto release_super = [&] {
    client.release(super);
    // Super is let go and the server brought up to date before the pause, so the next press starts
    // from a clean modifier state.
    client.sync();
    pause_step();
  };
  if (pattern == SuperPattern::HeldThroughout) {
    press_super();
  }
  for (int i = 0; i < WARMUP_CLICKS + clicks; ++i) {
    if (pattern == SuperPattern::EachClick) {
      press_super();
    }
    auto press = timed(
        client, [&] { client.press(one); }, XCB_BUTTON_PRESS, 1);
    pause_step();
    auto release = timed(
        client, [&] { client.release(one); }, XCB_BUTTON_RELEASE, 1);
    pause_step();
    // Super goes up only after the release of 1 has been timed, so both halves of the click happen
    // with the modifier down.
    if (pattern == SuperPattern::EachClick) {
      release_super();
    }
    if (!press || !release) {
      ++samples.lost;
      recover(client, super, one);
      // recover has let go of Super. Without pressing it again, each later click in this series
      // would be a bare 1 and be lost too; in the other pattern the next round presses it anyway.
      if (pattern == SuperPattern::HeldThroughout) {
        press_super();
      }
      continue;
    }
    if (i >= WARMUP_CLICKS) {
      samples.press_us.push_back(*press);
      samples.release_us.push_back(*release);
    }
  }
  // Leaves no modifier down for the series that follows on the same server.
  if (pattern == SuperPattern::HeldThroughout) {
    release_super();
  }
  return samples;
}

// xbindkeys with a configuration of its own in a home of its own: xdotool presses button 1
// on Super+1 and releases it on the release of 1.
class PeerRun {
 public:
  explicit PeerRun(const std::string& display) {
    const std::string rc = home_.path() + "/.xbindkeysrc";
    std::ofstream(rc) << "\"xdotool mousedown 1\"\n  Mod4 + 1\n\n"
                      << "\"xdotool mouseup 1\"\n  Mod4 + 1 + Release\n";
    // The child gets just these variables. PATH is there because the configuration calls xdotool
    // by its bare name.
    std::map<std::string, std::string> env{
        {"DISPLAY", display}, {"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}};
    // With -n xbindkeys stays in the foreground, so the process held here is the one that the
    // destructor signals and waits for.
    process_ = std::make_unique<ChildProcess>(PEER, std::vector<std::string>{"-n", "-f", rc}, env);
  }
  // The process is ended before the members are destroyed, so its home directory outlasts it.
  ~PeerRun() {
    process_->signal(SIGTERM);
    if (!process_->wait_exit(5s)) {
      process_->signal(SIGKILL);
      process_->wait_exit(5s);
    }
  }
  PeerRun(const PeerRun&) = delete;
  PeerRun& operator=(const PeerRun&) = delete;

  // Ready once another client can no longer grab Super+1.
  bool wait_ready(TestClient& client) {
    const uint8_t one = *client.keycode_of(XK_1);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && process_->running()) {
      // X refuses a key grab that another client already holds, so a refusal means that Super+1 is
      // taken. This works as a sign of the peer only while no other program on the display holds
      // the combination.
      if (client.grab_key_refused(one, MOD4_MASK)) {
        return true;
      }
      // Serves as a pause of up to 20 ms between tries; the text is not one the peer is expected
      // to print.
      process_->wait_for_stderr("\x01never", 20ms);
    }
    // Reached on time-out and also when the peer ended early; the caller then reports its standard
    // error.
    return false;
  }
  std::string stderr_text() { return process_->stderr_text(); }

 private:
  testing_support::TempDir home_;
  std::unique_ptr<ChildProcess> process_;
};

void progress(const std::string& text) {
  std::cerr << "  latency: " << text << std::endl;
}

}  // namespace

LatencyResults run_latency_bench(int clicks) {
  LatencyResults results;
  results.clicks = clicks;
  testing_support::XvfbServer server;
  TestClient client{server.display()};
  client.open_recording_window();

  progress("floor, " + std::to_string(clicks) + " clicks");
  results.floor = summarize(floor_clicks(client, clicks));
  results.key_floor = summarize(key_floor_clicks(client, clicks));

  {
    // The block ends the program before the peer starts. Were it still running, its hold on
    // Super+1 would make PeerRun::wait_ready succeed too soon.
    ProgramRun run(server.display());
    if (!run.wait_ready()) {
      throw std::runtime_error("tapvane did not start: " + run.process().stderr_text());
    }
    drain_for(client, 200ms);
    // Taken before the first click. VmHWM is a high-water mark, so the later reading shows any
    // growth the clicks caused.
    results.tapvane_rss_start_kib = read_peak_rss_kib(run.pid());
    // Runs one series between two readings of the process counters. If either reading fails, the
    // latency is still kept and the work figures stay as they were.
    auto series = [&](SuperPattern pattern, ClickLatency& latency, WorkPerClick& work) {
      auto before = read_usage(run.pid());
      latency = summarize(key_clicks(client, clicks, pattern));
      auto after = read_usage(run.pid());
      if (before && after) {
        const ProcessUsage used = usage_between(*before, *after);
        // The counters also cover the warm-up clicks, so these belong in the divisor. Over 1000
        // clicks in all, 50 ms of CPU time comes to 50 × 1000 / 1000 = 50 µs per click.
        const double n = clicks + WARMUP_CLICKS;
        work = {static_cast<double>(used.context_switches) / n, used.run_cpu_ms * 1000 / n,
                static_cast<double>(used.write_calls) / n};
      }
    };
    progress("tapvane, Super around each click");
    series(SuperPattern::EachClick, results.tapvane_each, results.tapvane_each_work);
    // Read between the two series on purpose: the row in bench_main.cpp names the clicks of one
    // series plus warm-up, and reading after the second would cover twice as many.
    results.tapvane_rss_clicks_kib = read_peak_rss_kib(run.pid());
    progress("tapvane, Super held across the clicks");
    series(SuperPattern::HeldThroughout, results.tapvane_held, results.tapvane_held_work);
  }
  // Clears what the stopped program left on the connection, so it cannot count as a click of the
  // peer.
  drain_for(client, 200ms);

  // The peer is optional. Its results stay empty when a tool is missing or it never takes the key,
  // and latency_rows then prints dashes instead of failing the run.
  if (!std::filesystem::exists(PEER) || !std::filesystem::exists("/usr/bin/xdotool")) {
    progress("xbindkeys or xdotool missing: no peer column");
    return results;
  }
  PeerRun peer(server.display());
  if (!peer.wait_ready(client)) {
    progress("xbindkeys did not take Super+1: " + peer.stderr_text());
    return results;
  }
  progress("xbindkeys + xdotool, Super around each click");
  results.peer_each = summarize(key_clicks(client, clicks, SuperPattern::EachClick));
  progress("xbindkeys + xdotool, Super held across the clicks");
  results.peer_held = summarize(key_clicks(client, clicks, SuperPattern::HeldThroughout));
  return results;
}

std::vector<TableRow> latency_rows(const LatencyResults& r) {
  std::vector<TableRow> rows;
  const std::string n = " (µs, n=" + std::to_string(r.clicks) + ")";
  struct Line {
    std::string figure;
    // Both pointers lead into the results passed to latency_rows, so a Line must not outlive that
    // call. `peer` itself is never null; an empty optional behind it means that no peer was
    // measured.
    const ClickLatency* program;
    const std::optional<ClickLatency>* peer;
    bool release;
    bool p99;
  };
  const std::vector<Line> lines{
      {"Super+1: press of 1 → ButtonPress, median", &r.tapvane_each, &r.peer_each, false, false},
      {"Super+1: press of 1 → ButtonPress, p99", &r.tapvane_each, &r.peer_each, false, true},
      {"Super+1: release of 1 → ButtonRelease, median", &r.tapvane_each, &r.peer_each, true, false},
      {"Super+1: release of 1 → ButtonRelease, p99", &r.tapvane_each, &r.peer_each, true, true},
      {"Super held over all clicks: press of 1 → ButtonPress, median", &r.tapvane_held,
       &r.peer_held, false, false},
      {"Super held over all clicks: press of 1 → ButtonPress, p99", &r.tapvane_held, &r.peer_held,
       false, true},
      {"Super held over all clicks: release of 1 → ButtonRelease, median", &r.tapvane_held,
       &r.peer_held, true, false},
      {"Super held over all clicks: release of 1 → ButtonRelease, p99", &r.tapvane_held,
       &r.peer_held, true, true},
  };
  // One selector serves floor, program and peer, so each row compares like with like: p99 with
  // p99, release with release.
  auto pick = [](const ClickLatency& c, bool release, bool p99) {
    const Summary& s = release ? c.release_us : c.press_us;
    return p99 ? s.p99 : s.median;
  };
  for (const Line& line : lines) {
    // The floor is the client's own button event, not the key event of key_floor, which gets a row
    // of its own further down.
    const double floor = pick(r.floor, line.release, line.p99);
    const double program = pick(*line.program, line.release, line.p99);
    TableRow row;
    row.figure = line.figure + n;
    row.reference = figure(floor) + " floor";
    row.tapvane = figure(program);
    // Lost clicks are missing from the statistics, so they are shown beside the figure; otherwise
    // a series that dropped clicks would look as good as a complete one.
    if (line.program->lost > 0) {
      row.tapvane += " (" + std::to_string(line.program->lost) + " lost)";
    }
    row.tapvane_vs_reference = ratio(program, floor);
    if (*line.peer) {
      const double peer = pick(**line.peer, line.release, line.p99);
      row.peer = figure(peer);
      if ((*line.peer)->lost > 0) {
        row.peer += " (" + std::to_string((*line.peer)->lost) + " lost)";
      }
      row.peer_vs_tapvane = ratio(peer, program);
      row.peer_vs_reference = ratio(peer, floor);
    } else {
      row.peer = row.peer_vs_tapvane = row.peer_vs_reference = "—";
    }
    // Text for the reader only; no code here compares the figures with it.
    row.goal = line.p99 ? "≤ 4× floor; ≥ 30× below peer" : "≤ 2.5× floor; ≥ 30× below peer";
    rows.push_back(row);
  }
  // What the server alone takes for a key, to tell its share of the path from the program's.
  rows.push_back({"for comparison: XTEST key → KeyPress, no program, median / p99" + n, "—",
                  figure(r.key_floor.press_us.median) + " / " + figure(r.key_floor.press_us.p99),
                  "—", "—", "—", "—", "—"});
  auto work = [&](const WorkPerClick& w, const std::string& label) {
    rows.push_back(
        {"tapvane work per click, " + label + ": context switches / CPU µs / writes", "—",
         figure(w.context_switches) + " / " + figure(w.cpu_us) + " / " + figure(w.writes), "—", "—",
         "—", "—", "—"});
  };
  work(r.tapvane_each_work, "Super around each click");
  work(r.tapvane_held_work, "Super held");
  return rows;
}

}  // namespace bench
