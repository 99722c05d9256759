/*
 * Builds the ordered list of paths to try, one overload reading the executable's path and HOME
 * from the system and the other working from its arguments alone, without checking that any file
 * exists.
 */
#include "icon/picture_candidates.hpp"

#include <cstdlib>
#include <system_error>

#include "icon/utf8_text.hpp"

namespace tapvane {

std::string join_path(std::string_view first, std::string_view second) {
  std::string joined(first);
  if (!joined.empty() && joined.back() != '/') {
    joined.push_back('/');
  }
  joined += second;
  return joined;
}

std::vector<std::filesystem::path> picture_candidates(
    const std::optional<std::filesystem::path>& executable, const std::optional<std::string>& home,
    std::string_view file_name) {
  std::vector<std::filesystem::path> candidates;
  // A path without a file name part ("/", or empty) has no directory to look in.
  if (executable && executable->has_filename()) {
    candidates.emplace_back(join_path(executable->parent_path().native(), file_name));
  }
  if (home && is_valid_utf8(*home)) {
    // HOME "/home/u" and "a.png" give "/home/u/.local/share/icons/a.png".
    candidates.emplace_back(join_path(*home, join_path(PICTURE_DIR_BELOW_HOME, file_name)));
  }
  return candidates;
}

std::vector<std::filesystem::path> picture_candidates(std::string_view file_name) {
  std::optional<std::filesystem::path> executable;
  std::error_code error;
  // With the error code a failed read does not throw on a file system error; the executable's
  // candidate is merely left out.
  std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    executable = std::move(target);
  }
  std::optional<std::string> home;
  // An unset HOME comes back as null, which must not reach the string.
  if (const char* value = std::getenv("HOME")) {
    home = value;
  }
  return picture_candidates(executable, home, file_name);
}

}  // namespace tapvane
