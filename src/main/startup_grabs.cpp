/*
 * Takes the hotkeys as passive grabs on the root window and gives them back at shutdown. The list
 * returned by the first step holds only the grabs the server accepted, and the second step walks
 * that list, so refused combinations are not ungrabbed.
 */
#include "main/startup_grabs.hpp"

#include "common/console.hpp"

namespace tapvane {

std::string grab_refused_line(uint8_t keycode, const std::string& x_error) {
  return "Не удалось захватить клавишу " + std::to_string(keycode) + " (" + x_error +
         "). Возможно, сочетание занято окружением рабочего стола.";
}

Result<std::vector<KeyGrab>> grab_startup_hotkeys(const XConnection& conn, xcb_window_t root,
                                                  const std::vector<uint8_t>& hotkey_keycodes,
                                                  const std::vector<uint16_t>& lock_combos,
                                                  uint16_t super_mask) {
  std::vector<KeyGrab> grabs;
  for (uint8_t keycode : hotkey_keycodes) {
    for (uint16_t combo : lock_combos) {
      // A passive grab matches the exact modifier state, hence one grab per lock combination:
      // combo 0x12 with Super mask 0x40 gives 0x52.
      const auto modifiers = static_cast<uint16_t>(combo | super_mask);
      // Checked before every grab, so that a dead connection ends start-up instead of printing a
      // refusal for each combination.
      if (auto broken = conn.connection_error()) {
        return fail(*broken);
      }
      // Not owner_events: the digit must reach only this program while the grab holds.
      auto cookie = xcb_grab_key_checked(conn.raw(), 0, root, modifiers, keycode,
                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (auto outcome = conn.await_outcome(cookie, "GrabKey"); !outcome) {
        print_line(grab_refused_line(keycode, outcome.error().message()));
        // Only this combination is lost; the key's other lock combinations are still tried.
        continue;
      }
      grabs.push_back(KeyGrab{keycode, modifiers});
    }
  }
  return grabs;
}

void ungrab_startup_hotkeys(const XConnection& conn, xcb_window_t root,
                            const std::vector<KeyGrab>& grabs) {
  for (const KeyGrab& grab : grabs) {
    // Only queued here: the caller has to flush.
    xcb_ungrab_key(conn.raw(), grab.keycode, root, grab.modifiers);
  }
}

}  // namespace tapvane
