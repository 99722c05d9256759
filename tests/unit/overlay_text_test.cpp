/*
 * Checks the arithmetic behind the overlay's text panel: where a line of text starts, how it is
 * split into two-byte units, and which colours follow from a pixel format. The unit count ties the
 * first two together, because the size of the vector from encode_char2b is what text_x takes. The
 * tables of cases run through parameterised suites, and a PrintTo overload for each case type
 * decides how a case reads in a failure message.
 */
#include "overlay/overlay_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tapvane {
namespace {

struct TextXCase {
  size_t units;
  int16_t x;
};

void PrintTo(const TextXCase& c, std::ostream* os) {
  *os << c.units << "UnitsAtX" << c.x;
}

class OverlayTextX : public ::testing::TestWithParam<TextXCase> {};

TEST_P(OverlayTextX, CentresFixedCellsOnThePanel) {
  EXPECT_EQ(text_x(GetParam().units), GetParam().x);
}

// The results follow (440 - 6 * units) / 2: 70 units give 20 / 2 = 10, while 80 units give -40 / 2
// = -20, so text too wide for the panel starts left of it. In the last case the 16-bit wrap comes
// before the halving, hence 32766 / 2 = 16383.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayTextX,
                         ::testing::Values(TextXCase{70, 10}, TextXCase{80, -20}, TextXCase{73, 1},
                                           TextXCase{74, -2}, TextXCase{0, 220}, TextXCase{1, 217},
                                           // 440 - 6 * 5535 = -32770 wraps to 32766.
                                           TextXCase{5535, 16383}));

TEST(OverlayText, WarningTextIsSeventyUnitsStartingAtTen) {
  auto units = encode_char2b(WARNING_TEXT);
  ASSERT_EQ(units.size(), 70u);
  EXPECT_EQ(text_x(units.size()), 10);
  std::string back;
  for (auto unit : units) {
    EXPECT_EQ(unit.byte1, 0);
    back.push_back(static_cast<char>(unit.byte2));
  }
  EXPECT_EQ(back, "tapvane-scroll.png not found: ~/.local/share/icons/ or near the binary");
}

TEST(OverlayText, Char2bIsHighByteFirst) {
  // U+0416 has two different non-zero halves, 0x04 and 0x16, so swapped bytes would show.
  auto units = encode_char2b(u"A\u0416\uffff");
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].byte1, 0x00);
  EXPECT_EQ(units[0].byte2, 0x41);
  EXPECT_EQ(units[1].byte1, 0x04);
  EXPECT_EQ(units[1].byte2, 0x16);
  EXPECT_EQ(units[2].byte1, 0xff);
  EXPECT_EQ(units[2].byte2, 0xff);
}

struct ColourCase {
  std::string name;
  PixelFormat format;
  PanelColours colours;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
  *os << c.name;
}

class OverlayPanelColours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(OverlayPanelColours, FromTheVisualsChannels) {
  EXPECT_EQ(panel_colours(GetParam().format), GetParam().colours);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayPanelColours,
    ::testing::Values(
        ColourCase{
            "argb_is_opaque", {16, 8, 0, 24, 32, true, true}, {0xff000000, 0xffffffff, 0xffff0000}},
        ColourCase{"root_24_has_no_alpha",
                   {16, 8, 0, 24, 24, false, true},
                   {0x000000, 0xffffff, 0xff0000}},
        ColourCase{"bgr_visual", {0, 8, 16, 24, 24, false, false}, {0, 0xffffff, 0x0000ff}},
        // Each 8-bit channel is shifted to its mask's lowest bit, as it is.
        ColourCase{"sixteen_bit_visual",
                   {11, 5, 0, 24, 16, false, true},
                   {0, (255u << 11) | (255u << 5) | 255u, 255u << 11}}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tapvane
