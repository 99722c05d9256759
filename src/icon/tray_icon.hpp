// The tray icon: the first candidate of "tapvane-icon.png" that decodes, in the tray's pixel form.
// Runs once on the main thread during start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "icon/picture.hpp"

namespace tapvane {

inline constexpr std::string_view TRAY_ICON_FILE = "tapvane-icon.png";

// Turns each pixel's R, G, B, A into A, R, G, B, in place.
ArgbIcon to_argb_icon(RgbaPicture picture);

// Tries the candidates in order and stops at the first that decodes; prints
// "Иконка {path}: {error}" on standard error for each one that fails before it.
std::optional<ArgbIcon> load_tray_icon(const std::vector<std::filesystem::path>& candidates);

// The same over the candidates of TRAY_ICON_FILE.
std::optional<ArgbIcon> load_tray_icon();

}  // namespace tapvane
