// The installed program finds both of its pictures whatever the prefix: `cmake --install` of this
// build into a temporary prefix (or a DESTDIR staging), then the installed program is started
// through bin/tapvane with an empty HOME, so nothing but the installed files can help it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "dbus_session.hpp"
#include "dbus_values.hpp"
#include "dbus_watcher.hpp"
#include "icon/tray_icon.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

struct InstallCase {
  std::string name;
  bool staged;         // installed below DESTDIR, started from there
  std::string prefix;  // below the temporary directory unless staged
};

void PrintTo(const InstallCase& c, std::ostream* os) {
  *os << c.name;
}

// The text the bus gives for the tray's IconPixmap when it holds this icon.
std::string pixmap_text(const tapvane::ArgbIcon& icon) {
  std::string text =
      "a(iiay):[(" + std::to_string(icon.width) + ", " + std::to_string(icon.height) + ", [";
  for (size_t i = 0; i < icon.data.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(icon.data[i]);
  }
  return text + "])]";
}

class InstalledProgram : public testing::TestWithParam<InstallCase> {
 protected:
  // Runs `cmake --install` of this build; the prefix's root on this machine, or none on failure.
  std::optional<std::filesystem::path> install() {
    const InstallCase& c = GetParam();
    const std::filesystem::path root(dir.path());
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
    std::string prefix = (root / c.prefix.substr(1)).string();
    if (c.staged) {
      env["DESTDIR"] = (root / "stage").string();
      prefix = c.prefix;
    }
    ChildProcess cmake(TAPVANE_CMAKE_COMMAND, {"--install", TAPVANE_BUILD_DIR, "--prefix", prefix},
                       env);
    if (cmake.wait_exit(120s) != 0) {
      ADD_FAILURE() << "cmake --install: " << cmake.stdout_text() << cmake.stderr_text();
      return std::nullopt;
    }
    return c.staged ? root / "stage" / c.prefix.substr(1) : std::filesystem::path(prefix);
  }

  TempDir dir;
  TempDir home;
  XvfbServer server;
};

TEST_P(InstalledProgram, FindsBothPicturesThroughItsLink) {
  const std::optional<std::filesystem::path> root = install();
  ASSERT_TRUE(root);
  const std::filesystem::path link = *root / "bin" / "tapvane";
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  // Relative, so that it still leads to the program after the staging is moved into place.
  EXPECT_TRUE(std::filesystem::read_symlink(link).is_relative());

  DbusDaemon bus;
  TestWatcher watcher(bus.address());
  auto env = program_env(server.display(), home.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  TapvaneRun run(link.string(), env);
  ASSERT_TRUE(run.wait_until_ready()) << run.process().stderr_text();
  ASSERT_TRUE(watcher.wait_for_registrations(1));

  // Its own icon, not the theme's: the tray serves the pixels of the installed picture.
  const std::optional<tapvane::ArgbIcon> icon = tapvane::load_tray_icon(
      {std::filesystem::path(TAPVANE_SOURCE_DIR) / "assets" / "tapvane-icon.png"});
  ASSERT_TRUE(icon);
  BusClient host(bus.address());
  const std::string name = watcher.registrations().front().service;
  CallResult all = host.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                             "GetAll", [](sd_bus_message* m) {
                               return sd_bus_message_append(m, "s", "org.kde.StatusNotifierItem");
                             });
  ASSERT_TRUE(all.ok()) << all.error_name << ": " << all.error_message;
  const auto properties = read_property_map(all.reply.get());
  EXPECT_EQ(properties.at("IconName"), "s:\"\"");
  // Compared whole, printed short: the picture is thousands of numbers.
  const std::string& pixmap = properties.at("IconPixmap");
  EXPECT_TRUE(pixmap == pixmap_text(*icon)) << "IconPixmap: " << pixmap.substr(0, 40) << "…";

  // Only the usage line: no line for a tray-icon file, none for the scroll picture (the
  // overlay is made after the usage line, and before the loop takes the Ctrl+C).
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().wait_exit(), 0);
  EXPECT_EQ(run.process().stderr_text(), std::string(USAGE_LINE) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstalledProgram,
                         testing::Values(InstallCase{"OwnPrefix", false, "/opt/tapvane"},
                                         InstallCase{"UsrInADestdirStaging", true, "/usr"}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
