#include "icon/tray_icon.hpp"

#include <algorithm>
#include <string>

#include "common/console.hpp"
#include "icon/picture_candidates.hpp"
#include "icon/png_decode.hpp"
#include "icon/utf8_text.hpp"

namespace tapvane {

ArgbIcon to_argb_icon(RgbaPicture picture) {
  std::vector<uint8_t>& bytes = picture.pixels;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    std::rotate(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + 3),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
  }
  // The decoder's size limit keeps both sides far below 2^31.
  return ArgbIcon{static_cast<int32_t>(picture.width), static_cast<int32_t>(picture.height),
                  std::move(bytes)};
}

std::optional<ArgbIcon> load_tray_icon(const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& candidate : candidates) {
    // No existence check first: a missing file is reported like any other failure to open.
    Result<RgbaPicture> picture = decode_png_rgba(candidate);
    if (picture) {
      return to_argb_icon(std::move(*picture));
    }
    print_line("Иконка " + to_utf8_lossy(candidate.native()) + ": " + picture.error().message());
  }
  return std::nullopt;
}

std::optional<ArgbIcon> load_tray_icon() {
  return load_tray_icon(picture_candidates(TRAY_ICON_FILE));
}

}  // namespace tapvane
