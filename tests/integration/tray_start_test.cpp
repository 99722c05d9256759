// Starting the tray on a session bus that is missing, broken or without a tray host, and the
// rules that find the bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "dbus_session.hpp"
#include "dbus_watcher.hpp"
#include "tray/tray.hpp"

namespace testing_support {
namespace {

enum class Watcher {
  None,
  WithHost,
  WithoutHost,
  HostPropertyNotBoolean,
  RefusesStandard,
  RefusesOwn
};

struct StartCase {
  const char* name;
  Watcher watcher;
  // The line printed, as a pattern; empty: the tray starts and prints nothing.
  const char* line;
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

std::unique_ptr<TestWatcher> make_watcher(Watcher kind, const std::string& address) {
  WatcherOptions options;
  switch (kind) {
    case Watcher::None:
      return nullptr;
    case Watcher::WithHost:
      break;
    case Watcher::WithoutHost:
      options.host_registered = false;
      break;
    case Watcher::HostPropertyNotBoolean:
      options.host_property_as_string = true;
      break;
    case Watcher::RefusesStandard:
      options.register_error = "org.freedesktop.DBus.Error.AccessDenied";
      break;
    case Watcher::RefusesOwn:
      options.register_error = "org.example.Refused";
      break;
  }
  return std::make_unique<TestWatcher>(address, options);
}

// Starts the tray with the only sender of a fresh channel and gives back what it printed;
// checks the outcome against the expected line.
void start_and_check(const char* line_pattern) {
  auto [sender, receiver] = tapvane::make_loop_channel();
  StderrCapture capture;
  std::optional<tapvane::TrayHandle> tray = tapvane::start_tray(std::nullopt, std::move(sender));
  const std::string printed = capture.finish();
  if (*line_pattern == '\0') {
    EXPECT_TRUE(tray);
    EXPECT_EQ(printed, "");
    tray->stop();
  } else {
    EXPECT_FALSE(tray);
    EXPECT_TRUE(std::regex_match(printed, std::regex(line_pattern))) << printed;
    // The item went with the failed start, and its sender with it.
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now()).status,
              tapvane::LoopReceiver::Status::Closed);
  }
}

class TrayStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(TrayStartTest, PrintsTheLineOfItsKind) {
  DbusDaemon daemon;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", daemon.address());
  auto watcher = make_watcher(GetParam().watcher, daemon.address());
  start_and_check(GetParam().line);
}

const StartCase START_CASES[] = {
    {"WorkingTray", Watcher::WithHost, ""},
    {"NoWatcher", Watcher::None,
     "Трей недоступен \\(failed to register to the StatusNotifierWatcher: "
     "org\\.freedesktop\\.DBus\\.Error\\.ServiceUnknown: .+\\); выход — Ctrl\\+C\\.\n"},
    {"NoHost", Watcher::WithoutHost,
     "Трей недоступен \\(no StatusNotifierHost exists\\); выход — Ctrl\\+C\\.\n"},
    {"HostPropertyNotBoolean", Watcher::HostPropertyNotBoolean,
     "Трей недоступен \\(D-Bus connection error: IsStatusNotifierHostRegistered is not a "
     "boolean\\); выход — Ctrl\\+C\\.\n"},
    {"WatcherRefusesWithStandardError", Watcher::RefusesStandard,
     "Трей недоступен \\(failed to register to the StatusNotifierWatcher: "
     "org\\.freedesktop\\.DBus\\.Error\\.AccessDenied: refused by the test\\); выход — "
     "Ctrl\\+C\\.\n"},
    {"WatcherRefusesWithItsOwnError", Watcher::RefusesOwn,
     "Трей недоступен \\(D-Bus connection error: RegisterStatusNotifierItem failed: "
     "org\\.example\\.Refused: refused by the test\\); выход — Ctrl\\+C\\.\n"},
};

INSTANTIATE_TEST_SUITE_P(Watchers, TrayStartTest, ::testing::ValuesIn(START_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TrayStartNoHostTest, LeavesTheBusWithItsName) {
  DbusDaemon daemon;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", daemon.address());
  TestWatcher watcher(daemon.address(), WatcherOptions{.host_registered = false,
                                                       .host_property_as_string = false,
                                                       .register_error = {}});
  start_and_check("Трей недоступен \\(no StatusNotifierHost exists\\); выход — Ctrl\\+C\\.\n");
  ASSERT_EQ(watcher.registrations().size(), 1u);
  // The connection is closed; the bus lets go of the name once it has seen that.
  BusClient client(daemon.address());
  const auto deadline = Clock::now() + 10s;
  while (client.name_owner(watcher.registrations().front().service) && Clock::now() < deadline) {
  }
  EXPECT_FALSE(client.name_owner(watcher.registrations().front().service));
}

// A handle dropped without a stop (a fatal error later in start-up) lets the service end on its
// own: it leaves the bus, and the item's sender goes with it.
TEST(TrayHandleTest, DroppedWithoutStopEndsTheService) {
  DbusDaemon daemon;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", daemon.address());
  TestWatcher watcher(daemon.address());
  auto [sender, receiver] = tapvane::make_loop_channel();
  {
    std::optional<tapvane::TrayHandle> tray = tapvane::start_tray(std::nullopt, std::move(sender));
    ASSERT_TRUE(tray);
  }
  EXPECT_EQ(receiver.receive_until(Clock::now() + 10s).status,
            tapvane::LoopReceiver::Status::Closed);
  ASSERT_EQ(watcher.registrations().size(), 1u);
  BusClient client(daemon.address());
  const auto deadline = Clock::now() + 10s;
  while (client.name_owner(watcher.registrations().front().service) && Clock::now() < deadline) {
  }
  EXPECT_FALSE(client.name_owner(watcher.registrations().front().service));
}

// A watcher may look at the item before it answers the registration; the start serves the
// item's objects while it waits, so neither side is stuck.
TEST(TrayStartTest, ServesTheItemWhileTheWatcherLooksAtIt) {
  DbusDaemon daemon;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", daemon.address());
  WatcherOptions options;
  options.read_item_before_answering = true;
  TestWatcher watcher(daemon.address(), options);
  start_and_check("");
  ASSERT_EQ(watcher.registrations().size(), 1u);
  EXPECT_EQ(watcher.registrations().front().item_properties, 16);
}

struct AddressCase {
  const char* name;
  const char* address;
  const char* line;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.name;
}

class TrayBadAddressTest : public ::testing::TestWithParam<AddressCase> {};

// A set address is used as it is, even when it cannot work: no other address is tried, so a
// bus in the runtime directory is not reached.
TEST_P(TrayBadAddressTest, FailsWithoutFallingBack) {
  TempDir runtime;
  DbusDaemon daemon(runtime.path() + "/bus");
  TestWatcher watcher(daemon.address());
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::string(GetParam().address));
  start_and_check(GetParam().line);
  EXPECT_EQ(watcher.registrations().size(), 0u);
}

const AddressCase ADDRESS_CASES[] = {
    {"NotAnAddress", "not-a-dbus-address",
     "Трей недоступен \\(D-Bus connection error: invalid bus address 'not-a-dbus-address': no "
     "':' after the transport name\\); выход — Ctrl\\+C\\.\n"},
    {"Empty", "",
     "Трей недоступен \\(D-Bus connection error: invalid bus address '': the address is "
     "empty\\); выход — Ctrl\\+C\\.\n"},
    {"NoSuchSocket", "unix:path=/nonexistent/tapvane-test/bus",
     "Трей недоступен \\(D-Bus connection error: cannot connect to the bus at "
     "'unix:path=/nonexistent/tapvane-test/bus': No such file or directory\\); выход — "
     "Ctrl\\+C\\.\n"},
};

INSTANTIATE_TEST_SUITE_P(Addresses, TrayBadAddressTest, ::testing::ValuesIn(ADDRESS_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A connection that fails only after connecting has begun (TCP is refused asynchronously)
// still ends the start with an error instead of leaving it waiting.
TEST(TrayRefusedConnectionTest, EndsTheStart) {
  // A bound socket that does not listen refuses every connection.
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  socklen_t length = sizeof where;
  ASSERT_EQ(::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&where), &length), 0);
  const std::string address = "tcp:host=127.0.0.1,port=" + std::to_string(ntohs(where.sin_port));
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", address);
  auto started = std::async(std::launch::async, [&] {
    start_and_check(("Трей недоступен \\(D-Bus connection error: cannot connect to the bus at '" +
                     address + "': the connection closed\\); выход — Ctrl\\+C\\.\n")
                        .c_str());
  });
  EXPECT_EQ(started.wait_for(30s), std::future_status::ready);
  started.wait();
  ::close(socket_fd);
}

// Without a usable DBUS_SESSION_BUS_ADDRESS the bus is the socket "bus" in XDG_RUNTIME_DIR.
TEST(TrayRuntimeDirTest, FindsTheBusInTheRuntimeDirectory) {
  for (std::optional<std::string> session_address :
       {std::optional<std::string>(), std::optional<std::string>("unix:path=/tmp/\xff\xfe")}) {
    SCOPED_TRACE(session_address ? "address not UTF-8" : "no address");
    TempDir runtime;
    DbusDaemon daemon(runtime.path() + "/bus");
    TestWatcher watcher(daemon.address());
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", session_address);
    start_and_check("");
    EXPECT_EQ(watcher.registrations().size(), 1u);
  }
}

}  // namespace
}  // namespace testing_support
