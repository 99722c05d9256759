/*
 * Returns the first picture candidate that is a regular file, or nothing when none is.
 */
#include "overlay/scroll_picture.hpp"

#include <system_error>

#include "icon/picture_candidates.hpp"

namespace tapvane {

std::optional<std::filesystem::path> find_scroll_picture(
    const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code error;
    // With the error_code overload a failed check yields false instead of throwing, and the loop
    // goes on.
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_scroll_picture() {
  return find_scroll_picture(picture_candidates(SCROLL_PICTURE_FILE));
}

}  // namespace tapvane
