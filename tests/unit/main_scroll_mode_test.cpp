// The scroll rule over sequences of polls: dead zone, gain, cap, and the shared accumulator.
#include <gtest/gtest.h>

#include "main/scroll_mode.hpp"

using namespace tapvane;

namespace {

TEST(ScrollRate, DeadZoneThenGainThenCap) {
  struct Case {
    uint16_t distance;
    double rate;
  };
  for (Case c : {Case{0, 0}, Case{30, 0}, Case{31, 0.25}, Case{80, 12.5}, Case{130, 25},
                 Case{269, 59.75}, Case{270, 60}, Case{32768, 60}}) {
    EXPECT_DOUBLE_EQ(scroll_rate(c.distance), c.rate) << c.distance;
  }
}

// Polls with the pointer at one height; the polls on which clicks came, and the last button.
struct Polls {
  std::vector<int> clicking_polls;
  int clicks = 0;
  uint8_t button = 0;
};
Polls poll_at(ScrollState& state, int16_t y, int polls) {
  Polls result;
  for (int i = 1; i <= polls; ++i) {
    WheelClicks got = earn_wheel_clicks(state, y);
    if (got.count > 0) {
      result.clicking_polls.push_back(i);
      result.clicks += got.count;
      result.button = got.button;
    }
  }
  return result;
}

TEST(ScrollPolls, EightyPixelsAwayClickOnEveryFourthPollEitherWay) {
  ScrollState below{.anchor_y = 500, .active = true};
  Polls down = poll_at(below, 580, 12);
  EXPECT_EQ(down.clicking_polls, (std::vector<int>{4, 8, 12}));
  EXPECT_EQ(down.button, WHEEL_DOWN);
  ScrollState above{.anchor_y = 500, .active = true};
  Polls up = poll_at(above, 420, 12);
  EXPECT_EQ(up.clicking_polls, (std::vector<int>{4, 8, 12}));
  EXPECT_EQ(up.button, WHEEL_UP);
}

TEST(ScrollPolls, NothingWithinTheDeadZone) {
  ScrollState state{.anchor_y = 500, .active = true};
  EXPECT_EQ(poll_at(state, 500, 1000).clicks, 0);
  EXPECT_EQ(poll_at(state, 530, 1000).clicks, 0);
  EXPECT_EQ(poll_at(state, 470, 1000).clicks, 0);
  EXPECT_EQ(state.accumulator, 0.0);
}

TEST(ScrollPolls, ThirtyOnePixelsGiveTheFirstClickAroundTheTwoHundredthPoll) {
  ScrollState state{.anchor_y = 0, .active = true};
  Polls got = poll_at(state, 31, 400);
  ASSERT_EQ(got.clicking_polls.size(), 2u);
  // 0.005 per poll; binary fractions put the first whole click on poll 200 or 201.
  EXPECT_NEAR(got.clicking_polls[0], 200, 1);
}

TEST(ScrollPolls, TheCapGivesSixtyClicksPerSecondTwoOnSomePolls) {
  ScrollState state{.anchor_y = 100, .active = true};
  int two_click_polls = 0;
  int clicks = 0;
  for (int i = 0; i < 500; ++i) {  // ten seconds of polls
    WheelClicks got = earn_wheel_clicks(state, 1000);
    ASSERT_LE(got.count, 2);
    clicks += got.count;
    two_click_polls += got.count == 2;
  }
  // 1.2 clicks per poll; the binary fraction may leave the last click just short of whole.
  EXPECT_NEAR(clicks, 600, 1);
  EXPECT_NEAR(two_click_polls, 100, 1);
}

TEST(ScrollPolls, TheFractionCarriesOverToTheOtherDirection) {
  ScrollState state{.anchor_y = 500, .active = true};
  EXPECT_EQ(poll_at(state, 420, 3).clicks, 0);  // 0.75 earned above the anchor
  WheelClicks next = earn_wheel_clicks(state, 580);
  EXPECT_EQ(next.count, 1);
  EXPECT_EQ(next.button, WHEEL_DOWN);
}

TEST(ScrollPolls, DistancesWrapInSixteenBits) {
  ScrollState state{.anchor_y = -32768, .active = true};
  WheelClicks got = earn_wheel_clicks(state, 32767);  // dy wraps to -1: inside the dead zone
  EXPECT_EQ(got.count, 0);
  EXPECT_EQ(state.accumulator, 0.0);
}

TEST(OverlayPosition, CentresOnThePointerAndHangsOverEdges) {
  EXPECT_EQ(overlay_position(5, 5, 100, 60).x, -45);
  EXPECT_EQ(overlay_position(5, 5, 100, 60).y, -25);
  EXPECT_EQ(overlay_position(640, 512, 111, 47).x, 585);  // halves round down
  EXPECT_EQ(overlay_position(640, 512, 111, 47).y, 489);
}

// The latch that the toggle asks first: one press of the key arrives twice (raw and
// grabbed) and repeats while held, yet toggles once.
TEST(ScrollKey, TogglesOnlyOncePerPress) {
  ScrollState state;
  EXPECT_EQ(press_scroll_key(state), ScrollKeyAction::Start);
  state.active = true;                                          // the start succeeded
  EXPECT_EQ(press_scroll_key(state), ScrollKeyAction::Ignore);  // the second copy
  EXPECT_EQ(press_scroll_key(state), ScrollKeyAction::Ignore);  // a repeat
  EXPECT_TRUE(state.active);
  release_scroll_key(state);
  EXPECT_FALSE(state.key_down);
  EXPECT_EQ(press_scroll_key(state), ScrollKeyAction::Stop);
  state.active = false;  // what stopping does
  EXPECT_EQ(press_scroll_key(state), ScrollKeyAction::Ignore);
  release_scroll_key(state);
  EXPECT_EQ(press_scroll_key(state), ScrollKeyAction::Start);
}

// A start whose pointer query failed leaves the mode off and the key latched: the same press
// does not try again, the next one does.
TEST(ScrollKey, AFailedStartIsTriedAgainOnTheNextPress) {
  ScrollState state;
  EXPECT_EQ(press_scroll_key(state), ScrollKeyAction::Start);  // and the start fails
  EXPECT_EQ(press_scroll_key(state), ScrollKeyAction::Ignore);
  release_scroll_key(state);
  EXPECT_EQ(press_scroll_key(state), ScrollKeyAction::Start);
}

}  // namespace
