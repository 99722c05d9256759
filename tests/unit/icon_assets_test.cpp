// The program's own two pictures, as shipped in assets/, decode and look as intended.
#include <gtest/gtest.h>

#include <filesystem>

#include "icon/png_decode.hpp"

namespace {

// Three parents lead from this source file through tests/unit and tests to the project root, so
// the pictures are found whatever the working directory is, as long as __FILE__ still resolves.
const std::filesystem::path ASSETS =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "assets";

// Alpha is the fourth byte of a pixel. In a 22 × 22 picture the last pixel gives (21 × 22 + 21) ×
// 4 + 3 = 1935, the last of 1936 bytes.
uint8_t alpha_at(const tapvane::RgbaPicture& picture, uint32_t x, uint32_t y) {
  return picture.pixels[(size_t{y} * picture.width + x) * 4 + 3];
}

TEST(ShippedPictures, DecodeWithTransparentCornersAndOpaqueMiddle) {
  for (const char* name : {"tapvane-icon.png", "tapvane-scroll.png"}) {
    tapvane::Result<tapvane::RgbaPicture> picture = tapvane::decode_png_rgba(ASSETS / name);
    ASSERT_TRUE(picture) << name << ": " << picture.error().message();
    const uint32_t w = picture->width;
    const uint32_t h = picture->height;
    EXPECT_GE(w, 22u) << name;
    EXPECT_LE(w, 256u) << name;
    EXPECT_EQ(picture->pixels.size(), size_t{w} * h * 4) << name;
    EXPECT_EQ(alpha_at(*picture, 0, 0), 0) << name;
    EXPECT_EQ(alpha_at(*picture, w - 1, h - 1), 0) << name;
    EXPECT_EQ(alpha_at(*picture, w / 2, h / 2), 255) << name;
  }
}

}  // namespace
