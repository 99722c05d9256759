// A private X server for a test, a test client on it, and the program started on it.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process.hpp"
#include "x11/connection.hpp"

namespace testing_support {

// Xvfb on a free display (found by -displayfd), killed by the destructor.
class XvfbServer {
 public:
  explicit XvfbServer(const std::vector<std::string>& extra_args = {});
  ~XvfbServer();
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_->pid(); }
  // Ends the server at once, as a crash would.
  void kill_now();

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

template <class T>
using Reply = tapvane::XcbReply<T>;

template <class T>
Reply<T> reply(T* raw) {
  return Reply<T>(raw);
}

// The test's own client connection: it plays the user's keyboard (through XTEST, the same
// road that a keyboard's events take), other desktop clients, and the observer.
class TestClient {
 public:
  explicit TestClient(const std::string& display);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return root_; }
  xcb_screen_t* screen() const { return screen_; }

  // Lowest keycode whose first keysym is the given one.
  std::optional<uint8_t> keycode_of(uint32_t keysym);
  // Replaces every keysym of the keycode by NoSymbol.
  void clear_keycode(uint8_t keycode);

  void press(uint8_t keycode);
  void release(uint8_t keycode);
  void button(uint8_t button, bool press);
  void move_pointer(int16_t x, int16_t y);
  // A round trip: everything sent before has been processed by the server.
  void sync();

  // True when the server refuses a GrabKey of this client (somebody else holds it); a
  // successful test grab is removed again at once.
  bool grab_key_refused(uint8_t keycode, uint16_t modifiers);
  // Holds a passive grab until the client goes away; true on success.
  bool grab_key(uint8_t keycode, uint16_t modifiers);

  // A mapped window over the whole screen with the input focus, recording key, button and
  // motion events.
  xcb_window_t open_recording_window();
  // The next event within the timeout (errors included), or none.
  Reply<xcb_generic_event_t> next_event(std::chrono::milliseconds timeout);

  // Pointer buttons held down (QueryPointer mask) and keys down (QueryKeymap).
  uint16_t pointer_button_mask();
  std::vector<uint8_t> keys_down();

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
};

// Whether the condition comes true within the time: for the server's state as other
// connections than the test's own change it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 2s);

// Keysyms the tests use.
inline constexpr uint32_t XK_1 = 0x31, XK_2 = 0x32, XK_3 = 0x33, XK_4 = 0x34;
inline constexpr uint32_t XK_Super_L = 0xffeb, XK_Super_R = 0xffec, XK_Num_Lock = 0xff7f;

// What an X server reports held down: pointer buttons 1 to 5 (the QueryPointer mask bits
// 0x100..0x1000) and keys (QueryKeymap).
struct HeldDown {
  uint16_t buttons = 0;
  std::vector<uint8_t> keys;
  bool empty() const { return buttons == 0 && keys.empty(); }
};
// None when the display cannot be reached (the server is gone).
std::optional<HeldDown> query_held_down(const std::string& display);
std::string describe(const HeldDown& held);

// The program under test, started on a display with a home of its own.
//
// Every run ends with the stuck-state check: the destructor makes sure the program has ended (a
// run still going gets Ctrl+C and must end in order, with status 0), then asks the X server
// whether a pointer button or a key is still down, and fails the test on anything that the test
// did not declare with leaves_key_down. A server that is gone is not asked. A sanitizer report
// on the program's standard error fails the test too.
class TapvaneRun {
 public:
  TapvaneRun(const std::string& display, const std::string& home);
  TapvaneRun(const std::map<std::string, std::string>& env);
  // Another copy of the program than the build's own (an installed one, or one without its
  // pictures beside it).
  TapvaneRun(const std::string& binary, const std::map<std::string, std::string>& env);
  ~TapvaneRun();
  TapvaneRun(const TapvaneRun&) = delete;
  TapvaneRun& operator=(const TapvaneRun&) = delete;

  ChildProcess& process() { return *process_; }
  // Waits for the usage line: start-up has finished (the main loop comes next).
  bool wait_until_ready(std::chrono::milliseconds timeout = 10s);

  // The test itself holds this key down at the end; the check does not count it.
  void leaves_key_down(uint8_t keycode) { keys_left_down_.insert(keycode); }
  // The server to check, when DISPLAY names a proxy in front of it (the default: DISPLAY).
  void check_server(std::string display) { check_display_ = std::move(display); }

 private:
  void check_nothing_left_down();
  void check_no_sanitizer_report();

  std::unique_ptr<ChildProcess> process_;
  std::string check_display_;
  std::set<uint8_t> keys_left_down_;
};

inline constexpr const char* USAGE_LINE =
    "Win+1 — ЛКМ, Win+2 — СКМ, Win+3 — ПКМ, Win+4 — режим прокрутки. Выход: меню трея или "
    "Ctrl+C.";

}  // namespace testing_support
