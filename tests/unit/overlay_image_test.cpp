/*
 * Checks the conversion of an RGBA picture into the four-byte pixels of a window image, and the
 * rectangles that cover its visible part. Small helpers build the pictures, build_overlay_image
 * converts them for a given pixel format, and the bytes, size, depth and rectangles are compared
 * with literal values. Where the format has alpha the colours are premultiplied by it; where it
 * has none they are blended onto white. A picture of unusable size or with the wrong number of
 * bytes must give no image.
 */
#include "overlay/overlay_image.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tapvane {
namespace {

// The values are the red, green, blue and alpha shifts, the depth, whether the window has alpha,
// and whether the least significant byte goes first.
constexpr PixelFormat ARGB_LSB{16, 8, 0, 24, 32, true, true};
constexpr PixelFormat ARGB_MSB{16, 8, 0, 24, 32, true, false};
constexpr PixelFormat ROOT24_LSB{16, 8, 0, 24, 24, false, true};
constexpr PixelFormat ROOT24_MSB{16, 8, 0, 24, 24, false, false};
// Red has shift 0 here, so with the low byte first it leads in memory, where the other
// low-byte-first formats start with blue.
constexpr PixelFormat ROOT24_BGR{0, 8, 16, 24, 24, false, true};

RgbaPicture picture(uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
  return {width, height, std::move(pixels)};
}

// width x height pixels, all of one colour.
RgbaPicture filled(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba) {
  std::vector<uint8_t> pixels;
  for (uint32_t i = 0; i < width * height; ++i)
    pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  return picture(width, height, std::move(pixels));
}

// One row of pixels whose alpha values are given (colour black).
RgbaPicture alpha_rows(uint32_t width, const std::vector<uint8_t>& alphas) {
  std::vector<uint8_t> pixels;
  for (uint8_t a : alphas)
    pixels.insert(pixels.end(), {0, 0, 0, a});
  // The height follows from the number of alphas: 15 of them at width 5 make three rows. The count
  // must be a multiple of the width, and the width must not be 0.
  return picture(width, static_cast<uint32_t>(alphas.size() / width), std::move(pixels));
}

struct PixelCase {
  std::string name;
  std::array<uint8_t, 4> rgba;
  PixelFormat format;
  // In memory order, so the same pixel reads reversed between the LSB and MSB formats.
  std::array<uint8_t, 4> bytes;
};

void PrintTo(const PixelCase& c, std::ostream* os) {
  *os << c.name;
}

class OverlayPixel : public ::testing::TestWithParam<PixelCase> {};

TEST_P(OverlayPixel, ConvertsToServerBytes) {
  const PixelCase& c = GetParam();
  auto image = build_overlay_image(filled(1, 1, c.rgba), c.format);
  // Ends the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->pixels, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
}

// Half red, alpha 128: premultiplied red is (255 * 128 + 127) / 255 = 128. On white, green becomes
// (0 * 128 + 255 * 127 + 127) / 255 = 127 while red stays 255. Formats without alpha leave the
// fourth byte 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayPixel,
    ::testing::Values(
        PixelCase{"half_red_premultiplied_lsb", {255, 0, 0, 128}, ARGB_LSB, {0, 0, 128, 128}},
        PixelCase{"half_red_premultiplied_msb", {255, 0, 0, 128}, ARGB_MSB, {128, 128, 0, 0}},
        PixelCase{"half_red_on_white_lsb", {255, 0, 0, 128}, ROOT24_LSB, {127, 127, 255, 0}},
        PixelCase{"half_red_on_white_msb", {255, 0, 0, 128}, ROOT24_MSB, {0, 255, 127, 127}},
        PixelCase{"half_red_on_white_bgr_visual", {255, 0, 0, 128}, ROOT24_BGR, {255, 127, 127, 0}},
        PixelCase{"opaque_keeps_colour", {10, 20, 30, 255}, ARGB_LSB, {30, 20, 10, 255}},
        PixelCase{"opaque_on_white_keeps_colour", {10, 20, 30, 255}, ROOT24_LSB, {30, 20, 10, 0}},
        PixelCase{"transparent_premultiplied_is_zero", {200, 100, 50, 0}, ARGB_LSB, {0, 0, 0, 0}},
        PixelCase{
            "transparent_on_white_is_white", {200, 100, 50, 0}, ROOT24_LSB, {255, 255, 255, 0}},
        // Rounding: (c * a + 127) / 255 truncated.
        PixelCase{"premultiplied_rounding", {100, 200, 255, 1}, ARGB_LSB, {1, 1, 0, 1}},
        // The largest blend sum, 65152, must not overflow 16 bits.
        PixelCase{
            "blend_rounding_and_largest_sum", {100, 200, 255, 1}, ROOT24_LSB, {255, 255, 254, 0}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(OverlayImage, KeepsPictureOrderSizeAndDepth) {
  // Four different colours, so that swapped rows or columns would show. The last pixel, 1 2 3,
  // comes out as 3 2 1 because blue is the lowest byte.
  auto image = build_overlay_image(
      picture(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 1, 2, 3, 255}), ARGB_LSB);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(image->depth, 32);
  EXPECT_EQ(image->pixels,
            (std::vector<uint8_t>{0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 3, 2, 1, 255}));
}

struct SizeCase {
  uint32_t width;
  uint32_t height;
  bool usable;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << (c.usable ? "Fits" : "Refused");
}

class OverlayImageSize : public ::testing::TestWithParam<SizeCase> {};

// Window geometry and shape rectangles are 16-bit: a picture that would have to be truncated
// is refused instead.
TEST_P(OverlayImageSize, RefusesWhatDoesNotFitTheWindowGeometry) {
  const SizeCase& c = GetParam();
  auto image = build_overlay_image(filled(c.width, c.height, {1, 2, 3, 255}), ROOT24_LSB);
  EXPECT_EQ(image.has_value(), c.usable);
  if (image) {
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->pixels.size(), size_t{c.width} * c.height * 4);
  }
}

// 32767, the largest signed 16-bit number, is the last side accepted. 65536 + 10 would turn into a
// plausible 10 if it were narrowed before the check.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayImageSize,
                         ::testing::Values(SizeCase{32767, 1, true}, SizeCase{1, 32767, true},
                                           SizeCase{32768, 1, false}, SizeCase{1, 32768, false},
                                           SizeCase{65536 + 10, 1, false}, SizeCase{0, 5, false},
                                           SizeCase{5, 0, false}));

TEST(OverlayImage, RefusesPixelsThatDoNotMatchTheSize) {
  // A 2x2 picture needs 16 bytes: 12 is one pixel short, and 20 is one pixel too many.
  EXPECT_FALSE(build_overlay_image(picture(2, 2, std::vector<uint8_t>(12)), ARGB_LSB));
  EXPECT_FALSE(build_overlay_image(picture(2, 2, std::vector<uint8_t>(20)), ARGB_LSB));
}

// Same fields as xcb_rectangle_t, a C struct without operator==, so that whole vectors can be
// compared and printed.
struct Rect {
  int16_t x, y;
  uint16_t width, height;
  bool operator==(const Rect&) const = default;
};

std::vector<Rect> plain(const std::vector<xcb_rectangle_t>& rects) {
  std::vector<Rect> out;
  for (const auto& r : rects)
    out.push_back({r.x, r.y, r.width, r.height});
  return out;
}

void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << "," << r.y << " " << r.width << "x" << r.height << ")";
}

struct ShapeCase {
  std::string name;
  RgbaPicture picture;
  std::vector<Rect> rects;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

class OverlayShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(OverlayShape, OneRectanglePerVisibleRun) {
  EXPECT_EQ(plain(visible_rectangles(GetParam().picture)), GetParam().rects);
}

// Alpha 8 is the lowest that counts as visible. In the runs case, row 0 ends visible at x 4 and
// row 1 starts visible at x 0, yet they give two rectangles, {4, 0, 1, 1} and {0, 1, 3, 1}.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayShape,
    ::testing::Values(
        ShapeCase{"alpha_7_or_less_is_cut_away", alpha_rows(4, {0, 1, 2, 3, 4, 5, 6, 7}), {}},
        ShapeCase{"opaque_gives_one_per_row",
                  filled(3, 4, {9, 9, 9, 255}),
                  {{0, 0, 3, 1}, {0, 1, 3, 1}, {0, 2, 3, 1}, {0, 3, 3, 1}}},
        ShapeCase{"alternating_8_and_7",
                  alpha_rows(7, {8, 7, 8, 7, 8, 7, 8}),
                  {{0, 0, 1, 1}, {2, 0, 1, 1}, {4, 0, 1, 1}, {6, 0, 1, 1}}},
        // Runs close at a cut pixel and at the row's end; rows are never merged.
        ShapeCase{"runs_rows_top_to_bottom",
                  alpha_rows(5, {0, 8, 200, 0, 255, 255, 255, 255, 0, 0, 0, 0, 0, 9, 9}),
                  {{1, 0, 2, 1}, {4, 0, 1, 1}, {0, 1, 3, 1}, {3, 2, 2, 1}}},
        ShapeCase{"widest_picture", filled(32767, 1, {0, 0, 0, 8}), {{0, 0, 32767, 1}}}),
    [](const auto& param_info) { return param_info.param.name; });

// The shape comes from the picture's own alpha, also where the window has no alpha bits.
TEST(OverlayImage, ShapeFromSourceAlphaOnEveryVisual) {
  auto rgba = alpha_rows(3, {255, 7, 8});
  // The alpha 7 at x 1 splits the row in two for both formats, although the second one writes no
  // alpha into its pixels.
  for (const PixelFormat& format : {ARGB_LSB, ROOT24_LSB}) {
    auto image = build_overlay_image(rgba, format);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(plain(image->rects), (std::vector<Rect>{{0, 0, 1, 1}, {2, 0, 1, 1}}));
  }
}

}  // namespace
}  // namespace tapvane
