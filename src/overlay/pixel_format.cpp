/*
 * Works out which visual, depth and channel positions the overlay's pixels use. describe_setup
 * copies xcb's set-up data into plain structs; choose_pixel_format then finds the screen by its
 * root window, looks for a depth-32 visual with the ARGB masks below and otherwise falls back to
 * the root visual. Both read data already in memory and send no request.
 */
#include "overlay/pixel_format.hpp"

#include <bit>

namespace tapvane {

namespace {

// choose_pixel_format writes the matching shifts 16, 8 and 0 as plain numbers, so a change to
// these masks must be made there too.
constexpr uint32_t ARGB_RED_MASK = 0xff0000;
constexpr uint32_t ARGB_GREEN_MASK = 0x00ff00;
constexpr uint32_t ARGB_BLUE_MASK = 0x0000ff;

// The masks cover the low 24 bits, which leaves the top byte for alpha at shift 24. The depth is
// not checked here; find_argb_visual does that first.
bool is_argb_visual(const VisualDescription& visual) {
  return visual.visual_class == XCB_VISUAL_CLASS_TRUE_COLOR && visual.red_mask == ARGB_RED_MASK &&
         visual.green_mask == ARGB_GREEN_MASK && visual.blue_mask == ARGB_BLUE_MASK;
}

// Only the first depth-32 entry is looked at; later ones are not searched.
const VisualDescription* find_argb_visual(const ScreenDescription& screen) {
  for (const DepthDescription& depth : screen.allowed_depths) {
    if (depth.depth != 32) {
      continue;
    }
    for (const VisualDescription& visual : depth.visuals) {
      if (is_argb_visual(visual)) {
        return &visual;
      }
    }
    return nullptr;
  }
  return nullptr;
}

// Searches every depth, since the root visual may be listed under any of them. The pointer leads
// into the screen's own vectors and is valid only while they stay unchanged.
const VisualDescription* find_visual(const ScreenDescription& screen, xcb_visualid_t id) {
  for (const DepthDescription& depth : screen.allowed_depths) {
    for (const VisualDescription& visual : depth.visuals) {
      if (visual.id == id) {
        return &visual;
      }
    }
  }
  return nullptr;
}

// A zero mask gives 32; composing takes every shift modulo 32.
uint32_t shift_of(uint32_t mask) {
  // Counts the zero bits below the mask: 0xf800 gives 11, 0x07e0 gives 5 and 0x001f gives 0.
  return static_cast<uint32_t>(std::countr_zero(mask));
}

}  // namespace

Result<VisualChoice> choose_pixel_format(const SetupDescription& setup, xcb_window_t root) {
  const ScreenDescription* screen = nullptr;
  for (const ScreenDescription& candidate : setup.screens) {
    if (candidate.root == root) {
      screen = &candidate;
      break;
    }
  }
  if (screen == nullptr) {
    return fail(Error::text("экран для root-окна не найден"));
  }

  VisualChoice choice;
  // This colormap belongs to the root visual; a window with a different visual needs a colormap of
  // its own.
  choice.default_colormap = screen->default_colormap;
  choice.white_pixel = screen->white_pixel;
  choice.format.lsb_first = setup.image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  choice.format.alpha_shift = 24;

  if (const VisualDescription* argb = find_argb_visual(*screen)) {
    choice.visual = argb->id;
    choice.format.depth = 32;
    choice.format.red_shift = 16;
    choice.format.green_shift = 8;
    choice.format.blue_shift = 0;
  } else {
    const VisualDescription* visual = find_visual(*screen, screen->root_visual);
    if (visual == nullptr) {
      return fail(Error::text("визуал root-окна не найден"));
    }
    choice.visual = screen->root_visual;
    choice.format.depth = screen->root_depth;
    choice.format.red_shift = shift_of(visual->red_mask);
    choice.format.green_shift = shift_of(visual->green_mask);
    choice.format.blue_shift = shift_of(visual->blue_mask);
  }
  // Follows the depth, not the branch taken: a depth-32 root reached through the fallback gets it
  // as well.
  choice.format.has_alpha = choice.format.depth == 32;
  return choice;
}

SetupDescription describe_setup(const xcb_setup_t& setup) {
  SetupDescription description;
  description.image_byte_order = setup.image_byte_order;
  for (auto screens = xcb_setup_roots_iterator(&setup); screens.rem > 0;
       xcb_screen_next(&screens)) {
    const xcb_screen_t& screen = *screens.data;
    ScreenDescription& out = description.screens.emplace_back();
    out.root = screen.root;
    out.default_colormap = screen.default_colormap;
    out.white_pixel = screen.white_pixel;
    out.root_visual = screen.root_visual;
    out.root_depth = screen.root_depth;
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0;
         xcb_depth_next(&depths)) {
      DepthDescription& depth = out.allowed_depths.emplace_back();
      depth.depth = depths.data->depth;
      for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
           xcb_visualtype_next(&visuals)) {
        const xcb_visualtype_t& visual = *visuals.data;
        // Filled by position, so the order has to follow VisualDescription's fields.
        depth.visuals.push_back({visual.visual_id, visual._class, visual.red_mask,
                                 visual.green_mask, visual.blue_mask});
      }
    }
  }
  return description;
}

}  // namespace tapvane
