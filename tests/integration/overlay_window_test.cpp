// The overlay window as create_overlay leaves it on a real X server: its visual, attributes and
// shapes, the warning panel in place of an unusable scroll picture, the bounding shape sent in
// batches, and pointer input passing through to the window below.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "overlay/overlay.hpp"
#include "overlay_fixture.hpp"
#include "x_proxy.hpp"

using namespace tapvane;
using namespace testing_support;

namespace {

// Each test works over two connections: conn_, on which the code under test builds the overlay,
// and client_, which asks the server what it really holds. The server orders requests only within
// one connection, so a test makes a round trip with sync_connection on conn_ before it reads state
// back through client_. The tests about errors replace conn_ with a connection through an XProxy,
// or kill the server, and use try_create to look at the error.
const std::string MISSING_LINE = std::string(SCROLL_PICTURE_MISSING_LINE) + "\n";

// The error pointer is null, so a failed request shows up only as an empty reply; callers assert
// on the reply before they dereference it.
Reply<xcb_get_window_attributes_reply_t> attributes(xcb_connection_t* c, xcb_window_t w) {
  return reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
}

Reply<xcb_get_geometry_reply_t> geometry(xcb_connection_t* c, xcb_window_t w) {
  return reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
}

// Depth belongs to the enclosing depth list and not to the visual itself, hence the out parameter.
// It stays untouched when the id is not found and nullptr comes back. The result points into the
// setup data owned by the connection, so it must not outlive it.
const xcb_visualtype_t* find_visual(const xcb_screen_t* screen, xcb_visualid_t id,
                                    uint8_t* depth_out) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == id) {
        *depth_out = d.data->depth;
        return v.data;
      }
    }
  }
  return nullptr;
}

class OverlayWindowTest : public OverlayTest {};

TEST_F(OverlayWindowTest, ArgbWindowWithThePicturesShape) {
  start_server();
  const RgbaPicture picture = sample_picture(40, 30);
  put_scroll_picture(picture);
  auto overlay = create();
  ASSERT_TRUE(overlay);
  EXPECT_EQ(stderr_, "");
  ASSERT_TRUE(overlay->image);
  EXPECT_FALSE(overlay->text);
  // X refuses a window whose visual differs from its parent's unless it brings a matching
  // colormap, so the ARGB window needs one of its own.
  ASSERT_TRUE(overlay->colormap);
  EXPECT_EQ(overlay->width, 40);
  EXPECT_EQ(overlay->height, 30);
  EXPECT_FALSE(overlay->mapped);
  sync_connection(conn_->raw());

  xcb_connection_t* c = client_->conn();
  auto attrs = attributes(c, overlay->window);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->override_redirect, 1);
  EXPECT_EQ(attrs->map_state, XCB_MAP_STATE_UNMAPPED);
  EXPECT_EQ(attrs->_class, XCB_WINDOW_CLASS_INPUT_OUTPUT);
  EXPECT_EQ(attrs->colormap, *overlay->colormap);
  // all_event_masks joins the selections of every client, so the program's Expose selection can be
  // seen from the test's connection; your_event_mask would show only client_'s own.
  EXPECT_TRUE(attrs->all_event_masks & XCB_EVENT_MASK_EXPOSURE);
  uint8_t visual_depth = 0;
  const xcb_visualtype_t* visual = find_visual(client_->screen(), attrs->visual, &visual_depth);
  ASSERT_NE(visual, nullptr);
  EXPECT_EQ(visual_depth, 32);
  EXPECT_EQ(visual->_class, XCB_VISUAL_CLASS_TRUE_COLOR);
  // The three masks cover the low 24 bits of a 32-bit pixel, which leaves the top byte for alpha.
  EXPECT_EQ(visual->red_mask, 0xff0000u);
  EXPECT_EQ(visual->green_mask, 0x00ff00u);
  EXPECT_EQ(visual->blue_mask, 0x0000ffu);

  auto geo = geometry(c, overlay->window);
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->depth, 32);
  EXPECT_EQ(geo->root, client_->root());
  EXPECT_EQ(geo->x, 0);
  EXPECT_EQ(geo->y, 0);
  EXPECT_EQ(geo->width, 40);
  EXPECT_EQ(geo->height, 30);
  EXPECT_EQ(geo->border_width, 0);

  // Only the pixels of alpha 8 or more remain; no pointer input at all.
  EXPECT_EQ(covered_pixels(shape_rectangles_of(c, overlay->window, XCB_SHAPE_SK_BOUNDING)),
            covered_pixels(visible_rectangles(picture)));
  EXPECT_TRUE(shape_rectangles_of(c, overlay->window, XCB_SHAPE_SK_INPUT).empty());
  auto extents =
      reply(xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, overlay->window), nullptr));
  ASSERT_TRUE(extents);
  // Querying the rectangles of an unshaped window returns its default rectangle, so this flag is
  // what tells a shape that was set from none at all.
  EXPECT_TRUE(extents->bounding_shaped);
}

// With Composite disabled the server offers no ARGB visual, so the overlay falls back to the
// root's visual. That visual fits the default colormap, and the overlay therefore owns none.
TEST_F(OverlayWindowTest, RootVisualWithoutArgbVisual) {
  start_server({"-extension", "Composite"});
  put_scroll_picture(sample_picture(20, 10));
  auto overlay = create();
  ASSERT_TRUE(overlay);
  EXPECT_EQ(stderr_, "");
  ASSERT_TRUE(overlay->image);
  EXPECT_EQ(overlay->image->depth, 24);
  EXPECT_FALSE(overlay->colormap);
  sync_connection(conn_->raw());

  auto attrs = attributes(client_->conn(), overlay->window);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->visual, client_->screen()->root_visual);
  EXPECT_EQ(attrs->colormap, client_->screen()->default_colormap);
  EXPECT_EQ(attrs->override_redirect, 1);
  auto geo = geometry(client_->conn(), overlay->window);
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->depth, 24);
}

// Whatever makes the scroll picture unusable, one line and the warning panel.
enum class Unusable { Missing, NotPng, Directory, TooWide, TooTall };

// The result becomes the suffix of the test's name, where gtest accepts only letters, digits and
// underscores and requires each name to be unique.
std::string unusable_name(const ::testing::TestParamInfo<Unusable>& param_info) {
  switch (param_info.param) {
    case Unusable::Missing:
      return "missing";
    case Unusable::NotPng:
      return "not_png";
    case Unusable::Directory:
      return "directory";
    case Unusable::TooWide:
      return "too_wide";
    case Unusable::TooTall:
      return "too_tall";
  }
  return "unknown";
}

// The index 0 is a filler: unusable_name reads only the parameter.
void PrintTo(Unusable cause, std::ostream* os) {
  *os << unusable_name(::testing::TestParamInfo<Unusable>(cause, 0));
}

class OverlayUnusablePicture : public OverlayTest,
                               public ::testing::WithParamInterface<Unusable> {};

TEST_P(OverlayUnusablePicture, PrintsOneLineAndShowsThePanel) {
  start_server();
  const auto path = scroll_picture_path(home());
  switch (GetParam()) {
    case Unusable::Missing:
      break;
    case Unusable::NotPng: {
      // The stream does not create parent directories, so they must exist first. The temporary
      // stream closes at the end of its statement, which puts the text on disk before create()
      // runs.
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "not a picture";
      break;
    }
    case Unusable::Directory:
      // The directory takes the picture's own path, so the path exists but cannot be read as a
      // file.
      std::filesystem::create_directories(path);
      break;
    case Unusable::TooWide:
      // Window geometry and shape rectangles are 16-bit: this must not be truncated to 0.
      put_scroll_picture(sample_picture(32768, 1));
      break;
    case Unusable::TooTall:
      // The same limit in the other direction: 32768 is one more than a signed 16-bit coordinate
      // can hold (32767).
      put_scroll_picture(sample_picture(1, 32768));
      break;
  }
  auto overlay = create();
  ASSERT_TRUE(overlay);
  // Comparing the whole text also proves that the line is printed once and nothing else with it.
  EXPECT_EQ(stderr_, MISSING_LINE);
  EXPECT_FALSE(overlay->image);
  ASSERT_TRUE(overlay->text);
  EXPECT_EQ(overlay->width, PANEL_WIDTH);
  EXPECT_EQ(overlay->height, PANEL_HEIGHT);
  EXPECT_EQ(overlay->text->window, overlay->window);
  // The window is 32 bits deep here, so each colour carries a full alpha byte; black is 0xff000000
  // and not 0.
  EXPECT_EQ(overlay->text->black, 0xff000000u);
  EXPECT_EQ(overlay->text->red, 0xffff0000u);
  EXPECT_EQ(overlay->text->white, 0xffffffffu);
  EXPECT_EQ(overlay->text->text_x, 10);
  EXPECT_EQ(overlay->text->text_y, 28);
  sync_connection(conn_->raw());

  xcb_connection_t* c = client_->conn();
  // X resource ids are valid across connections, so client_ can query the window, and further down
  // the font, that conn_ created.
  auto geo = geometry(c, overlay->window);
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->width, PANEL_WIDTH);
  EXPECT_EQ(geo->height, PANEL_HEIGHT);
  auto bounding = shape_rectangles_of(c, overlay->window, XCB_SHAPE_SK_BOUNDING);
  ASSERT_EQ(bounding.size(), 1u);
  EXPECT_EQ(bounding[0].x, 0);
  EXPECT_EQ(bounding[0].y, 0);
  EXPECT_EQ(bounding[0].width, PANEL_WIDTH);
  EXPECT_EQ(bounding[0].height, PANEL_HEIGHT);
  EXPECT_TRUE(shape_rectangles_of(c, overlay->window, XCB_SHAPE_SK_INPUT).empty());
  // The font "fixed" is open on the program's connection.
  auto font = reply(xcb_query_font_reply(c, xcb_query_font(c, overlay->text->font), nullptr));
  EXPECT_TRUE(font);
}

INSTANTIATE_TEST_SUITE_P(Causes, OverlayUnusablePicture,
                         ::testing::Values(Unusable::Missing, Unusable::NotPng, Unusable::Directory,
                                           Unusable::TooWide, Unusable::TooTall),
                         unusable_name);

TEST_F(OverlayWindowTest, BoundingShapeInBatchesIsTheUnionOfAll) {
  start_server();
  xcb_connection_t* c = conn_->raw();
  xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, conn_->root(), 0, 0, 200, 402, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  // Isolated pixels, so that the server cannot merge them: 20100 rectangles, three batches.
  std::vector<xcb_rectangle_t> rects;
  // Stepping by 2 gives 201 rows of 100 pixels, and no two of them touch.
  for (int16_t y = 0; y < 402; y += 2) {
    for (int16_t x = 0; x < 200; x += 2)
      rects.push_back({x, y, 1, 1});
  }
  ASSERT_GT(rects.size(), 2 * SHAPE_BATCH_LIMIT);
  ASSERT_TRUE(set_bounding_shape(*conn_, window, rects));
  sync_connection(c);
  auto held = shape_rectangles_of(client_->conn(), window, XCB_SHAPE_SK_BOUNDING);
  // If a later batch replaced the earlier ones instead of joining them, only the last batch's
  // rectangles would be left.
  EXPECT_EQ(held.size(), rects.size());
  EXPECT_EQ(covered_pixels(held), covered_pixels(rects));

  // The first batch replaces what was there.
  const xcb_rectangle_t one = {5, 6, 7, 8};
  // Were this batch joined to the old shape, the isolated pixels outside the 7 by 8 rectangle at
  // (5, 6) would still be there.
  ASSERT_TRUE(set_bounding_shape(*conn_, window, std::span(&one, 1)));
  sync_connection(c);
  held = shape_rectangles_of(client_->conn(), window, XCB_SHAPE_SK_BOUNDING);
  EXPECT_EQ(covered_pixels(held), covered_pixels({one}));

  // No rectangles: an empty region, not an unshaped window.
  ASSERT_TRUE(set_bounding_shape(*conn_, window, {}));
  sync_connection(c);
  EXPECT_TRUE(shape_rectangles_of(client_->conn(), window, XCB_SHAPE_SK_BOUNDING).empty());
  auto extents = reply(xcb_shape_query_extents_reply(
      client_->conn(), xcb_shape_query_extents(client_->conn(), window), nullptr));
  ASSERT_TRUE(extents);
  EXPECT_TRUE(extents->bounding_shaped);
}

TEST_F(OverlayWindowTest, SetBoundingShapeReportsAFailedSend) {
  start_server();
  server_->kill_now();
  // The connection notices the dead server on its first write or read.
  sync_connection(conn_->raw());
  const xcb_rectangle_t one = {0, 0, 1, 1};
  auto result = set_bounding_shape(*conn_, conn_->root(), std::span(&one, 1));
  EXPECT_FALSE(result.has_value());
}

// Without SHAPE the window cannot be click-through: a fatal error, with the connection still
// whole (xcb closes it on a request of a missing extension).
TEST_F(OverlayWindowTest, MissingShapeExtensionIsFatal) {
  start_server();
  XProxy proxy(server_->display(), {{extension_absent("SHAPE")}, std::nullopt});
  // create and try_create work on conn_, so replacing it routes the program's requests through the
  // proxy, while client_ still talks to the server directly.
  conn_ = connect_program(proxy.display());
  auto overlay = try_create();
  ASSERT_FALSE(overlay.has_value());
  EXPECT_EQ(overlay.error().kind(), Error::Kind::XClient);
  EXPECT_NE(overlay.error().message().find("SHAPE"), std::string::npos)
      << overlay.error().message();
  // A SHAPE request sent despite the missing extension would have put the connection in error, so
  // this shows that the check comes first.
  EXPECT_FALSE(conn_->connection_error());
}

// A connection lost while the window is made is fatal with the connection's error.
TEST_F(OverlayWindowTest, ConnectionLostDuringCreationIsFatal) {
  start_server();
  // The link is cut at the CreateWindow request, so the connection itself succeeds and the loss
  // falls in the middle of creation.
  XProxy proxy(server_->display(), {{}, cut_before(RequestKind::core(XCB_CREATE_WINDOW))});
  conn_ = connect_program(proxy.display());
  auto overlay = try_create();
  ASSERT_FALSE(overlay.has_value());
  EXPECT_EQ(overlay.error().kind(), Error::Kind::XClient);
  EXPECT_TRUE(conn_->connection_error());
}

TEST_F(OverlayWindowTest, PointerInputPassesThrough) {
  start_server();
  // Opened before the overlay, so the overlay is stacked above it.
  xcb_window_t below = client_->open_recording_window();
  // Every alpha is 255, so the bounding shape covers the full 200 by 100 window and only the empty
  // input shape can let the pointer through.
  RgbaPicture opaque{200, 100, std::vector<uint8_t>(200 * 100 * 4, 255)};
  put_scroll_picture(opaque);
  auto overlay = create();
  ASSERT_TRUE(overlay && overlay->image);
  map(*overlay);

  xcb_connection_t* c = client_->conn();
  auto attrs = attributes(c, overlay->window);
  ASSERT_TRUE(attrs);
  // An unmapped overlay would let the click through as well and prove nothing.
  ASSERT_EQ(attrs->map_state, XCB_MAP_STATE_VIEWABLE);
  client_->move_pointer(100, 50);
  auto pointer = reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, client_->root()), nullptr));
  ASSERT_TRUE(pointer);
  // The child in the reply is the root's child that holds the pointer, and the server respects
  // input shapes when it picks it.
  EXPECT_EQ(pointer->child, below);

  // Empties the queue, so that the press found below can only come from the click that follows.
  while (client_->next_event(std::chrono::milliseconds(0))) {
  }
  client_->button(1, true);
  client_->button(1, false);
  client_->sync();
  auto event = client_->next_event(std::chrono::seconds(5));
  // The mask drops the top bit, which marks events sent by SendEvent. Other events are skipped,
  // and the loop ends with an empty event after five seconds of silence.
  while (event && (event->response_type & 0x7f) != XCB_BUTTON_PRESS) {
    event = client_->next_event(std::chrono::seconds(5));
  }
  ASSERT_TRUE(event) << "the click did not reach the window below";
  auto* press = reinterpret_cast<xcb_button_press_event_t*>(event.get());
  EXPECT_EQ(press->event, below);
  EXPECT_EQ(press->detail, 1);
  EXPECT_EQ(press->event_x, 100);
  EXPECT_EQ(press->event_y, 50);

  // The same place without the overlay's input shape would take the pointer.
  xcb_window_t plain = xcb_generate_id(c);
  // A control case: this window has the overlay's size and place, is stacked on top as the newest,
  // and has no input shape, so the pointer must now land in it.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, plain, client_->root(), 0, 0, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c, plain);
  client_->sync();
  pointer = reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, client_->root()), nullptr));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->child, plain);
}

}  // namespace
