// Super+1/2/3 click and drag, driven through XTEST as a keyboard would, observed on a test
// window that covers the screen and has the input focus.
#include <gtest/gtest.h>
#include <signal.h>

#include "event_log.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

constexpr uint16_t BUTTON1_MASK = 0x100;

class Clicks : public testing::Test {
 protected:
  void SetUp() override {
    window = client.open_recording_window();
    ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
    super = *client.keycode_of(XK_Super_L);
  }

  void TearDown() override {
    if (run.process().running()) {
      run.process().signal(SIGINT);
      EXPECT_EQ(run.process().wait_exit(), 0);
    }
    // Nothing the program pressed may stay down.
    if (!server_killed) {
      EXPECT_EQ(client.pointer_button_mask(), 0);
    }
  }

  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  TapvaneRun run{server.display(), home.path()};
  EventLog log{client};
  xcb_window_t window = 0;
  uint8_t super = 0;
  bool server_killed = false;
};

struct ButtonCase {
  uint32_t keysym;
  uint8_t button;
};

void PrintTo(const ButtonCase& c, std::ostream* os) {
  *os << "Digit" << static_cast<char>(c.keysym) << "Button" << int(c.button);
}

class ClickEachButton : public Clicks, public testing::WithParamInterface<ButtonCase> {};

TEST_P(ClickEachButton, HoldsTheButtonExactlyAsLongAsTheDigit) {
  const auto [keysym, button] = GetParam();
  const uint8_t digit = *client.keycode_of(keysym);
  client.press(super);
  for (int round = 0; round < 2; ++round) {  // the second one with Super still held
    client.press(digit);
    ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_PRESS, button))) << "round " << round;
    client.move_pointer(static_cast<int16_t>(100 + 50 * round), 200);
    ASSERT_TRUE(log.wait_for([&](const SeenEvent& e) {
      return e.type == XCB_MOTION_NOTIFY && (e.state & (BUTTON1_MASK << (button - 1)));
    })) << "a drag with the button held";
    client.release(digit);
    ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_RELEASE, button))) << "round " << round;
  }
  client.release(super);
  log.drain();
  EXPECT_EQ(log.count(XCB_BUTTON_PRESS, button), 2);
  EXPECT_EQ(log.count(XCB_BUTTON_RELEASE, button), 2);
  EXPECT_EQ(log.count(XCB_KEY_PRESS, digit), 0) << "the digit must not reach the window";
}

INSTANTIATE_TEST_SUITE_P(Buttons, ClickEachButton,
                         testing::Values(ButtonCase{XK_1, 1}, ButtonCase{XK_2, 2},
                                         ButtonCase{XK_3, 3}));

TEST_F(Clicks, ADigitWithoutSuperReachesTheWindowOnce) {
  const uint8_t digit = *client.keycode_of(XK_2);
  client.press(digit);
  client.release(digit);
  ASSERT_TRUE(log.wait_for(is(XCB_KEY_RELEASE, digit)));
  log.drain();
  EXPECT_EQ(log.count(XCB_KEY_PRESS, digit), 1);
  EXPECT_EQ(log.count(XCB_KEY_RELEASE, digit), 1);
  EXPECT_EQ(log.count(XCB_BUTTON_PRESS, 2), 0);
}

TEST_F(Clicks, CtrlCWhileSuperOneIsHeldLeavesNothingDown) {
  const uint8_t one = *client.keycode_of(XK_1);
  client.press(super);
  client.press(one);
  ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_PRESS, 1)));
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
  // The program ends only once the server has carried out its last requests: the release has
  // reached the window.
  EXPECT_TRUE(log.wait_for(is(XCB_BUTTON_RELEASE, 1)));
  client.sync();
  EXPECT_EQ(client.pointer_button_mask(), 0);
  auto down = client.keys_down();
  // The digit is still held by the "user"; Super was released on the user's behalf and again
  // at the end, so the server no longer counts it down.
  EXPECT_EQ(std::count(down.begin(), down.end(), super), 0);
  client.release(one);
  client.release(super);
}

TEST_F(Clicks, EndsQuietlyWhenTheXServerGoesAway) {
  // A click first: the main loop runs (start-up's last steps follow the usage line).
  ASSERT_TRUE(click_with_super(client, log));
  server.kill_now();
  server_killed = true;
  EXPECT_EQ(run.process().wait_exit(5s), 0);
  const std::string& err = run.process().stderr_text();
  EXPECT_TRUE(err.ends_with(std::string(USAGE_LINE) + "\n")) << "printed after start-up: " << err;
}

TEST_F(Clicks, AHundredClicksInARowEachPressHasItsRelease) {
  const uint8_t one = *client.keycode_of(XK_1);
  client.press(super);
  for (int i = 0; i < 100; ++i) {
    client.press(one);
    ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_PRESS, 1))) << "click " << i;
    client.release(one);
    ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_RELEASE, 1))) << "click " << i;
  }
  client.release(super);
  log.drain();
  EXPECT_EQ(log.count(XCB_BUTTON_PRESS, 1), 100);
  EXPECT_EQ(log.count(XCB_BUTTON_RELEASE, 1), 100);
  EXPECT_EQ(log.count(XCB_KEY_PRESS, one), 0);
}

}  // namespace

// Super already down in the server when the program starts, so its raw press was never seen:
// the start-up grab takes the digit, and the program gives it back to the focused window.
TEST(StaleSuper, AGrabbedDigitIsGivenBackToTheWindow) {
  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  client.open_recording_window();
  const uint8_t super = *client.keycode_of(XK_Super_L);
  const uint8_t one = *client.keycode_of(XK_1);
  client.press(super);
  client.sync();
  TapvaneRun run{server.display(), home.path()};
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  EventLog log{client};
  client.press(one);
  ASSERT_TRUE(log.wait_for(is(XCB_KEY_PRESS, one)));
  client.release(one);
  ASSERT_TRUE(log.wait_for(is(XCB_KEY_RELEASE, one)));
  log.drain();
  EXPECT_EQ(log.count(XCB_KEY_PRESS, one), 1);
  EXPECT_EQ(log.count(XCB_BUTTON_PRESS, 1), 0);
  EXPECT_EQ(log.count(XCB_BUTTON_RELEASE, 1), 0);
  auto down = client.keys_down();
  EXPECT_EQ(std::count(down.begin(), down.end(), super), 0) << "the stale Super was released";
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
}
