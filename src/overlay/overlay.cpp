/*
 * Builds the overlay window, still unmapped, around one pixel format chosen for the root. The
 * picture is loaded first because its size becomes the window's; without one the warning panel's
 * fixed size is used. Then come the window, an empty input region, the bounding shape and the
 * graphics context for the picture. The requests made directly here are unchecked, so sent()
 * notices only a broken connection, while prepare_overlay_text waits for the server.
 */
#include "overlay/overlay.hpp"

#include <xcb/shape.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/console.hpp"
#include "icon/png_decode.hpp"
#include "overlay/scroll_picture.hpp"

namespace tapvane {

namespace {

// A request nobody waits for can only fail to go out; xcb then answers with sequence 0 and
// the connection is in error.
Result<void> sent(const XConnection& conn, xcb_void_cookie_t cookie) {
  // A nonzero sequence means that xcb accepted the request, not that the server carried it out.
  if (cookie.sequence == 0) {
    if (auto broken = conn.connection_error()) {
      return fail(*broken);
    }
  }
  return {};
}

}  // namespace

std::optional<OverlayImage> load_scroll_picture(const PixelFormat& format) {
  std::optional<std::filesystem::path> path = find_scroll_picture();
  if (!path) {
    return std::nullopt;
  }
  // build_overlay_image stores four bytes per pixel whatever the depth, so other depths are turned
  // away before the file is decoded.
  if (format.depth != 32 && format.depth != 24) {
    return std::nullopt;
  }
  Result<RgbaPicture> picture = decode_png_rgba(*path);
  if (!picture) {
    return std::nullopt;
  }
  return build_overlay_image(*picture, format);
}

std::vector<ShapeBatch> bounding_shape_batches(size_t rect_count) {
  std::vector<ShapeBatch> batches;
  // Without this case the loop would yield no batch and the window would keep its default bounding
  // shape, the full rectangle.
  if (rect_count == 0) {
    batches.push_back({0, 0, XCB_SHAPE_SO_SET});
    return batches;
  }
  // 20000 rectangles give {0, 8000, Set}, {8000, 8000, Union} and {16000, 4000, Union}; exactly
  // 16000 give two batches, with no empty third.
  for (size_t first = 0; first < rect_count; first += SHAPE_BATCH_LIMIT) {
    batches.push_back({first, std::min(SHAPE_BATCH_LIMIT, rect_count - first),
                       first == 0 ? XCB_SHAPE_SO_SET : XCB_SHAPE_SO_UNION});
  }
  return batches;
}

Result<void> set_bounding_shape(const XConnection& conn, xcb_window_t window,
                                std::span<const xcb_rectangle_t> rects) {
  // The order matters: Set replaces the whole region, so after a Union it would erase what was
  // added before.
  for (const ShapeBatch& batch : bounding_shape_batches(rects.size())) {
    auto cookie = xcb_shape_rectangles(
        conn.raw(), batch.operation, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window, 0,
        0, static_cast<uint32_t>(batch.count), rects.data() + batch.first);
    if (auto ok = sent(conn, cookie); !ok) {
      return ok;
    }
  }
  return {};
}

Result<Overlay> create_overlay(SharedConnection conn, xcb_window_t root) {
  auto choice = choose_pixel_format(describe_setup(*conn->setup()), root);
  if (!choice) {
    return fail(choice.error());
  }
  // Picture pixels, window depth and panel colours all derive from this one format; PutImage fails
  // with BadMatch when the image depth differs from the window's.
  const PixelFormat& format = choice->format;

  Overlay overlay;
  overlay.conn = conn;
  overlay.image = load_scroll_picture(format);
  if (overlay.image) {
    overlay.width = overlay.image->width;
    overlay.height = overlay.image->height;
  } else {
    print_line(SCROLL_PICTURE_MISSING_LINE);
    overlay.width = PANEL_WIDTH;
    overlay.height = PANEL_HEIGHT;
  }

  xcb_connection_t* c = conn->raw();
  xcb_colormap_t colormap = choice->default_colormap;
  if (format.depth == 32) {
    // A visual other than the root's needs a colormap of its own.
    auto id = conn->generate_id();
    if (!id) {
      return fail(id.error());
    }
    auto cookie = xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, *id, root, choice->visual);
    if (auto ok = sent(*conn, cookie); !ok) {
      return fail(ok.error());
    }
    overlay.colormap = *id;
    colormap = *id;
  }

  auto window = conn->generate_id();
  if (!window) {
    return fail(window.error());
  }
  overlay.window = *window;
  // Override-redirect keeps the window manager's frame and placement off it. A 32-bit window
  // needs an explicit border pixel and colormap, or CreateWindow fails with BadMatch.
  const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                        XCB_CW_EVENT_MASK | XCB_CW_COLORMAP;
  // CreateWindow reads the values in ascending order of the mask bits: background, border,
  // override-redirect, event mask, colormap. A new mask bit needs its value at the matching place.
  const std::array<uint32_t, 5> values = {format.depth == 32 ? 0 : choice->white_pixel, 0, 1,
                                          XCB_EVENT_MASK_EXPOSURE, colormap};
  auto created =
      xcb_create_window(c, format.depth, overlay.window, root, 0, 0, overlay.width, overlay.height,
                        0, XCB_WINDOW_CLASS_INPUT_OUTPUT, choice->visual, mask, values.data());
  if (auto ok = sent(*conn, created); !ok) {
    return fail(ok.error());
  }

  // xcb would close the whole connection on a request of a missing extension.
  if (auto shape = conn->require_extension(&xcb_shape_id, "SHAPE"); !shape) {
    return fail(shape.error());
  }
  // An empty input region makes the window click-through.
  auto input = xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                    XCB_CLIP_ORDERING_UNSORTED, overlay.window, 0, 0, 0, nullptr);
  if (auto ok = sent(*conn, input); !ok) {
    return fail(ok.error());
  }

  // Each branch has to set a shape, even the one with nothing to show, or the window's plain
  // background would appear once it is mapped.
  Result<void> shaped;
  if (overlay.image) {
    shaped = set_bounding_shape(*conn, overlay.window, overlay.image->rects);
  } else if (auto text = prepare_overlay_text(*conn, overlay.window, format)) {
    overlay.text = std::move(*text);
    const xcb_rectangle_t panel = {0, 0, PANEL_WIDTH, PANEL_HEIGHT};
    shaped = set_bounding_shape(*conn, overlay.window, std::span(&panel, 1));
  } else {
    // Without its text the panel stays invisible; scroll mode works all the same.
    shaped = set_bounding_shape(*conn, overlay.window, {});
  }
  if (!shaped) {
    return fail(shaped.error());
  }

  // A graphics context fits only drawables of the depth it was made for, hence the window here and
  // not the root. The panel is painted with text.gc instead.
  auto gc = conn->generate_id();
  if (!gc) {
    return fail(gc.error());
  }
  const uint32_t line_width = 2;
  auto made = xcb_create_gc(c, *gc, overlay.window, XCB_GC_LINE_WIDTH, &line_width);
  if (auto ok = sent(*conn, made); !ok) {
    return fail(ok.error());
  }
  overlay.gc = *gc;
  // draw_overlay sends nothing until this becomes true.
  overlay.mapped = false;
  return overlay;
}

}  // namespace tapvane
