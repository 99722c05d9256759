// Start-up against servers that Xvfb cannot be configured to be: a test proxy rewrites one
// reply on its way to the program, or cuts the connection at a chosen request.
#include <gtest/gtest.h>
#include <signal.h>

#include "x_proxy.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

struct RefusalCase {
  std::string name;
  ReplyRewrite rewrite;
  std::string expected;  // the whole of standard error
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(ServerRefuses, StartUpEndsWithStatusOneAndItsText) {
  XvfbServer server;
  TempDir home;
  XProxy proxy(server.display(), {{GetParam().rewrite}, std::nullopt});
  TapvaneRun run(proxy.display(), home.path());
  run.check_server(server.display());
  EXPECT_EQ(run.process().wait_exit(), 1);
  EXPECT_EQ(run.process().stderr_text(), GetParam().expected);
  EXPECT_EQ(proxy.report().rewrites, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ServerRefuses,
    testing::Values(RefusalCase{"NoXTest", extension_absent("XTEST"),
                                "Error: the X server does not support the extension XTEST\n"},
                    // The server lists XTEST but does not answer its first request: not the
                    // X client's words, the program's own.
                    RefusalCase{"XTestGetVersionFails", xtest_get_version_fails(),
                                "Error: \"расширение XTest недоступно (нужен обычный X.org)\"\n"},
                    RefusalCase{"NoXkb", extension_absent("XKEYBOARD"),
                                "Error: the X server does not support the extension XKEYBOARD\n"},
                    RefusalCase{"XkbNotSupported", xkb_use_extension_unsupported(),
                                "Error: \"расширение XKB недоступно\"\n"},
                    RefusalCase{"NoDetectableAutoRepeat", xkb_detectable_auto_repeat_refused(),
                                "Error: \"сервер не поддерживает detectable auto-repeat\"\n"},
                    RefusalCase{"XInputTwoPointZero", xi_query_version_answers(2, 0),
                                "Error: \"нужен XInput 2.1+\"\n"},
                    RefusalCase{
                        "NoXInput", extension_absent("XInputExtension"),
                        "Error: the X server does not support the extension XInputExtension\n"}),
    [](const auto& p) { return p.param.name; });

TEST(ServerAccepts, XInputThreePointZero) {
  XvfbServer server;
  TempDir home;
  XProxy proxy(server.display(), {{xi_query_version_answers(3, 0)}, std::nullopt});
  TapvaneRun run(proxy.display(), home.path());
  run.check_server(server.display());
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
}

// The connection lost at each step of start-up in turn: never a hang, always status 1 and an
// "Error: " line — unless the cut falls after the usage line, where the event thread notices
// the loss and the program ends in order.
TEST(ConnectionLost, AtEveryStartUpRequest) {
  XvfbServer server;
  TempDir home;
  size_t requests = 0;
  {
    XProxy plain(server.display());
    TapvaneRun run(plain.display(), home.path());
    run.check_server(server.display());
    ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
    requests = plain.report().requests_forwarded;
    run.process().signal(SIGINT);
    ASSERT_EQ(run.process().wait_exit(), 0);
  }
  ASSERT_GT(requests, 10u);
  RecordProperty("start_up_requests", static_cast<int>(requests));
  for (size_t n = 1; n <= requests; ++n) {
    XProxy cut(server.display(), {{}, cut_before_request(n)});
    TapvaneRun run(cut.display(), home.path());
    run.check_server(server.display());
    // The last requests of the overlay's set-up wait for the connection's next flush, and the
    // event thread's first requests run beside them: some start-ups send fewer requests before
    // they sit idle in the main loop. A cut point they never reach is no hang.
    std::optional<int> status;
    bool never_cut = false;
    for (auto deadline = Clock::now() + 10s; !status && !never_cut && Clock::now() < deadline;) {
      status = run.process().wait_exit(50ms);
      never_cut = !status && cut.report().cuts == 0 &&
                  run.process().stderr_text().find(USAGE_LINE) != std::string::npos &&
                  wait_until_idle(run.process().pid(), 300ms, 2s) && cut.report().cuts == 0;
    }
    if (never_cut) {
      run.process().signal(SIGINT);
      EXPECT_EQ(run.process().wait_exit(), 0) << "idle before request " << n;
      continue;
    }
    ASSERT_TRUE(status) << "hangs when cut before request " << n;
    const std::string& err = run.process().stderr_text();
    if (err.find(USAGE_LINE) == std::string::npos) {
      EXPECT_EQ(*status, 1) << "cut before request " << n << ": " << err;
      EXPECT_NE(err.find("Error: "), std::string::npos)
          << "cut before request " << n << ": " << err;
    } else {
      EXPECT_TRUE(*status == 0 || *status == 1) << "cut before request " << n << ": " << err;
    }
  }
}

}  // namespace
