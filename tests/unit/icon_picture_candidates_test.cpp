/*
 * Checks where a picture is looked for: first beside the executable, then under .local/share/icons
 * in the home directory. The table feeds explicit executable and home values to the three-argument
 * picture_candidates, so odd paths need no real files; the last test calls the one-argument form,
 * which takes both from the running process and its environment.
 */
#include "icon/picture_candidates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "picture_fixtures.hpp"

namespace {

using picture_fixtures::HomeOverride;
using std::filesystem::path;

// For home, nullopt and an empty string differ: unset drops the home candidate, while empty yields
// a path relative to the working directory.
struct CandidatesCase {
  std::string name;
  std::optional<path> executable;
  std::optional<std::string> home;
  std::vector<path> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// object's raw bytes.
void PrintTo(const CandidatesCase& c, std::ostream* os) {
  *os << c.name;
}

class PictureCandidates : public testing::TestWithParam<CandidatesCase> {};

TEST_P(PictureCandidates, InLookupOrder) {
  const CandidatesCase& c = GetParam();
  EXPECT_EQ(tapvane::picture_candidates(c.executable, c.home, "tapvane-icon.png"), c.expected);
}

// A home that is not UTF-8 is dropped, yet an executable path that is not UTF-8 is kept. Linux
// appends " (deleted)" to the link target of a removed binary; taking only the directory discards
// it. The path "/" needs its own handling, because parent_path() of "/" is "/" again and not
// empty.
INSTANTIATE_TEST_SUITE_P(
    Locations, PictureCandidates,
    testing::Values(
        CandidatesCase{
            "ExecutableThenHome",
            "/opt/tv/bin/tapvane",
            "/home/u",
            {"/opt/tv/bin/tapvane-icon.png", "/home/u/.local/share/icons/tapvane-icon.png"}},
        CandidatesCase{"HomeWithTrailingSlashGetsNoSecond",
                       "/opt/tapvane",
                       "/home/u/",
                       {"/opt/tapvane-icon.png", "/home/u/.local/share/icons/tapvane-icon.png"}},
        CandidatesCase{"HomeRoot", std::nullopt, "/", {"/.local/share/icons/tapvane-icon.png"}},
        CandidatesCase{"EmptyHomeGivesRelativePath",
                       "/usr/bin/tapvane",
                       "",
                       {"/usr/bin/tapvane-icon.png", ".local/share/icons/tapvane-icon.png"}},
        CandidatesCase{
            "HomeUnset", "/usr/bin/tapvane", std::nullopt, {"/usr/bin/tapvane-icon.png"}},
        CandidatesCase{"HomeNotUtf8LeftOut",
                       "/usr/bin/tapvane",
                       "/home/\xFF\xFE",
                       {"/usr/bin/tapvane-icon.png"}},
        CandidatesCase{"HomeUtf8NonAscii",
                       std::nullopt,
                       "/home/юзер",
                       {"/home/юзер/.local/share/icons/tapvane-icon.png"}},
        CandidatesCase{"ExecutableUnknown",
                       std::nullopt,
                       "/home/u",
                       {"/home/u/.local/share/icons/tapvane-icon.png"}},
        CandidatesCase{
            "ExecutableInRootDirectory", "/tapvane", std::nullopt, {"/tapvane-icon.png"}},
        CandidatesCase{"ExecutableWithoutParent",
                       "/",
                       "/home/u",
                       {"/home/u/.local/share/icons/tapvane-icon.png"}},
        CandidatesCase{"ExecutableDeletedWhileRunning",
                       "/usr/bin/tapvane (deleted)",
                       std::nullopt,
                       {"/usr/bin/tapvane-icon.png"}},
        CandidatesCase{"ExecutablePathNotUtf8IsKept",
                       "/opt/\xFF/tapvane",
                       std::nullopt,
                       {"/opt/\xFF/tapvane-icon.png"}},
        CandidatesCase{"NothingKnown", std::nullopt, std::nullopt, {}}),
    [](const testing::TestParamInfo<CandidatesCase>& param_info) { return param_info.param.name; });

// An empty base gets no slash, which keeps the result relative; existing slashes are neither
// doubled nor collapsed, so "a//" stays as it is.
TEST(JoinPath, SlashOnlyWhereMissing) {
  EXPECT_EQ(tapvane::join_path("", "x.png"), "x.png");
  EXPECT_EQ(tapvane::join_path("a", "x.png"), "a/x.png");
  EXPECT_EQ(tapvane::join_path("a/", "x.png"), "a/x.png");
  EXPECT_EQ(tapvane::join_path("/", "x.png"), "/x.png");
  EXPECT_EQ(tapvane::join_path("a//", "x.png"), "a//x.png");
}

TEST(PictureCandidatesOfThisProcess, ExecutableDirectoryAndHome) {
  // Reading the link gives this test binary's own directory, so the expectation holds wherever the
  // build puts it.
  const path exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  {
    HomeOverride home("/home/tester");
    EXPECT_EQ(tapvane::picture_candidates("tapvane-scroll.png"),
              (std::vector<path>{exe_dir / "tapvane-scroll.png",
                                 "/home/tester/.local/share/icons/tapvane-scroll.png"}));
  }
  {
    // A null value stands for HOME being unset, so just the executable's directory remains.
    HomeOverride home(nullptr);
    EXPECT_EQ(tapvane::picture_candidates("tapvane-scroll.png"),
              (std::vector<path>{exe_dir / "tapvane-scroll.png"}));
  }
  {
    // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte, which makes this home
    // invalid.
    HomeOverride home("/home/\xC3");
    EXPECT_EQ(tapvane::picture_candidates("tapvane-icon.png"),
              (std::vector<path>{exe_dir / "tapvane-icon.png"}));
  }
}

}  // namespace
