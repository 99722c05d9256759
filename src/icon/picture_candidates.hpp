// Where the program's two pictures are looked for: next to the executable, then in
// .local/share/icons below HOME. A location that cannot be determined is left out silently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tapvane {

// The directory below HOME where installed pictures live (the install step puts them there).
inline constexpr std::string_view PICTURE_DIR_BELOW_HOME = ".local/share/icons/";

// Joins two path texts, with a "/" between them only when the first is not empty and does
// not already end with one.
std::string join_path(std::string_view first, std::string_view second);

// The candidate paths of a picture, in lookup order, from the executable's path and the raw
// bytes of HOME; either may be unknown. HOME that is not valid UTF-8 is left out.
std::vector<std::filesystem::path> picture_candidates(
    const std::optional<std::filesystem::path>& executable, const std::optional<std::string>& home,
    std::string_view file_name);

// The same for the running executable (/proc/self/exe) and the environment's HOME.
std::vector<std::filesystem::path> picture_candidates(std::string_view file_name);

}  // namespace tapvane
