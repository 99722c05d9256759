/*
 * Checks how an image is cut into horizontal strips of whole rows so that the pixels of each strip
 * stay within PUT_IMAGE_MAX_BYTES. A table pairs image sizes with the exact strips expected, and a
 * separate test pins the number of rows a strip may have at a given width.
 */
#include "overlay/overlay_draw.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tapvane {

// Stands in tapvane itself because argument-dependent lookup, by which gtest finds it, does not
// look into the unnamed namespace.
void PrintTo(const ImageStrip& s, std::ostream* os) {
  *os << "rows " << s.first_row << "+" << s.rows;
}

namespace {

struct StripCase {
  std::string name;
  uint16_t width;
  uint16_t height;
  std::vector<ImageStrip> strips;
};

void PrintTo(const StripCase& c, std::ostream* os) {
  *os << c.name;
}

class OverlayStrips : public ::testing::TestWithParam<StripCase> {};

TEST_P(OverlayStrips, SplitsIntoFewestPutImages) {
  const StripCase& c = GetParam();
  EXPECT_EQ(image_strips(c.width, c.height), c.strips);
  for (const ImageStrip& strip : c.strips) {
    EXPECT_LE(uint32_t{c.width} * 4 * strip.rows, PUT_IMAGE_MAX_BYTES);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayStrips,
    ::testing::Values(StripCase{"row_size_400", 100, 1000, {{0, 655}, {655, 345}}},
                      StripCase{"exactly_one_strip", 100, 655, {{0, 655}}},
                      StripCase{"widest_two_rows_each", 32767, 5, {{0, 2}, {2, 2}, {4, 1}}},
                      StripCase{"widest_16_bit_one_row_each", 65535, 2, {{0, 1}, {1, 1}}},
                      StripCase{"one_wide_full_strip", 1, 65535, {{0, 65535}}},
                      StripCase{"no_rows_no_put_image", 100, 0, {}},
                      StripCase{"zero_width_counts_row_size_1", 0, 3, {{0, 3}}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(OverlayStrips, RowsPerStrip) {
  EXPECT_EQ(rows_per_strip(100), 655u);
  EXPECT_EQ(rows_per_strip(32767), 2u);
  EXPECT_EQ(rows_per_strip(1), 65535u);
  EXPECT_EQ(rows_per_strip(65535), 1u);
  // The counts fit a budget of 262140 bytes: width 100 makes 400-byte rows, and 262140 / 400
  // truncates to 655. Width 0 divides by 1.
  EXPECT_EQ(rows_per_strip(0), 262140u);
}

}  // namespace
}  // namespace tapvane
