// draw_overlay against a real X server: the pixels the server holds after the picture went out
// in strips (including one in the BIG-REQUESTS form), the warning panel on 32-, 24- and 16-bit
// windows, the repaint after the content was lost, and nothing sent when nothing may be drawn.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <string>
#include <vector>

#include "overlay/overlay.hpp"
#include "overlay/overlay_draw.hpp"
#include "overlay_fixture.hpp"

using namespace tapvane;
using namespace testing_support;

namespace {

const std::string MISSING_LINE = std::string(SCROLL_PICTURE_MISSING_LINE) + "\n";
const std::vector<std::string> NO_COMPOSITE = {"-extension", "Composite"};

uint32_t depth_mask(uint8_t depth) {
  return depth >= 32 ? 0xffffffffu : (1u << depth) - 1;
}

// The converted pixel value of the overlay's own image at (x, y).
uint32_t image_value(const OverlayImage& image, uint32_t x, uint32_t y, bool lsb_first) {
  const uint8_t* p = image.pixels.data() + (size_t{y} * image.width + x) * 4;
  return lsb_first
             ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
             : uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}

struct PictureCase {
  std::string name;
  std::vector<std::string> xvfb_args;
  uint32_t width;
  uint32_t height;
  uint8_t depth;
  uint32_t background;   // what the server shows before anything is drawn
  uint32_t first_pixel;  // (255, 0, 0, 128) converted
};

void PrintTo(const PictureCase& c, std::ostream* os) {
  *os << c.name;
}

class OverlayPicturePixels : public OverlayTest,
                             public ::testing::WithParamInterface<PictureCase> {};

TEST_P(OverlayPicturePixels, ServerHoldsTheConvertedPicture) {
  const PictureCase& c = GetParam();
  start_server(c.xvfb_args);
  const RgbaPicture picture = sample_picture(c.width, c.height);
  put_scroll_picture(picture);
  auto overlay = create();
  ASSERT_TRUE(overlay && overlay->image);
  ASSERT_EQ(overlay->image->depth, c.depth);
  map(*overlay);

  // The part of the window on the screen.
  const auto width = static_cast<uint16_t>(std::min<uint32_t>(c.width, 1280));
  const auto height = static_cast<uint16_t>(c.height);
  const uint32_t mask = depth_mask(c.depth);
  const bool lsb = server_lsb_first();
  const auto visible = covered_pixels(visible_rectangles(picture));

  WindowImage before = server_pixels(*overlay, width, height);
  ASSERT_EQ(before.depth, c.depth);
  for (auto [x, y] : visible) {
    if (x >= width)
      continue;
    ASSERT_EQ(before.pixel(x, y, lsb) & mask, c.background) << "at " << x << "," << y;
  }

  draw_overlay(*overlay);
  WindowImage after = server_pixels(*overlay, width, height);
  EXPECT_EQ(after.pixel(0, 0, lsb) & mask, c.first_pixel);
  size_t compared = 0;
  for (auto [x, y] : visible) {
    if (x >= width)
      continue;
    ASSERT_EQ(after.pixel(x, y, lsb) & mask, image_value(*overlay->image, static_cast<uint32_t>(x),
                                                         static_cast<uint32_t>(y), lsb) &
                                                 mask)
        << "at " << x << "," << y;
    ++compared;
  }
  EXPECT_GT(compared, size_t{width} * height / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayPicturePixels,
    ::testing::Values(
        // Two strips: rows 0-654 and 655-999.
        PictureCase{"argb_two_strips", {}, 100, 1000, 32, 0, 0x80800000},
        // Two rows of 131068 bytes need the BIG-REQUESTS form; the last row is a strip alone.
        PictureCase{"argb_big_request_strip", {}, 32767, 3, 32, 0, 0x80800000},
        PictureCase{"root_visual_blended_on_white", NO_COMPOSITE, 100, 700, 24, 0xffffff,
                    0xff7f7f}),
    [](const auto& param_info) { return param_info.param.name; });

struct PanelCase {
  std::string name;
  std::vector<std::string> xvfb_args;
  bool picture_present;  // present but unusable at this depth
  uint8_t depth;
  uint32_t black;
  uint32_t red;
  uint32_t white;
};

void PrintTo(const PanelCase& c, std::ostream* os) {
  *os << c.name;
}

class OverlayPanelPixels : public OverlayTest, public ::testing::WithParamInterface<PanelCase> {};

TEST_P(OverlayPanelPixels, BlackFillRedBorderWhiteText) {
  const PanelCase& c = GetParam();
  start_server(c.xvfb_args);
  if (c.picture_present)
    put_scroll_picture(sample_picture(30, 30));
  auto overlay = create();
  ASSERT_TRUE(overlay && overlay->text);
  EXPECT_EQ(stderr_, MISSING_LINE);
  map(*overlay);
  draw_overlay(*overlay);
  WindowImage image = server_pixels(*overlay, PANEL_WIDTH, PANEL_HEIGHT);
  ASSERT_EQ(image.depth, c.depth);
  const bool lsb = server_lsb_first();
  const uint32_t mask = depth_mask(c.depth);
  auto at = [&](int x, int y) { return image.pixel(x, y, lsb) & mask; };

  // A border two pixels wide along the edge (corners left out: the joins are not at issue).
  for (int y = 2; y < PANEL_HEIGHT - 2; ++y) {
    for (int x : {0, 1, PANEL_WIDTH - 2, PANEL_WIDTH - 1}) {
      ASSERT_EQ(at(x, y), c.red) << "at " << x << "," << y;
    }
    ASSERT_NE(at(2, y), c.red);
    ASSERT_NE(at(PANEL_WIDTH - 3, y), c.red);
  }
  for (int x = 2; x < PANEL_WIDTH - 2; ++x) {
    for (int y : {0, 1, PANEL_HEIGHT - 2, PANEL_HEIGHT - 1}) {
      ASSERT_EQ(at(x, y), c.red) << "at " << x << "," << y;
    }
  }
  // Black inside, white glyphs only where the text runs (x from 10, baseline 28).
  size_t white = 0;
  for (int y = 2; y < PANEL_HEIGHT - 2; ++y) {
    for (int x = 2; x < PANEL_WIDTH - 2; ++x) {
      const uint32_t value = at(x, y);
      const bool in_text = x >= 10 && x < 430 && y >= 15 && y < 33;
      if (in_text && value == c.white) {
        ++white;
      } else {
        ASSERT_EQ(value, c.black) << "at " << x << "," << y;
      }
    }
  }
  // Glyphs, not whole cells: the cells are filled with the black background.
  EXPECT_GT(white, 300u);
  EXPECT_LT(white, 420u * 13u / 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayPanelPixels,
    ::testing::Values(
        PanelCase{"argb", {}, false, 32, 0xff000000, 0xffff0000, 0xffffffff},
        PanelCase{"root_visual_24", NO_COMPOSITE, false, 24, 0x000000, 0xff0000, 0xffffff},
        // A 16-bit screen never loads the picture; the colours follow the visual's masks.
        PanelCase{"root_visual_16_with_a_picture",
                  {"-extension", "Composite", "-screen", "0", "1280x1024x16"},
                  true,
                  16,
                  0x0000,
                  0xf800,
                  0xffff}),
    [](const auto& param_info) { return param_info.param.name; });

// The content of the window is lost (as when it is uncovered without backing store); the
// server sends Expose, and the next draw_overlay puts everything back.
class OverlayRepaint : public OverlayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OverlayRepaint, DrawAfterExposeRestoresTheContent) {
  start_server();
  const bool with_picture = GetParam();
  if (with_picture)
    put_scroll_picture(sample_picture(120, 80));
  auto overlay = create();
  ASSERT_TRUE(overlay);
  ASSERT_EQ(overlay->image.has_value(), with_picture);
  map(*overlay);
  draw_overlay(*overlay);
  const WindowImage drawn = server_pixels(*overlay, overlay->width, overlay->height);
  while (wait_for_event_type(conn_->raw(), XCB_EXPOSE, std::chrono::milliseconds(0))) {
  }

  xcb_connection_t* c = client_->conn();
  xcb_clear_area(c, 1, overlay->window, 0, 0, 0, 0);
  client_->sync();
  const WindowImage cleared = server_pixels(*overlay, overlay->width, overlay->height);
  ASSERT_NE(cleared.data, drawn.data);

  auto expose = wait_for_event_type(conn_->raw(), XCB_EXPOSE, std::chrono::seconds(5));
  ASSERT_TRUE(expose) << "no Expose for the overlay window";
  EXPECT_EQ(reinterpret_cast<xcb_expose_event_t*>(expose.get())->window, overlay->window);
  draw_overlay(*overlay);
  const WindowImage repainted = server_pixels(*overlay, overlay->width, overlay->height);

  // Compare inside the bounding shape, where the window's content is defined.
  const bool lsb = server_lsb_first();
  for (auto [x, y] :
       covered_pixels(shape_rectangles_of(c, overlay->window, XCB_SHAPE_SK_BOUNDING))) {
    ASSERT_EQ(repainted.pixel(x, y, lsb), drawn.pixel(x, y, lsb)) << "at " << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Content, OverlayRepaint, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "picture" : "panel");
                         });

// Requests that draw_overlay sends, counted by the connection's sequence numbers.
class OverlayDrawRequests : public OverlayTest {
 protected:
  uint32_t requests_of_draw(const Overlay& overlay) {
    const uint32_t before = next_sequence(conn_->raw());
    draw_overlay(overlay);
    return next_sequence(conn_->raw()) - before - 1;
  }
};

TEST_F(OverlayDrawRequests, NothingUnmappedNothingWithoutContent) {
  start_server();
  put_scroll_picture(sample_picture(100, 1000));
  auto overlay = create();
  ASSERT_TRUE(overlay && overlay->image);
  EXPECT_EQ(requests_of_draw(*overlay), 0u);  // not mapped
  map(*overlay);
  EXPECT_EQ(requests_of_draw(*overlay), 2u);  // two strips

  Overlay empty = *overlay;
  empty.image.reset();
  EXPECT_EQ(requests_of_draw(empty), 0u);
}

TEST_F(OverlayDrawRequests, PanelIsSixRequests) {
  start_server();
  auto overlay = create();
  ASSERT_TRUE(overlay && overlay->text);
  EXPECT_EQ(requests_of_draw(*overlay), 0u);
  map(*overlay);
  // ChangeGC, PolyFillRectangle, ChangeGC, PolyRectangle, ChangeGC, ImageText16.
  EXPECT_EQ(requests_of_draw(*overlay), 6u);
}

}  // namespace
