// inject_key_event against a real X server: the injection is an ordinary key event for the
// focused window, and its raw echoes under an all-devices selection are exactly what the
// tracker expects (two per injection, both from the XTEST slave keyboard), so that all of them
// are recognised and the list ends empty.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "mouse/key_tracker.hpp"
#include "raw_input_recorder.hpp"
#include "x_test_env.hpp"

using namespace tapvane;
using namespace testing_support;

namespace {

constexpr uint32_t XK_a = 0x61;

class KeyEchoTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<XvfbServer>();
    user_ = std::make_unique<TestClient>(server_->display());
    recorder_ = std::make_unique<RawInputRecorder>(server_->display());
    int screen = 0;
    auto conn = XConnection::adopt(xcb_connect(server_->display().c_str(), &screen), screen);
    ASSERT_TRUE(conn.has_value());
    conn_ = *conn;
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<TestClient> user_;
  std::unique_ptr<RawInputRecorder> recorder_;
  SharedConnection conn_;
  KeyTracker keys_;
};

TEST_F(KeyEchoTest, InjectionReachesTheFocusedWindowAsAKeyEvent) {
  auto key = user_->keycode_of(XK_a);
  ASSERT_TRUE(key);
  xcb_window_t window = user_->open_recording_window();

  inject_key_event(*conn_, keys_, conn_->root(), KEY_PRESS, *key);
  inject_key_event(*conn_, keys_, conn_->root(), KEY_RELEASE, *key);

  std::vector<std::pair<uint8_t, uint8_t>> got;  // (type, keycode) of key events
  while (got.size() < 2) {
    auto event = user_->next_event(std::chrono::seconds(5));
    ASSERT_TRUE(event) << "no key event reached the focused window";
    uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
      EXPECT_EQ(k->event, window);
      got.emplace_back(type, k->detail);
    }
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint8_t, uint8_t>>{{XCB_KEY_PRESS, *key},
                                                           {XCB_KEY_RELEASE, *key}}));
}

TEST_F(KeyEchoTest, EveryRawEchoOfAnInjectionIsRecognisedAndNothingIsLeft) {
  auto xtest = recorder_->xtest_keyboard_id();
  ASSERT_TRUE(xtest) << "no XTEST slave keyboard";
  auto key = user_->keycode_of(XK_a);
  auto super = user_->keycode_of(XK_Super_L);
  ASSERT_TRUE(key && super);

  // A release of a key that is not down echoes as well.
  inject_key_event(*conn_, keys_, conn_->root(), KEY_PRESS, *key);
  inject_key_event(*conn_, keys_, conn_->root(), KEY_RELEASE, *key);
  inject_key_event(*conn_, keys_, conn_->root(), KEY_RELEASE, *super);
  round_trip(conn_->raw());
  std::vector<RawInputEvent> echoes = recorder_->take_all();

  ASSERT_EQ(echoes.size(), 6u)
      << "each injection should echo once for the slave, once for the master";
  for (const RawInputEvent& e : echoes) {
    EXPECT_EQ(e.sourceid, *xtest);
  }

  // Judged at the time of the last injection, so that no time rule can interfere.
  auto state = keys_.lock();
  ASSERT_EQ(state->injected_events.size(), 3u);
  MonotonicTime now = state->injected_events.back().sent_at;
  for (const RawInputEvent& e : echoes) {
    uint8_t kind = e.kind == RawKind::KeyPress ? KEY_PRESS : KEY_RELEASE;
    EXPECT_TRUE(match_injected_echo(state->injected_events, now, e.sourceid == *xtest, kind,
                                    static_cast<uint8_t>(e.detail & 0xff)))
        << "echo of keycode " << e.detail << " from device " << e.deviceid;
  }
  EXPECT_TRUE(state->injected_events.empty());
}

}  // namespace
