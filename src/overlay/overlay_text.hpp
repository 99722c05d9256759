// The warning panel that the overlay shows when the scroll picture cannot be used: a black
// 440 × 48 panel with a red border and an English line in the font "fixed". Prepared once at
// start-up, on the main thread.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "overlay/pixel_format.hpp"
#include "x11/connection.hpp"

namespace tapvane {

inline constexpr std::u16string_view WARNING_TEXT =
    u"tapvane-scroll.png not found: ~/.local/share/icons/ or near the binary";
inline constexpr uint16_t PANEL_WIDTH = 440;
inline constexpr uint16_t PANEL_HEIGHT = 48;
inline constexpr int16_t TEXT_Y = 28;
// Cell width of the font "fixed", used to centre the line.
inline constexpr uint32_t FIXED_CHAR_WIDTH = 6;

struct OverlayText {
  std::vector<xcb_char2b_t> text;  // WARNING_TEXT, one CHAR2B per UTF-16 unit, high byte first
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;  // font "fixed", foreground white, background black, line width 2
  xcb_font_t font = 0;
  uint32_t black = 0;
  uint32_t white = 0;
  uint32_t red = 0;
  int16_t text_x = 0;
  int16_t text_y = TEXT_Y;
};

struct PanelColours {
  uint32_t black = 0;
  uint32_t white = 0;
  uint32_t red = 0;

  bool operator==(const PanelColours&) const = default;
};

// The panel's pixel values in the window's format (opaque alpha where the format has one).
PanelColours panel_colours(const PixelFormat& format);

// Where a line of `units` fixed-width cells starts so that it is centred on the panel; a
// line wider than the panel starts left of it and is cut at both sides.
int16_t text_x(size_t units);

std::vector<xcb_char2b_t> encode_char2b(std::u16string_view text);

// Opens the font "fixed" and makes the text's graphics context for the window, both awaiting
// the server's verdict. A font opened before a later failure is left open.
Result<OverlayText> prepare_overlay_text(const XConnection& conn, xcb_window_t window,
                                         const PixelFormat& format);

}  // namespace tapvane
