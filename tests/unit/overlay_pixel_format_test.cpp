/*
 * Checks how a visual and its pixel layout are chosen from a description of the X server's
 * screens, depths and visuals. Helpers assemble the description, and each case expects one visual
 * id together with the shifts, depth, alpha flag and byte order that follow from it. The screen is
 * found by its root window. A depth-32 TrueColor visual with the ARGB masks is preferred, and the
 * screen's root visual is the fallback. If the screen or the needed root visual is absent, the
 * result is an error.
 */
#include "overlay/pixel_format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tapvane {
namespace {

constexpr xcb_window_t ROOT = 0x100;

VisualDescription true_color(xcb_visualid_t id, uint32_t red, uint32_t green, uint32_t blue) {
  return {id, XCB_VISUAL_CLASS_TRUE_COLOR, red, green, blue};
}

// Red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7 leave the top byte of a 32-bit pixel
// for alpha.
VisualDescription argb(xcb_visualid_t id) {
  return true_color(id, 0xff0000, 0x00ff00, 0x0000ff);
}

ScreenDescription screen(xcb_window_t root, xcb_visualid_t root_visual, uint8_t root_depth,
                         std::vector<DepthDescription> depths) {
  ScreenDescription s;
  s.root = root;
  // Derived from the root so that a test can tell which screen the answer came from: root 0x100
  // gives 0x101, root 0x900 gives 0x901.
  s.default_colormap = root + 1;
  s.white_pixel = 0xffffff;
  s.root_visual = root_visual;
  s.root_depth = root_depth;
  s.allowed_depths = std::move(depths);
  return s;
}

SetupDescription setup_of(std::vector<ScreenDescription> screens,
                          uint8_t order = XCB_IMAGE_ORDER_LSB_FIRST) {
  return {order, std::move(screens)};
}

struct ChoiceCase {
  std::string name;
  SetupDescription setup;
  xcb_visualid_t visual;
  PixelFormat format;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

class ChoosePixelFormat : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoosePixelFormat, PicksVisualAndChannelShifts) {
  const ChoiceCase& c = GetParam();
  auto choice = choose_pixel_format(c.setup, ROOT);
  ASSERT_TRUE(choice.has_value()) << choice.error().message();
  EXPECT_EQ(choice->visual, c.visual);
  EXPECT_EQ(choice->format, c.format);
  // Fails if the values were taken from a screen other than the one whose root was asked for.
  EXPECT_EQ(choice->default_colormap, ROOT + 1);
  EXPECT_EQ(choice->white_pixel, 0xffffffu);
}

// Supplies the usual root visual 0x21, which must lose to a matching ARGB visual and win when
// there is none.
const DepthDescription DEPTH24 = {24, {true_color(0x21, 0xff0000, 0xff00, 0xff)}};

// A shift is the number of zero bits below the mask: 0xf800 gives 11, 0x07e0 gives 5, and an empty
// mask gives 32. The alpha shift is 24 throughout, even where the format has no alpha. In the
// first case 0x50 has the wrong class and 0x51 has red and blue swapped, so 0x52 is taken ahead of
// the equal 0x53. In the last case the foreign screen offers an ARGB visual, 0x99, which must not
// be picked.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChoosePixelFormat,
    ::testing::Values(
        // The ARGB visual is the first TrueColor one with the masks, after a DirectColor one.
        ChoiceCase{
            "argb_visual_found",
            setup_of({screen(ROOT, 0x21, 24,
                             {DEPTH24,
                              {32,
                               {{0x50, XCB_VISUAL_CLASS_DIRECT_COLOR, 0xff0000, 0xff00, 0xff},
                                true_color(0x51, 0xff, 0xff00, 0xff0000),
                                argb(0x52),
                                argb(0x53)}}})}),
            0x52,
            {16, 8, 0, 24, 32, true, true}},
        ChoiceCase{"argb_on_msb_first_server",
                   setup_of({screen(ROOT, 0x21, 24, {DEPTH24, {32, {argb(0x52)}}})},
                            XCB_IMAGE_ORDER_MSB_FIRST),
                   0x52,
                   {16, 8, 0, 24, 32, true, false}},
        // Only the first depth-32 entry is searched.
        ChoiceCase{"first_depth32_without_match_falls_back_to_root",
                   setup_of({screen(ROOT, 0x21, 24,
                                    {DEPTH24,
                                     {32, {true_color(0x51, 0xff, 0xff00, 0xff0000)}},
                                     {32, {argb(0x52)}}})}),
                   0x21,
                   {16, 8, 0, 24, 24, false, true}},
        ChoiceCase{"first_depth32_empty_falls_back_to_root",
                   setup_of({screen(ROOT, 0x21, 24, {DEPTH24, {32, {}}, {32, {argb(0x52)}}})}),
                   0x21,
                   {16, 8, 0, 24, 24, false, true}},
        ChoiceCase{
            "sixteen_bit_root_visual",
            setup_of({screen(ROOT, 0x21, 16, {{16, {true_color(0x21, 0xf800, 0x07e0, 0x001f)}}})}),
            0x21,
            {11, 5, 0, 24, 16, false, true}},
        // The root visual is the first with its id over all depth lists in order.
        ChoiceCase{"root_visual_found_in_a_later_depth",
                   setup_of({screen(ROOT, 0x30, 24,
                                    {{1, {}},
                                     {24,
                                      {true_color(0x21, 0xff0000, 0xff00, 0xff),
                                       true_color(0x30, 0xff, 0xff00, 0xff0000)}},
                                     {24, {true_color(0x30, 0xff0000, 0xff00, 0xff)}}})}),
                   0x30,
                   {0, 8, 16, 24, 24, false, true}},
        ChoiceCase{"zero_mask_gives_shift_32",
                   setup_of({screen(ROOT, 0x21, 8, {{8, {true_color(0x21, 0, 0xff00, 0xff)}}})}),
                   0x21,
                   {32, 8, 0, 24, 8, false, true}},
        // A 32-bit root visual without the ARGB masks still carries alpha.
        ChoiceCase{
            "root_visual_of_depth_32",
            setup_of({screen(ROOT, 0x40, 32, {{32, {true_color(0x40, 0xff, 0xff00, 0xff0000)}}})}),
            0x40,
            {0, 8, 16, 24, 32, true, true}},
        ChoiceCase{"screen_found_by_its_root",
                   setup_of({screen(0x900, 0x21, 24, {{32, {argb(0x99)}}}),
                             screen(ROOT, 0x21, 24, {DEPTH24})}),
                   0x21,
                   {16, 8, 0, 24, 24, false, true}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(ChoosePixelFormatErrors, NoScreenForTheRootWindow) {
  auto choice = choose_pixel_format(setup_of({screen(0x900, 0x21, 24, {DEPTH24})}), ROOT);
  ASSERT_FALSE(choice.has_value());
  // The whole message is compared, so rewording it means changing this test too.
  EXPECT_EQ(choice.error(), Error::text("экран для root-окна не найден"));
  EXPECT_FALSE(choose_pixel_format(setup_of({}), ROOT).has_value());
}

TEST(ChoosePixelFormatErrors, NoVisualTypeForTheRootVisual) {
  // No depth lists the root visual 0x77. The depth-32 visual has 0xff as both its red and blue
  // mask, so it is no ARGB match and the choice has to fall back to the root visual.
  auto choice = choose_pixel_format(
      setup_of({screen(ROOT, 0x77, 24, {DEPTH24, {32, {true_color(0x51, 0xff, 0xff00, 0xff)}}})}),
      ROOT);
  ASSERT_FALSE(choice.has_value());
  EXPECT_EQ(choice.error(), Error::text("визуал root-окна не найден"));
}

}  // namespace
}  // namespace tapvane
