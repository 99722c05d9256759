#include "mouse/key_tracker.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tapvane;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// An arbitrary origin; every time in the cases is an offset from it.
const MonotonicTime T0 = MonotonicTime{} + 1h;

constexpr uint8_t SUPER = 133;
constexpr uint8_t CTRL = 37;

struct Step {
  enum Op { Inject, Echo } op;
  nanoseconds at;
  uint8_t kind = KEY_PRESS;
  uint8_t keycode = SUPER;
  bool from_xtest = true;  // Echo only
  bool own = false;        // Echo only: the expected answer
};

Step inject(nanoseconds at, uint8_t kind = KEY_PRESS, uint8_t keycode = SUPER) {
  return {Step::Inject, at, kind, keycode};
}
Step echo(nanoseconds at, bool own, uint8_t kind = KEY_PRESS, uint8_t keycode = SUPER,
          bool from_xtest = true) {
  return {Step::Echo, at, kind, keycode, from_xtest, own};
}

struct Entry {
  nanoseconds sent;
  std::optional<nanoseconds> seen;
  uint8_t keycode = SUPER;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{sent " << e.sent.count() << "ns, seen "
      << (e.seen ? std::to_string(e.seen->count()) + "ns" : std::string("none")) << ", key "
      << int(e.keycode) << "}";
}

struct EchoCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<Entry> left;  // injected_events at the end, oldest first
};

void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << c.name;
}

class InjectedEchoRules : public testing::TestWithParam<EchoCase> {};

TEST_P(InjectedEchoRules, AnswersAndKeepsTheList) {
  std::vector<InjectedKeyEvent> events;
  int n = 0;
  for (const Step& step : GetParam().steps) {
    ++n;
    if (step.op == Step::Inject) {
      record_injected_event(events, T0 + step.at, step.kind, step.keycode);
    } else {
      EXPECT_EQ(match_injected_echo(events, T0 + step.at, step.from_xtest, step.kind, step.keycode),
                step.own)
          << "step " << n;
    }
  }
  std::vector<Entry> left;
  for (const InjectedKeyEvent& e : events) {
    left.push_back({e.sent_at - T0,
                    e.seen_at ? std::optional<nanoseconds>(*e.seen_at - T0) : std::nullopt,
                    e.keycode});
  }
  EXPECT_EQ(left, GetParam().left);
}

const uint8_t P = KEY_PRESS;
const uint8_t R = KEY_RELEASE;

INSTANTIATE_TEST_SUITE_P(
    KeyTracker, InjectedEchoRules,
    testing::Values(
        // Not from the XTEST keyboard: never own, and the list is neither marked nor pruned,
        // even when the pending entry is long overdue.
        EchoCase{"NotFromXtestIsNeverOwn",
                 {inject(0ms), echo(1ms, false, P, SUPER, false), echo(3s, false, P, SUPER, false)},
                 {{0ms, std::nullopt}}},
        EchoCase{"FirstEchoMarksSecondRemovesThirdIsTheUsers",
                 {inject(0ms), echo(1ms, true), echo(2ms, true), echo(3ms, false)},
                 {}},
        EchoCase{"TwoPendingOldestIsMatchedFirst",
                 {inject(0ms), inject(1ms), echo(2ms, true), echo(3ms, true), echo(4ms, true)},
                 {{1ms, 4ms}}},
        EchoCase{"TwoPendingFourEchoesConsumeBoth",
                 {inject(0ms), inject(1ms), echo(2ms, true), echo(3ms, true), echo(4ms, true),
                  echo(5ms, true), echo(6ms, false)},
                 {}},
        EchoCase{"OtherTypeOrKeycodeDoesNotMatch",
                 {inject(0ms, P, SUPER), echo(1ms, false, R, SUPER), echo(1ms, false, P, CTRL)},
                 {{0ms, std::nullopt}}},
        EchoCase{"ReleaseMatchesPastAnOlderPress",
                 {inject(0ms, P, SUPER), inject(1ms, R, SUPER), echo(2ms, true, R, SUPER)},
                 {{0ms, std::nullopt}, {1ms, 2ms}}},
        EchoCase{"SecondEcho99msAfterTheFirstStillMatches",
                 {inject(0ms), echo(10ms, true), echo(109ms, true)},
                 {}},
        EchoCase{"SecondEcho100msAfterTheFirstIsTooLate",
                 {inject(0ms), echo(10ms, true), echo(110ms, false)},
                 {}},
        EchoCase{"SeenEntryPrunedByAnEchoOfAnotherKey",
                 {inject(0ms), echo(10ms, true), inject(20ms, P, CTRL), echo(110ms, true, P, CTRL)},
                 {{20ms, 110ms, CTRL}}},
        EchoCase{
            "Unanswered1999msStillMatches", {inject(0ms), echo(1999ms, true)}, {{0ms, 1999ms}}},
        EchoCase{"Unanswered1999999999nsStillMatches",
                 {inject(0ms), echo(2s - 1ns, true)},
                 {{0ms, 2s - 1ns}}},
        EchoCase{"Unanswered2sIsForgotten", {inject(0ms), echo(2s, false)}, {}},
        EchoCase{"SeenEntryIsStillSubjectToTheLifetime",
                 {inject(0ms), echo(1950ms, true), echo(2s, false)},
                 {}},
        EchoCase{
            "EntrySentAfterNowStays", {inject(5s), echo(1s, false, P, CTRL)}, {{5s, std::nullopt}}},
        EchoCase{"EntrySeenAfterNowStays",
                 {inject(0ms), echo(500ms, true), echo(200ms, false, P, CTRL)},
                 {{0ms, 500ms}}},
        // Recording prunes by the lifetime rule only: a seen entry past its 100 ms stays until
        // an echo prunes, or until it is 2 s old.
        EchoCase{"RecordingAppliesOnlyTheLifetime",
                 {inject(0ms), echo(10ms, true), inject(500ms, P, CTRL), inject(1999ms, R, CTRL)},
                 {{0ms, 10ms}, {500ms, std::nullopt, CTRL}, {1999ms, std::nullopt, CTRL}}},
        EchoCase{"RecordingForgetsAt2s",
                 {inject(0ms), inject(1ms, P, CTRL), inject(2001ms, P, 50)},
                 {{2001ms, std::nullopt, 50}}},
        EchoCase{"RemovalKeepsTheOrderOfTheRest",
                 {inject(0ms, P, 10), inject(1ms, P, 11), inject(2ms, P, 12),
                  echo(3ms, true, P, 11), echo(3ms, true, P, 11)},
                 {{0ms, std::nullopt, 10}, {2ms, std::nullopt, 12}}}),
    [](const testing::TestParamInfo<EchoCase>& c) { return c.param.name; });

TEST(KeyTracker, LockedWrapperMarksAtTheCurrentTimeAndSkipsNonXtestEvents) {
  KeyTracker keys;
  MonotonicTime before = MonotonicClock::now();
  {
    auto state = keys.lock();
    record_injected_event(state->injected_events, before, KEY_RELEASE, SUPER);
  }
  EXPECT_FALSE(is_own_injected_event(keys, false, KEY_RELEASE, SUPER));
  EXPECT_FALSE(keys.lock()->injected_events.front().seen_at);

  EXPECT_TRUE(is_own_injected_event(keys, true, KEY_RELEASE, SUPER));
  auto state = keys.lock();
  ASSERT_EQ(state->injected_events.size(), 1u);
  ASSERT_TRUE(state->injected_events.front().seen_at);
  EXPECT_GE(*state->injected_events.front().seen_at, before);
}

// The main thread records injections while the event thread matches their echoes, both through
// the one mutex: no entry may be lost or torn, so every injection is matched exactly twice and
// the list ends empty. (Under ThreadSanitizer an edit outside the mutex is reported as well.)
// The entries are stamped an hour ahead, so that no lifetime rule can drop one however slowly
// the threads run.
TEST(KeyTracker, TwoThreadsShareTheBookkeeping) {
  KeyTracker keys;
  constexpr int ROUNDS = 5000;
  const MonotonicTime stamp = MonotonicClock::now() + 1h;
  std::atomic<bool> all_recorded{false};
  std::thread main_thread([&] {
    for (int i = 0; i < ROUNDS;) {
      {
        auto state = keys.lock();
        // Short, as the echoes keep it in the program: every rule walks the whole list.
        if (state->injected_events.size() < 64) {
          record_injected_event(state->injected_events, stamp, KEY_RELEASE, SUPER);
          ++i;
        }
        state->released_modifiers.insert(SUPER);
      }
      keys.lock()->released_modifiers.erase(CTRL);
    }
    all_recorded = true;
  });
  int echoes = 0;
  int foreign = 0;
  for (;;) {
    // The locking wrapper on the real clock: a key never injected is not ours.
    foreign += is_own_injected_event(keys, true, KEY_PRESS, CTRL);
    const bool finished = all_recorded;  // read before the match: every entry is in by then
    auto state = keys.lock();
    // Both echoes of one injection come together: the slave keyboard's and its master's.
    int own = 0;
    for (int echo = 0; echo < 2; ++echo) {
      own += match_injected_echo(state->injected_events, stamp, true, KEY_RELEASE, SUPER);
    }
    echoes += own;
    state->held_modifiers.insert(CTRL);
    state->released_modifiers.erase(SUPER);
    if (own == 0 && finished) {
      break;
    }
  }
  main_thread.join();
  EXPECT_EQ(echoes, 2 * ROUNDS);
  EXPECT_EQ(foreign, 0);
  auto state = keys.lock();
  EXPECT_TRUE(state->injected_events.empty());
  EXPECT_EQ(state->held_modifiers, std::set<uint8_t>{CTRL});
  EXPECT_FALSE(state->released_modifiers.contains(CTRL));
}

// --- held_keys ---

struct HeldKeysCase {
  std::string name;
  std::vector<uint8_t> first;
  std::vector<uint8_t> second;
  std::vector<uint8_t> exclusion;
  std::vector<uint8_t> down;
  std::vector<uint8_t> expected;
};

void PrintTo(const HeldKeysCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldKeysFilter : public testing::TestWithParam<HeldKeysCase> {};

TEST_P(HeldKeysFilter, YieldsDownKeysFirstListFirst) {
  const HeldKeysCase& c = GetParam();
  std::array<uint8_t, 32> keymap{};
  for (uint8_t k : c.down) {
    keymap[k / 8u] = static_cast<uint8_t>(keymap[k / 8u] | (1u << (k % 8u)));
  }
  std::vector<uint8_t> got;
  for (uint8_t k : held_keys(c.first, c.second, c.exclusion, keymap)) {
    got.push_back(k);
  }
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    KeyTracker, HeldKeysFilter,
    testing::Values(
        HeldKeysCase{"InBothListsAndDownYieldsTwice",
                     {CTRL, SUPER},
                     {SUPER, 134},
                     {},
                     {SUPER, 134, CTRL},
                     {CTRL, SUPER, SUPER, 134}},
        HeldKeysCase{"TwiceInOneListYieldsTwice", {CTRL, 50, CTRL}, {}, {}, {CTRL}, {CTRL, CTRL}},
        HeldKeysCase{"StoredOrderNotSorted",
                     {64, 50, CTRL},
                     {134, SUPER},
                     {},
                     {CTRL, 50, 64, SUPER, 134},
                     {64, 50, CTRL, 134, SUPER}},
        HeldKeysCase{"ExclusionWinsWhateverTheBit",
                     {CTRL, 50},
                     {SUPER},
                     {50, SUPER, 99},
                     {CTRL, 50, SUPER},
                     {CTRL}},
        HeldKeysCase{"KeysNotDownAreSkipped", {CTRL, 50}, {SUPER, 134}, {}, {50, 134}, {50, 134}},
        HeldKeysCase{"EmptyListsYieldNothing", {}, {}, {}, {CTRL, SUPER, 255}, {}},
        HeldKeysCase{"EmptyFirstListStillVisitsTheSecond", {}, {SUPER}, {}, {SUPER}, {SUPER}},
        HeldKeysCase{"BitsAtTheByteEdgesUpTo255",
                     {255, 0, 7, 8, 254, 248},
                     {247},
                     {},
                     {255, 8, 247, 248},
                     {255, 8, 248, 247}}),
    [](const testing::TestParamInfo<HeldKeysCase>& c) { return c.param.name; });

static_assert(std::ranges::forward_range<HeldKeys>);
static_assert(std::ranges::view<HeldKeys>);

TEST(KeyTracker, HeldKeysComputesOnDemand) {
  // The keymap is read as the sequence advances, not when it is made.
  const std::vector<uint8_t> first{CTRL};
  const std::vector<uint8_t> second{SUPER};
  const std::vector<uint8_t> none;
  std::array<uint8_t, 32> keymap{};
  auto keys = held_keys(first, second, none, keymap);
  keymap[SUPER / 8] = static_cast<uint8_t>(1u << (SUPER % 8));
  std::vector<uint8_t> got;
  for (uint8_t k : keys) {
    got.push_back(k);
  }
  EXPECT_EQ(got, std::vector<uint8_t>{SUPER});
}

}  // namespace
