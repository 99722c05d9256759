// Helpers for testing the overlay in the test process itself: scroll pictures written as PNG
// files under a HOME of the test's own, the program's X connection, and what the server holds
// for a window (its pixels and its shapes).
#pragma once

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "icon/picture.hpp"
#include "x11/connection.hpp"

namespace testing_support {

// Writes the picture as an 8-bit RGBA PNG file, creating the directories on the way.
void write_png(const std::filesystem::path& path, const tapvane::RgbaPicture& picture);

// HOME points at the directory while the object lives; the old value comes back after.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Where the program looks for the scroll picture below HOME.
std::filesystem::path scroll_picture_path(const std::string& home);

// A connection of the program's own kind to the display.
tapvane::SharedConnection connect_program(const std::string& display);

// A reply to a request sent after everything before it: the server has processed all of it.
void sync_connection(xcb_connection_t* conn);

// The sequence number the next request on the connection gets (the probe itself counts as
// one request, so two calls with nothing between them differ by one).
uint32_t next_sequence(xcb_connection_t* conn);

struct WindowImage {
  uint8_t depth = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t bytes_per_pixel = 0;
  std::vector<uint8_t> data;

  // The pixel value at (x, y), read in the given byte order.
  uint32_t pixel(int x, int y, bool lsb_first = true) const;
};

// GetImage (ZPixmap, all planes) of a part of the window; bytes_per_pixel from the server's
// pixmap formats.
WindowImage get_window_image(xcb_connection_t* conn, xcb_window_t window, uint16_t width,
                             uint16_t height);

// The window's region of the given kind as the server reports it.
std::vector<xcb_rectangle_t> shape_rectangles_of(xcb_connection_t* conn, xcb_window_t window,
                                                 xcb_shape_kind_t kind);

// Every pixel the rectangles cover, as (x, y) pairs in row order without repeats.
std::vector<std::pair<int, int>> covered_pixels(const std::vector<xcb_rectangle_t>& rects);

// The next event of the given response type on the connection within the timeout.
tapvane::XcbEvent wait_for_event_type(xcb_connection_t* conn, uint8_t response_type,
                                      std::chrono::milliseconds timeout);

}  // namespace testing_support

#include <gtest/gtest.h>

#include <memory>

#include "overlay/overlay.hpp"
#include "process.hpp"
#include "x_test_env.hpp"

namespace testing_support {

// A picture with colour everywhere and, on a diagonal pattern, pixels of alpha 7 or less that
// the bounding shape cuts away. Pixel (0, 0) is (255, 0, 0, 128).
tapvane::RgbaPicture sample_picture(uint32_t width, uint32_t height);

// The program's side (an Xvfb of the test's own, the program's connection, a HOME with or
// without a scroll picture) and a test client that observes it.
class OverlayTest : public ::testing::Test {
 protected:
  void start_server(const std::vector<std::string>& xvfb_args = {});
  const std::string& home() const { return home_.path(); }
  void put_scroll_picture(const tapvane::RgbaPicture& picture);
  // create_overlay with HOME pointing at home(); its standard error goes to stderr_.
  tapvane::Result<tapvane::Overlay> try_create();
  // The same, failing the test on an error.
  std::optional<tapvane::Overlay> create();
  // What scroll mode does to show the window, then a round trip.
  void map(tapvane::Overlay& overlay);
  // The window's pixels after every request of the program has been processed.
  WindowImage server_pixels(const tapvane::Overlay& overlay, uint16_t width, uint16_t height);
  bool server_lsb_first() const;

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<TestClient> client_;
  tapvane::SharedConnection conn_;
  TempDir home_;
  std::string stderr_;
};

}  // namespace testing_support
