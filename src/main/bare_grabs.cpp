#include "main/bare_grabs.hpp"

namespace tapvane {

GrabPlan plan_arming(BareGrabState& state, const FocusVerdict& verdict, xcb_window_t root) {
  state.bare_grabs_armed = true;
  if (verdict.in_menu) {
    state.focus_grab_window = verdict.focus;
    return {{GrabStep::GrabSet, verdict.focus}, {GrabStep::GrabKeyboard, verdict.focus}};
  }
  state.focus_grab_window.reset();
  return {{GrabStep::GrabSet, root}};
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
  return plan;
}

GrabPlan plan_following(BareGrabState& state, const FocusVerdict& verdict, xcb_window_t root) {
  GrabPlan plan;
  if (verdict.in_menu && state.focus_grab_window == verdict.focus) {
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
  return plan;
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
  carry_out(context, plan_arming(state, verdict, context.root));
}

void disarm_bare_grabs(const EventContext& context, BareGrabState& state) {
  carry_out(context, plan_disarming(state, context.root));
}

void follow_focus(const EventContext& context, BareGrabState& state) {
  FocusVerdict verdict = focus_in_whisker_menu(context.conn, context.root);
  carry_out(context, plan_following(state, verdict, context.root));
}

}  // namespace tapvane
