/*
 * Runs the tray icon loader over real files in scratch directories and checks both the icon it
 * returns and the lines it writes to standard error. In the table-driven test, place() puts a good
 * picture, plain text, a directory or nothing at the two candidate paths; then the capture starts,
 * the loader runs, and the capture ends before the results are compared. The other tests cover a
 * path that is not UTF-8, an empty candidate list, the reordering of pixel bytes, and the lookup
 * that takes its paths from the running process.
 */
#include "icon/tray_icon.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "icon/picture_candidates.hpp"
#include "picture_fixtures.hpp"

namespace {

using picture_fixtures::Bytes;
using picture_fixtures::ScratchDir;
using std::filesystem::path;
using tapvane::ArgbIcon;

// Sends standard error (fd 2, where print_line writes) to a temporary file while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    // Text still buffered in stderr belongs to the real stream, so it is flushed before fd 2 is
    // pointed at the file.
    std::fflush(stderr);
    // The duplicate keeps the original target of fd 2 open, so restore() can put it back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Also ends a capture on which lines() was not called; after lines(), restore() does nothing and
  // only the file is left to close.
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // A copy would share the FILE and the saved descriptor, and both objects would close them.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and gives what was written, line by line.
  std::vector<std::string> lines() {
    restore();
    std::string text;
    // fd 2 was a duplicate of this file's descriptor and shares its offset, which stands after the
    // last write, so reading has to start again from the beginning.
    std::rewind(file_);
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
      text.append(chunk, got);
    }
    std::vector<std::string> result;
    std::istringstream in(text);
    // getline drops the newline and also returns a last line that has none; an empty capture gives
    // an empty vector.
    for (std::string line; std::getline(in, line);) {
      result.push_back(line);
    }
    return result;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      // Marks the stream as restored, so a second call neither closes the descriptor again nor
      // redirects fd 2.
      saved_ = -1;
    }
  }

  std::FILE* file_;
  int saved_ = -1;
};

// Two distinguishable 1 × 2 icons, and what each becomes.
const Bytes EXE_ICON_RGBA = {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0x80};
const Bytes HOME_ICON_RGBA = {0xAA, 0xBB, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00};
// The alpha byte moves from last to first in each pixel: 10 20 30 FF becomes FF 10 20 30, and 40
// 50 60 80 becomes 80 40 50 60.
const ArgbIcon EXE_ICON = {1, 2, {0xFF, 0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60}};
const ArgbIcon HOME_ICON = {1, 2, {0x01, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00}};

// Longer than a PNG's signature and header, so the decoder gets to judge the signature.
constexpr std::string_view CORRUPT_TEXT =
    "This is a text file that someone saved under the icon's name by mistake.\n";

enum class Content { Absent, GoodExe, GoodHome, Corrupt, Directory };

struct LoadCase {
  std::string name;
  Content next_to_executable;
  Content below_home;
  std::vector<std::string> expected_errors;  // "{which}: {error}", which = "exe" or "home"
  std::optional<ArgbIcon> expected;
};

// Found by GoogleTest through argument-dependent lookup, so a failure shows the case name, not a
// dump of the struct's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadTrayIcon : public testing::TestWithParam<LoadCase> {};

void place(const path& file, Content content) {
  switch (content) {
    case Content::Absent:
      return;
    case Content::GoodExe:
      picture_fixtures::write_file(file, picture_fixtures::rgba_png(1, 2, EXE_ICON_RGBA));
      return;
    case Content::GoodHome:
      picture_fixtures::write_file(file, picture_fixtures::rgba_png(1, 2, HOME_ICON_RGBA));
      return;
    case Content::Corrupt:
      picture_fixtures::write_file(file, Bytes(CORRUPT_TEXT.begin(), CORRUPT_TEXT.end()));
      return;
    case Content::Directory:
      // The candidate path itself becomes a directory, so the failure is "Is a directory" and not
      // a missing file.
      std::filesystem::create_directories(file);
      return;
  }
}

TEST_P(LoadTrayIcon, TriesCandidatesInOrderWithOneLinePerFailure) {
  const LoadCase& c = GetParam();
  ScratchDir dir;
  const path executable = dir / "bin" / "tapvane";
  const std::string home = (dir / "home").string();
  std::filesystem::create_directories(executable.parent_path());
  const std::vector<path> candidates =
      tapvane::picture_candidates(executable, home, tapvane::TRAY_ICON_FILE);
  // Fatal, because both elements are indexed below.
  ASSERT_EQ(candidates.size(), 2u);
  place(candidates[0], c.next_to_executable);
  place(candidates[1], c.below_home);

  // Starts only after the files are in place, so that just the loader's own output is compared.
  StderrCapture capture;
  std::optional<ArgbIcon> icon = tapvane::load_tray_icon(candidates);
  const std::vector<std::string> lines = capture.lines();

  std::vector<std::string> expected_lines;
  for (const std::string& e : c.expected_errors) {
    const bool exe = e.starts_with("exe");
    // The prefix, 3 characters for "exe" and 4 for "home", gives way to the real path. "home: Is a
    // directory (os error 21)" becomes "Иконка ", candidates[1], then ": Is a directory (os error
    // 21)".
    expected_lines.push_back("Иконка " + (exe ? candidates[0] : candidates[1]).string() +
                             e.substr(exe ? 3 : 4));
  }
  EXPECT_EQ(lines, expected_lines);
  EXPECT_EQ(icon, c.expected);
}

const std::string ENOENT_TEXT = ": No such file or directory (os error 2)";

INSTANTIATE_TEST_SUITE_P(
    Installations, LoadTrayIcon,
    testing::Values(
        LoadCase{"NoneInstalled",
                 Content::Absent,
                 Content::Absent,
                 {"exe" + ENOENT_TEXT, "home" + ENOENT_TEXT},
                 std::nullopt},
        LoadCase{
            "OnlyBelowHome", Content::Absent, Content::GoodHome, {"exe" + ENOENT_TEXT}, HOME_ICON},
        // The corrupt file below HOME would print a line if it were opened.
        LoadCase{"NextToExecutableWinsSilently", Content::GoodExe, Content::Corrupt, {}, EXE_ICON},
        LoadCase{"CorruptNextToExecutableThenHome",
                 Content::Corrupt,
                 Content::GoodHome,
                 {"exe: invalid signature"},
                 HOME_ICON},
        LoadCase{"DirectoryNextToExecutable",
                 Content::Directory,
                 Content::GoodHome,
                 {"exe: Is a directory (os error 21)"},
                 HOME_ICON},
        LoadCase{"BothUnusable",
                 Content::Corrupt,
                 Content::Directory,
                 {"exe: invalid signature", "home: Is a directory (os error 21)"},
                 std::nullopt}),
    [](const testing::TestParamInfo<LoadCase>& param_info) { return param_info.param.name; });

TEST(LoadTrayIconLines, PathNotUtf8IsShownWithReplacementCharacter) {
  ScratchDir dir;
  // The byte 0xFF can't occur in UTF-8, while a Linux file name may hold it; the expected line has
  // U+FFFD (EF BF BD) in its place.
  const path candidate = dir / "ic\xFFon.png";
  StderrCapture capture;
  EXPECT_EQ(tapvane::load_tray_icon({candidate}), std::nullopt);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Иконка " + dir.path().string() +
                                                       "/ic\xEF\xBF\xBDon.png" + ENOENT_TEXT}));
}

TEST(LoadTrayIconLines, NoCandidatesNoIconNoLine) {
  StderrCapture capture;
  EXPECT_EQ(tapvane::load_tray_icon(std::vector<path>{}), std::nullopt);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(ToArgbIcon, RotatesEachPixelToAlphaFirst) {
  // The 1 × 1 RGB picture 0x11, 0x22, 0x33 decodes opaque and becomes FF 11 22 33.
  ScratchDir dir;
  picture_fixtures::write_file(
      dir / "rgb.png",
      picture_fixtures::encode_png({1, 1, 8, 2, false, {}, {}, {0x11, 0x22, 0x33}}));
  std::optional<ArgbIcon> icon = tapvane::load_tray_icon({dir / "rgb.png"});
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, (ArgbIcon{1, 1, {0xFF, 0x11, 0x22, 0x33}}));

  // Grey with alpha 0x80 gives 0x80, g, g, g.
  EXPECT_EQ(tapvane::to_argb_icon({2, 1, {7, 7, 7, 0x80, 9, 9, 9, 0x80}}),
            (ArgbIcon{2, 1, {0x80, 7, 7, 7, 0x80, 9, 9, 9}}));
  // A picture with no pixels converts to an empty icon.
  EXPECT_EQ(tapvane::to_argb_icon({}), ArgbIcon{});
}

TEST(LoadTrayIconOfThisProcess, FindsTheIconBelowHome) {
  ScratchDir dir;
  picture_fixtures::write_file(dir / ".local/share/icons/tapvane-icon.png",
                               picture_fixtures::rgba_png(1, 2, HOME_ICON_RGBA));
  // Has to be set before load_tray_icon() runs, since the call without arguments gets no home
  // directory from the test.
  picture_fixtures::HomeOverride home(dir.path().c_str());
  StderrCapture capture;
  EXPECT_EQ(tapvane::load_tray_icon(), HOME_ICON);
  // Nothing is installed next to the test program: one line for that candidate.
  const path exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The candidate below HOME loads without a line of its own, so the whole output is this single
  // failure.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"Иконка " + (exe_dir / "tapvane-icon.png").string() +
                                      ENOENT_TEXT}));
}

}  // namespace
