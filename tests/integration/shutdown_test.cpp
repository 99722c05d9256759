// The orderly end as the X server sees it: every request of the shutdown, in its order and with
// its fields, and a program that ends only once the server has carried them out, also when the
// server is busy at that moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "dbus_session.hpp"
#include "dbus_watcher.hpp"
#include "event_log.hpp"
#include "x_proxy.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

constexpr uint32_t XK_Control_L = 0xffe3;
constexpr uint16_t SUPER_MASK = 0x40;
// The lock combinations of the start-up grabs, in the order they are made: none, Lock,
// NumLock (Mod2 on Xvfb), both.
constexpr std::array<uint16_t, 4> LOCK_COMBOS = {0, 0x02, 0x10, 0x12};

enum class Quit { CtrlC, TrayMenu };

std::string quit_name(Quit quit) {
  return quit == Quit::CtrlC ? "CtrlC" : "TrayMenu";
}
void PrintTo(Quit quit, std::ostream* out) {
  *out << quit_name(quit);
}

// The process's state letter in /proc (R, S, T ...), or none when it is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size())
    return std::nullopt;
  return text[paren + 2];
}

// The X server stopped (SIGSTOP) until resume() or the end of the scope: to its clients a
// server that is busy elsewhere. The test's own requests would wait as well, so it sends none
// meanwhile.
class ServerPause {
 public:
  explicit ServerPause(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    // Stopped for sure, not merely signalled: nothing it reads from now on is carried out.
    EXPECT_TRUE(eventually([&] { return process_state(pid_) == 'T'; }, 10s));
  }
  ~ServerPause() { resume(); }
  ServerPause(const ServerPause&) = delete;
  ServerPause& operator=(const ServerPause&) = delete;

  void resume() {
    if (pid_ > 0)
      ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The program's surroundings: its own Xvfb and a test client on it with a recording window,
// and for a quit through the tray a session bus with a watcher.
class Desktop {
 public:
  explicit Desktop(bool with_tray) {
    if (with_tray) {
      bus.emplace();
      watcher.emplace(bus->address());
    }
    window = client.open_recording_window();
  }

  std::map<std::string, std::string> env(const std::string& display) const {
    auto values = program_env(display, home.path());
    if (bus)
      values["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    return values;
  }

  // Start-up done, and the tray item registered when there is a tray.
  void wait_until_ready(TapvaneRun& run) {
    ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
    if (watcher) {
      ASSERT_TRUE(watcher->wait_for_registrations(1));
      tray_name = watcher->registrations().front().service;
    }
  }

  // Ctrl+C, or "Выключить" chosen in the tray's menu.
  void quit(TapvaneRun& run, Quit how) {
    if (how == Quit::CtrlC) {
      run.process().signal(SIGINT);
      return;
    }
    ASSERT_TRUE(bus) << "no tray in this desktop";
    BusClient host(bus->address());
    auto clicked =
        host.call(tray_name, "/MenuBar", "com.canonical.dbusmenu", "Event", [](sd_bus_message* m) {
          return sd_bus_message_append(m, "isvu", 1, "clicked", "i", 0, 0u);
        });
    EXPECT_TRUE(clicked.ok()) << clicked.error_name << ": " << clicked.error_message;
  }

  uint8_t key(uint32_t keysym) { return *client.keycode_of(keysym); }

  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  std::optional<DbusDaemon> bus;
  std::optional<TestWatcher> watcher;
  std::string tray_name;
  xcb_window_t window = 0;
};

// ---- A server that is busy while the program ends ----

class BusyServerAtTheEnd : public testing::TestWithParam<Quit> {};

TEST_P(BusyServerAtTheEnd, TheButtonIsReleasedBeforeTheProgramEnds) {
  Desktop desktop(GetParam() == Quit::TrayMenu);
  EventLog log(desktop.client);
  TapvaneRun run(desktop.env(desktop.server.display()));
  desktop.wait_until_ready(run);
  const uint8_t super = desktop.key(XK_Super_L);
  const uint8_t one = desktop.key(XK_1);
  desktop.client.press(super);
  desktop.client.press(one);
  ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_PRESS, 1)));
  {
    ServerPause busy(desktop.server.pid());
    desktop.quit(run, GetParam());
    // A few hundred milliseconds in which the server reads nothing. A program that ends
    // meanwhile takes its releases with it: the server closes a client that has gone without
    // reading what it left in the socket.
    run.process().wait_exit(300ms);
  }
  EXPECT_EQ(run.process().wait_exit(), 0);
  EXPECT_TRUE(run.process().stderr_text().ends_with(std::string(USAGE_LINE) + "\n"))
      << "printed at the end: " << run.process().stderr_text();
  desktop.client.sync();
  EXPECT_EQ(desktop.client.pointer_button_mask(), 0) << "button 1 left down";
  desktop.client.release(one);
  desktop.client.release(super);
}

INSTANTIATE_TEST_SUITE_P(Quits, BusyServerAtTheEnd, testing::Values(Quit::CtrlC, Quit::TrayMenu),
                         [](const auto& p) { return quit_name(p.param); });

TEST(ServerThatNeverAnswers, HoldsTheEndOnlyBriefly) {
  XvfbServer server;
  TempDir home;
  TapvaneRun run(server.display(), home.path());
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  // A click first: the main loop runs (start-up's last steps, which wait for the server, follow
  // the usage line).
  TestClient client(server.display());
  client.open_recording_window();
  EventLog log(client);
  ASSERT_TRUE(click_with_super(client, log));
  ServerPause hung(server.pid());
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(10s), 0) << "a server that does not answer held the end";
  EXPECT_TRUE(run.process().stderr_text().ends_with(std::string(USAGE_LINE) + "\n"))
      << "printed at the end: " << run.process().stderr_text();
}

// ---- The shutdown's requests, as a proxy in front of the server sees them ----

// The program's xcb speaks in the byte order of this machine.
constexpr ByteOrder HOST =
    std::endian::native == std::endian::little ? ByteOrder::little : ByteOrder::big;

// The fields of a request that say what it does, in the words of the expectations below.
uint32_t field32(const RequestRecord& r, std::size_t at) {
  return r.head.size() >= at + 4 ? read_u32(r.head, at, HOST) : 0xffffffff;
}
uint16_t field16(const RequestRecord& r, std::size_t at) {
  return r.head.size() >= at + 2 ? read_u16(r.head, at, HOST) : 0xffff;
}
uint8_t field8(const RequestRecord& r, std::size_t at) {
  return r.head.size() > at ? r.head[at] : 0xff;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string on_resource(const char* request, uint32_t id) {
  return std::string(request) + " " + hex(id);
}
std::string ungrab_keyboard(uint32_t time) {
  return "UngrabKeyboard time=" + std::to_string(time);
}
std::string ungrab_key(uint8_t key, uint32_t window, uint16_t modifiers) {
  return "UngrabKey key=" + std::to_string(key) + " window=" + hex(window) +
         " modifiers=" + hex(modifiers);
}
std::string fake_input(uint8_t type, uint8_t detail, uint32_t time, uint32_t root, uint32_t xy,
                       uint8_t device) {
  return "FakeInput type=" + std::to_string(type) + " detail=" + std::to_string(detail) +
         " time=" + std::to_string(time) + " root=" + hex(root) + " xy=" + hex(xy) +
         " device=" + std::to_string(device);
}
// What the program's injections look like: time CurrentTime, at (0, 0), the core device.
std::string injected(uint8_t type, uint8_t detail, uint32_t root) {
  return fake_input(type, detail, 0, root, 0, 0);
}

constexpr uint8_t KEY_PRESS = 2, KEY_RELEASE = 3, BUTTON_RELEASE = 5;
constexpr uint8_t XTEST_FAKE_INPUT = 2;

std::string step_of(const RequestRecord& r) {
  if (r.extension == "XTEST" && r.minor == XTEST_FAKE_INPUT) {
    return fake_input(field8(r, 4), field8(r, 5), field32(r, 8), field32(r, 12), field32(r, 24),
                      field8(r, 35));
  }
  switch (r.major) {
    case XCB_DESTROY_WINDOW:
      return on_resource("DestroyWindow", field32(r, 4));
    case XCB_UNMAP_WINDOW:
      return on_resource("UnmapWindow", field32(r, 4));
    case XCB_FREE_GC:
      return on_resource("FreeGC", field32(r, 4));
    case XCB_CLOSE_FONT:
      return on_resource("CloseFont", field32(r, 4));
    case XCB_FREE_COLORMAP:
      return on_resource("FreeColormap", field32(r, 4));
    case XCB_UNGRAB_KEYBOARD:
      return ungrab_keyboard(field32(r, 4));
    case XCB_UNGRAB_KEY:
      return ungrab_key(field8(r, 1), field32(r, 4), field16(r, 8));
    case XCB_GET_INPUT_FOCUS:
      return "GetInputFocus";
    default:
      return "request " + std::to_string(r.major) + "." + std::to_string(r.minor) + " " +
             r.extension;
  }
}

// What the program made at start-up that its shutdown frees, as its requests name them.
struct MadeAtStartUp {
  std::optional<uint32_t> overlay;   // CreateWindow
  std::optional<uint32_t> colormap;  // CreateColormap
  std::optional<uint32_t> font;      // OpenFont
  std::optional<uint32_t> text_gc;   // CreateGC with a font: the warning text's
};

MadeAtStartUp made_at_start_up(const std::vector<RequestRecord>& requests) {
  MadeAtStartUp made;
  for (const RequestRecord& r : requests) {
    if (r.major == XCB_CREATE_WINDOW && !made.overlay)
      made.overlay = field32(r, 4);
    if (r.major == XCB_CREATE_COLORMAP && !made.colormap)
      made.colormap = field32(r, 4);
    if (r.major == XCB_OPEN_FONT && !made.font)
      made.font = field32(r, 4);
    if (r.major == XCB_CREATE_GC && (field32(r, 12) & XCB_GC_FONT) && !made.text_gc)
      made.text_gc = field32(r, 4);
  }
  return made;
}

// The highest keycode without keysyms: where the program taps before it releases a modifier.
std::optional<uint8_t> spare_keycode(TestClient& client) {
  const xcb_setup_t* setup = xcb_get_setup(client.conn());
  auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto map = reply(xcb_get_keyboard_mapping_reply(
      client.conn(), xcb_get_keyboard_mapping(client.conn(), setup->min_keycode, count), nullptr));
  if (!map)
    return std::nullopt;
  const int per = map->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  for (int row = count - 1; row >= 0; --row) {
    if (std::all_of(syms + row * per, syms + (row + 1) * per, [](auto s) { return s == 0; }))
      return static_cast<uint8_t>(setup->min_keycode + row);
  }
  return std::nullopt;
}

// What the user has done when the quit comes.
enum class Scene {
  Idle,
  SuperOneHeld,         // a drag: button 1 down, Super released by the program
  ScrollModeSuperHeld,  // Super+4 pressed and 4 let go: scroll mode on, Super still held
  CtrlAndSuperHeld,     // both held, neither released by the program yet
};

struct ShutdownCase {
  std::string name;
  Scene scene;
  Quit quit;
  bool without_pictures = false;  // a copy of the program without its pictures: the warning text
  bool unmap = false;             // the overlay is mapped at the quit
  // Held modifiers that the first button release lets go of (after a tap of the spare key),
  // and those that are released once more at the very end; the program walks both sets in
  // keycode order.
  std::vector<uint32_t> released_first;
  std::vector<uint32_t> released_last;
};

void PrintTo(const ShutdownCase& c, std::ostream* out) {
  *out << c.name;
}

class ShutdownRequests : public testing::TestWithParam<ShutdownCase> {
 protected:
  std::vector<uint8_t> keycodes(const std::vector<uint32_t>& keysyms) {
    std::vector<uint8_t> codes;
    for (uint32_t keysym : keysyms)
      codes.push_back(desktop.key(keysym));
    std::sort(codes.begin(), codes.end());
    return codes;
  }

  // Every shutdown request, from the overlay's end to the last round trip.
  std::vector<std::string> expected_steps(const MadeAtStartUp& made) {
    const ShutdownCase& c = GetParam();
    const xcb_window_t root = desktop.client.root();
    std::vector<std::string> steps;
    if (c.unmap)
      steps.push_back(on_resource("UnmapWindow", *made.overlay));
    steps.push_back(on_resource("DestroyWindow", *made.overlay));
    if (made.text_gc && made.font) {
      steps.push_back(on_resource("FreeGC", *made.text_gc));
      steps.push_back(on_resource("CloseFont", *made.font));
    }
    if (made.colormap)
      steps.push_back(on_resource("FreeColormap", *made.colormap));
    for (uint8_t button = 1; button <= 3; ++button) {
      steps.push_back(ungrab_keyboard(0));
      if (button == 1 && !c.released_first.empty()) {
        if (auto spare = spare_keycode(desktop.client)) {
          steps.push_back(injected(KEY_PRESS, *spare, root));
          steps.push_back(injected(KEY_RELEASE, *spare, root));
        }
        for (uint8_t key : keycodes(c.released_first))
          steps.push_back(injected(KEY_RELEASE, key, root));
      }
      steps.push_back(injected(BUTTON_RELEASE, button, root));
    }
    for (uint8_t key : keycodes(c.released_last))
      steps.push_back(injected(KEY_RELEASE, key, root));
    for (uint32_t digit : {XK_1, XK_2, XK_3, XK_4}) {
      for (uint16_t combo : LOCK_COMBOS)
        steps.push_back(ungrab_key(desktop.key(digit), root, combo | SUPER_MASK));
    }
    steps.push_back("GetInputFocus");
    return steps;
  }

  // Sets the scene; the keys the test holds at the end are let go in release_held().
  void set_scene(Scene scene, const MadeAtStartUp& made) {
    TestClient& client = desktop.client;
    switch (scene) {
      case Scene::Idle:
        return;
      case Scene::SuperOneHeld:
        hold(XK_Super_L);
        hold(XK_1);
        ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_PRESS, 1)));
        return;
      case Scene::ScrollModeSuperHeld: {
        hold(XK_Super_L);
        const uint8_t four = desktop.key(XK_4);
        client.press(four);
        client.release(four);
        ASSERT_TRUE(made.overlay);
        ASSERT_TRUE(eventually(
            [&] {
              auto attributes = reply(xcb_get_window_attributes_reply(
                  client.conn(), xcb_get_window_attributes(client.conn(), *made.overlay), nullptr));
              return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            },
            30s))
            << "scroll mode did not start";
        return;
      }
      case Scene::CtrlAndSuperHeld:
        hold(XK_Control_L);
        hold(XK_Super_L);
        // The first Super down makes the program grab the bare hotkeys, the last of them 4
        // under NumLock and Lock: once that grab has gone out, the program has seen both keys
        // and sent all of those grabs.
        ASSERT_TRUE(eventually(
            [&] {
              const auto requests = program_requests();
              return std::any_of(requests.begin(), requests.end(), [&](const RequestRecord& r) {
                return r.major == XCB_GRAB_KEY && field8(r, 10) == desktop.key(XK_4) &&
                       field16(r, 8) == 0x12;
              });
            },
            30s));
        return;
    }
  }

  void hold(uint32_t keysym) {
    held.push_back(desktop.key(keysym));
    desktop.client.press(held.back());
  }

  void release_held() {
    for (auto key = held.rbegin(); key != held.rend(); ++key)
      desktop.client.release(*key);
    desktop.client.sync();
  }

  // The program's own requests so far (it is the proxy's first connection).
  std::vector<RequestRecord> program_requests() { return proxy.requests_of(1); }

  Desktop desktop{GetParam().quit == Quit::TrayMenu};
  XProxy proxy{desktop.server.display()};
  EventLog log{desktop.client};
  std::vector<uint8_t> held;
};

TEST_P(ShutdownRequests, AllStepsInOrderThenARoundTrip) {
  const ShutdownCase& c = GetParam();
  std::optional<TempDir> bare;
  std::string binary = TAPVANE_BINARY;
  if (c.without_pictures) {
    bare.emplace();
    binary = bare->path() + "/tapvane";
    std::filesystem::copy_file(TAPVANE_BINARY, binary);
  }
  {
    TapvaneRun run(binary, desktop.env(proxy.display()));
    run.check_server(desktop.server.display());
    desktop.wait_until_ready(run);
    // The overlay is made after the usage line, and the event thread's own start (it watches
    // the root window's properties) runs beside it: only then is the program quiet.
    const xcb_window_t root = desktop.client.root();
    ASSERT_TRUE(eventually(
        [&] {
          const auto requests = program_requests();
          return made_at_start_up(requests).overlay.has_value() &&
                 std::any_of(requests.begin(), requests.end(), [&](const RequestRecord& r) {
                   return r.major == XCB_CHANGE_WINDOW_ATTRIBUTES && field32(r, 4) == root;
                 });
        },
        30s))
        << "start-up did not end";
    set_scene(c.scene, made_at_start_up(program_requests()));
    if (HasFatalFailure())
      return;
    const std::string printed = run.process().stderr_text();
    desktop.quit(run, c.quit);
    ASSERT_EQ(run.process().wait_exit(), 0);
    EXPECT_EQ(run.process().stderr_text(), printed) << "the shutdown printed something";
    const MadeAtStartUp made = made_at_start_up(program_requests());
    ASSERT_EQ(made.text_gc.has_value(), c.without_pictures);

    std::vector<RequestRecord> requests = program_requests();
    // The shutdown begins where the overlay goes: its unmap, or else its destruction.
    auto destroy = std::find_if(requests.begin(), requests.end(), [&](const RequestRecord& r) {
      return r.major == XCB_DESTROY_WINDOW;
    });
    ASSERT_NE(destroy, requests.end()) << "the overlay was never destroyed";
    auto first = destroy - (c.unmap && destroy != requests.begin() ? 1 : 0);
    std::vector<std::string> steps;
    std::transform(first, requests.end(), std::back_inserter(steps), step_of);
    EXPECT_EQ(steps, expected_steps(made));
    release_held();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ShutdownRequests,
    testing::Values(
        ShutdownCase{
            "CtrlCMidDrag", Scene::SuperOneHeld, Quit::CtrlC, false, false, {}, {XK_Super_L}},
        ShutdownCase{"TrayMenuInScrollModeWithSuperHeld",
                     Scene::ScrollModeSuperHeld,
                     Quit::TrayMenu,
                     false,
                     true,
                     {XK_Super_L},
                     {XK_Super_L}},
        ShutdownCase{"CtrlCWithCtrlAndSuperHeld",
                     Scene::CtrlAndSuperHeld,
                     Quit::CtrlC,
                     false,
                     false,
                     {XK_Control_L, XK_Super_L},
                     {XK_Control_L, XK_Super_L}},
        ShutdownCase{"CtrlCWithTheWarningText", Scene::Idle, Quit::CtrlC, true, false, {}, {}}),
    [](const auto& p) { return p.param.name; });

}  // namespace
