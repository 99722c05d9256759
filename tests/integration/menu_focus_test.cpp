// A desktop panel's application menu holds the keyboard focus: while Super is held, the
// bare-hotkey grabs and a keyboard grab go on the menu's focus window, follow the focus as the
// active window changes or as the menu moves its focus into a child, and come off again when
// Super comes up.
//
// The program talks to the server through the test proxy, which shows the requests by which it
// tests the focus and moves the grabs. Another client's grab is tried only where the program
// is known not to be about to make that grab: a probe that got in first would keep the
// program's own grab from being made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "event_log.hpp"
#include "grab_request_log.hpp"
#include "reply_gate.hpp"
#include "x_proxy.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

constexpr std::string_view ACTIVE_WINDOW = "_NET_ACTIVE_WINDOW";

// The requests of a focus test that ends on a titled window `depth` windows above the focus
// (0: on the focus window itself), or that reaches the root window (no depth).
std::vector<std::string> focus_test(std::optional<int> depth) {
  std::vector<std::string> runs{"GetInputFocus"};
  for (int level = 0; level < depth.value_or(1); ++level) {
    runs.insert(runs.end(), {"GetProperty", "QueryTree"});
  }
  if (depth)
    runs.push_back("GetProperty");
  return runs;
}

std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class MenuFocus : public testing::Test {
 protected:
  MenuFocus() {
    // The program looks the name up only if it exists, as on a desktop with a window manager.
    auto atom = reply(xcb_intern_atom_reply(
        client.conn(),
        xcb_intern_atom(client.conn(), 0, static_cast<uint16_t>(ACTIVE_WINDOW.size()),
                        ACTIVE_WINDOW.data()),
        nullptr));
    active_window_atom = atom ? atom->atom : XCB_NONE;
    super = *client.keycode_of(XK_Super_L);
    one = *client.keycode_of(XK_1);
    set = 4 * (client.keycode_of(XK_4) ? 4 : 3);
  }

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

  // What a window manager does when a window becomes active.
  void set_active_window(xcb_window_t w) {
    xcb_change_property(client.conn(), XCB_PROP_MODE_REPLACE, client.root(), active_window_atom,
                        XCB_ATOM_WINDOW, 32, 1, &w);
    client.sync();
  }

  void give_focus(xcb_window_t w) {
    xcb_set_input_focus(client.conn(), XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    client.sync();
  }

  // A menu: a top-level titled "Whisker Menu" and a child of it that records focus changes.
  std::pair<xcb_window_t, xcb_window_t> make_menu(uint32_t child_events = 0) {
    xcb_window_t top = make_window(client.root(), 0);
    set_title(top, "Whisker Menu");
    return {top, make_window(top, XCB_EVENT_MASK_FOCUS_CHANGE | child_events)};
  }

  // The event masks that all clients together and this client alone select on the window.
  std::pair<uint32_t, uint32_t> event_masks(xcb_window_t w) {
    auto attributes = reply(xcb_get_window_attributes_reply(
        client.conn(), xcb_get_window_attributes(client.conn(), w), nullptr));
    return attributes ? std::pair(attributes->all_event_masks, attributes->your_event_mask)
                      : std::pair(0u, 0u);
  }
  bool focus_changes_selected(xcb_window_t w) {
    return (event_masks(w).first & XCB_EVENT_MASK_FOCUS_CHANGE) != 0;
  }

  // Starts the program through the proxy and waits until it follows the root's properties.
  void start(XProxyRules rules = {}) {
    proxy = std::make_unique<XProxy>(server.display(), std::move(rules));
    log = std::make_unique<GrabRequestLog>(*proxy);
    run = std::make_unique<TapvaneRun>(proxy->display(), home.path());
    run->check_server(server.display());
    ASSERT_TRUE(run->wait_until_ready()) << run->process().stderr_text();
    ASSERT_TRUE(eventually(
        [&] { return (event_masks(client.root()).first & XCB_EVENT_MASK_PROPERTY_CHANGE) != 0; },
        20s));
    log->mark();
  }

  // Waits for a focus event of the given mode on the window.
  bool wait_focus(xcb_window_t window, uint8_t type, uint8_t mode) {
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      auto event = client.next_event(100ms);
      if (!event || (event->response_type & 0x7f) != type)
        continue;
      auto* focus = reinterpret_cast<xcb_focus_in_event_t*>(event.get());
      if (focus->event == window && focus->mode == mode)
        return true;
    }
    return false;
  }

  // Another client's grabs, each undone again at once.
  bool keyboard_grab_refused(xcb_window_t window) {
    auto reply = testing_support::reply(
        xcb_grab_keyboard_reply(other.conn(),
                                xcb_grab_keyboard(other.conn(), 0, window, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr));
    bool refused = !reply || reply->status != XCB_GRAB_STATUS_SUCCESS;
    if (!refused) {
      xcb_ungrab_keyboard(other.conn(), XCB_CURRENT_TIME);
      other.sync();
    }
    return refused;
  }
  bool bare_key_grab_refused(xcb_window_t window, uint8_t keycode) {
    auto cookie = xcb_grab_key_checked(other.conn(), 0, window, 0, keycode, XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC);
    auto error = testing_support::reply(xcb_request_check(other.conn(), cookie));
    if (!error) {
      xcb_ungrab_key(other.conn(), keycode, window, 0);
      other.sync();
    }
    return error != nullptr;
  }

  XvfbServer server;
  TestClient client{server.display()};
  TestClient other{server.display()};
  TempDir home;
  std::unique_ptr<XProxy> proxy;
  std::unique_ptr<GrabRequestLog> log;
  std::unique_ptr<TapvaneRun> run;
  xcb_atom_t active_window_atom = XCB_NONE;
  uint8_t super = 0;
  uint8_t one = 0;
  size_t set = 0;  // pairs in a bare-hotkey grab set
};

TEST_F(MenuFocus, GrabsMoveOntoTheMenusFocusWindowWhileSuperIsHeld) {
  auto [menu, child] = make_menu();
  give_focus(child);
  start();

  client.press(super);
  ASSERT_TRUE(wait_focus(child, XCB_FOCUS_OUT, XCB_NOTIFY_MODE_GRAB))
      << "no keyboard grab on the child";
  EXPECT_TRUE(keyboard_grab_refused(child));
  EXPECT_TRUE(bare_key_grab_refused(child, one));

  client.release(super);
  ASSERT_TRUE(wait_focus(child, XCB_FOCUS_IN, XCB_NOTIFY_MODE_UNGRAB))
      << "the keyboard grab stayed";
  EXPECT_FALSE(keyboard_grab_refused(child));
  EXPECT_TRUE(eventually([&] { return !bare_key_grab_refused(child, one); }, 20s));
}

TEST_F(MenuFocus, TheTitleOnTheFocusWindowItselfDoesNotCount) {
  xcb_window_t titled = make_window(client.root(), XCB_EVENT_MASK_BUTTON_PRESS);
  set_title(titled, "Whisker Menu");
  give_focus(titled);
  start();

  client.press(super);
  client.press(one);
  // The click shows that the Super press was handled (the grabs come before the click).
  EventLog events{client};
  ASSERT_TRUE(events.wait_for(is(XCB_BUTTON_PRESS, 1)));
  EXPECT_TRUE(other.grab_key_refused(one, 0)) << "no bare grab on the root window";
  EXPECT_FALSE(keyboard_grab_refused(titled)) << "the keyboard was grabbed on the titled window";
  client.release(one);
  client.release(super);
}

// The titled window is listened on for the focus going into a child only while Super is held;
// the menu's own selection on it stays as it was.
TEST_F(MenuFocus, TheTitledFocusWindowIsListenedOnOnlyWhileSuperIsHeld) {
  xcb_window_t titled = make_window(client.root(), XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  set_title(titled, "Whisker Menu");
  give_focus(titled);
  start();
  EXPECT_FALSE(focus_changes_selected(titled));

  client.press(super);
  // The focus is asked for once more behind the new selection, in case it moved meanwhile.
  EXPECT_TRUE(log->wait_for(
      then(focus_test(0), then({times("GrabKey", set), "ChangeWindowAttributes"}, focus_test(0)))))
      << testing::PrintToString(log->runs());
  EXPECT_TRUE(eventually([&] { return focus_changes_selected(titled); }, 20s));

  log->mark();
  client.release(super);
  EXPECT_TRUE(log->wait_for({times("UngrabKey", set), "ChangeWindowAttributes"}))
      << testing::PrintToString(log->runs());
  EXPECT_TRUE(eventually([&] { return !focus_changes_selected(titled); }, 20s));
  EXPECT_EQ(event_masks(titled).second, uint32_t{XCB_EVENT_MASK_STRUCTURE_NOTIFY});
}

// The panel's menu opening while Super is held: the window manager makes it the active window
// while its titled top-level has the focus, and its toolkit moves the focus into a child a
// moment later, without any property change. A digit then clicks in the menu.
TEST_F(MenuFocus, TheFocusSettlingInTheMenusChildTakesTheGrabsThere) {
  xcb_window_t terminal = make_window(client.root(), 0);
  give_focus(terminal);
  start();
  client.press(super);
  ASSERT_TRUE(log->wait_for(then(focus_test(std::nullopt), {times("GrabKey", set)})))
      << testing::PrintToString(log->runs());

  auto [menu, child] = make_menu(XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                 XCB_EVENT_MASK_KEY_PRESS);
  give_focus(menu);
  set_active_window(menu);
  std::this_thread::sleep_for(15ms);  // the toolkit's moment; no assertion depends on it
  give_focus(child);

  ASSERT_TRUE(wait_focus(child, XCB_FOCUS_OUT, XCB_NOTIFY_MODE_GRAB))
      << "no keyboard grab on the child; requests: " << testing::PrintToString(log->runs());
  EXPECT_TRUE(keyboard_grab_refused(child));
  EXPECT_TRUE(bare_key_grab_refused(child, one));
  EXPECT_FALSE(bare_key_grab_refused(client.root(), one));
  EXPECT_TRUE(eventually([&] { return !focus_changes_selected(menu); }, 20s))
      << "still listening on the menu's titled window";

  EventLog events{client};
  client.press(one);
  ASSERT_TRUE(events.wait_for(is(XCB_BUTTON_PRESS, 1)));
  client.release(one);
  ASSERT_TRUE(events.wait_for(is(XCB_BUTTON_RELEASE, 1)));

  // The main loop's own UngrabKeyboard for the click can still be under way here, so the
  // server's grabs tell that the release removed the set.
  client.release(super);
  EXPECT_TRUE(eventually([&] { return !bare_key_grab_refused(child, one); }, 20s));
  EXPECT_TRUE(eventually([&] { return !bare_key_grab_refused(client.root(), one); }, 20s));
  EXPECT_FALSE(keyboard_grab_refused(child));

  events.drain();
  const auto& seen = events.events();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [&](const SeenEvent& e) {
                            return e.type == XCB_BUTTON_PRESS && e.window == child;
                          }),
            1);
  EXPECT_EQ(events.count(XCB_BUTTON_PRESS, 1), 1);
  EXPECT_EQ(events.count(XCB_KEY_PRESS, one), 0) << "the digit was typed into the menu";
}

// The first GetProperty of the window's title waits at the gate.
ReplyRewrite hold_first_title_of(xcb_window_t window, std::shared_ptr<ReplyGate> gate) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  return {RequestKind::core(XCB_GET_PROPERTY),
          [window, taken](std::span<const uint8_t> request, ByteOrder order) {
            return request.size() >= 12 && read_u32(request, 4, order) == window &&
                   read_u32(request, 8, order) == XCB_ATOM_WM_NAME && !taken->exchange(true);
          },
          [gate](std::span<const uint8_t>, std::span<uint8_t>, ByteOrder) { gate->pass(); }};
}

// The toolkit moves the focus into the child while the program still reads the titled
// window's name, so before it listens on that window: the focus is asked for again behind the
// new selection, and the grabs still go on the child.
TEST_F(MenuFocus, TheFocusMovingBeforeTheListeningBeginsIsFollowedToo) {
  auto [menu, child] = make_menu();
  give_focus(menu);
  auto gate = std::make_shared<ReplyGate>();
  start({{hold_first_title_of(menu, gate)}, std::nullopt});
  GateOpener opener{gate};

  client.press(super);
  ASSERT_TRUE(gate->wait_reached(20s)) << "no focus test";
  give_focus(child);
  gate->open();

  ASSERT_TRUE(wait_focus(child, XCB_FOCUS_OUT, XCB_NOTIFY_MODE_GRAB))
      << "no keyboard grab on the child; requests: " << testing::PrintToString(log->runs());
  EXPECT_TRUE(keyboard_grab_refused(child));
  EXPECT_TRUE(bare_key_grab_refused(child, one));
  EXPECT_FALSE(bare_key_grab_refused(client.root(), one));
  client.release(super);
}

// The grabs follow _NET_ACTIVE_WINDOW while Super is held: into a menu, from one menu to
// another (through the root window), and out of the menus back to the root window.
TEST_F(MenuFocus, ActiveWindowChangesMoveTheGrabs) {
  xcb_window_t terminal = make_window(client.root(), XCB_EVENT_MASK_FOCUS_CHANGE);
  auto [menu_a, in_a] = make_menu();
  auto [menu_b, in_b] = make_menu();
  give_focus(terminal);
  start();
  client.press(super);
  ASSERT_TRUE(log->wait_for(then(focus_test(std::nullopt), {times("GrabKey", set)})))
      << testing::PrintToString(log->runs());

  log->mark();
  give_focus(in_a);
  set_active_window(menu_a);
  EXPECT_TRUE(log->wait_for(
      then(focus_test(1), {times("UngrabKey", set), times("GrabKey", set), "GrabKeyboard"})))
      << testing::PrintToString(log->runs());
  ASSERT_TRUE(wait_focus(in_a, XCB_FOCUS_OUT, XCB_NOTIFY_MODE_GRAB));
  EXPECT_TRUE(keyboard_grab_refused(in_a));
  EXPECT_TRUE(bare_key_grab_refused(in_a, one));
  EXPECT_FALSE(bare_key_grab_refused(client.root(), one));

  log->mark();
  give_focus(in_b);
  set_active_window(menu_b);
  EXPECT_TRUE(log->wait_for(
      then(focus_test(1), {times("UngrabKey", set), "UngrabKeyboard", times("GrabKey", set),
                           times("UngrabKey", set), times("GrabKey", set), "GrabKeyboard"})))
      << testing::PrintToString(log->runs());
  ASSERT_TRUE(wait_focus(in_b, XCB_FOCUS_OUT, XCB_NOTIFY_MODE_GRAB));
  EXPECT_TRUE(keyboard_grab_refused(in_b));
  EXPECT_TRUE(bare_key_grab_refused(in_b, one));
  EXPECT_FALSE(bare_key_grab_refused(in_a, one));
  EXPECT_FALSE(bare_key_grab_refused(client.root(), one));

  log->mark();
  give_focus(terminal);
  set_active_window(terminal);
  EXPECT_TRUE(
      log->wait_for(then(focus_test(std::nullopt),
                         {times("UngrabKey", set), "UngrabKeyboard", times("GrabKey", set)})))
      << testing::PrintToString(log->runs());
  EXPECT_TRUE(eventually([&] { return !keyboard_grab_refused(terminal); }, 20s));
  EXPECT_TRUE(eventually([&] { return !bare_key_grab_refused(in_b, one); }, 20s));
  client.release(super);
}

// Property changes that the grabs do not follow. The focus lies in a menu each time, so a
// change that were followed would show in the requests before the next step's own ones (the
// release or the press of Super that comes right after the change).
struct QuietCase {
  std::string name;
  bool in_menu_from_start;  // else the focus moves into the menu only after Super went down
  bool super_held;
  bool active_window;  // else the root's WM_NAME changes
  // The requests after the change and the next step, given the set size.
  std::vector<std::string> (*expected)(size_t set);
};

void PrintTo(const QuietCase& c, std::ostream* os) {
  *os << c.name;
}

class MenuFocusQuiet : public MenuFocus, public testing::WithParamInterface<QuietCase> {};

TEST_P(MenuFocusQuiet, LeavesTheGrabsWhereTheyAre) {
  const QuietCase& c = GetParam();
  xcb_window_t terminal = make_window(client.root(), 0);
  auto [menu, child] = make_menu();
  give_focus(c.in_menu_from_start ? child : terminal);
  start();
  if (c.super_held) {
    client.press(super);
    ASSERT_TRUE(log->wait_for(c.in_menu_from_start
                                  ? then(focus_test(1), {times("GrabKey", set), "GrabKeyboard"})
                                  : then(focus_test(std::nullopt), {times("GrabKey", set)})))
        << testing::PrintToString(log->runs());
  }
  give_focus(child);

  log->mark();
  if (c.active_window) {
    set_active_window(menu);
  } else {
    xcb_change_property(client.conn(), XCB_PROP_MODE_REPLACE, client.root(), XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, 4, "root");
  }
  c.super_held ? client.release(super) : client.press(super);
  EXPECT_TRUE(log->wait_for(c.expected(set))) << testing::PrintToString(log->runs());
  if (!c.super_held)
    client.release(super);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MenuFocusQuiet,
    testing::Values(
        QuietCase{"AnotherRootPropertyChanges", false, true, false,
                  [](size_t set) -> std::vector<std::string> { return {times("UngrabKey", set)}; }},
        QuietCase{"TheActiveWindowChangesWhileNoSuperKeyIsHeld", true, false, true,
                  [](size_t set) {
                    return then(focus_test(1), {times("GrabKey", set), "GrabKeyboard"});
                  }},
        // Only the focus test.
        QuietCase{"TheSameMenuWindowBecomesActiveAgain", true, true, true,
                  [](size_t set) {
                    return then(focus_test(1), {times("UngrabKey", 2 * set), "UngrabKeyboard"});
                  }}),
    [](const auto& p) { return p.param.name; });

}  // namespace
