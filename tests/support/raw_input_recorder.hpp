// A test client that watches, through XInput 2 raw events on the root window, every key and
// button event that reaches the server from any device, in the order the server handled them.
// Raw events come whatever the grabs and focus, and also for releases of keys that are not
// down, so they show exactly what a client injected through XTEST.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

enum class RawKind : uint16_t {
  KeyPress = 13,
  KeyRelease = 14,
  ButtonPress = 15,
  ButtonRelease = 16
};

// One raw event: what happened, and through which device.
struct RawInputEvent {
  RawKind kind;
  uint32_t detail;    // keycode or button number
  uint16_t deviceid;  // the device the copy was delivered for (slave or master)
  uint16_t sourceid;  // the slave device that produced it
};

// What was sent, without the device: one per injection.
struct RawInput {
  RawKind kind;
  uint32_t detail;
  bool operator==(const RawInput&) const = default;
};

inline RawInput key_press(uint32_t keycode) {
  return {RawKind::KeyPress, keycode};
}
inline RawInput key_release(uint32_t keycode) {
  return {RawKind::KeyRelease, keycode};
}
inline RawInput button_press(uint32_t button) {
  return {RawKind::ButtonPress, button};
}
inline RawInput button_release(uint32_t button) {
  return {RawKind::ButtonRelease, button};
}

void PrintTo(const RawInput& input, std::ostream* os);

class RawInputRecorder {
 public:
  explicit RawInputRecorder(const std::string& display);
  ~RawInputRecorder();
  RawInputRecorder(const RawInputRecorder&) = delete;
  RawInputRecorder& operator=(const RawInputRecorder&) = delete;

  // Every raw event the server has sent so far, oldest first, and forgets them. It makes a round
  // trip first, so it holds everything caused by requests that the server had handled before:
  // make a round trip on the sending connection first.
  std::vector<RawInputEvent> take_all();
  // The same, one entry per event the server processed: the slave device's copies only (the
  // master's copy of each repeats it).
  std::vector<RawInput> take();

  // The device id of the XTEST slave keyboard ("Virtual core XTEST keyboard"), if any.
  std::optional<uint16_t> xtest_keyboard_id();

 private:
  xcb_connection_t* conn_ = nullptr;
  uint8_t xinput_opcode_ = 0;
};

// A round trip on any connection; false when the connection has failed.
bool round_trip(xcb_connection_t* conn);

// True when this connection cannot grab the keyboard on the root window because another client
// holds a grab; a grab that succeeds is given up again at once.
bool keyboard_grab_refused(xcb_connection_t* conn, xcb_window_t root);

}  // namespace testing_support
