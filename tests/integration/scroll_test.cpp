// Scroll mode: Super+4 shows the overlay at the pointer, and the pointer's distance from there
// turns the wheel. Rates are measured from the wheel clicks a test window receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "event_log.hpp"
#include "x_proxy.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

struct MapChange {
  uint8_t type;  // MapNotify, UnmapNotify or DestroyNotify
  xcb_window_t window;
};

class Scroll : public testing::Test {
 protected:
  void SetUp() override {
    window = client.open_recording_window();
    // Map changes of the root's children show the overlay coming and going.
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(client.conn(), client.root(), XCB_CW_EVENT_MASK, &mask);
    client.sync();
    ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
    super = *client.keycode_of(XK_Super_L);
    four = *client.keycode_of(XK_4);
  }

  void TearDown() override {
    if (run.process().running()) {
      run.process().signal(SIGINT);
      EXPECT_EQ(run.process().wait_exit(), 0);
    }
    EXPECT_EQ(client.pointer_button_mask(), 0);
  }

  void tap_super_four() {
    client.press(super);
    client.press(four);
    client.release(four);
    client.release(super);
  }

  // The next map change of an override-redirect child of the root, recording other events.
  std::optional<MapChange> next_map_change(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto event = client.next_event(50ms);
      if (!event)
        continue;
      uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAP_NOTIFY) {
        auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event.get());
        if (map->override_redirect && map->window != window)
          return MapChange{type, map->window};
      } else if (type == XCB_UNMAP_NOTIFY) {
        auto* unmap = reinterpret_cast<xcb_unmap_notify_event_t*>(event.get());
        if (unmap->window != window)
          return MapChange{type, unmap->window};
      } else if (type == XCB_DESTROY_NOTIFY) {
        auto* destroy = reinterpret_cast<xcb_destroy_notify_event_t*>(event.get());
        return MapChange{type, destroy->window};
      }
    }
    return std::nullopt;
  }

  xcb_get_geometry_reply_t geometry(xcb_window_t w) {
    auto r =
        reply(xcb_get_geometry_reply(client.conn(), xcb_get_geometry(client.conn(), w), nullptr));
    return r ? *r : xcb_get_geometry_reply_t{};
  }

  // Starts scroll mode with the pointer at the anchor; the overlay window.
  xcb_window_t start_at(int16_t x, int16_t y) {
    client.move_pointer(x, y);
    tap_super_four();
    auto mapped = next_map_change();
    EXPECT_TRUE(mapped && mapped->type == XCB_MAP_NOTIFY);
    return mapped ? mapped->window : 0;
  }

  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  TapvaneRun run{server.display(), home.path()};
  xcb_window_t window = 0;
  uint8_t super = 0;
  uint8_t four = 0;
};

TEST_F(Scroll, SuperFourShowsTheOverlayCentredOnThePointerAndHidesItAgain) {
  for (auto [x, y] : {std::pair<int16_t, int16_t>{640, 512}, {3, 1020}}) {  // also over an edge
    xcb_window_t overlay = start_at(x, y);
    ASSERT_NE(overlay, 0u);
    auto g = geometry(overlay);
    EXPECT_EQ(g.x, x - g.width / 2);
    EXPECT_EQ(g.y, y - g.height / 2);
    EXPECT_GT(g.width, 0);
    // The one press came twice (raw and grabbed); it toggled once.
    tap_super_four();
    auto hidden = next_map_change();
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->type, XCB_UNMAP_NOTIFY);
    EXPECT_EQ(hidden->window, overlay);
    EXPECT_FALSE(next_map_change(300ms)) << "the second copy of the press toggled again";
  }
}

// The program talks to the server through a proxy here, which shows its polls (one
// QueryPointer each) and its wheel clicks (a FakeInput press and release each). Every poll
// credits one poll interval, however long it really took, so the clicks per poll show the rate
// the program applies, whatever the machine's load; clicks per wall-clock second would only
// show how often a busy machine let it poll.
TEST(ScrollRate, TheDistanceFromTheAnchorSetsTheWheelRate) {
  constexpr uint8_t QUERY_POINTER = 38;
  constexpr uint8_t FAKE_INPUT = 2;  // XTEST
  constexpr int POLLS = 100;
  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  XProxy proxy(server.display());
  const xcb_window_t window = client.open_recording_window();
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(client.conn(), client.root(), XCB_CW_EVENT_MASK, &mask);
  client.sync();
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
  client.move_pointer(640, 500);
  tap_super_four();
  ASSERT_TRUE(log.wait_for(
      [&](const SeenEvent& e) { return e.type == XCB_MAP_NOTIFY && e.window != window; }));

  struct Case {
    int16_t y;
    uint8_t button;
    double nominal;  // clicks per second
  };
  for (Case c : {Case{580, 5, 12.5}, Case{420, 4, 12.5}, Case{770, 5, 60}, Case{100, 4, 60},
                 Case{525, 5, 0}, Case{475, 4, 0}}) {
    SCOPED_TRACE(testing::Message() << "at y " << c.y);
    client.move_pointer(640, c.y);
    // Every poll that reaches the server from now on sees the pointer here.
    const size_t mark = proxy.report().requests.size();
    int polls = 0;
    int fake_inputs = 0;
    auto count = [&] {
      const XProxyReport report = proxy.report();
      polls = 0;
      fake_inputs = 0;
      for (size_t i = mark; i < report.requests.size(); ++i) {
        const RequestRecord& r = report.requests[i];
        if (r.major == QUERY_POINTER && ++polls > POLLS)
          return true;
        // A poll's clicks follow its QueryPointer.
        fake_inputs += polls > 0 && r.extension == "XTEST" && r.minor == FAKE_INPUT;
      }
      return false;
    };
    ASSERT_TRUE(eventually(count, 20s * SANITIZER_SLOWDOWN)) << polls << " polls";
    const double rate = fake_inputs / 2.0 / (POLLS * 0.020);
    // The fraction a poll leaves over carries on to the next: one click more or less.
    EXPECT_NEAR(rate, c.nominal, 1.0 / (POLLS * 0.020) + 1e-9) << fake_inputs << " fake inputs";
    // And the clicks turn the wheel the pointer's way: once this position's clicks arrive,
    // only they do.
    if (c.nominal > 0) {
      log.clear();
      ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_PRESS, c.button), 5s * SANITIZER_SLOWDOWN));
      log.clear();
      int presses = 0;
      ASSERT_TRUE(log.wait_for(
          [&](const SeenEvent& e) { return e.type == XCB_BUTTON_PRESS && ++presses == 3; },
          5s * SANITIZER_SLOWDOWN));
      EXPECT_EQ(log.count(XCB_BUTTON_PRESS, c.button), 3);
    }
  }
  tap_super_four();
  EXPECT_TRUE(log.wait_for([](const SeenEvent& e) { return e.type == XCB_UNMAP_NOTIFY; }));
}

TEST_F(Scroll, AnExposedOverlayIsRepainted) {
  xcb_window_t overlay = start_at(640, 512);
  ASSERT_NE(overlay, 0u);
  auto g = geometry(overlay);
  auto content = [&] {
    auto image = reply(xcb_get_image_reply(client.conn(),
                                           xcb_get_image(client.conn(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                         overlay, 0, 0, g.width, g.height, ~0u),
                                           nullptr));
    const uint8_t* data = image ? xcb_get_image_data(image.get()) : nullptr;
    return data ? std::vector<uint8_t>(data, data + xcb_get_image_data_length(image.get()))
                : std::vector<uint8_t>{};
  };
  // The first drawing follows the map; wait until the picture stands.
  std::vector<uint8_t> painted;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    painted = content();
    if (std::any_of(painted.begin(), painted.end(), [](uint8_t b) { return b != 0; }))
      break;
  }
  ASSERT_FALSE(painted.empty());
  // Cleared under a server grab, so the program cannot repaint before we have seen the
  // cleared window.
  xcb_grab_server(client.conn());
  xcb_clear_area(client.conn(), 1, overlay, 0, 0, 0, 0);
  EXPECT_NE(content(), painted) << "clearing did not clear";
  xcb_ungrab_server(client.conn());
  client.sync();
  bool repainted = false;
  for (auto deadline = Clock::now() + 5s; !repainted && Clock::now() < deadline;) {
    repainted = content() == painted;
  }
  EXPECT_TRUE(repainted);
}

TEST_F(Scroll, ShutdownInScrollModeUnmapsAndDestroysTheOverlay) {
  xcb_window_t overlay = start_at(200, 200);
  ASSERT_NE(overlay, 0u);
  run.process().signal(SIGINT);
  auto first = next_map_change();
  auto second = next_map_change();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->type, XCB_UNMAP_NOTIFY);
  EXPECT_EQ(second->type, XCB_DESTROY_NOTIFY);
  EXPECT_EQ(second->window, overlay);
  EXPECT_EQ(run.process().wait_exit(), 0);
}

}  // namespace
