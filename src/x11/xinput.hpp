// XInput 2 set-up: the raw key events that follow the physical keyboard whatever grabs are in
// force, and the XTEST slave keyboard, whose raw events include the program's own injections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "x11/connection.hpp"

namespace tapvane {

inline constexpr const char* XINPUT_TOO_OLD = "нужен XInput 2.1+";

struct InputDevice {
  uint16_t id;
  uint16_t type;     // 1 master pointer, 2 master keyboard, 3 slave pointer, 4 slave keyboard
  std::string name;  // bytes as the server gives them
};

// 2.1 and later pass, and so does every major version above 2.
Result<void> check_xinput_version(uint16_t major, uint16_t minor);
// The first slave keyboard whose name holds "XTEST".
std::optional<uint16_t> xtest_keyboard_in(const std::vector<InputDevice>& devices);

// Requires XInput 2.1+ and selects raw key press and release from all devices on the root
// window, waiting until the server has taken the selection.
Result<void> require_xinput_raw_keys(const XConnection& conn, xcb_window_t root);
// Never fails: every failure means no XTEST keyboard is known.
std::optional<uint16_t> find_xtest_keyboard(const XConnection& conn);

// A raw key event as the event thread reads it.
struct RawKeyEvent {
  bool press;       // XI_RawKeyPress, else XI_RawKeyRelease
  uint8_t keycode;  // the low 8 bits of detail
  uint16_t source;  // the device that produced it
};
// Decodes an event if it is an XInput raw key press or release (xinput_opcode: the
// extension's major opcode); the bytes are the event as xcb delivers it.
std::optional<RawKeyEvent> decode_raw_key_event(const uint8_t* bytes, size_t length,
                                                uint8_t xinput_opcode);

}  // namespace tapvane
