// The VirtualMouse against a real X server: what reaches the server, in which order (raw XInput
// events of every device), the pointer buttons it leaves down, the keyboard grab it ends, and
// its behaviour once the connection has died.
//
// The test plays the X event thread's part in the bookkeeping: it holds a key through its own
// XTEST client and records the key in held_modifiers, as the event thread does on the raw press.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mouse/virtual_mouse.hpp"
#include "raw_input_recorder.hpp"
#include "x_test_env.hpp"

using namespace tapvane;
using namespace testing_support;

namespace {

constexpr uint32_t XK_Control_L = 0xffe3;
constexpr uint16_t BUTTON1_MASK = 0x100, BUTTON2_MASK = 0x200, BUTTON3_MASK = 0x400;

// Keys by role, turned into the server's keycodes by the fixture.
enum class Key { Super, Ctrl, Spare };

class VirtualMouseTest : public testing::Test {
 protected:
  void SetUp() override {
    // As the program does at start-up: a write to a dead connection must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    server_ = std::make_unique<XvfbServer>();
    user_ = std::make_unique<TestClient>(server_->display());
    recorder_ = std::make_unique<RawInputRecorder>(server_->display());
    int screen = 0;
    xcb_connection_t* raw = xcb_connect(server_->display().c_str(), &screen);
    auto conn = XConnection::adopt(raw, screen);
    ASSERT_TRUE(conn.has_value());
    auto super = user_->keycode_of(XK_Super_L);
    auto ctrl = user_->keycode_of(XK_Control_L);
    ASSERT_TRUE(super && ctrl);
    super_ = *super;
    ctrl_ = *ctrl;
    // A keycode without keysyms, as the spare-keycode search would find one.
    const xcb_setup_t* setup = xcb_get_setup(user_->conn());
    spare_ = setup->max_keycode;
    user_->clear_keycode(spare_);
    mouse_ = VirtualMouse{*conn, std::make_shared<KeyTracker>(), (*conn)->root(), spare_};
  }

  uint8_t code(Key key) const {
    switch (key) {
      case Key::Super:
        return super_;
      case Key::Ctrl:
        return ctrl_;
      case Key::Spare:
        return spare_;
    }
    return 0;
  }

  // The user presses the key; the event thread would record it on the raw press.
  void hold(Key key) {
    user_->press(code(key));
    user_->sync();
    mouse_.keys->lock()->held_modifiers.insert(code(key));
  }

  // Raw events caused by the program's requests since the last call.
  std::vector<RawInput> sent() {
    round_trip(mouse_.conn->raw());
    return recorder_->take();
  }

  std::set<uint8_t> released() { return mouse_.keys->lock()->released_modifiers; }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<TestClient> user_;
  std::unique_ptr<RawInputRecorder> recorder_;
  VirtualMouse mouse_;
  uint8_t super_ = 0, ctrl_ = 0, spare_ = 0;
};

// --- One operation from a prepared state ---

enum class Op { Press, Release, ReleaseRemaining };

// An expected raw event: a key event of a key by role, or a button event.
struct Sent {
  RawKind kind;
  Key key = Key::Spare;
  uint32_t button = 0;
};
Sent kp(Key k) {
  return {RawKind::KeyPress, k};
}
Sent kr(Key k) {
  return {RawKind::KeyRelease, k};
}
Sent bp(uint32_t b) {
  return {RawKind::ButtonPress, Key::Spare, b};
}
Sent br(uint32_t b) {
  return {RawKind::ButtonRelease, Key::Spare, b};
}

struct OpCase {
  std::string name;
  std::vector<Key> held;             // pressed by the user and in held_modifiers
  std::vector<Key> released_before;  // in released_modifiers beforehand
  bool spare;                        // the mouse has a spare keycode
  bool pressed_before;               // the ButtonState is pressed beforehand
  Op op;
  MouseButton button;
  std::vector<Sent> expected;  // in order; releases of several modifiers in any order
  std::vector<Key> released_after;
  bool pressed_after;
  uint16_t buttons_down_after;  // QueryPointer mask
};

void PrintTo(const OpCase& c, std::ostream* os) {
  *os << c.name;
}

class VirtualMouseOperation : public VirtualMouseTest,
                              public testing::WithParamInterface<OpCase> {};

TEST_P(VirtualMouseOperation, SendsInOrderAndKeepsTheBookkeeping) {
  const OpCase& c = GetParam();
  if (!c.spare) {
    mouse_.spare_keycode.reset();
  }
  for (Key k : c.held) {
    hold(k);
  }
  for (Key k : c.released_before) {
    mouse_.keys->lock()->released_modifiers.insert(code(k));
    // The program's earlier release reached the server.
    if (std::ranges::find(c.held, k) != c.held.end()) {
      user_->release(code(k));
    }
  }
  ButtonState state{c.pressed_before, c.button};
  if (c.pressed_before) {
    user_->button(x_button(c.button), true);
  }
  user_->sync();
  recorder_->take();

  switch (c.op) {
    case Op::Press:
      press_button(mouse_, state);
      break;
    case Op::Release:
      release_button(mouse_, state);
      break;
    case Op::ReleaseRemaining:
      release_remaining_modifiers(mouse_);
      break;
  }

  std::vector<RawInput> expected;
  for (const Sent& s : c.expected) {
    bool key = s.kind == RawKind::KeyPress || s.kind == RawKind::KeyRelease;
    expected.push_back({s.kind, key ? code(s.key) : s.button});
  }
  std::vector<RawInput> got = sent();
  // The order among the modifier releases is the set's own, and not fixed: compare that run
  // without its order.
  auto sort_modifier_releases = [this](std::vector<RawInput>& v) {
    auto first = std::ranges::find_if(v, [this](const RawInput& r) {
      return r.kind == RawKind::KeyRelease && r.detail != spare_;
    });
    auto last = std::find_if(first, v.end(),
                             [](const RawInput& r) { return r.kind != RawKind::KeyRelease; });
    std::sort(first, last,
              [](const RawInput& a, const RawInput& b) { return a.detail < b.detail; });
  };
  sort_modifier_releases(expected);
  sort_modifier_releases(got);
  EXPECT_EQ(got, expected);

  std::set<uint8_t> released_after;
  for (Key k : c.released_after) {
    released_after.insert(code(k));
  }
  EXPECT_EQ(released(), released_after);
  EXPECT_EQ(state.pressed, c.pressed_after);
  EXPECT_EQ(user_->pointer_button_mask(), c.buttons_down_after);
  // Every key event sent is recorded, so that the event thread can tell its echoes.
  auto keys_sent = static_cast<size_t>(std::ranges::count_if(expected, [](const RawInput& r) {
    return r.kind == RawKind::KeyPress || r.kind == RawKind::KeyRelease;
  }));
  EXPECT_EQ(mouse_.keys->lock()->injected_events.size(), keys_sent);
}

constexpr MouseButton L = MouseButton::Left, M = MouseButton::Middle, R = MouseButton::Right;

INSTANTIATE_TEST_SUITE_P(
    VirtualMouse, VirtualMouseOperation,
    testing::Values(
        OpCase{"PressWithNothingHeldSendsOnlyTheButton",
               {},
               {},
               true,
               false,
               Op::Press,
               L,
               {bp(1)},
               {},
               true,
               BUTTON1_MASK},
        OpCase{"PressTapsTheSpareThenReleasesSuper",
               {Key::Super},
               {},
               true,
               false,
               Op::Press,
               L,
               {kp(Key::Spare), kr(Key::Spare), kr(Key::Super), bp(1)},
               {Key::Super},
               true,
               BUTTON1_MASK},
        OpCase{"PressWithSuperAlreadyReleasedSendsNoKeys",
               {Key::Super},
               {Key::Super},
               true,
               false,
               Op::Press,
               M,
               {bp(2)},
               {Key::Super},
               true,
               BUTTON2_MASK},
        OpCase{"PressWithoutSpareReleasesWithoutTap",
               {Key::Super},
               {},
               false,
               false,
               Op::Press,
               R,
               {kr(Key::Super), bp(3)},
               {Key::Super},
               true,
               BUTTON3_MASK},
        OpCase{"PressReleasesEveryHeldModifierOnce",
               {Key::Ctrl, Key::Super},
               {},
               true,
               false,
               Op::Press,
               L,
               {kp(Key::Spare), kr(Key::Spare), kr(Key::Ctrl), kr(Key::Super), bp(1)},
               {Key::Ctrl, Key::Super},
               true,
               BUTTON1_MASK},
        OpCase{"PressReleasesOnlyTheModifiersNotReleasedYet",
               {Key::Ctrl, Key::Super},
               {Key::Super},
               true,
               false,
               Op::Press,
               L,
               {kp(Key::Spare), kr(Key::Spare), kr(Key::Ctrl), bp(1)},
               {Key::Ctrl, Key::Super},
               true,
               BUTTON1_MASK},
        OpCase{"PressWhilePressedSendsNothing",
               {Key::Super},
               {},
               true,
               true,
               Op::Press,
               L,
               {},
               {},
               true,
               BUTTON1_MASK},
        OpCase{"ReleaseWhileNotPressedStillSendsTheRelease",
               {},
               {},
               true,
               false,
               Op::Release,
               L,
               {br(1)},
               {},
               false,
               0},
        OpCase{
            "ReleaseOfAPressedButton", {}, {}, true, true, Op::Release, M, {br(2)}, {}, false, 0},
        OpCase{"ReleaseKeepsOnlyTheModifiersStillHeld",
               {Key::Super},
               {Key::Super, Key::Ctrl},
               true,
               true,
               Op::Release,
               L,
               {br(1)},
               {Key::Super},
               false,
               0},
        OpCase{"ReleaseReleasesAModifierHeldSinceThePress",
               {Key::Ctrl},
               {},
               true,
               true,
               Op::Release,
               R,
               {kp(Key::Spare), kr(Key::Spare), kr(Key::Ctrl), br(3)},
               {Key::Ctrl},
               false,
               0},
        OpCase{"ReleaseRemainingSendsOneReleaseEach",
               {Key::Super, Key::Ctrl},
               {Key::Super, Key::Ctrl},
               true,
               false,
               Op::ReleaseRemaining,
               L,
               {kr(Key::Ctrl), kr(Key::Super)},
               {},
               false,
               0},
        OpCase{"ReleaseRemainingWithNothingReleasedSendsNothing",
               {Key::Super},
               {},
               true,
               false,
               Op::ReleaseRemaining,
               L,
               {},
               {},
               false,
               0}),
    [](const testing::TestParamInfo<OpCase>& p) { return p.param.name; });

// --- Sequences as the main loop and the shutdown run them ---

TEST_F(VirtualMouseTest, DragWithSuperHeldThenShutdownReleasesSuperOnce) {
  hold(Key::Super);
  recorder_->take();
  ButtonState left{false, MouseButton::Left};
  ButtonState middle{false, MouseButton::Middle};
  ButtonState right{false, MouseButton::Right};

  press_button(mouse_, left);
  EXPECT_EQ(sent(), (std::vector{key_press(spare_), key_release(spare_), key_release(super_),
                                 button_press(1)}));
  // The server no longer sees Super down, so the click arrives without it.
  auto down = user_->keys_down();
  EXPECT_EQ(std::ranges::find(down, super_), down.end());
  EXPECT_EQ(user_->pointer_button_mask(), BUTTON1_MASK);

  // The grab's core press of the same digit: already pressed.
  press_button(mouse_, left);
  EXPECT_EQ(sent(), std::vector<RawInput>{});

  press_button(mouse_, right);
  EXPECT_EQ(sent(), std::vector{button_press(3)});
  EXPECT_EQ(user_->pointer_button_mask(), BUTTON1_MASK | BUTTON3_MASK);

  release_button(mouse_, left);
  EXPECT_EQ(sent(), std::vector{button_release(1)});
  // Super is still held, so it stays released on the user's behalf.
  EXPECT_EQ(released(), std::set<uint8_t>{super_});

  // Shutdown with Super still held.
  release_button(mouse_, left);
  release_button(mouse_, middle);
  release_button(mouse_, right);
  EXPECT_EQ(sent(), (std::vector{button_release(1), button_release(2), button_release(3)}));
  release_remaining_modifiers(mouse_);
  EXPECT_EQ(sent(), std::vector{key_release(super_)});
  EXPECT_EQ(released(), std::set<uint8_t>{});
  EXPECT_EQ(user_->pointer_button_mask(), 0);
  EXPECT_FALSE(left.pressed || middle.pressed || right.pressed);
}

TEST_F(VirtualMouseTest, ShutdownWithAModifierNotYetReleasedReleasesItTwice) {
  // The tray menu was used while Ctrl was down: the loop ends with Ctrl held and untouched.
  hold(Key::Ctrl);
  recorder_->take();
  std::array<ButtonState, 3> buttons{ButtonState{false, MouseButton::Left},
                                     ButtonState{false, MouseButton::Middle},
                                     ButtonState{false, MouseButton::Right}};
  for (ButtonState& b : buttons) {
    release_button(mouse_, b);
  }
  EXPECT_EQ(sent(), (std::vector{key_press(spare_), key_release(spare_), key_release(ctrl_),
                                 button_release(1), button_release(2), button_release(3)}));
  EXPECT_EQ(released(), std::set<uint8_t>{ctrl_});
  release_remaining_modifiers(mouse_);
  EXPECT_EQ(sent(), std::vector{key_release(ctrl_)});
  EXPECT_EQ(released(), std::set<uint8_t>{});
}

TEST_F(VirtualMouseTest, PressAndReleaseEndTheKeyboardGrabOfTheirConnection) {
  xcb_connection_t* program = mouse_.conn->raw();
  auto grab = [&] {
    auto r =
        reply(xcb_grab_keyboard_reply(program,
                                      xcb_grab_keyboard(program, 0, mouse_.root, XCB_CURRENT_TIME,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                      nullptr));
    ASSERT_TRUE(r && r->status == XCB_GRAB_STATUS_SUCCESS);
  };
  ButtonState left{false, MouseButton::Left};

  grab();
  ASSERT_TRUE(keyboard_grab_refused(user_->conn(), user_->root()));
  press_button(mouse_, left);
  round_trip(program);
  EXPECT_FALSE(keyboard_grab_refused(user_->conn(), user_->root()));

  // A press on a pressed button sends nothing, not even the UngrabKeyboard.
  grab();
  press_button(mouse_, left);
  round_trip(program);
  EXPECT_TRUE(keyboard_grab_refused(user_->conn(), user_->root()));

  release_button(mouse_, left);
  round_trip(program);
  EXPECT_FALSE(keyboard_grab_refused(user_->conn(), user_->root()));
}

TEST_F(VirtualMouseTest, WheelClickThroughInjectButtonEvent) {
  inject_button_event(mouse_, BUTTON_PRESS, 5);
  inject_button_event(mouse_, BUTTON_RELEASE, 5);
  EXPECT_EQ(sent(), (std::vector{button_press(5), button_release(5)}));
  EXPECT_EQ(user_->pointer_button_mask(), 0);
}

TEST_F(VirtualMouseTest, EveryOperationReturnsOnADeadConnectionAndKeepsItsBookkeeping) {
  hold(Key::Super);
  hold(Key::Ctrl);
  server_->kill_now();
  ButtonState left{false, MouseButton::Left};
  ButtonState middle{false, MouseButton::Middle};

  press_button(mouse_, left);
  EXPECT_TRUE(left.pressed);
  EXPECT_EQ(released(), (std::set<uint8_t>{ctrl_, super_}));

  press_button(mouse_, middle);
  inject_button_event(mouse_, BUTTON_PRESS, 4);
  inject_key_event(*mouse_.conn, *mouse_.keys, mouse_.root, KEY_PRESS, spare_);
  {
    auto state = mouse_.keys->lock();
    // Spare tap, two modifier releases, and the direct injection: recorded although never sent.
    ASSERT_EQ(state->injected_events.size(), 5u);
    EXPECT_EQ(state->injected_events.back().keycode, spare_);
    EXPECT_EQ(state->injected_events.back().kind, KEY_PRESS);
    // The user lets go of Ctrl (the event thread's bookkeeping).
    state->held_modifiers.erase(ctrl_);
    state->released_modifiers.erase(ctrl_);
  }
  release_button(mouse_, left);
  EXPECT_FALSE(left.pressed);
  EXPECT_EQ(released(), std::set<uint8_t>{super_});
  {
    auto state = mouse_.keys->lock();
    state->held_modifiers.erase(super_);
  }
  release_button(mouse_, middle);
  EXPECT_FALSE(middle.pressed);
  EXPECT_EQ(released(), std::set<uint8_t>{});

  mouse_.keys->lock()->released_modifiers.insert(super_);
  release_remaining_modifiers(mouse_);
  EXPECT_EQ(released(), std::set<uint8_t>{});
  EXPECT_EQ(mouse_.keys->lock()->injected_events.size(), 6u);
  EXPECT_TRUE(mouse_.conn->connection_error().has_value());
}

}  // namespace
