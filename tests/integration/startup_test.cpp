// Start-up and the orderly end, driven as a user's desktop would: a private Xvfb, the
// program started on it, other clients holding or testing grabs, and Ctrl+C.
#include <gtest/gtest.h>
#include <signal.h>

#include "dbus_session.hpp"
#include "dbus_watcher.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

// X matches a grab's modifier mask exactly, so one hotkey needs a separate grab per lock state.
// Super joined with the combinations below gives 0x40, 0x42, 0x50 and 0x52.
constexpr uint16_t SUPER = 0x40;
constexpr std::array<uint16_t, 4> LOCK_COMBOS = {0x00, 0x02, 0x10, 0x12};

// A desktop with a tray host, so that start-up prints only its own lines.
class Startup : public testing::Test {
 protected:
  // Declaration order matters: the client connects to the server's display and the watcher to the
  // bus's address, so both come after what they use and are destroyed before it.
  XvfbServer server;
  TestClient client{server.display()};
  TempDir home;
  DbusDaemon bus;
  TestWatcher watcher{bus.address()};

  std::map<std::string, std::string> env() {
    auto values = program_env(server.display(), home.path());
    values["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    return values;
  }

  // A keysym that the layout lacks is skipped, which makes the list shorter; a caller that needs
  // all four hotkeys has to check its size.
  std::vector<uint8_t> hotkeys() {
    std::vector<uint8_t> keys;
    for (uint32_t keysym : {XK_1, XK_2, XK_3, XK_4}) {
      if (auto keycode = client.keycode_of(keysym))
        keys.push_back(*keycode);
    }
    return keys;
  }

  // Grabs of Super+key under the lock combinations that another client cannot make now.
  int refused_grabs(uint8_t keycode) {
    // The result runs from 0, when nobody else holds the key with Super, to 4, when every lock
    // combination is taken.
    int refused = 0;
    for (uint16_t combo : LOCK_COMBOS)
      refused += client.grab_key_refused(keycode, SUPER | combo);
    return refused;
  }
};

std::string grab_line(int keycode) {
  return "Не удалось захватить клавишу " + std::to_string(keycode) +
         " (X error BadAccess (GrabKey)). Возможно, сочетание занято окружением рабочего стола.\n";
}

TEST_F(Startup, HoldsEveryHotkeyGrabUntilCtrlCAndThenLetsGo) {
  TapvaneRun run(env());
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  auto keys = hotkeys();
  // Without this check a missing digit would only shorten the loops below, and its grabs would go
  // untested.
  ASSERT_EQ(keys.size(), 4u);
  for (uint8_t keycode : keys)
    EXPECT_EQ(refused_grabs(keycode), 4) << "keycode " << int(keycode);

  // The interrupt waits for the tray's registration, so the clean exit is tested with the tray
  // already up.
  EXPECT_TRUE(watcher.wait_for_registrations(1)) << "the tray was not registered";
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
  EXPECT_EQ(run.process().stderr_text(), std::string(USAGE_LINE) + "\n");
  EXPECT_EQ(run.process().stdout_text(), "");
  for (uint8_t keycode : keys)
    EXPECT_EQ(refused_grabs(keycode), 0) << "keycode " << int(keycode);
}

TEST_F(Startup, ReportsEachGrabThatAnotherClientHoldsAndGoesOn) {
  // Two of the four grabs for this key are taken before the program starts, 0x50 and 0x52. The
  // message names the keycode but not the modifiers, so the same line is expected twice.
  uint8_t one = *client.keycode_of(XK_1);
  ASSERT_TRUE(client.grab_key(one, SUPER | 0x10));
  ASSERT_TRUE(client.grab_key(one, SUPER | 0x12));
  TapvaneRun run(env());
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  EXPECT_EQ(run.process().stderr_text(),
            grab_line(one) + grab_line(one) + std::string(USAGE_LINE) + "\n");
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
}

TEST_F(Startup, GoesOnWithoutScrollModeWhenTheLayoutLacksFour) {
  // The keycode is looked up before it is cleared, because afterwards the layout no longer leads
  // from the digit to the key. It is needed again to show that nothing grabbed it.
  uint8_t four = *client.keycode_of(XK_4);
  client.clear_keycode(four);
  TapvaneRun run(env());
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  EXPECT_EQ(run.process().stderr_text(),
            "Клавиша 4 не найдена в текущей раскладке — режим прокрутки недоступен.\n" +
                std::string(USAGE_LINE) + "\n");
  int held = 0;
  for (uint32_t keysym : {XK_1, XK_2, XK_3})
    held += refused_grabs(*client.keycode_of(keysym));
  // Three remaining digits times four lock combinations make 12.
  EXPECT_EQ(held, 12);
  EXPECT_EQ(refused_grabs(four), 0);
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
}

TEST_F(Startup, EndsWithTheQuotedTextWhenTheLayoutLacksOne) {
  client.clear_keycode(*client.keycode_of(XK_1));
  TapvaneRun run(env());
  // No signal is sent here: a missing 1 ends the program by itself with status 1, while a missing
  // 4 only costs it the scroll mode.
  EXPECT_EQ(run.process().wait_exit(), 1);
  EXPECT_EQ(run.process().stderr_text(), "Error: \"клавиша 1 не найдена в текущей раскладке\"\n");
}

TEST(StartupServer, EndsWithTheXClientsErrorWithoutXtest) {
  XvfbServer server({"-extension", "XTEST"});
  TempDir home;
  TapvaneRun run(server.display(), home.path());
  EXPECT_EQ(run.process().wait_exit(), 1);
  EXPECT_EQ(run.process().stderr_text(),
            "Error: the X server does not support the extension XTEST\n");
}

TEST(StartupServer, EndsWithTheConnectionErrorWithoutAServer) {
  TempDir home;
  struct Case {
    std::optional<std::string> display;
    std::string expected;
  };
  for (const Case& c : {
           Case{std::nullopt,
                "Error: X connection error for display (DISPLAY is not set): "
                "invalid display name\n"},
           Case{":4091",
                "Error: X connection error for display \":4091\": connection to the "
                "X server failed\n"},
       }) {
    auto env = program_env(c.display.value_or(""), home.path());
    // An absent DISPLAY is not the same as an empty one, so the placeholder passed to program_env
    // is taken out again.
    if (!c.display)
      env.erase("DISPLAY");
    TapvaneRun run(env);
    EXPECT_EQ(run.process().wait_exit(), 1);
    EXPECT_EQ(run.process().stderr_text(), c.expected);
  }
}

}  // namespace
