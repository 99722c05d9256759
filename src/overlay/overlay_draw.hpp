// Painting the overlay window: the scroll picture in strips of rows, or the warning panel.
// Main thread only; called when scroll mode maps the window and for every Redraw.
#pragma once

#include <cstdint>
#include <vector>

#include "overlay/overlay.hpp"

namespace tapvane {

// Pixel bytes per PutImage: 65535 * 4, so every 16-bit width gets at least one row.
inline constexpr uint32_t PUT_IMAGE_MAX_BYTES = 262140;

struct ImageStrip {
  uint16_t first_row = 0;
  uint16_t rows = 0;

  bool operator==(const ImageStrip&) const = default;
};

uint32_t rows_per_strip(uint16_t width);

// The PutImage strips of a picture, top to bottom; none for a height of 0.
std::vector<ImageStrip> image_strips(uint16_t width, uint16_t height);

// Repaints the whole window while it is mapped, then flushes. Every request goes out without
// waiting for errors and every failure is ignored. Sends nothing while unmapped, or with
// neither picture nor text.
void draw_overlay(const Overlay& overlay);

}  // namespace tapvane
