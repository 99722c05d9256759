/*
 * Runs a private Xvfb, drives it as an X client and runs the program under test against it, with
 * checks when the program ends. The server's display name ties the parts together: XvfbServer
 * reads it from the child's stdout, and TestClient, TapvaneRun and query_held_down each connect by
 * it or pass it on. TestClient sends input through XTEST and reads back events and state; calls
 * that end in sync() return only after the server has carried them out, while the fake key and
 * button calls only flush. TapvaneRun's destructor ends the program first, then looks for keys or
 * buttons still held and for sanitizer reports.
 */
#include "x_test_env.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

// The condition is tried before the clock is read, so it runs at least once even with a zero
// timeout. A slow condition can overrun the deadline, since it is never interrupted.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout;;) {
    if (condition())
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
}

XvfbServer::XvfbServer(const std::vector<std::string>& extra_args) {
  // With -displayfd 1 Xvfb picks a free display number itself and writes it to stdout. -noreset
  // keeps the server's state when its last client disconnects, so one client's setup survives
  // until the next connects.
  std::vector<std::string> args{"-displayfd",   "1",         "-screen", "0",
                                "1280x1024x24", "-nolisten", "tcp",     "-noreset"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ =
      std::make_unique<ChildProcess>("/usr/bin/Xvfb", args, std::map<std::string, std::string>{});
  auto deadline = Clock::now() + 20s;
  for (;;) {
    const std::string& out = process_->stdout_text();
    // The number is complete only once its newline has arrived: "12\n" gives ":12", but a partial
    // read of "1" would name another display.
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      display_ = ":" + out.substr(0, nl);
      break;
    }
    if (!process_->running() || Clock::now() > deadline) {
      throw std::runtime_error("Xvfb did not start: " + process_->stderr_text());
    }
    // This text is not expected from Xvfb, so the call serves as a short wait between looks at
    // stdout.
    process_->wait_for_stderr("\x01never", 20ms);
  }
}

// SIGTERM comes first so that Xvfb can remove its lock file and socket; SIGKILL follows only if it
// has not ended within 5 s.
XvfbServer::~XvfbServer() {
  process_->signal(SIGTERM);
  if (!process_->wait_exit(5s)) {
    process_->signal(SIGKILL);
    process_->wait_exit(5s);
  }
}

void XvfbServer::kill_now() {
  process_->signal(SIGKILL);
  process_->wait_exit(5s);
}

TestClient::TestClient(const std::string& display) {
  int screen_number = 0;
  conn_ = xcb_connect(display.c_str(), &screen_number);
  // xcb_connect returns a connection object even when it fails, so the error state has to be asked
  // for; a null check would miss it.
  if (xcb_connection_has_error(conn_)) {
    throw std::runtime_error("test client cannot connect to " + display);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screen_number; ++i)
    xcb_screen_next(&it);
  screen_ = it.data;
  root_ = screen_->root;
}

TestClient::~TestClient() {
  xcb_disconnect(conn_);
}

// Only the first keysym of each keycode is compared, so a symbol reached with Shift is not found.
// With min_keycode 8 and 7 keysyms per keycode, a match at index 210 is row 30, keycode 38. The
// protocol keeps min_keycode at 8 or above, so the count is at most 248 and fits a uint8_t.
std::optional<uint8_t> TestClient::keycode_of(uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto r = reply(xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr));
  if (!r)
    return std::nullopt;
  int per = r->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  int n = xcb_get_keyboard_mapping_keysyms_length(r.get());
  for (int row = 0; per > 0 && row * per < n; ++row) {
    if (syms[row * per] == keysym)
      return static_cast<uint8_t>(setup->min_keycode + row);
  }
  return std::nullopt;
}

void TestClient::clear_keycode(uint8_t keycode) {
  std::vector<xcb_keysym_t> none(4, 0);
  xcb_change_keyboard_mapping(conn_, 1, keycode, 4, none.data());
  sync();
}

// Flushes without waiting for the server, so the key may not be down yet on return. Call sync()
// before asking for state over another connection.
void TestClient::press(uint8_t keycode) {
  xcb_test_fake_input(conn_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(conn_);
}

void TestClient::release(uint8_t keycode) {
  xcb_test_fake_input(conn_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(conn_);
}

void TestClient::button(uint8_t b, bool down) {
  xcb_test_fake_input(conn_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  xcb_flush(conn_);
}

void TestClient::move_pointer(int16_t x, int16_t y) {
  xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
  sync();
}

// A server handles one connection's requests in order, so the answer to this cheap query shows
// that every earlier request has been carried out.
void TestClient::sync() {
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

bool TestClient::grab_key(uint8_t keycode, uint16_t modifiers) {
  auto cookie = xcb_grab_key_checked(conn_, 0, root_, modifiers, keycode, XCB_GRAB_MODE_ASYNC,
                                     XCB_GRAB_MODE_ASYNC);
  xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
  bool ok = error == nullptr;
  std::free(error);
  return ok;
}

// Finds out by trying. A grab that succeeds is undone at once, and synced, so that this client
// does not keep the key from the program under test.
bool TestClient::grab_key_refused(uint8_t keycode, uint16_t modifiers) {
  if (!grab_key(keycode, modifiers))
    return true;
  xcb_ungrab_key(conn_, keycode, root_, modifiers);
  sync();
  return false;
}

xcb_window_t TestClient::open_recording_window() {
  xcb_window_t window = xcb_generate_id(conn_);
  uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  // The values must follow the order of the mask's bits: override-redirect, then the event mask.
  // Override-redirect lets the window be mapped without a window manager stepping in.
  uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                              XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                              XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, screen_->width_in_pixels,
                    screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, mask, values);
  xcb_map_window(conn_, window);
  // The window has to be mapped first, because the server refuses focus to a window that is not
  // viewable.
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  sync();
  return window;
}

Reply<xcb_generic_event_t> TestClient::next_event(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // xcb may have read events into its own queue while waiting for a reply, and poll() on the
    // socket would not show those, so the queue is tried before each wait.
    if (auto* event = xcb_poll_for_event(conn_))
      return reply(event);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || xcb_connection_has_error(conn_))
      return reply<xcb_generic_event_t>(nullptr);
    pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

uint16_t TestClient::pointer_button_mask() {
  auto r = reply(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
  // 0x1f00 covers buttons 1 to 5, with button 1 at 0x100. The failure value 0xffff lies outside
  // that mask, so it cannot pass for a real state.
  return r ? static_cast<uint16_t>(r->mask & 0x1f00) : 0xffff;
}

std::vector<uint8_t> TestClient::keys_down() {
  std::vector<uint8_t> down;
  auto r = reply(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
  if (!r)
    return down;
  for (int k = 0; k < 256; ++k) {
    // The keymap has one bit per keycode: keycode 38 is bit 6 of byte 4.
    if (r->keys[k / 8] & (1 << (k % 8)))
      down.push_back(static_cast<uint8_t>(k));
  }
  return down;
}

// An empty optional means the server could not be asked, which differs from a HeldDown with
// nothing in it.
std::optional<HeldDown> query_held_down(const std::string& display) {
  if (display.empty()) {
    return std::nullopt;  // xcb would take the test's own DISPLAY instead
  }
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display.c_str(), &screen_number);
  // Owned before the error check, because a failed connection object must be released too.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owned(conn, &xcb_disconnect);
  if (xcb_connection_has_error(conn)) {
    return std::nullopt;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i)
    xcb_screen_next(&it);
  auto pointer =
      reply(xcb_query_pointer_reply(conn, xcb_query_pointer(conn, it.data->root), nullptr));
  auto keymap = reply(xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr));
  if (!pointer || !keymap) {
    return std::nullopt;
  }
  HeldDown held;
  held.buttons = static_cast<uint16_t>(pointer->mask & 0x1f00);
  for (int k = 0; k < 256; ++k) {
    if (keymap->keys[k / 8] & (1 << (k % 8)))
      held.keys.push_back(static_cast<uint8_t>(k));
  }
  return held;
}

std::string describe(const HeldDown& held) {
  std::ostringstream text;
  for (int b = 1; b <= 5; ++b) {
    // Shifting 0x80 by the button number gives its mask bit: 0x100 for button 1, 0x1000 for button
    // 5. A mask of 0x500 reads "button 1 button 3 ".
    if (held.buttons & (0x80 << b))
      text << "button " << b << " ";
  }
  for (uint8_t k : held.keys)
    text << "key " << int(k) << " ";
  return text.str();
}

TapvaneRun::TapvaneRun(const std::string& display, const std::string& home)
    : TapvaneRun(program_env(display, home)) {}

TapvaneRun::TapvaneRun(const std::map<std::string, std::string>& env)
    : TapvaneRun(TAPVANE_BINARY, env) {}

TapvaneRun::TapvaneRun(const std::string& binary, const std::map<std::string, std::string>& env)
    : process_(std::make_unique<ChildProcess>(binary, std::vector<std::string>{}, env)) {
  if (auto display = env.find("DISPLAY"); display != env.end())
    check_display_ = display->second;
}

// Failures are recorded with ADD_FAILURE, which does not throw, so the later checks still run. The
// held-key check needs the program to have ended, since a running one may rightly hold keys. The
// exit status is checked only when the program was still running here.
TapvaneRun::~TapvaneRun() {
  if (process_->running()) {
    // The test left it running: the orderly end, which must work like any other.
    process_->signal(SIGINT);
    auto status = process_->wait_exit(10s);
    if (!status) {
      ADD_FAILURE() << "the program did not end within 10 s of Ctrl+C";
      process_->signal(SIGKILL);
      process_->wait_exit(5s);
    } else if (*status != 0) {
      ADD_FAILURE() << "the program ended with status " << *status << " on Ctrl+C:\n"
                    << process_->stderr_text();
    }
  }
  check_nothing_left_down();
  check_no_sanitizer_report();
}

void TapvaneRun::check_no_sanitizer_report() {
  // A sanitized program that finds a fault prints its report and ends, often in a test that
  // only looks at what the program does on the X server.
  const std::string& err = process_->stderr_text();
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "WARNING: ThreadSanitizer", "runtime error: "}) {
    if (err.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the program's sanitizer report:\n" << err;
      return;
    }
  }
}

void TapvaneRun::check_nothing_left_down() {
  // The test's own last releases travel on other connections than this one, so the server may
  // still be taking them: wait for the state to settle.
  auto deadline = Clock::now() + 2s;
  std::optional<HeldDown> left;
  for (;;) {
    left = query_held_down(check_display_);
    if (!left) {
      return;  // the server is gone, and everything held with it
    }
    // Each round queries afresh, so the keys the test expects to stay down are taken out again
    // every time.
    std::erase_if(left->keys, [&](uint8_t k) { return keys_left_down_.contains(k); });
    if (left->empty() || Clock::now() > deadline)
      break;
    ::poll(nullptr, 0, 20);
  }
  if (!left->empty()) {
    ADD_FAILURE() << "left down after the program ended: " << describe(*left);
  }
}

bool TapvaneRun::wait_until_ready(std::chrono::milliseconds timeout) {
  return process_->wait_for_stderr(USAGE_LINE, timeout);
}

}  // namespace testing_support
