/*
 * Prepares what is needed to draw the warning line: its characters, start position, colours, font
 * and graphics context. The font is opened before the context, which refers to it. The first
 * failure is returned, and create_overlay answers it with an empty bounding shape instead of
 * giving up.
 */
#include "overlay/overlay_text.hpp"

#include <array>
#include <string_view>

namespace tapvane {

namespace {

constexpr std::string_view FONT_NAME = "fixed";

uint32_t full(uint32_t shift) {
  return 255u << (shift % 32);
}

}  // namespace

PanelColours panel_colours(const PixelFormat& format) {
  // Alpha goes into black too, or black would be 0 and fully transparent. With shifts 16, 8, 0 and
  // alpha at 24, red is 0xffff0000.
  const uint32_t alpha = format.has_alpha ? full(format.alpha_shift) : 0;
  PanelColours colours;
  colours.black = alpha;
  colours.white =
      full(format.red_shift) | full(format.green_shift) | full(format.blue_shift) | alpha;
  colours.red = full(format.red_shift) | alpha;
  return colours;
}

int16_t text_x(size_t units) {
  // Wraps as a signed 16-bit value, then halves with its sign.
  const auto wide = static_cast<uint32_t>(PANEL_WIDTH - FIXED_CHAR_WIDTH * units);
  // The 70 units of WARNING_TEXT take 420 pixels, so 20 are left and x is 10; 80 units leave -40
  // and give -20. The difference is even for every length, so halving drops nothing.
  const auto start = static_cast<int16_t>(static_cast<uint16_t>(wide & 0xffffu));
  return static_cast<int16_t>(start >> 1);
}

std::vector<xcb_char2b_t> encode_char2b(std::u16string_view text) {
  std::vector<xcb_char2b_t> units;
  units.reserve(text.size());
  for (char16_t unit : text) {
    units.push_back({static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit & 0xff)});
  }
  return units;
}

Result<OverlayText> prepare_overlay_text(const XConnection& conn, xcb_window_t window,
                                         const PixelFormat& format) {
  auto font = conn.generate_id();
  if (!font) {
    return fail(font.error());
  }
  // Checked, because a font the server lacks shows up only in its reply.
  auto opened = conn.await_outcome(
      xcb_open_font_checked(conn.raw(), *font, static_cast<uint16_t>(FONT_NAME.size()),
                            FONT_NAME.data()),
      "OpenFont");
  if (!opened) {
    return fail(opened.error());
  }

  OverlayText text;
  text.text = encode_char2b(WARNING_TEXT);
  text.window = window;
  text.font = *font;
  const PanelColours colours = panel_colours(format);
  text.black = colours.black;
  text.white = colours.white;
  text.red = colours.red;
  text.text_x = text_x(text.text.size());
  text.text_y = TEXT_Y;

  auto gc = conn.generate_id();
  if (!gc) {
    return fail(gc.error());
  }
  const uint32_t mask = XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_LINE_WIDTH | XCB_GC_FONT;
  // Same order as the mask bits: foreground, background, line width, font.
  const std::array<uint32_t, 4> values = {text.white, text.black, 2, *font};
  auto made = conn.await_outcome(
      xcb_create_gc_checked(conn.raw(), *gc, window, mask, values.data()), "CreateGC");
  if (!made) {
    return fail(made.error());
  }
  text.gc = *gc;
  return text;
}

}  // namespace tapvane
