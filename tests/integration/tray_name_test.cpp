// The tray's bus name counts the starts of the process: the first one ends in "-1". Its own
// executable, so that no other start in the process comes first.
#include <gtest/gtest.h>

#include <unistd.h>

#include "dbus_session.hpp"
#include "dbus_watcher.hpp"
#include "tray/tray.hpp"

namespace testing_support {
namespace {

TEST(TrayNameTest, EndsInTheProcessIdAndTheNumberOfTheStart) {
  DbusDaemon daemon;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", daemon.address());
  TestWatcher watcher(daemon.address());
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
  BusClient client(daemon.address());
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto [sender, receiver] = tapvane::make_loop_channel();
    auto tray = tapvane::start_tray(std::nullopt, sender);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(watcher.wait_for_registrations(static_cast<size_t>(start)));
    const Registration registration = watcher.registrations().back();
    EXPECT_EQ(registration.service, prefix + std::to_string(start));
    EXPECT_EQ(client.name_owner(registration.service), registration.sender);
    tray->stop();
  }
  // A name that another connection holds without letting it go is an error of the bus kind;
  // the start that met it still counted.
  const std::string taken = prefix + "3";
  CallResult request = client.call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "su", taken.c_str(), 0u); });
  ASSERT_TRUE(request.ok()) << request.error_name;
  {
    auto [sender, receiver] = tapvane::make_loop_channel();
    StderrCapture capture;
    EXPECT_FALSE(tapvane::start_tray(std::nullopt, sender));
    EXPECT_EQ(capture.finish(),
              "Трей недоступен (D-Bus connection error: cannot request the name " + taken +
                  ": it stays with another connection (answer 3)); выход — Ctrl+C.\n");
  }
  auto [sender, receiver] = tapvane::make_loop_channel();
  auto tray = tapvane::start_tray(std::nullopt, sender);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(watcher.wait_for_registrations(3));
  EXPECT_EQ(watcher.registrations().back().service, prefix + "4");
  tray->stop();
}

}  // namespace
}  // namespace testing_support
