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
    run.check_server(server.display());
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

  // The program's own requests so far (it is the proxy's first connection).
  std::vector<RequestRecord> program_requests() { return proxy.requests_of(1); }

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
  // The program talks to the server through it: its requests show each poll of scroll mode.
  XProxy proxy{server.display()};
  TapvaneRun run{proxy.display(), home.path()};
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

// The rate is counted in the program's own polls (a QueryPointer each, each credited 20 ms
// however long it really took), not in wall-clock time, which a busy machine stretches.
TEST_F(Scroll, TheDistanceFromTheAnchorSetsTheWheelRate) {
  constexpr uint8_t QUERY_POINTER = 38;
  constexpr uint8_t BUTTON_PRESS = 4;
  constexpr size_t POLLS = 50;
  start_at(640, 500);
  struct Case {
    int16_t y;
    uint8_t button;
    double nominal;  // clicks per second
  };
  for (Case c : {Case{580, 5, 12.5}, Case{420, 4, 12.5}, Case{770, 5, 60}, Case{100, 4, 60},
                 Case{525, 5, 0}, Case{475, 4, 0}}) {
    client.move_pointer(640, c.y);
    // Every QueryPointer that reaches the server after the move sees the new position.
    const size_t moved = program_requests().size();
    std::vector<size_t> polls;  // indexes of the QueryPointer requests since the move
    std::vector<RequestRecord> since;
    const auto start = Clock::now();
    ASSERT_TRUE(eventually(
        [&] {
          std::vector<RequestRecord> all = program_requests();
          since.assign(all.begin() + static_cast<ptrdiff_t>(moved), all.end());
          polls.clear();
          for (size_t i = 0; i < since.size(); ++i) {
            if (since[i].major == QUERY_POINTER)
              polls.push_back(i);
          }
          return polls.size() > POLLS;
        },
        30s))
        << polls.size() << " polls at y " << c.y;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The wheel clicks of the first POLLS polls: each poll's clicks follow its QueryPointer.
    int clicks = 0;
    int wrong_way = 0;
    for (size_t i = polls.front(); i < polls[POLLS]; ++i) {
      const RequestRecord& r = since[i];
      if (r.extension == "XTEST" && r.minor == 2 && r.head.size() > 5 &&
          r.head[4] == BUTTON_PRESS) {
        clicks += r.head[5] == c.button;
        wrong_way += r.head[5] != c.button;
      }
    }
    // What the polls earned, give or take the fraction of a click carried over from before.
    const double earned = c.nominal * 0.020 * POLLS;
    EXPECT_NEAR(clicks, earned, 1.0) << "at y " << c.y;
    EXPECT_EQ(wrong_way, 0) << "at y " << c.y;
    // Polls never come faster than every 20 ms, so a busy machine only lowers the rate.
    EXPECT_LE(clicks / seconds, c.nominal * 1.05 + 1.0) << "at y " << c.y;
  }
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

// The overlay's own requests and their neighbours, in the order the program sends them: to
// show it, ConfigureWindow, MapWindow, then the paint; at shutdown, UnmapWindow, DestroyWindow
// and FreeColormap (the picture's window is 32 bits deep), and only then the three button
// releases and the removal of every start-up grab.
TEST_F(Scroll, ShowingAndShutdownSendTheOverlaysRequestsInOrder) {
  auto count = [](const std::vector<RequestRecord>& requests, uint8_t major) {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const RequestRecord& r) { return r.major == major; });
  };
  const auto startup_grabs = count(program_requests(), XCB_GRAB_KEY);
  ASSERT_GT(startup_grabs, 0);

  const uint8_t one = *client.keycode_of(XK_1);
  ASSERT_NE(start_at(640, 512), 0u);
  // Once Super is up the event thread gives back the bare grabs; their UngrabKeys must not mix
  // with the shutdown's.
  ASSERT_TRUE(
      eventually([&] { return !client.grab_key_refused(one, 0); }, 5s * SANITIZER_SLOWDOWN));
  run.process().signal(SIGINT);
  ASSERT_EQ(run.process().wait_exit(), 0);

  auto label = [](const RequestRecord& r) -> std::string {
    if (r.extension == "XTEST" && r.minor == 2)
      return "FakeInput";
    switch (r.major) {
      case XCB_CONFIGURE_WINDOW:
        return "ConfigureWindow";
      case XCB_MAP_WINDOW:
        return "MapWindow";
      case XCB_PUT_IMAGE:
        return "PutImage";
      case XCB_UNMAP_WINDOW:
        return "UnmapWindow";
      case XCB_DESTROY_WINDOW:
        return "DestroyWindow";
      case XCB_FREE_GC:
        return "FreeGC";
      case XCB_CLOSE_FONT:
        return "CloseFont";
      case XCB_FREE_COLORMAP:
        return "FreeColormap";
      case XCB_UNGRAB_KEY:
        return "UngrabKey";
    }
    return {};
  };
  // The proxy may still be relaying the program's last bytes when it has ended.
  std::vector<std::string> sent;
  std::vector<std::string> expected_end = {"UnmapWindow", "DestroyWindow", "FreeColormap",
                                           "FakeInput",   "FakeInput",     "FakeInput"};
  expected_end.insert(expected_end.end(), static_cast<size_t>(startup_grabs), "UngrabKey");
  const auto tail = static_cast<long>(expected_end.size());
  eventually(
      [&] {
        sent.clear();
        for (const RequestRecord& r : program_requests()) {
          if (std::string name = label(r); !name.empty())
            sent.push_back(std::move(name));
        }
        return sent.size() >= expected_end.size() &&
               std::equal(expected_end.begin(), expected_end.end(), sent.end() - tail);
      },
      10s * SANITIZER_SLOWDOWN);
  auto first_configure = std::find(sent.begin(), sent.end(), "ConfigureWindow");
  ASSERT_NE(first_configure, sent.end());
  ASSERT_GE(sent.end() - first_configure, 3 + tail);
  EXPECT_EQ(std::vector<std::string>(first_configure, first_configure + 3),
            (std::vector<std::string>{"ConfigureWindow", "MapWindow", "PutImage"}));
  std::vector<std::string> end(sent.end() - tail, sent.end());
  EXPECT_EQ(end, expected_end);
  // Between the two, only the paint (again for each Expose) and the bare grabs' removal.
  for (auto it = first_configure + 3; it < sent.end() - tail; ++it)
    EXPECT_TRUE(*it == "PutImage" || *it == "UngrabKey") << *it;
}

}  // namespace
