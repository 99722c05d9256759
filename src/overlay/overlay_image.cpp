/*
 * Turns decoded RGBA pixels into 32-bit server pixel values and finds the runs of visible pixels
 * that shape the window. build_overlay_image checks the size first, since the conversion loop and
 * visible_rectangles then walk the buffer without bounds checks. Each pixel is premultiplied or
 * blended on white, its channels are shifted into place, and the value is written byte by byte.
 */
#include "overlay/overlay_image.hpp"

#include <cstddef>

namespace tapvane {

namespace {

// 8-bit channel arithmetic: every sum stays within 16 bits (at most 65152).
uint8_t premultiply(uint16_t channel, uint16_t alpha) {
  // Adding 127 rounds to the nearest value: channel 3 at alpha 128 gives (384 + 127) / 255 = 2,
  // where plain division gives 1.
  return static_cast<uint8_t>(static_cast<uint16_t>(channel * alpha + 127) / 255);
}

uint8_t blend_on_white(uint16_t channel, uint16_t alpha) {
  // Alpha 0 gives pure white, 65152 / 255 = 255; black at alpha 128 gives 32512 / 255 = 127.
  auto sum = static_cast<uint16_t>(channel * alpha + (255 - alpha) * 255 + 127);
  return static_cast<uint8_t>(sum / 255);
}

uint32_t place(uint32_t channel, uint32_t shift) {
  // The remainder keeps the shift below 32, as a larger one would be undefined for a 32-bit value.
  return channel << (shift % 32);
}

void store(uint32_t value, bool lsb_first, uint8_t* out) {
  // 0x11223344 becomes 44 33 22 11 with lsb_first and 11 22 33 44 without, whatever the host's own
  // byte order.
  for (int i = 0; i < 4; ++i) {
    int byte = lsb_first ? i : 3 - i;
    out[i] = static_cast<uint8_t>(value >> (8 * byte));
  }
}

}  // namespace

std::vector<xcb_rectangle_t> visible_rectangles(const RgbaPicture& picture) {
  std::vector<xcb_rectangle_t> rects;
  const uint8_t* pixel = picture.pixels.data();
  for (uint32_t y = 0; y < picture.height; ++y) {
    // Alphas 0, 8, 255, 7, 9 in a row give two runs: x 1 with width 2, and x 4 with width 1.
    std::optional<uint32_t> run_start;
    for (uint32_t x = 0; x < picture.width; ++x, pixel += 4) {
      bool visible = pixel[3] >= OVERLAY_VISIBLE_ALPHA;
      if (visible && !run_start) {
        run_start = x;
      } else if (!visible && run_start) {
        rects.push_back({static_cast<int16_t>(*run_start), static_cast<int16_t>(y),
                         static_cast<uint16_t>(x - *run_start), 1});
        run_start.reset();
      }
    }
    // A run that touches the right edge meets no invisible pixel to close it.
    if (run_start) {
      rects.push_back({static_cast<int16_t>(*run_start), static_cast<int16_t>(y),
                       static_cast<uint16_t>(picture.width - *run_start), 1});
    }
  }
  return rects;
}

std::optional<OverlayImage> build_overlay_image(const RgbaPicture& picture,
                                                const PixelFormat& format) {
  if (picture.width == 0 || picture.height == 0 || picture.width > OVERLAY_MAX_SIDE ||
      picture.height > OVERLAY_MAX_SIDE) {
    return std::nullopt;
  }
  const size_t pixel_count = static_cast<size_t>(picture.width) * picture.height;
  if (picture.pixels.size() != pixel_count * 4) {
    return std::nullopt;
  }

  OverlayImage image;
  image.width = static_cast<uint16_t>(picture.width);
  image.height = static_cast<uint16_t>(picture.height);
  image.depth = format.depth;
  image.pixels.resize(pixel_count * 4);

  const uint8_t* in = picture.pixels.data();
  uint8_t* out = image.pixels.data();
  for (size_t i = 0; i < pixel_count; ++i, in += 4, out += 4) {
    const uint16_t alpha = in[3];
    uint32_t r = 0;
    uint32_t g = 0;
    uint32_t b = 0;
    uint32_t a = 0;
    if (format.has_alpha) {
      r = premultiply(in[0], alpha);
      g = premultiply(in[1], alpha);
      b = premultiply(in[2], alpha);
      a = alpha;
    } else {
      r = blend_on_white(in[0], alpha);
      g = blend_on_white(in[1], alpha);
      b = blend_on_white(in[2], alpha);
    }
    uint32_t value = place(r, format.red_shift) | place(g, format.green_shift) |
                     place(b, format.blue_shift) | place(a, format.alpha_shift);
    store(value, format.lsb_first, out);
  }
  // Taken from the source picture, because a format without alpha keeps no trace of it in the
  // converted pixels.
  image.rects = visible_rectangles(picture);
  return image;
}

}  // namespace tapvane
