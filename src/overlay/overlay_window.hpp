// What happens to the overlay window after its creation: scroll mode shows it at a point and
// hides it again, the shutdown destroys it together with the resources made for it. Main
// thread only. Every request goes out without waiting for errors, and a failure is ignored:
// the window is not worth a word once start-up is over.
#pragma once

#include <cstdint>

#include "overlay/overlay.hpp"

namespace tapvane {

// Puts the window's top-left corner at (x, y) above its siblings, maps it and paints it. The
// painting's flush carries the move and the map; with nothing to paint they go out with the
// next request that waits for a reply.
void show_overlay_at(Overlay& overlay, int16_t x, int16_t y);

// Unmaps the window and flushes, when it is mapped.
void hide_overlay(Overlay& overlay);

// Destroys the window and frees what was made for it (the panel text's GC and font, the
// colormap), if present. No flush: the caller's next one sends these. The GC that puts the
// picture is not freed; closing the connection takes care of it.
void destroy_overlay(const Overlay& overlay);

}  // namespace tapvane
