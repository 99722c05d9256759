#include "main/bare_grabs.hpp"

#include <algorithm>

namespace tapvane {

namespace {

// After a new watch the focus is asked for again, at most this many times in a row.
constexpr int WATCH_RECHECKS = 4;

// Listens on the focus window when it carries the menu's title itself, and nowhere else.
void update_watch(BareGrabState& state, const FocusVerdict& verdict, GrabPlan& plan) {
  std::optional<xcb_window_t> wanted;
  if (verdict.titled_focus) {
    wanted = verdict.focus;
  }
  if (wanted == state.focus_watch_window) {
    return;
  }
  if (state.focus_watch_window) {
    plan.push_back({GrabStep::UnwatchFocus, *state.focus_watch_window});
  }
  if (wanted) {
    plan.push_back({GrabStep::WatchFocus, *wanted});
  }
  state.focus_watch_window = wanted;
}

bool starts_watch(const GrabPlan& plan) {
  return std::ranges::any_of(
      plan, [](const GrabStep& step) { return step.kind == GrabStep::WatchFocus; });
}

void set_focus_events(const XConnection& conn, xcb_window_t window, uint32_t mask) {
  // Event masks are per client: this sets only our own selection on the other client's
  // window. Unchecked: a window already gone takes no selection, and nothing else depends on it.
  xcb_change_window_attributes(conn.raw(), window, XCB_CW_EVENT_MASK, &mask);
  conn.flush();
}

// A new watch takes effect only once the server has it: a move into the child before that
// would go unseen, so the focus is asked for again behind it.
void carry_out_and_recheck(const EventContext& context, BareGrabState& state, GrabPlan plan) {
  carry_out(context, plan);
  for (int round = 0; round < WATCH_RECHECKS && starts_watch(plan); ++round) {
    plan = plan_following(state, focus_in_whisker_menu(context.conn, context.root), context.root);
    carry_out(context, plan);
  }
}

}  // namespace

GrabPlan plan_arming(BareGrabState& state, const FocusVerdict& verdict, xcb_window_t root) {
  state.bare_grabs_armed = true;
  GrabPlan plan;
  if (verdict.in_menu) {
    state.focus_grab_window = verdict.focus;
    plan = {{GrabStep::GrabSet, verdict.focus}, {GrabStep::GrabKeyboard, verdict.focus}};
  } else {
    state.focus_grab_window.reset();
    plan = {{GrabStep::GrabSet, root}};
  }
  update_watch(state, verdict, plan);
  return plan;
}

GrabPlan plan_disarming(BareGrabState& state, xcb_window_t root) {
  // The root window's set goes first even when the set lies on a menu window.
  GrabPlan plan{{GrabStep::UngrabSet, root}};
  state.bare_grabs_armed = false;
  if (state.focus_grab_window) {
    plan.push_back({GrabStep::UngrabSet, *state.focus_grab_window});
    plan.push_back({GrabStep::UngrabKeyboard});
    plan.push_back({GrabStep::Flush});
  }
  state.focus_grab_window.reset();
  if (state.focus_watch_window) {
    plan.push_back({GrabStep::UnwatchFocus, *state.focus_watch_window});
    state.focus_watch_window.reset();
  }
  return plan;
}

GrabPlan plan_following(BareGrabState& state, const FocusVerdict& verdict, xcb_window_t root) {
  GrabPlan plan;
  if (verdict.in_menu && state.focus_grab_window == verdict.focus) {
    update_watch(state, verdict, plan);
    return plan;
  }
  if (state.focus_grab_window) {
    // Back to the root window first, also on the way from one menu window to another.
    plan.push_back({GrabStep::UngrabSet, *state.focus_grab_window});
    plan.push_back({GrabStep::UngrabKeyboard});
    plan.push_back({GrabStep::Flush});
    plan.push_back({GrabStep::GrabSet, root});
  }
  if (verdict.in_menu) {
    plan.push_back({GrabStep::UngrabSet, root});
    plan.push_back({GrabStep::GrabSet, verdict.focus});
    plan.push_back({GrabStep::GrabKeyboard, verdict.focus});
    state.focus_grab_window = verdict.focus;
  } else {
    state.focus_grab_window.reset();
  }
  update_watch(state, verdict, plan);
  return plan;
}

bool focus_went_into_child(const BareGrabState& state, xcb_window_t event_window, uint8_t detail,
                           uint8_t mode) {
  return state.focus_watch_window == event_window && detail == XCB_NOTIFY_DETAIL_INFERIOR &&
         (mode == XCB_NOTIFY_MODE_NORMAL || mode == XCB_NOTIFY_MODE_WHILE_GRABBED);
}

void grab_bare_hotkeys_on(const XConnection& conn, const HotkeyConfig& config,
                          xcb_window_t window) {
  // Unchecked: a refused pair (another client holds it, or the window is gone) only stays
  // ungrabbed; its error reaches the event thread as an event and is dropped there.
  for (uint8_t keycode : config.hotkey_keycodes) {
    for (uint16_t combo : config.lock_combos) {
      xcb_grab_key(conn.raw(), 0, window, combo, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
  }
  conn.flush();
}

void ungrab_bare_hotkeys_on(const XConnection& conn, const HotkeyConfig& config,
                            xcb_window_t window) {
  for (uint8_t keycode : config.hotkey_keycodes) {
    for (uint16_t combo : config.lock_combos) {
      xcb_ungrab_key(conn.raw(), keycode, window, combo);
    }
  }
  conn.flush();
}

void grab_bare_hotkeys(const EventContext& context) {
  grab_bare_hotkeys_on(context.conn, context.config, context.root);
}

void ungrab_bare_hotkeys(const EventContext& context) {
  ungrab_bare_hotkeys_on(context.conn, context.config, context.root);
}

void grab_keyboard_on(const XConnection& conn, xcb_window_t window) {
  // The menu holds the keyboard itself; only an active grab of ours gets the digits there.
  // Its status does not change what follows, so it is not looked at.
  auto reply = conn.await_reply(xcb_grab_keyboard(conn.raw(), 0, window, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                xcb_grab_keyboard_reply, "GrabKeyboard");
  (void)reply;
  conn.flush();
}

void carry_out(const EventContext& context, const GrabPlan& plan) {
  for (const GrabStep& step : plan) {
    switch (step.kind) {
      case GrabStep::GrabSet:
        grab_bare_hotkeys_on(context.conn, context.config, step.window);
        break;
      case GrabStep::UngrabSet:
        ungrab_bare_hotkeys_on(context.conn, context.config, step.window);
        break;
      case GrabStep::GrabKeyboard:
        grab_keyboard_on(context.conn, step.window);
        break;
      case GrabStep::UngrabKeyboard:
        xcb_ungrab_keyboard(context.conn.raw(), XCB_CURRENT_TIME);
        break;
      case GrabStep::Flush:
        context.conn.flush();
        break;
      case GrabStep::WatchFocus:
        set_focus_events(context.conn, step.window, XCB_EVENT_MASK_FOCUS_CHANGE);
        break;
      case GrabStep::UnwatchFocus:
        set_focus_events(context.conn, step.window, XCB_EVENT_MASK_NO_EVENT);
        break;
    }
  }
}

bool any_key_held(const std::vector<uint8_t>& keycodes, KeyTracker& keys) {
  if (keycodes.empty()) {
    return false;
  }
  auto state = keys.lock();
  for (uint8_t keycode : keycodes) {
    if (state->held_modifiers.contains(keycode)) {
      return true;
    }
  }
  return false;
}

void arm_bare_grabs(const EventContext& context, BareGrabState& state) {
  FocusVerdict verdict = focus_in_whisker_menu(context.conn, context.root);
  carry_out_and_recheck(context, state, plan_arming(state, verdict, context.root));
}

void disarm_bare_grabs(const EventContext& context, BareGrabState& state) {
  carry_out(context, plan_disarming(state, context.root));
}

void follow_focus(const EventContext& context, BareGrabState& state) {
  FocusVerdict verdict = focus_in_whisker_menu(context.conn, context.root);
  carry_out_and_recheck(context, state, plan_following(state, verdict, context.root));
}

}  // namespace tapvane
