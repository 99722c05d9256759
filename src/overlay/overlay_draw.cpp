#include "overlay/overlay_draw.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstddef>

#include "overlay/overlay_text.hpp"

namespace tapvane {

// ImageText16 carries the length in one byte, and the panel's text is always WARNING_TEXT,
// one CHAR2B per UTF-16 unit.
static_assert(WARNING_TEXT.size() <= 255, "the warning text does not fit one ImageText16");

namespace {

void draw_picture(const Overlay& overlay, const OverlayImage& image) {
  xcb_connection_t* c = overlay.conn->raw();
  const size_t row_bytes = static_cast<size_t>(image.width) * 4;
  if (image.pixels.size() < row_bytes * image.height) {
    return;  // not a picture of this size; never send bytes it does not hold
  }
  for (const ImageStrip& strip : image_strips(image.width, image.height)) {
    const size_t bytes = row_bytes * strip.rows;
    // A strip beyond the core length limit goes out in the BIG-REQUESTS form.
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, overlay.window, overlay.gc, image.width, strip.rows,
                  0, static_cast<int16_t>(strip.first_row), 0, image.depth,
                  static_cast<uint32_t>(bytes), image.pixels.data() + row_bytes * strip.first_row);
  }
}

}  // namespace

uint32_t rows_per_strip(uint16_t width) {
  const uint32_t row_bytes = std::max<uint32_t>(uint32_t{width} * 4, 1);
  return PUT_IMAGE_MAX_BYTES / row_bytes;
}

std::vector<ImageStrip> image_strips(uint16_t width, uint16_t height) {
  std::vector<ImageStrip> strips;
  const uint32_t per_strip = rows_per_strip(width);
  for (uint32_t first = 0; first < height;) {
    const uint32_t rows = std::min(per_strip, height - first);
    strips.push_back({static_cast<uint16_t>(first), static_cast<uint16_t>(rows)});
    first += rows;
  }
  return strips;
}

void draw_overlay(const Overlay& overlay) {
  if (!overlay.mapped) {
    return;
  }
  xcb_connection_t* c = overlay.conn->raw();
  if (overlay.image) {
    draw_picture(overlay, *overlay.image);
    xcb_flush(c);
    return;
  }
  if (!overlay.text) {
    return;
  }
  const OverlayText& text = *overlay.text;
  const xcb_rectangle_t panel = {0, 0, PANEL_WIDTH, PANEL_HEIGHT};
  // Line width 2 centred on this path gives a border two pixels wide along the edge.
  const xcb_rectangle_t border = {1, 1, PANEL_WIDTH - 2, PANEL_HEIGHT - 2};
  xcb_change_gc(c, text.gc, XCB_GC_FOREGROUND, &text.black);
  xcb_poly_fill_rectangle(c, text.window, text.gc, 1, &panel);
  xcb_change_gc(c, text.gc, XCB_GC_FOREGROUND, &text.red);
  xcb_poly_rectangle(c, text.window, text.gc, 1, &border);
  xcb_change_gc(c, text.gc, XCB_GC_FOREGROUND, &text.white);
  // Glyph cells are filled with the background (black), glyphs drawn in white.
  xcb_image_text_16(c, static_cast<uint8_t>(text.text.size()), text.window, text.gc, text.text_x,
                    text.text_y, text.text.data());
  xcb_flush(c);
}

}  // namespace tapvane
