// The choice of the scroll-mode picture file. Decoding and conversion happen in the overlay
// set-up; the choice itself prints nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tapvane {

inline constexpr std::string_view SCROLL_PICTURE_FILE = "tapvane-scroll.png";

// The earliest candidate naming a plain file (a link counts as what it points to). Anything
// else — nothing there, no access, a directory — is skipped.
std::optional<std::filesystem::path> find_scroll_picture(
    const std::vector<std::filesystem::path>& candidates);

// The same over the candidates of SCROLL_PICTURE_FILE.
std::optional<std::filesystem::path> find_scroll_picture();

}  // namespace tapvane
