#include "overlay/overlay_window.hpp"

#include <xcb/xcb.h>

#include "overlay/overlay_draw.hpp"

namespace tapvane {

void show_overlay_at(Overlay& overlay, int16_t x, int16_t y) {
  xcb_connection_t* c = overlay.conn->raw();
  // Negative positions travel as their 32-bit two's complement, so that a window shown near a
  // screen edge may stick out past it.
  const uint32_t values[] = {static_cast<uint32_t>(static_cast<int32_t>(x)),
                             static_cast<uint32_t>(static_cast<int32_t>(y)), XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, overlay.window,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE,
                       values);
  xcb_map_window(c, overlay.window);
  overlay.mapped = true;
  draw_overlay(overlay);
}

void hide_overlay(Overlay& overlay) {
  if (!overlay.mapped) {
    return;
  }
  xcb_unmap_window(overlay.conn->raw(), overlay.window);
  overlay.conn->flush();
  overlay.mapped = false;
}

void destroy_overlay(const Overlay& overlay) {
  xcb_connection_t* c = overlay.conn->raw();
  xcb_destroy_window(c, overlay.window);
  if (overlay.text) {
    xcb_free_gc(c, overlay.text->gc);
    xcb_close_font(c, overlay.text->font);
  }
  if (overlay.colormap) {
    xcb_free_colormap(c, *overlay.colormap);
  }
}

}  // namespace tapvane
