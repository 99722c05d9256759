// The scroll picture in the overlay's form: server pixel values in the server's byte order,
// and the rectangles of its visible pixels for the window's bounding shape. Built once at
// start-up, on the main thread.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "icon/picture.hpp"
#include "overlay/pixel_format.hpp"

namespace tapvane {

// Window geometry, shape rectangles and drawing coordinates are 16-bit and partly signed:
// a picture is usable only when both sides are within 1 … OVERLAY_MAX_SIDE.
inline constexpr uint32_t OVERLAY_MAX_SIDE = 32767;
// Pixels with less alpha than this are cut away by the bounding shape.
inline constexpr uint8_t OVERLAY_VISIBLE_ALPHA = 8;

struct OverlayImage {
  std::vector<uint8_t> pixels;         // width * height * 4 bytes, server byte order
  std::vector<xcb_rectangle_t> rects;  // the bounding shape
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t depth = 0;  // sent with every PutImage
};

// Converts the picture: premultiplied alpha when the format has alpha, otherwise blended on
// white with no alpha bits. None when the picture's size does not fit the window geometry
// (or its pixels do not hold width * height * 4 bytes): it is refused, never truncated.
std::optional<OverlayImage> build_overlay_image(const RgbaPicture& picture,
                                                const PixelFormat& format);

// One rectangle per maximal run of visible pixels, rows top to bottom, runs left to right.
// The picture's size must fit the window geometry.
std::vector<xcb_rectangle_t> visible_rectangles(const RgbaPicture& picture);

}  // namespace tapvane
