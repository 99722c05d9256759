// The passive grabs of Super+1..4 on the root window, made once at start-up under every
// lock combination (so that CapsLock or NumLock being on does not defeat the hotkeys).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "main/hotkey_config.hpp"
#include "x11/connection.hpp"

namespace tapvane {

std::string grab_refused_line(uint8_t keycode, const std::string& x_error);

// Grabs every hotkey under every lock combination or-ed with the Super mask, waiting for each
// verdict; a refused grab prints its line and start-up goes on. Fails only when a grab cannot
// be sent at all.
Result<std::vector<KeyGrab>> grab_startup_hotkeys(const XConnection& conn, xcb_window_t root,
                                                  const std::vector<uint8_t>& hotkey_keycodes,
                                                  const std::vector<uint16_t>& lock_combos,
                                                  uint16_t super_mask);

// Removes the start-up grabs in the order made; nothing waits for the outcome.
void ungrab_startup_hotkeys(const XConnection& conn, xcb_window_t root,
                            const std::vector<KeyGrab>& grabs);

}  // namespace tapvane
