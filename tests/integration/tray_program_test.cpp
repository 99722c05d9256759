// The tray of the running program: its menu item ends the program in order, and a desktop
// without a tray only costs a line.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include "dbus_session.hpp"
#include "dbus_watcher.hpp"
#include "event_log.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

// Runs the whole program as a child process on its own X server and session bus, and judges the
// tray from outside by exit status, stderr text, bus names and key grabs. The fixture supplies the
// display and home directory, while each test picks the bus address. A test waits for the program
// to be ready before it reads stderr or acts, then ends it through the tray menu or with SIGINT.
constexpr uint16_t SUPER = 0x40;

WatcherOptions no_host() {
  WatcherOptions options;
  options.host_registered = false;
  return options;
}

class TrayProgram : public testing::Test {
 protected:
  std::map<std::string, std::string> env(const std::string& bus_address) {
    auto values = program_env(server.display(), home.path());
    // Replaces any inherited address, so the program reaches the bus of the test and not the
    // desktop's.
    values["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    return values;
  }

  // Declared before the client, which connects to its display; destruction runs in reverse, so the
  // client goes first.
  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
};

TEST_F(TrayProgram, TheMenuItemEndsTheProgramInOrder) {
  DbusDaemon bus;
  TestWatcher watcher(bus.address());
  TapvaneRun run(env(bus.address()));
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  ASSERT_TRUE(watcher.wait_for_registrations(1));
  const std::string name = watcher.registrations().front().service;
  EXPECT_EQ(name, "org.kde.StatusNotifierItem-" + std::to_string(run.process().pid()) + "-1");

  BusClient host(bus.address());
  // The signature "isvu" takes the item id 1, the event name, a variant and a timestamp. The
  // variant uses up two arguments, its type "i" and its value 0; the final 0u is the timestamp.
  auto clicked = host.call(
      name, "/MenuBar", "com.canonical.dbusmenu", "Event",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "isvu", 1, "clicked", "i", 0, 0u); });
  EXPECT_TRUE(clicked.ok()) << clicked.error_name << ": " << clicked.error_message;
  EXPECT_EQ(run.process().wait_exit(), 0);
  // An exact match, so a line about an unavailable tray would fail here too.
  EXPECT_EQ(run.process().stderr_text(), std::string(USAGE_LINE) + "\n");
  // The shutdown removed the start-up grabs, and the item left the bus with the program.
  const uint8_t one = *client.keycode_of(XK_1);
  // X refuses a grab that another client holds, so success shows the program's grab is gone.
  EXPECT_TRUE(eventually([&] { return !client.grab_key_refused(one, SUPER); }));
  EXPECT_FALSE(host.name_owner(name));
}

TEST_F(TrayProgram, WithoutATrayOnlyALineIsPrinted) {
  struct Case {
    std::string name;
    std::optional<WatcherOptions> watcher;  // none: no watcher on the bus
    std::string reason_start;               // the start of the text in the parentheses
  };
  for (const Case& c : {
           Case{"NoWatcher", std::nullopt, "failed to register to the StatusNotifierWatcher: "},
           Case{"NoHost", no_host(), "no StatusNotifierHost exists"},
       }) {
    SCOPED_TRACE(c.name);
    DbusDaemon bus;
    std::optional<TestWatcher> watcher;
    if (c.watcher)
      watcher.emplace(bus.address(), *c.watcher);
    // Started after the watcher, since the tray looks for one during start-up.
    TapvaneRun run(env(bus.address()));
    ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
    const std::string& err = run.process().stderr_text();
    // Only the start of the reason is compared, as the bus supplies the rest in the NoWatcher
    // case.
    EXPECT_TRUE(err.starts_with("Трей недоступен (" + c.reason_start)) << err;
    EXPECT_TRUE(err.ends_with("); выход — Ctrl+C.\n" + std::string(USAGE_LINE) + "\n")) << err;
    run.process().signal(SIGINT);
    EXPECT_EQ(run.process().wait_exit(), 0);
  }
}

TEST_F(TrayProgram, AnAddressThatIsNoDbusAddressOnlyCostsALine) {
  TapvaneRun run(env("this is not an address"));
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  const std::string& err = run.process().stderr_text();
  EXPECT_TRUE(err.starts_with("Трей недоступен (D-Bus connection error: ")) << err;
  EXPECT_NE(err.find("this is not an address"), std::string::npos) << err;
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
}

TEST_F(TrayProgram, ClicksAndCtrlCGoOnAfterTheBusIsGone) {
  client.open_recording_window();
  EventLog log(client);
  DbusDaemon bus;
  TestWatcher watcher(bus.address());
  TapvaneRun run(env(bus.address()));
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  ASSERT_TRUE(watcher.wait_for_registrations(1));
  EXPECT_TRUE(click_with_super(client, log));
  bus.kill_now();
  // The same click worked before the bus died, so a failure here points to the loss of the bus.
  EXPECT_TRUE(click_with_super(client, log));
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(1s), 0) << "the tray stop must not hang";
}

}  // namespace
