// A desktop panel's application menu holds the keyboard focus: while Super is held, the
// bare-hotkey grabs and a keyboard grab go on the menu's focus window, and come off again
// when Super comes up.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "x_test_env.hpp"

using namespace testing_support;

namespace {

class MenuFocus : public testing::Test {
 protected:
  xcb_window_t make_window(xcb_window_t parent, uint32_t event_mask) {
    xcb_window_t w = xcb_generate_id(client.conn());
    uint32_t values[] = {1, event_mask};
    // Over the whole screen, so that the program's clicks land on it.
    xcb_create_window(client.conn(), XCB_COPY_FROM_PARENT, w, parent, 0, 0,
                      client.screen()->width_in_pixels, client.screen()->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(client.conn(), w);
    return w;
  }

  void set_title(xcb_window_t w, const std::string& title) {
    xcb_change_property(client.conn(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                        8, static_cast<uint32_t>(title.size()), title.data());
  }

  // Waits for a focus event of the given mode on the window.
  bool wait_focus(uint8_t type, uint8_t mode) {
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      auto event = client.next_event(100ms);
      if (!event || (event->response_type & 0x7f) != type)
        continue;
      auto* focus = reinterpret_cast<xcb_focus_in_event_t*>(event.get());
      if (focus->event == child && focus->mode == mode)
        return true;
    }
    return false;
  }

  // Another client's grabs on the child, each undone again at once.
  bool keyboard_grab_refused() {
    auto reply = testing_support::reply(
        xcb_grab_keyboard_reply(other.conn(),
                                xcb_grab_keyboard(other.conn(), 0, child, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr));
    bool refused = !reply || reply->status != XCB_GRAB_STATUS_SUCCESS;
    if (!refused) {
      xcb_ungrab_keyboard(other.conn(), XCB_CURRENT_TIME);
      other.sync();
    }
    return refused;
  }
  bool bare_key_grab_refused(uint8_t keycode) {
    auto cookie = xcb_grab_key_checked(other.conn(), 0, child, 0, keycode, XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC);
    auto error = testing_support::reply(xcb_request_check(other.conn(), cookie));
    if (!error) {
      xcb_ungrab_key(other.conn(), keycode, child, 0);
      other.sync();
    }
    return error != nullptr;
  }

  XvfbServer server;
  TestClient client{server.display()};
  TestClient other{server.display()};
  TempDir home;
  xcb_window_t menu = 0;
  xcb_window_t child = 0;
};

TEST_F(MenuFocus, GrabsMoveOntoTheMenusFocusWindowWhileSuperIsHeld) {
  menu = make_window(client.root(), 0);
  set_title(menu, "Whisker Menu");
  child = make_window(menu, XCB_EVENT_MASK_FOCUS_CHANGE);
  xcb_set_input_focus(client.conn(), XCB_INPUT_FOCUS_PARENT, child, XCB_CURRENT_TIME);
  client.sync();
  TapvaneRun run{server.display(), home.path()};
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  const uint8_t super = *client.keycode_of(XK_Super_L);
  const uint8_t one = *client.keycode_of(XK_1);

  client.press(super);
  ASSERT_TRUE(wait_focus(XCB_FOCUS_OUT, XCB_NOTIFY_MODE_GRAB)) << "no keyboard grab on the child";
  EXPECT_TRUE(keyboard_grab_refused());
  EXPECT_TRUE(bare_key_grab_refused(one));

  client.release(super);
  ASSERT_TRUE(wait_focus(XCB_FOCUS_IN, XCB_NOTIFY_MODE_UNGRAB)) << "the keyboard grab stayed";
  EXPECT_FALSE(keyboard_grab_refused());
  EXPECT_FALSE(bare_key_grab_refused(one));

  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
}

TEST_F(MenuFocus, TheTitleOnTheFocusWindowItselfDoesNotCount) {
  child = make_window(client.root(), XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_BUTTON_PRESS);
  set_title(child, "Whisker Menu");
  xcb_set_input_focus(client.conn(), XCB_INPUT_FOCUS_PARENT, child, XCB_CURRENT_TIME);
  client.sync();
  TapvaneRun run{server.display(), home.path()};
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  const uint8_t super = *client.keycode_of(XK_Super_L);
  const uint8_t one = *client.keycode_of(XK_1);

  client.press(super);
  client.press(one);
  // The click shows that the Super press was handled (the grabs come before the click).
  bool clicked = false;
  for (auto deadline = Clock::now() + 5s; !clicked && Clock::now() < deadline;) {
    auto event = client.next_event(100ms);
    clicked = event && (event->response_type & 0x7f) == XCB_BUTTON_PRESS;
  }
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(other.grab_key_refused(one, 0)) << "no bare grab on the root window";
  EXPECT_FALSE(keyboard_grab_refused()) << "the keyboard was grabbed on the titled window";
  client.release(one);
  client.release(super);
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
}

}  // namespace
