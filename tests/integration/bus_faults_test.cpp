// The session bus under the running program: the watcher goes away and comes back, then the
// bus itself dies. The core must not notice, the item must find every new watcher, and Ctrl+C
// must still end the program at once.
#include <gtest/gtest.h>
#include <signal.h>

#include "dbus_session.hpp"
#include "dbus_values.hpp"
#include "dbus_watcher.hpp"
#include "event_log.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

class BusFaults : public testing::Test {
 protected:
  void SetUp() override {
    client.open_recording_window();
    auto env = program_env(server.display(), home.path());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    run.emplace(env);
    ASSERT_TRUE(run->wait_until_ready()) << run->process().stderr_text();
    ASSERT_TRUE(watcher->wait_for_registrations(1));
    item_name = watcher->registrations().front().service;
    item_owner = watcher->registrations().front().sender;
  }

  // Super+1 still clicks: the core works whatever the bus does.
  void expect_click() { EXPECT_TRUE(click_with_super(client, log)); }

  XvfbServer server;
  TestClient client{server.display()};
  EventLog log{client};
  TempDir home;
  DbusDaemon bus;
  std::unique_ptr<TestWatcher> watcher = std::make_unique<TestWatcher>(bus.address());
  std::optional<TapvaneRun> run;
  std::string item_name;
  std::string item_owner;
};

TEST_F(BusFaults, TheItemFindsEachNewWatcherAndTheCoreOutlivesTheBus) {
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("watcher restart " + std::to_string(restart));
    watcher.reset();
    expect_click();
    watcher = std::make_unique<TestWatcher>(bus.address());
    ASSERT_TRUE(watcher->wait_for_registrations(1)) << "the item did not register again";
    const Registration again = watcher->registrations().front();
    EXPECT_EQ(again.service, item_name);
    EXPECT_EQ(again.sender, item_owner) << "registered from another connection";
    EXPECT_EQ(watcher->registrations().size(), 1u);
    expect_click();
  }
  // The item still answers as a host expects.
  {
    BusClient host(bus.address());
    CallResult title =
        host.get_property(item_name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title");
    ASSERT_TRUE(title.ok()) << title.error_name << ": " << title.error_message;
    EXPECT_EQ(read_value_text(title.reply.get()), "<s:\"Tapvane\">");
  }

  bus.kill_now();
  expect_click();
  const std::string start_up_lines = run->process().stderr_text();
  run->process().signal(SIGINT);
  const auto asked = Clock::now();
  auto status = run->process().wait_exit(1s * SANITIZER_SLOWDOWN);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  RecordProperty("exit_ms", static_cast<int>(took.count()));
  ASSERT_TRUE(status) << "still running " << took.count() << " ms after Ctrl+C";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(run->process().stderr_text(), start_up_lines);
}

// A bus that hangs (stopped, its socket still open) holds nothing up either.
TEST_F(BusFaults, ABusThatStopsAnsweringHoldsNothingUp) {
  ASSERT_EQ(::kill(bus.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{bus.pid()};
  expect_click();
  const std::string start_up_lines = run->process().stderr_text();
  run->process().signal(SIGINT);
  auto status = run->process().wait_exit(1s * SANITIZER_SLOWDOWN);
  ASSERT_TRUE(status) << "Ctrl+C waits for the stopped bus";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(run->process().stderr_text(), start_up_lines);
}

}  // namespace
