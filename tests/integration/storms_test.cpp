// Storms: far more input than a person makes, mostly as fast as the X server takes it from the
// test, without waiting for the program in between. The program must keep every press paired
// with its release, leave nothing down, keep its memory flat and stay responsive afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "event_log.hpp"
#include "x_proxy.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

// How much the program's peak memory may grow over a storm after a warm-up of the same kind,
// both sent so that only a bounded number of clicks is ever waiting for the program.
constexpr long MEMORY_GROWTH_LIMIT_KIB = 2048;
// A chunked storm sends this many clicks, then waits for all of their releases.
constexpr int CLICK_CHUNK = 100;
// A storm may take the program this long to work through (the test only sends).
constexpr auto STORM_DEADLINE = 60s;

// Map changes below the root show the overlay coming and going.
void watch_root_children(TestClient& client) {
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(client.conn(), client.root(), XCB_CW_EVENT_MASK, &mask);
  client.sync();
}

auto is_map_change(uint8_t type, xcb_window_t window) {
  return [=](const SeenEvent& e) { return e.type == type && e.window == window; };
}

int count_map_changes(const EventLog& log, uint8_t type, xcb_window_t window) {
  return static_cast<int>(
      std::count_if(log.events().begin(), log.events().end(), is_map_change(type, window)));
}

class Storm : public testing::Test {
 protected:
  void SetUp() override {
    window = client.open_recording_window();
    watch_root_children(client);
    ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
    super = *client.keycode_of(XK_Super_L);
    one = *client.keycode_of(XK_1);
    four = *client.keycode_of(XK_4);
  }

  MemoryUse memory() {
    auto use = memory_use(run.process().pid());
    EXPECT_TRUE(use) << "the program is gone";
    return use.value_or(MemoryUse{});
  }

  void tap_super_four() {
    client.press(super);
    client.press(four);
    client.release(four);
    client.release(super);
  }

  // The overlay, once Super+4 has shown it.
  xcb_window_t show_overlay() {
    tap_super_four();
    if (!log.wait_for(
            [&](const SeenEvent& e) { return e.type == XCB_MAP_NOTIFY && e.window != window; }))
      return 0;
    return log.events().back().window;
  }

  // The button's presses and releases at the window, in order, alternate and start with a press.
  void expect_paired_clicks(uint8_t button) {
    bool down = false;
    int presses = 0;
    for (const SeenEvent& e : log.events()) {
      if (e.detail != button || (e.type != XCB_BUTTON_PRESS && e.type != XCB_BUTTON_RELEASE))
        continue;
      const bool press = e.type == XCB_BUTTON_PRESS;
      ASSERT_NE(press, down) << "after " << presses << " presses: a "
                             << (press ? "press" : "release") << " follows a "
                             << (press ? "press" : "release");
      presses += press;
      down = press;
    }
    EXPECT_FALSE(down) << "the last press has no release";
  }

  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  TapvaneRun run{server.display(), home.path()};
  EventLog log{client};
  xcb_window_t window = 0;
  uint8_t super = 0;
  uint8_t one = 0;
  uint8_t four = 0;
};

// ---- Clicks ----

enum class Chord {
  SuperHeld,      // Super stays down over all the clicks
  SuperEachTime,  // Super goes down and up around every click
};

// How far the test lets the program fall behind. A racing storm is sent as fast as the server
// takes it; the program then holds most of it (X events read and queued in the connection but
// not handled yet), and how much depends on how the machine shares its CPUs between the test,
// the server and the program at that moment: two racing storms in a row can peak megabytes
// apart, so their memory figures are only reported. A storm whose backlog the test bounds
// peaks at the same height every time, and there a growth over the warm-up is a leak.
enum class Pace {
  Racing,
  Chunked,   // CLICK_CHUNK clicks, then wait for their releases
  EachStep,  // Super and the digit down, then the ButtonPress; the digit up, then the
             // ButtonRelease; then Super up. So every cycle makes its click.
};

struct ClickStormCase {
  std::string name;
  Chord chord;
  Pace pace;
  // Here the user's keys and the program's own releases of Super go through one XTEST
  // keyboard (a real keyboard is another device). When Super goes down and up around every
  // click, the program's release of one click's Super (for the last copy of its ButtonUp) can
  // come after the next click's Super press and undo it: that digit then reaches the window
  // as a plain key, and without pacing its click is lost. Those counts are only reported.
  bool exact_clicks;
  bool no_plain_digits;
  int storm = 10'000;
};

void PrintTo(const ClickStormCase& c, std::ostream* os) {
  *os << c.name;
}

// Under the sanitizers the racing storm takes the program half a minute and more to work
// through; a fifth of it shows the same.
constexpr int RACING_STORM = SANITIZER_SLOWDOWN > 1 ? 2'000 : 10'000;

class ClickStorm : public Storm, public testing::WithParamInterface<ClickStormCase> {
 protected:
  // Waits until the window has seen this many releases of button 1 in all.
  bool wait_for_releases(int total) {
    int seen = log.count(XCB_BUTTON_RELEASE, 1);
    return seen >= total ||
           log.wait_for(
               [&](const SeenEvent& e) { return is(XCB_BUTTON_RELEASE, 1)(e) && ++seen >= total; },
               STORM_DEADLINE);
  }

  // Sends the clicks; false when a paced one did not come.
  bool clicks(int n) {
    const ClickStormCase& c = GetParam();
    const bool chord = c.chord == Chord::SuperEachTime;
    const int released_before = log.count(XCB_BUTTON_RELEASE, 1);
    if (!chord)
      client.press(super);
    for (int i = 0; i < n; ++i) {
      // With Super held, the program releases Super for the server at the first click only,
      // and takes that release's echoes for its own only within INJECTED_EVENT_LIFETIME. Behind
      // a racing storm they would come later on a loaded machine and read as the user letting
      // go of Super; so the first click is waited for.
      const bool each_step = c.pace == Pace::EachStep || (!chord && i == 0);
      if (chord)
        client.press(super);
      client.press(one);
      if (each_step && !log.wait_for(is(XCB_BUTTON_PRESS, 1), 10s * SANITIZER_SLOWDOWN))
        return false;
      client.release(one);
      if (each_step && !log.wait_for(is(XCB_BUTTON_RELEASE, 1), 10s * SANITIZER_SLOWDOWN))
        return false;
      if (chord)
        client.release(super);
      const int sent = i + 1;
      if (c.pace == Pace::Chunked && (sent % CLICK_CHUNK == 0 || sent == n)) {
        client.sync();
        if (!wait_for_releases(released_before + sent))
          return false;
      }
    }
    if (!chord)
      client.release(super);
    client.sync();
    return true;
  }

  // The program has worked through the storm and still clicks. A Super+3 sent now queues
  // behind whatever of the storm the program has not handled yet, and every queue on its way
  // keeps the order, so its click shows the storm done. (Going by the program's CPU use alone
  // misleads: it also sits idle while it waits for a busy server, with thousands of events
  // still queued.) Its Super can still meet the program's late release of the last storm
  // click's Super, and the 3 then reaches the window as a plain key: that click is made again.
  void expect_settled_and_clicking() {
    const uint8_t three = *client.keycode_of(XK_3);
    const auto deadline = Clock::now() + STORM_DEADLINE;
    bool clicked = false;
    while (!clicked && Clock::now() < deadline) {
      client.press(super);
      client.press(three);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      clicked = log.wait_for(
                    [&](const SeenEvent& e) {
                      return is(XCB_BUTTON_PRESS, 3)(e) || is(XCB_KEY_PRESS, three)(e);
                    },
                    left) &&
                log.events().back().type == XCB_BUTTON_PRESS;
      client.release(three);
      client.release(super);
    }
    ASSERT_TRUE(clicked) << "no Super+3 click within " << STORM_DEADLINE.count() << " s";
    EXPECT_TRUE(log.wait_for(is(XCB_BUTTON_RELEASE, 3), 10s * SANITIZER_SLOWDOWN));
    log.drain();
  }
};

TEST_P(ClickStorm, SuperOneClicksStayPairedAndMemoryStaysFlat) {
  // The warm-up is a storm of its own, sent the same way: the peak it leaves (with what is
  // buffered at the worst moment) is what the second storm is held to.
  const int storm = GetParam().storm;
  ASSERT_TRUE(clicks(storm));
  expect_settled_and_clicking();
  const MemoryUse before = memory();
  log.clear();

  const auto start = Clock::now();
  ASSERT_TRUE(clicks(storm)) << log.count(XCB_BUTTON_RELEASE, 1) << " clicks";
  const auto sent = Clock::now();
  expect_settled_and_clicking();
  const auto settled = Clock::now();
  const MemoryUse after = memory();

  const int presses = log.count(XCB_BUTTON_PRESS, 1);
  const int digits = log.count(XCB_KEY_PRESS, one);
  EXPECT_EQ(log.count(XCB_BUTTON_RELEASE, 1), presses);
  expect_paired_clicks(1);
  if (GetParam().exact_clicks) {
    EXPECT_EQ(presses, storm);
  }
  if (GetParam().no_plain_digits) {
    EXPECT_EQ(digits, 0) << "a digit reached the window";
  }
  EXPECT_EQ(client.pointer_button_mask(), 0);
  if (MEMORY_FIGURES_COUNT && GetParam().pace != Pace::Racing) {
    EXPECT_LE(after.hwm_kib - before.hwm_kib, MEMORY_GROWTH_LIMIT_KIB)
        << "VmHWM " << before.hwm_kib << " -> " << after.hwm_kib << " KiB";
  }
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << GetParam().name << ": " << storm << " cycles sent in " << ms(sent - start)
            << " ms, settled after " << ms(settled - start) << " ms; " << presses << " clicks, "
            << digits << " plain digits; VmRSS " << before.rss_kib << " -> " << after.rss_kib
            << " KiB, VmHWM " << before.hwm_kib << " -> " << after.hwm_kib << " KiB\n";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ClickStorm,
    testing::Values(ClickStormCase{"SuperHeld", Chord::SuperHeld, Pace::Racing, true, true},
                    ClickStormCase{"SuperHeldChunked", Chord::SuperHeld, Pace::Chunked, true, true},
                    ClickStormCase{"SuperEachTimePaced", Chord::SuperEachTime, Pace::EachStep, true,
                                   false},
                    ClickStormCase{"SuperEachTimeUnpaced", Chord::SuperEachTime, Pace::Racing,
                                   false, false, RACING_STORM}),
    [](const auto& p) { return p.param.name; });

// ---- Super+4 toggled over and over ----

class ToggleStorm : public Storm, public testing::WithParamInterface<int> {};

TEST_P(ToggleStorm, TheOverlayEndsShownAfterAnOddCountAndHiddenAfterAnEvenOne) {
  const int toggles = GetParam();
  const xcb_window_t overlay = show_overlay();
  ASSERT_NE(overlay, 0u);
  for (int i = 1; i < toggles; ++i)
    tap_super_four();
  client.sync();
  // Every toggle after the first maps or unmaps the overlay once.
  const int maps = (toggles + 1) / 2;
  const int unmaps = toggles / 2;
  int seen_maps = count_map_changes(log, XCB_MAP_NOTIFY, overlay);
  int seen_unmaps = count_map_changes(log, XCB_UNMAP_NOTIFY, overlay);
  log.wait_for(
      [&](const SeenEvent& e) {
        seen_maps += is_map_change(XCB_MAP_NOTIFY, overlay)(e);
        seen_unmaps += is_map_change(XCB_UNMAP_NOTIFY, overlay)(e);
        return seen_maps >= maps && seen_unmaps >= unmaps;
      },
      STORM_DEADLINE);
  ASSERT_TRUE(wait_until_idle(run.process().pid(), 300ms, STORM_DEADLINE));
  log.drain();
  EXPECT_EQ(count_map_changes(log, XCB_MAP_NOTIFY, overlay), maps);
  EXPECT_EQ(count_map_changes(log, XCB_UNMAP_NOTIFY, overlay), unmaps);
  auto attributes = reply(xcb_get_window_attributes_reply(
      client.conn(), xcb_get_window_attributes(client.conn(), overlay), nullptr));
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->map_state == XCB_MAP_STATE_VIEWABLE, toggles % 2 == 1);
  // And the next toggle still answers.
  tap_super_four();
  EXPECT_TRUE(
      log.wait_for(is_map_change(toggles % 2 ? XCB_UNMAP_NOTIFY : XCB_MAP_NOTIFY, overlay)));
  if (toggles % 2 == 0)
    tap_super_four();
}

INSTANTIATE_TEST_SUITE_P(Counts, ToggleStorm, testing::Values(1'000, 999),
                         [](const auto& p) { return std::to_string(p.param); });

// ---- A typist's digits ----

TEST_F(Storm, PlainDigitsReachTheFocusedWindowEachOnceInOrder) {
  // Digits in a scrambled order, each pressed before the one before it is released, as fast
  // typing goes.
  constexpr int KEYSTROKES = 2'000;
  std::vector<uint8_t> digits;
  for (uint32_t keysym = 0x30; keysym <= 0x39; ++keysym)
    digits.push_back(*client.keycode_of(keysym));
  std::vector<uint8_t> typed;
  for (int i = 0; i < KEYSTROKES; ++i)
    typed.push_back(digits[static_cast<size_t>(i * 7 + i / 10) % digits.size()]);
  for (size_t i = 0; i < typed.size(); ++i) {
    if (i > 0 && typed[i] == typed[i - 1]) {
      client.release(typed[i - 1]);
      client.press(typed[i]);
      continue;
    }
    client.press(typed[i]);
    if (i > 0)
      client.release(typed[i - 1]);
  }
  client.release(typed.back());
  client.sync();
  int releases = 0;
  ASSERT_TRUE(log.wait_for(
      [&](const SeenEvent& e) { return e.type == XCB_KEY_RELEASE && ++releases == KEYSTROKES; },
      STORM_DEADLINE))
      << releases << " releases";
  ASSERT_TRUE(wait_until_idle(run.process().pid(), 300ms, STORM_DEADLINE));
  log.drain();
  std::vector<uint8_t> pressed;
  std::vector<uint8_t> released;
  int clicks = 0;
  for (const SeenEvent& e : log.events()) {
    if (e.type == XCB_KEY_PRESS)
      pressed.push_back(e.detail);
    if (e.type == XCB_KEY_RELEASE)
      released.push_back(e.detail);
    clicks += e.type == XCB_BUTTON_PRESS || e.type == XCB_BUTTON_RELEASE;
  }
  EXPECT_EQ(pressed, typed);
  EXPECT_EQ(released, typed);
  EXPECT_EQ(clicks, 0);
}

// ---- Exposures while the overlay is shown ----

// The program talks to the server through a proxy here, which counts its PutImage requests:
// one drawing of the picture for every Expose.
TEST(ExposeStorm, TenThousandExposuresAreEachAnsweredAndTheProgramStaysResponsive) {
  constexpr int EXPOSURES = 10'000;
  constexpr uint8_t PUT_IMAGE = 72;
  constexpr uint8_t FAKE_INPUT = 2;  // XTEST
  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  XProxy proxy(server.display());
  client.open_recording_window();
  watch_root_children(client);
  EventLog log{client};
  TapvaneRun run{proxy.display(), home.path()};
  run.check_server(server.display());
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  const uint8_t super = *client.keycode_of(XK_Super_L);
  const uint8_t four = *client.keycode_of(XK_4);
  auto tap_super_four = [&] {
    client.press(super);
    client.press(four);
    client.release(four);
    client.release(super);
  };
  auto put_images = [&] {
    const XProxyReport report = proxy.report();
    return std::count_if(report.requests.begin(), report.requests.end(),
                         [](const RequestRecord& r) { return r.major == PUT_IMAGE; });
  };
  client.move_pointer(640, 512);
  tap_super_four();
  ASSERT_TRUE(log.wait_for([](const SeenEvent& e) { return e.type == XCB_MAP_NOTIFY; }));
  const xcb_window_t overlay = log.events().back().window;
  auto geometry = reply(
      xcb_get_geometry_reply(client.conn(), xcb_get_geometry(client.conn(), overlay), nullptr));
  ASSERT_TRUE(geometry);
  auto content = [&] {
    auto image =
        reply(xcb_get_image_reply(client.conn(),
                                  xcb_get_image(client.conn(), XCB_IMAGE_FORMAT_Z_PIXMAP, overlay,
                                                0, 0, geometry->width, geometry->height, ~0u),
                                  nullptr));
    const uint8_t* data = image ? xcb_get_image_data(image.get()) : nullptr;
    return data ? std::vector<uint8_t>(data, data + xcb_get_image_data_length(image.get()))
                : std::vector<uint8_t>{};
  };
  // The drawings that showing the overlay makes (its own, one for each Expose of the map) all
  // come before the program's answer to a later event: a Super+1 click, whose XTEST requests
  // the proxy sees. Those drawings are not the storm's.
  const size_t mark = proxy.report().requests.size();
  const uint8_t one = *client.keycode_of(XK_1);
  client.press(super);
  client.press(one);
  client.release(one);
  client.release(super);
  long drawn_before = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const XProxyReport report = proxy.report();
        auto it = std::find_if(
            report.requests.begin() + static_cast<std::ptrdiff_t>(mark), report.requests.end(),
            [](const RequestRecord& r) { return r.extension == "XTEST" && r.minor == FAKE_INPUT; });
        drawn_before = std::count_if(report.requests.begin(), it,
                                     [](const RequestRecord& r) { return r.major == PUT_IMAGE; });
        return it != report.requests.end();
      },
      10s * SANITIZER_SLOWDOWN));
  // One PutImage draws the whole picture.
  std::vector<uint8_t> painted;
  ASSERT_TRUE(eventually(
      [&] {
        painted = content();
        return std::any_of(painted.begin(), painted.end(), [](uint8_t b) { return b != 0; });
      },
      5s * SANITIZER_SLOWDOWN));
  const MemoryUse before = memory_use(run.process().pid()).value_or(MemoryUse{});

  // A one-pixel clear inside the picture: exactly one Expose each.
  const auto start = Clock::now();
  for (int i = 0; i < EXPOSURES; ++i) {
    xcb_clear_area(client.conn(), 1, overlay, static_cast<int16_t>(geometry->width / 2),
                   static_cast<int16_t>(geometry->height / 2), 1, 1);
  }
  client.sync();
  const auto sent = Clock::now();
  // Done when the last drawing has left the program (the proxy counts what it forwards); the
  // server then carries them out in order, so the picture stands again soon after. Ten
  // thousand full drawings through the proxy can take minutes under a sanitizer on a busy
  // machine: what shows a fault is the drawings stopping, not their pace.
  long drawn = put_images() - drawn_before;
  for (auto progress_at = Clock::now();
       drawn < EXPOSURES && Clock::now() - progress_at < 5s * SANITIZER_SLOWDOWN;) {
    std::this_thread::sleep_for(50ms);
    if (const long now = put_images() - drawn_before; now != drawn) {
      drawn = now;
      progress_at = Clock::now();
    }
  }
  ASSERT_GE(drawn, EXPOSURES) << "the drawings stopped";
  const auto settled = Clock::now();
  const MemoryUse after = memory_use(run.process().pid()).value_or(MemoryUse{});
  EXPECT_TRUE(eventually([&] { return content() == painted; }, 5s * SANITIZER_SLOWDOWN));

  // Still answering at once: the next Super+4 hides the overlay.
  tap_super_four();
  const auto asked = Clock::now();
  EXPECT_TRUE(log.wait_for(is_map_change(XCB_UNMAP_NOTIFY, overlay), 5s * SANITIZER_SLOWDOWN));
  const auto hidden = Clock::now();
  // The unmap came after every drawing the program made: none more than one per Expose.
  EXPECT_EQ(put_images() - drawn_before, EXPOSURES);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << EXPOSURES << " exposures sent in " << ms(sent - start) << " ms, settled after "
            << ms(settled - start) << " ms; Super+4 answered in " << ms(hidden - asked)
            << " ms; VmRSS " << before.rss_kib << " -> " << after.rss_kib << " KiB\n";
}

}  // namespace
