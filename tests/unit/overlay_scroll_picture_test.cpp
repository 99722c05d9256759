/*
 * Checks which path is picked as the scroll picture from an ordered list of candidates: the first
 * that is a regular file, with symbolic links followed. Each table case puts one kind of entry
 * next to the executable and another below the home directory of a scratch tree, then compares the
 * choice. Separate tests cover a path whose status cannot be read, an empty list, and the call
 * without arguments, which depends on HOME.
 */
#include "overlay/scroll_picture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "icon/picture_candidates.hpp"
#include "picture_fixtures.hpp"

namespace {

using picture_fixtures::ScratchDir;
using std::filesystem::path;

enum class Entry {
  Absent,
  File,  // any bytes: only the kind of file counts here
  Directory,
  LinkToFile,
  LinkToDirectory,
  DanglingLink,
  Fifo,
};

enum class Chosen { None, Exe, Home };

struct FindCase {
  std::string name;
  Entry next_to_executable;
  Entry below_home;
  Chosen chosen;
};

void PrintTo(const FindCase& c, std::ostream* os) {
  *os << c.name;
}

void place(const ScratchDir& dir, const path& at, Entry entry) {
  std::filesystem::create_directories(at.parent_path());
  switch (entry) {
    case Entry::Absent:
      return;
    case Entry::File:
      picture_fixtures::write_file(at, {'x'});
      return;
    case Entry::Directory:
      std::filesystem::create_directory(at);
      return;
    case Entry::LinkToFile:
      picture_fixtures::write_file(dir / "target.png", {'x'});
      std::filesystem::create_symlink(dir / "target.png", at);
      return;
    case Entry::LinkToDirectory:
      std::filesystem::create_directories(dir / "target-dir");
      std::filesystem::create_symlink(dir / "target-dir", at);
      return;
    case Entry::DanglingLink:
      // The target is never created; making a symbolic link does not require it to exist.
      std::filesystem::create_symlink(dir / "nowhere.png", at);
      return;
    case Entry::Fifo:
      // A failed ASSERT returns only from this function, which must be void for that, and the
      // calling test carries on.
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      return;
  }
}

class FindScrollPicture : public testing::TestWithParam<FindCase> {};

TEST_P(FindScrollPicture, FirstRegularFile) {
  const FindCase& c = GetParam();
  ScratchDir dir;
  const std::vector<path> candidates = tapvane::picture_candidates(
      dir / "bin" / "tapvane", (dir / "home").string(), tapvane::SCROLL_PICTURE_FILE);
  // Guards the indexing below: entry 0 is the path next to the executable, entry 1 the one below
  // home.
  ASSERT_EQ(candidates.size(), 2u);
  std::filesystem::create_directories(dir / "bin");
  place(dir, candidates[0], c.next_to_executable);
  // place creates the parent directories even for Absent, so the call is skipped to leave them
  // missing.
  if (c.below_home != Entry::Absent) {
    place(dir, candidates[1], c.below_home);
  }

  // Stays empty for Chosen::None, which then expects std::nullopt.
  std::optional<path> expected;
  if (c.chosen == Chosen::Exe) {
    expected = candidates[0];
  } else if (c.chosen == Chosen::Home) {
    expected = candidates[1];
  }
  EXPECT_EQ(tapvane::find_scroll_picture(candidates), expected);
}

// "Absent" below HOME leaves .local/share/icons itself missing.
INSTANTIATE_TEST_SUITE_P(
    Entries, FindScrollPicture,
    testing::Values(
        FindCase{"NoneAnywhere", Entry::Absent, Entry::Absent, Chosen::None},
        FindCase{"OnlyBelowHome", Entry::Absent, Entry::File, Chosen::Home},
        FindCase{"BothTakesExecutableDirectory", Entry::File, Entry::File, Chosen::Exe},
        FindCase{"OnlyNextToExecutable", Entry::File, Entry::Absent, Chosen::Exe},
        FindCase{"DirectoryPassedOver", Entry::Directory, Entry::File, Chosen::Home},
        FindCase{"LinkToFileCountsAsFile", Entry::LinkToFile, Entry::File, Chosen::Exe},
        FindCase{"LinkToDirectoryPassedOver", Entry::LinkToDirectory, Entry::File, Chosen::Home},
        FindCase{"DanglingLinkIsMissing", Entry::DanglingLink, Entry::File, Chosen::Home},
        FindCase{"FifoPassedOver", Entry::Fifo, Entry::File, Chosen::Home},
        FindCase{"NothingRegular", Entry::Directory, Entry::Fifo, Chosen::None}),
    [](const testing::TestParamInfo<FindCase>& param_info) { return param_info.param.name; });

TEST(FindScrollPictureStatus, UnreadableStatusCountsAsMissing) {
  ScratchDir dir;
  picture_fixtures::write_file(dir / "plain-file", {'x'});
  picture_fixtures::write_file(dir / "good.png", {'x'});
  // Below a regular file the status fails with ENOTDIR.
  EXPECT_EQ(
      tapvane::find_scroll_picture({dir / "plain-file" / "tapvane-scroll.png", dir / "good.png"}),
      dir / "good.png");
  EXPECT_EQ(tapvane::find_scroll_picture(std::vector<path>{}), std::nullopt);
}

// Each override has its own block, so the first ends before the second begins. The case without a
// HOME value passes only if no other place the call searches holds the picture.
TEST(FindScrollPictureOfThisProcess, LooksBelowHome) {
  ScratchDir dir;
  picture_fixtures::write_file(dir / ".local/share/icons/tapvane-scroll.png", {'x'});
  {
    picture_fixtures::HomeOverride home(dir.path().c_str());
    EXPECT_EQ(tapvane::find_scroll_picture(), dir / ".local/share/icons/tapvane-scroll.png");
  }
  {
    picture_fixtures::HomeOverride home(nullptr);
    EXPECT_EQ(tapvane::find_scroll_picture(), std::nullopt);
  }
}

}  // namespace
