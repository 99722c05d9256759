// How the overlay's pixels are laid out: the visual the window uses and where each colour
// channel sits in a pixel value. Chosen once at start-up, on the main thread.
//
// The choice works on a plain description of the connection set-up, so it can be tried on
// any screen layout without a server; describe_setup makes that description from xcb's.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace tapvane {

struct PixelFormat {
  uint32_t red_shift = 0;
  uint32_t green_shift = 0;
  uint32_t blue_shift = 0;
  uint32_t alpha_shift = 24;
  uint8_t depth = 0;       // the window's depth: 32, or the root depth
  bool has_alpha = false;  // depth is 32: pixels carry premultiplied alpha
  bool lsb_first = true;   // the server's image byte order is LSBFirst

  bool operator==(const PixelFormat&) const = default;
};

struct VisualDescription {
  xcb_visualid_t id = 0;
  uint8_t visual_class = 0;
  uint32_t red_mask = 0;
  uint32_t green_mask = 0;
  uint32_t blue_mask = 0;
};

struct DepthDescription {
  uint8_t depth = 0;
  std::vector<VisualDescription> visuals;
};

struct ScreenDescription {
  xcb_window_t root = 0;
  xcb_colormap_t default_colormap = 0;
  uint32_t white_pixel = 0;
  xcb_visualid_t root_visual = 0;
  uint8_t root_depth = 0;
  std::vector<DepthDescription> allowed_depths;
};

struct SetupDescription {
  uint8_t image_byte_order = XCB_IMAGE_ORDER_LSB_FIRST;
  std::vector<ScreenDescription> screens;
};

// The chosen visual with what the window set-up needs from its screen.
struct VisualChoice {
  xcb_visualid_t visual = 0;
  xcb_colormap_t default_colormap = 0;
  uint32_t white_pixel = 0;
  PixelFormat format;
};

// The screen's 32-bit ARGB TrueColor visual when its first depth-32 entry has one, else the
// root visual. Errors: no screen with that root, no VISUALTYPE for the root visual.
Result<VisualChoice> choose_pixel_format(const SetupDescription& setup, xcb_window_t root);

SetupDescription describe_setup(const xcb_setup_t& setup);

}  // namespace tapvane
