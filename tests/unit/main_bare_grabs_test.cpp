// The moves of the bare-hotkey grab set between the root window and a menu's focus window,
// and the focus walk that decides them, over small window-tree fixtures.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "main/bare_grabs.hpp"
#include "main/focus_test.hpp"

using namespace tapvane;

namespace {

constexpr xcb_window_t ROOT = 0x100;
constexpr xcb_window_t W = 0x200;
constexpr xcb_window_t F = 0x300;

using S = GrabStep;

// One row of the transition table: a starting state, the step taken, the focus verdict given to
// it, and the plan and end state that must come out.
struct TransitionCase {
  std::string name;
  BareGrabState from;
  enum { Arm, Disarm, Follow } step;
  // Not read for Disarm, whose rows leave it as {}.
  FocusVerdict verdict;
  GrabPlan plan;
  BareGrabState to;
};

void PrintTo(const TransitionCase& c, std::ostream* os) {
  *os << c.name;
}

class Transitions : public testing::TestWithParam<TransitionCase> {};

// The plan_ functions do two things at once: they return the requests to send and change the state
// passed in. Both are compared, since a right plan with a wrong state would spoil the next move.
TEST_P(Transitions, SendExactlyTheStepsOfTheMove) {
  const TransitionCase& c = GetParam();
  // A copy, because the parameter is const and the planning call modifies the state.
  BareGrabState state = c.from;
  GrabPlan plan;
  switch (c.step) {
    case TransitionCase::Arm:
      plan = plan_arming(state, c.verdict, ROOT);
      break;
    case TransitionCase::Disarm:
      plan = plan_disarming(state, ROOT);
      break;
    case TransitionCase::Follow:
      plan = plan_following(state, c.verdict, ROOT);
      break;
  }
  EXPECT_EQ(plan, c.plan);
  EXPECT_EQ(state, c.to);
}

// The fields are, in order: whether the set is armed, the menu window that holds it (empty while
// it is on the root window), and the window whose focus changes are listened for.
const BareGrabState DISARMED{false, std::nullopt, std::nullopt};
const BareGrabState ON_ROOT{true, std::nullopt, std::nullopt};
const BareGrabState ON_W{true, W, std::nullopt};
const BareGrabState ON_F{true, F, std::nullopt};
// On the root window, listening on the focus window W that carries the title itself.
const BareGrabState WATCHING_W{true, std::nullopt, W};

// The fields are, in order: whether the focus is in the menu, the window concerned, and whether
// that window carries the title itself. The last sets TITLED_W apart from OUTSIDE, though neither
// counts as being in the menu.
const FocusVerdict OUTSIDE{false, 0, false};
const FocusVerdict IN_MENU_AT_F{true, F, false};
const FocusVerdict IN_MENU_AT_W{true, W, false};
const FocusVerdict TITLED_W{false, W, true};

// Rows that change nothing expect an empty plan. Leaving a menu window releases its set and the
// keyboard and flushes before the root window is grabbed again. A move between two menu windows, W
// to F, is a full return to the root window followed by a fresh entry, hence GrabSet and UngrabSet
// on ROOT in a row. Disarming on a menu window ungrabs ROOT as well as W. On entering a child of
// the watched window, UnwatchFocus comes last, after the grabs on the child.
INSTANTIATE_TEST_SUITE_P(
    Table, Transitions,
    testing::Values(
        TransitionCase{"ArmOutsideAMenu",
                       DISARMED,
                       TransitionCase::Arm,
                       OUTSIDE,
                       {{S::GrabSet, ROOT}},
                       ON_ROOT},
        TransitionCase{"ArmInAMenu",
                       DISARMED,
                       TransitionCase::Arm,
                       IN_MENU_AT_F,
                       {{S::GrabSet, F}, {S::GrabKeyboard, F}},
                       ON_F},
        TransitionCase{
            "DisarmOnRoot", ON_ROOT, TransitionCase::Disarm, {}, {{S::UngrabSet, ROOT}}, DISARMED},
        TransitionCase{"DisarmOnMenuWindow",
                       ON_W,
                       TransitionCase::Disarm,
                       {},
                       {{S::UngrabSet, ROOT}, {S::UngrabSet, W}, {S::UngrabKeyboard}, {S::Flush}},
                       DISARMED},
        TransitionCase{"FollowRootToRoot", ON_ROOT, TransitionCase::Follow, OUTSIDE, {}, ON_ROOT},
        TransitionCase{"FollowRootToMenu",
                       ON_ROOT,
                       TransitionCase::Follow,
                       IN_MENU_AT_F,
                       {{S::UngrabSet, ROOT}, {S::GrabSet, F}, {S::GrabKeyboard, F}},
                       ON_F},
        TransitionCase{
            "FollowSameMenuWindow", ON_W, TransitionCase::Follow, IN_MENU_AT_W, {}, ON_W},
        TransitionCase{"FollowMenuToOtherMenuWindow",
                       ON_W,
                       TransitionCase::Follow,
                       IN_MENU_AT_F,
                       {{S::UngrabSet, W},
                        {S::UngrabKeyboard},
                        {S::Flush},
                        {S::GrabSet, ROOT},
                        {S::UngrabSet, ROOT},
                        {S::GrabSet, F},
                        {S::GrabKeyboard, F}},
                       ON_F},
        TransitionCase{"FollowMenuToOutside",
                       ON_W,
                       TransitionCase::Follow,
                       OUTSIDE,
                       {{S::UngrabSet, W}, {S::UngrabKeyboard}, {S::Flush}, {S::GrabSet, ROOT}},
                       ON_ROOT},
        // The focus on the titled window itself: the set stays on the root window, and the
        // focus going into a child of it is listened for.
        TransitionCase{"ArmOnTheTitledWindow",
                       DISARMED,
                       TransitionCase::Arm,
                       TITLED_W,
                       {{S::GrabSet, ROOT}, {S::WatchFocus, W}},
                       WATCHING_W},
        TransitionCase{"DisarmWhileWatching",
                       WATCHING_W,
                       TransitionCase::Disarm,
                       {},
                       {{S::UngrabSet, ROOT}, {S::UnwatchFocus, W}},
                       DISARMED},
        TransitionCase{"FollowOntoTheTitledWindow",
                       ON_ROOT,
                       TransitionCase::Follow,
                       TITLED_W,
                       {{S::WatchFocus, W}},
                       WATCHING_W},
        TransitionCase{"FollowTheTitledWindowAgain",
                       WATCHING_W,
                       TransitionCase::Follow,
                       TITLED_W,
                       {},
                       WATCHING_W},
        TransitionCase{
            "FollowIntoTheTitledWindowsChild",
            WATCHING_W,
            TransitionCase::Follow,
            IN_MENU_AT_F,
            {{S::UngrabSet, ROOT}, {S::GrabSet, F}, {S::GrabKeyboard, F}, {S::UnwatchFocus, W}},
            ON_F},
        TransitionCase{"FollowOutOfTheTitledWindow",
                       WATCHING_W,
                       TransitionCase::Follow,
                       OUTSIDE,
                       {{S::UnwatchFocus, W}},
                       ON_ROOT},
        TransitionCase{"FollowFromAMenuWindowBackToTheTitledWindow",
                       ON_F,
                       TransitionCase::Follow,
                       TITLED_W,
                       {{S::UngrabSet, F},
                        {S::UngrabKeyboard},
                        {S::Flush},
                        {S::GrabSet, ROOT},
                        {S::WatchFocus, W}},
                       WATCHING_W}),
    [](const auto& p) { return p.param.name; });

// The window, detail and mode of a focus event, set against the state it arrives in.
struct FocusEventCase {
  std::string name;
  BareGrabState state;
  xcb_window_t window;
  uint8_t detail;
  uint8_t mode;
  bool went_into_child;
};

void PrintTo(const FocusEventCase& c, std::ostream* os) {
  *os << c.name;
}

class FocusEvents : public testing::TestWithParam<FocusEventCase> {};

// Three things must hold together: the event is for the window now watched, its detail is
// Inferior, and its mode is Normal or WhileGrabbed. Grab and Ungrab events are turned down because
// a keyboard grab starting or ending produces them without the focus having moved.
TEST_P(FocusEvents, OnlyAMoveFromTheWatchedWindowIntoAChildCounts) {
  const FocusEventCase& c = GetParam();
  EXPECT_EQ(focus_went_into_child(c.state, c.window, c.detail, c.mode), c.went_into_child);
}

constexpr uint8_t INFERIOR = XCB_NOTIFY_DETAIL_INFERIOR;
constexpr uint8_t NORMAL = XCB_NOTIFY_MODE_NORMAL;

// The two rows before the last differ from the first in one respect each, the detail or the
// window; the last row has no watched window at all.
INSTANTIATE_TEST_SUITE_P(
    Table, FocusEvents,
    testing::Values(
        FocusEventCase{"IntoAChild", WATCHING_W, W, INFERIOR, NORMAL, true},
        FocusEventCase{"IntoAChildWhileAnotherClientGrabsTheKeyboard", WATCHING_W, W, INFERIOR,
                       XCB_NOTIFY_MODE_WHILE_GRABBED, true},
        FocusEventCase{"AKeyboardGrabOnAChild", WATCHING_W, W, INFERIOR, XCB_NOTIFY_MODE_GRAB,
                       false},
        FocusEventCase{"AKeyboardGrabEnding", WATCHING_W, W, INFERIOR, XCB_NOTIFY_MODE_UNGRAB,
                       false},
        FocusEventCase{"ToAnotherTopLevel", WATCHING_W, W, XCB_NOTIFY_DETAIL_NONLINEAR, NORMAL,
                       false},
        FocusEventCase{"ToAnAncestor", WATCHING_W, W, XCB_NOTIFY_DETAIL_ANCESTOR, NORMAL, false},
        FocusEventCase{"OnAWindowNoLongerWatched", WATCHING_W, F, INFERIOR, NORMAL, false},
        FocusEventCase{"NothingWatched", ON_ROOT, W, INFERIOR, NORMAL, false}),
    [](const auto& p) { return p.param.name; });

// A window tree of a few windows; a missing entry is a query that fails.
class FixtureTree : public WindowTree {
 public:
  // Empty stands for a focus query that failed.
  std::optional<xcb_window_t> focus;
  std::map<xcb_window_t, std::string> titles;
  std::map<xcb_window_t, xcb_window_t> parents;
  // Lets a test prove how far a walk went, or that it never began.
  int title_queries = 0;

  std::optional<xcb_window_t> input_focus() override { return focus; }
  std::optional<std::string> title(xcb_window_t w) override {
    // Counted before the lookup, so failed title queries are included.
    ++title_queries;
    auto it = titles.find(w);
    return it == titles.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<xcb_window_t> parent(xcb_window_t w) override {
    auto it = parents.find(w);
    return it == parents.end() ? std::nullopt : std::optional(it->second);
  }
};

// Window n of a chain; 0 and 1 are None and PointerRoot, so the chain starts higher.
constexpr xcb_window_t win(xcb_window_t n) {
  // win(1) is 0x1001, well clear of ROOT, W and F.
  return 0x1000 + n;
}

// A chain focus=win(1) -> win(2) -> ... -> win(depth) -> ROOT.
FixtureTree chain(xcb_window_t depth) {
  FixtureTree tree;
  tree.focus = win(1);
  for (xcb_window_t n = 1; n <= depth; ++n) {
    // With depth 3 the links are 0x1001 to 0x1002, 0x1002 to 0x1003, and 0x1003 to ROOT.
    tree.parents[win(n)] = n == depth ? ROOT : win(n + 1);
    // An empty title is one that was read and does not match, unlike a missing entry, which is a
    // failed query.
    tree.titles[win(n)] = "";
  }
  return tree;
}

TEST(FocusWalk, FindsTheMenuTitleOnAnAncestorOnly) {
  FixtureTree parent_titled = chain(3);
  parent_titled.titles[win(2)] = "Whisker Menu";
  // The verdict names the focus window win(1), not the ancestor win(2) where the title was found.
  EXPECT_EQ(walk_focus(parent_titled, ROOT), (FocusVerdict{true, win(1), false}));

  // Not in the menu, but the focus window is the one to listen on.
  FixtureTree focus_titled = chain(3);
  focus_titled.titles[win(1)] = "Whisker Menu";
  EXPECT_EQ(walk_focus(focus_titled, ROOT), (FocusVerdict{false, win(1), true}));

  FixtureTree sixteenth = chain(20);  // the focus and 15 ancestors are examined
  // win(16) is the fifteenth ancestor of win(1), the last window examined; one step further,
  // win(17) is out of reach.
  sixteenth.titles[win(16)] = "Whisker Menu";
  EXPECT_TRUE(walk_focus(sixteenth, ROOT).in_menu);
  FixtureTree seventeenth = chain(20);
  seventeenth.titles[win(17)] = "Whisker Menu";
  EXPECT_FALSE(walk_focus(seventeenth, ROOT).in_menu);
  // Sixteen title reads show that the walk stopped at its limit, not at the end of the 20-window
  // chain.
  EXPECT_EQ(seventeenth.title_queries, 16);
}

TEST(FocusWalk, FailedQueriesAndSpecialFocusValues) {
  // None, PointerRoot and the root window are not windows that a walk can start from. The braces
  // give all three elements one type, as the initializer list needs.
  for (xcb_window_t focus : {xcb_window_t{0}, xcb_window_t{1}, ROOT}) {
    FixtureTree tree = chain(3);
    tree.focus = focus;
    tree.titles[win(2)] = "Whisker Menu";
    EXPECT_FALSE(walk_focus(tree, ROOT).in_menu) << focus;
    // This is the telling check: the fixture has no titles or parents for these ids, so in_menu
    // would be false even if the walk had queried them.
    EXPECT_EQ(tree.title_queries, 0) << "no GetProperty for focus " << focus;
  }
  FixtureTree no_focus = chain(3);
  no_focus.focus.reset();
  EXPECT_FALSE(walk_focus(no_focus, ROOT).in_menu);

  // A title that cannot be read only does not match; a parent that cannot be read ends it.
  FixtureTree unreadable_title = chain(3);
  // The walk must pass over the failed title at win(1) and still reach win(2).
  unreadable_title.titles.erase(win(1));
  unreadable_title.titles[win(2)] = "Whisker Menu";
  EXPECT_TRUE(walk_focus(unreadable_title, ROOT).in_menu);
  FixtureTree gone = chain(3);
  // Without the parent of win(1), the titled win(2) can't be reached.
  gone.parents.erase(win(1));
  gone.titles[win(2)] = "Whisker Menu";
  EXPECT_FALSE(walk_focus(gone, ROOT).in_menu);
}

TEST(FocusWalk, TheTitleMustBeExactlyTwelveBytes) {
  EXPECT_TRUE(is_menu_title("Whisker Menu"));
  // The near misses are a trailing space, a trailing NUL, a change of case at the same length, one
  // byte too few, and nothing. The NUL needs the explicit length 13, as a plain literal would
  // convert only up to it and so equal the real title.
  for (const std::string& title : std::vector<std::string>{
           "Whisker Menu ", std::string("Whisker Menu\0", 13), "whisker menu", "Whisker Men", ""}) {
    EXPECT_FALSE(is_menu_title(title)) << '"' << title << '"';
  }
}

}  // namespace
