// The two picture forms: a decoded PNG, and the tray's icon pixmap.
#pragma once

#include <cstdint>
#include <vector>

namespace tapvane {

// A decoded picture: 4 bytes R, G, B, A per pixel (alpha not premultiplied), rows from the top.
struct RgbaPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes

  bool operator==(const RgbaPicture&) const = default;
};

// The tray's pixmap form: 4 bytes A, R, G, B per pixel (ARGB32 in network byte order).
struct ArgbIcon {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> data;  // width * height * 4 bytes

  bool operator==(const ArgbIcon&) const = default;
};

}  // namespace tapvane
