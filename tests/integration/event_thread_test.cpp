// The X event thread's handling of raw key events and property changes, step by step, on a real
// X server: which messages go to the main loop and which grab and focus requests go out (seen
// through the test proxy). The steps are handed to the handler directly, so a raw event can
// arrive twice and the layout can lack a Super key.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "grab_request_log.hpp"
#include "main/event_thread.hpp"
#include "x_proxy.hpp"
#include "x_test_env.hpp"

using namespace testing_support;
using namespace tapvane;

namespace {

enum class Key : uint8_t { SuperL, SuperR, One };

struct Step {
  enum Kind : uint8_t { Press, Release, ActiveWindowChanges } kind;
  Key key = Key::One;  // for Press and Release
  std::vector<std::string> requests{};
  std::vector<LoopMessage> messages{};
};

struct StepsCase {
  std::string name;
  bool super_in_layout;
  std::vector<Step> steps;
};

void PrintTo(const StepsCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr LoopMessage LEFT_DOWN = LoopMessage::button_down(MouseButton::Left);
constexpr LoopMessage LEFT_UP = LoopMessage::button_up(MouseButton::Left);
const std::string ARM = "GetInputFocus";  // the focus test of arming: the focus is PointerRoot
const std::string GRAB_SET = times("GrabKey", 12);
const std::string UNGRAB_SET = times("UngrabKey", 12);

class EventThreadSteps : public testing::TestWithParam<StepsCase> {
 protected:
  void SetUp() override {
    int screen = 0;
    auto conn = XConnection::adopt(xcb_connect(proxy.display().c_str(), &screen), screen);
    ASSERT_TRUE(conn.has_value());
    conn_ = *conn;
    keycodes_ = {{Key::SuperL, *user.keycode_of(XK_Super_L)},
                 {Key::SuperR, *user.keycode_of(XK_Super_R)},
                 {Key::One, *user.keycode_of(XK_1)}};
    if (GetParam().super_in_layout)
      config_.super_keycodes = {keycodes_[Key::SuperL], keycodes_[Key::SuperR]};
    for (auto [keysym, button] :
         {std::pair{XK_1, MouseButton::Left}, std::pair{XK_2, MouseButton::Middle},
          std::pair{XK_3, MouseButton::Right}}) {
      const uint8_t keycode = *user.keycode_of(keysym);
      config_.hotkey_keycodes.push_back(keycode);
      config_.key_buttons[keycode] = button;
    }
    config_.lock_combos = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                           XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};
    // Made before the handler looks the name up, as on a desktop with a window manager.
    auto atom = reply(xcb_intern_atom_reply(
        user.conn(), xcb_intern_atom(user.conn(), 0, 18, "_NET_ACTIVE_WINDOW"), nullptr));
    ASSERT_TRUE(atom);
    active_window_atom_ = atom->atom;
    handler_ =
        std::make_unique<EventHandler>(*conn_, config_, channel_.first, keys_, conn_->root());
    handler_->watch_active_window();
    round_trip();
    log_.mark();
  }

  // Everything the handler sent has passed the proxy once a reply to a later request is back.
  void round_trip() {
    std::free(xcb_get_pointer_control_reply(conn_->raw(), xcb_get_pointer_control(conn_->raw()),
                                            nullptr));
  }

  void run(const Step& step) {
    switch (step.kind) {
      case Step::Press:
      case Step::Release: {
        const RawKeyEvent raw{step.kind == Step::Press, keycodes_[step.key], 3};
        ASSERT_TRUE(raw.press ? handler_->on_raw_press(raw) : handler_->on_raw_release(raw));
        break;
      }
      case Step::ActiveWindowChanges: {
        xcb_property_notify_event_t event{};
        event.response_type = XCB_PROPERTY_NOTIFY;
        event.window = conn_->root();
        event.atom = active_window_atom_;
        ASSERT_TRUE(
            handler_->handle(reinterpret_cast<const xcb_generic_event_t&>(event), sizeof event));
        break;
      }
    }
  }

  std::vector<LoopMessage> messages() {
    std::vector<LoopMessage> got;
    for (;;) {
      auto received = channel_.second.receive_until(std::chrono::steady_clock::now());
      if (received.status != LoopReceiver::Status::Message)
        return got;
      got.push_back(received.message);
    }
  }

  XvfbServer server;
  TestClient user{server.display()};
  XProxy proxy{server.display()};
  GrabRequestLog log_{proxy};
  SharedConnection conn_;
  std::map<Key, uint8_t> keycodes_;
  HotkeyConfig config_;
  KeyTracker keys_;
  std::pair<LoopSender, LoopReceiver> channel_ = make_loop_channel();
  xcb_atom_t active_window_atom_ = XCB_NONE;
  std::unique_ptr<EventHandler> handler_;
};

TEST_P(EventThreadSteps, SendTheirRequestsAndMessages) {
  int number = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(testing::Message() << "step " << ++number);
    run(step);
    round_trip();
    EXPECT_EQ(log_.runs(), step.requests);
    EXPECT_EQ(messages(), step.messages);
    log_.mark();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventThreadSteps,
    testing::Values(
        // The second Super key arms nothing new; only the last one up disarms.
        StepsCase{"SecondSuperKey",
                  true,
                  {{Step::Press, Key::SuperL, {ARM, GRAB_SET}},
                   {Step::Press, Key::SuperR},
                   {Step::ActiveWindowChanges, Key::One, {ARM}},
                   {Step::Release, Key::SuperL},
                   {Step::Press, Key::One, {}, {LEFT_DOWN}},
                   {Step::Release, Key::One, {}, {LEFT_UP}},
                   {Step::Release, Key::SuperR, {UNGRAB_SET}},
                   {Step::ActiveWindowChanges}}},
        // A raw event handled twice: the bookkeeping does not change again and nothing arms or
        // disarms twice, while a hotkey's message goes out again.
        StepsCase{"TheSameRawEventTwice",
                  true,
                  {{Step::Press, Key::SuperL, {ARM, GRAB_SET}},
                   {Step::Press, Key::SuperL},
                   {Step::Press, Key::One, {}, {LEFT_DOWN}},
                   {Step::Press, Key::One, {}, {LEFT_DOWN}},
                   {Step::Release, Key::One, {}, {LEFT_UP}},
                   {Step::Release, Key::One, {}, {LEFT_UP}},
                   {Step::Release, Key::SuperL, {UNGRAB_SET}},
                   {Step::Release, Key::SuperL}}},
        // Without a Super key in the layout nothing ever counts as Super held: no grabs, no
        // focus following, no press message; a release still ends a button.
        StepsCase{"NoSuperKeyInTheLayout",
                  false,
                  {{Step::Press, Key::SuperL},
                   {Step::Press, Key::One},
                   {Step::ActiveWindowChanges},
                   {Step::Release, Key::One, {}, {LEFT_UP}},
                   {Step::Release, Key::SuperL}}}),
    [](const auto& p) { return p.param.name; });

}  // namespace
