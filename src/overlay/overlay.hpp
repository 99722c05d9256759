// The scroll-mode overlay window: made once at start-up, click-through, cut to the scroll
// picture's visible pixels, or showing the warning panel when there is no usable picture.
//
// Only the main thread uses it; its requests share the connection with the X event thread,
// which turns the window's Expose events into Redraw messages. overlay_window.hpp shows, hides
// and destroys it (keeping `mapped` true exactly while it is shown); overlay_draw.hpp paints it.
#pragma once

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "overlay/overlay_image.hpp"
#include "overlay/overlay_text.hpp"
#include "overlay/pixel_format.hpp"
#include "x11/connection.hpp"

namespace tapvane {

inline constexpr std::string_view SCROLL_PICTURE_MISSING_LINE =
    "Оверлей: tapvane-scroll.png не найден — при Win+4 будет показано предупреждение.";
// Rectangles per ShapeRectangles request of the bounding shape.
inline constexpr size_t SHAPE_BATCH_LIMIT = 8000;

// Invariant: `image` and `text` are never both present; with neither, the bounding shape is
// empty and nothing of the window is ever seen.
struct Overlay {
  std::optional<OverlayImage> image;
  std::optional<OverlayText> text;
  std::optional<xcb_colormap_t> colormap;  // only for a 32-bit window
  SharedConnection conn;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;  // puts the picture; line width 2
  uint16_t width = 0;
  uint16_t height = 0;
  bool mapped = false;
};

// Builds the unmapped window at (0, 0) with everything it needs. Every error is fatal for the
// program. Prints SCROLL_PICTURE_MISSING_LINE once when the scroll picture cannot be used.
// Sends no flush of its own.
Result<Overlay> create_overlay(SharedConnection conn, xcb_window_t root);

// The scroll picture, converted; none when there is no picture file, the window depth is
// neither 24 nor 32, the file does not decode, or its size does not fit the window geometry.
std::optional<OverlayImage> load_scroll_picture(const PixelFormat& format);

// One ShapeRectangles request of the bounding shape: rects[first, first + count).
struct ShapeBatch {
  size_t first = 0;
  size_t count = 0;
  xcb_shape_op_t operation = 0;

  bool operator==(const ShapeBatch&) const = default;
};

// The first batch sets the region, later ones add to it; no rectangles is one empty Set.
std::vector<ShapeBatch> bounding_shape_batches(size_t rect_count);

// The window's visible region becomes exactly what the rectangles cover, nothing at all for
// an empty list. Nobody waits for the server's verdict: only a request that cannot go out
// is an error.
Result<void> set_bounding_shape(const XConnection& conn, xcb_window_t window,
                                std::span<const xcb_rectangle_t> rects);

}  // namespace tapvane
