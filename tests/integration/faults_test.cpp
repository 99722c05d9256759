// Faults: the X server killed under the running program, and Ctrl+C at awkward moments of
// start-up and shutdown. Each case runs against its own Xvfb (and bus), started here.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "dbus_session.hpp"
#include "dbus_watcher.hpp"
#include "event_log.hpp"
#include "reply_gate.hpp"
#include "x_proxy.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

constexpr uint16_t SUPER = 0x40;
constexpr uint32_t XK_a = 0x61;

// Override-redirect windows mapped and unmapped below the root show the overlay.
void watch_root_children(TestClient& client) {
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(client.conn(), client.root(), XCB_CW_EVENT_MASK, &mask);
  client.sync();
}

bool is_type(const SeenEvent& e, uint8_t type) {
  return e.type == type;
}

int count_type(const EventLog& log, uint8_t type) {
  return static_cast<int>(std::count_if(log.events().begin(), log.events().end(),
                                        [&](const SeenEvent& e) { return e.type == type; }));
}

// ---- The X server killed ----

enum class Moment { Idle, HoldingSuperOne, InScrollMode };

struct KillCase {
  std::string name;
  Moment moment;
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerKilled : public testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    client.open_recording_window();
    watch_root_children(client);
    ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
    super = *client.keycode_of(XK_Super_L);
    one = *client.keycode_of(XK_1);
    // A click first: the main loop runs (start-up's last steps follow the usage line).
    ASSERT_TRUE(click_with_super(client, log));
  }

  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  TapvaneRun run{server.display(), home.path()};
  EventLog log{client};
  uint8_t super = 0;
  uint8_t one = 0;
};

TEST_P(ServerKilled, TheProgramEndsAtOnceQuietlyWithStatusZero) {
  switch (GetParam().moment) {
    case Moment::Idle:
      break;
    case Moment::HoldingSuperOne:
      client.press(super);
      client.press(one);
      ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_PRESS, 1)));
      break;
    case Moment::InScrollMode: {
      const uint8_t four = *client.keycode_of(XK_4);
      client.press(super);
      client.press(four);
      client.release(four);
      client.release(super);
      ASSERT_TRUE(log.wait_for([](const SeenEvent& e) { return is_type(e, XCB_MAP_NOTIFY); }));
      break;
    }
  }
  const std::string start_up_lines = run.process().stderr_text();
  server.kill_now();
  const auto killed = Clock::now();
  auto status = run.process().wait_exit(1s * SANITIZER_SLOWDOWN);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  RecordProperty("exit_ms", static_cast<int>(took.count()));
  ASSERT_TRUE(status) << "still running " << took.count() << " ms after the server went away";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(run.process().stderr_text(), start_up_lines) << "printed after start-up";
  EXPECT_EQ(run.process().stdout_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Moments, ServerKilled,
                         testing::Values(KillCase{"Idle", Moment::Idle},
                                         KillCase{"HoldingSuperOne", Moment::HoldingSuperOne},
                                         KillCase{"InScrollMode", Moment::InScrollMode}),
                         [](const auto& p) { return p.param.name; });

// ---- Ctrl+C while start-up waits for the X server ----

// The answer to QueryExtension of the name waits at the gate; it passes unchanged.
ReplyRewrite hold_query_extension(const std::string& name, std::shared_ptr<ReplyGate> gate) {
  ReplyRewrite rewrite = extension_absent(name);
  rewrite.edit = [gate](std::span<const uint8_t>, std::span<uint8_t>, ByteOrder) { gate->pass(); };
  return rewrite;
}

struct StartUpCase {
  std::string name;
  std::string held_extension;  // start-up waits for its QueryExtension answer
  int status;
  bool usage_line;
};

void PrintTo(const StartUpCase& c, std::ostream* os) {
  *os << c.name;
}

class CtrlCInStartUp : public testing::TestWithParam<StartUpCase> {};

TEST_P(CtrlCInStartUp, EndsTheWayTheHandlingInstalledSoFarSays) {
  const StartUpCase& c = GetParam();
  XvfbServer server;
  TempDir home;
  auto gate = std::make_shared<ReplyGate>();
  XProxy proxy(server.display(), {{hold_query_extension(c.held_extension, gate)}, std::nullopt});
  TapvaneRun run(proxy.display(), home.path());
  run.check_server(server.display());
  GateOpener opener{gate};
  ASSERT_TRUE(gate->wait_reached(10s)) << run.process().stderr_text();
  if (c.usage_line) {
    ASSERT_TRUE(run.process().wait_for_stderr(USAGE_LINE)) << "the handler is not installed yet";
  }

  run.process().signal(SIGINT);
  // Taken by one of the program's threads while start-up still waits.
  for (auto deadline = Clock::now() + 5s;
       signal_pending(run.process().pid(), SIGINT) && Clock::now() < deadline;) {
    run.process().wait_exit(1ms);
  }
  EXPECT_FALSE(signal_pending(run.process().pid(), SIGINT));
  gate->open();

  EXPECT_EQ(run.process().wait_exit(10s), c.status);
  const std::string& err = run.process().stderr_text();
  if (c.usage_line) {
    EXPECT_TRUE(err.ends_with(std::string(USAGE_LINE) + "\n")) << err;
  } else {
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(err.find("Error"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Points, CtrlCInStartUp,
    testing::Values(
        // Before the handler exists SIGINT has its default action: the process ends at once.
        StartUpCase{"DuringTheServerChecks", "XTEST", -SIGINT, false},
        // After it (the overlay is made after the usage line) the Quit waits in the channel and
        // the main loop leaves on it as soon as it starts.
        StartUpCase{"WhileTheOverlayIsMade", "SHAPE", 0, true}),
    [](const auto& p) { return p.param.name; });

// ---- Ctrl+C again and again while the program shuts down ----

TEST(CtrlCDuringShutdown, OneOrderlyShutdownWhateverFollowsTheFirst) {
  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  DbusDaemon bus;
  TestWatcher watcher(bus.address());
  client.open_recording_window();
  watch_root_children(client);
  EventLog log{client};
  auto env = program_env(server.display(), home.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  TapvaneRun run(env);
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  // With a tray, the shutdown ends by waiting for the tray thread's answer.
  ASSERT_TRUE(watcher.wait_for_registrations(1));
  const uint8_t super = *client.keycode_of(XK_Super_L);
  const uint8_t one = *client.keycode_of(XK_1);
  const uint8_t four = *client.keycode_of(XK_4);
  // Everything the shutdown undoes: a button down, a modifier released, scroll mode on.
  client.press(super);
  client.press(one);
  ASSERT_TRUE(log.wait_for(is(XCB_BUTTON_PRESS, 1)));
  client.press(four);
  ASSERT_TRUE(log.wait_for([](const SeenEvent& e) { return is_type(e, XCB_MAP_NOTIFY); }));
  log.clear();

  const std::string start_up_lines = run.process().stderr_text();
  int sent = 0;
  for (; sent < 200'000 && run.process().running(); ++sent)
    run.process().signal(SIGINT);
  RecordProperty("sigints", sent);
  EXPECT_EQ(run.process().wait_exit(10s), 0);
  EXPECT_EQ(run.process().stderr_text(), start_up_lines);
  log.drain();
  EXPECT_EQ(log.count(XCB_BUTTON_RELEASE, 1), 1);
  EXPECT_EQ(count_type(log, XCB_UNMAP_NOTIFY), 1);
  EXPECT_EQ(count_type(log, XCB_DESTROY_NOTIFY), 1);
  EXPECT_FALSE(client.grab_key_refused(one, SUPER)) << "the start-up grabs stayed";
  client.release(four);
  client.release(one);
  client.release(super);
}

// ---- The end check of every run ----

// The check fails a test whose end leaves a key or a button down, unless the test says so.
TEST(TheEndCheck, ReportsWhatStaysDownAndOnlyThat) {
  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  const uint8_t a = *client.keycode_of(XK_a);
  EXPECT_NONFATAL_FAILURE(
      {
        TapvaneRun run(server.display(), home.path());
        EXPECT_TRUE(run.wait_until_ready());
        client.press(a);
      },
      "left down after the program ended: key " + std::to_string(a));
  EXPECT_NONFATAL_FAILURE(
      {
        TapvaneRun run(server.display(), home.path());
        EXPECT_TRUE(run.wait_until_ready());
        run.leaves_key_down(a);
        client.button(4, true);  // the shutdown itself releases 1, 2 and 3
      },
      "left down after the program ended: button 4 ");
  client.button(4, false);
  {
    TapvaneRun run(server.display(), home.path());
    ASSERT_TRUE(run.wait_until_ready());
    run.leaves_key_down(a);
  }
  client.release(a);
}

}  // namespace
