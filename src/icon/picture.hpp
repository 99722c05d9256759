// The two picture forms: a decoded PNG, and the tray's icon pixmap.
#pragma once

#include <cstdint>
#include <vector>

namespace tapvane {

// What the PNG decoder gives: straight (unpremultiplied) RGBA bytes, top row first.
struct RgbaPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes

  bool operator==(const RgbaPicture&) const = default;
};

// The icon pixmap as the tray host wants it: the same pixels, each reordered to A, R, G, B
// (a big-endian ARGB32 value).
struct ArgbIcon {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> data;  // width * height * 4 bytes

  bool operator==(const ArgbIcon&) const = default;
};

}  // namespace tapvane
