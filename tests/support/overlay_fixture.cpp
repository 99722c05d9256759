/*
 * Sets up and observes an overlay in the test process. The free functions write PNG files, swap
 * HOME and read pixels, shapes and events back from the X server. OverlayTest ties them together:
 * start_server() has to run first, a scroll picture must be in place before create(), and map()
 * comes before server_pixels(). Two connections are in play, conn_ for the program's requests and
 * client_ for looking at the result, so the helpers make round trips to keep them in step.
 */
#include "overlay_fixture.hpp"

#include <poll.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

#include "x_test_env.hpp"

namespace testing_support {

using Clock = std::chrono::steady_clock;

void write_png(const std::filesystem::path& path, const tapvane::RgbaPicture& picture) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          &spng_ctx_free);
  if (!ctx)
    throw std::runtime_error("spng_ctx_new failed");
  // Has to be set before encoding, as the finished file is fetched from memory below.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = picture.width;
  ihdr.height = picture.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) {
    throw std::runtime_error(std::string("spng_set_ihdr: ") + spng_strerror(rc));
  }
  // SPNG_FMT_PNG takes the pixels in the layout the header describes, so the vector must hold
  // width * height * 4 bytes. Finalizing adds the closing chunk.
  if (int rc = spng_encode_image(ctx.get(), picture.pixels.data(), picture.pixels.size(),
                                 SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
      rc != 0) {
    throw std::runtime_error(std::string("spng_encode_image: ") + spng_strerror(rc));
  }
  size_t size = 0;
  int error = 0;
  // Ownership of the buffer passes to the caller here, so it needs its own deleter beside the
  // context's.
  std::unique_ptr<void, tapvane::FreeDeleter> png(spng_get_png_buffer(ctx.get(), &size, &error));
  if (!png)
    throw std::runtime_error(std::string("spng_get_png_buffer: ") + spng_strerror(error));
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(png.get()), static_cast<std::streamsize>(size));
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

ScopedHome::ScopedHome(const std::string& home) {
  // Copied, because setenv may invalidate the pointer from getenv. An unset HOME leaves saved_
  // without a value, so the destructor unsets it again rather than setting an empty string.
  if (const char* old = std::getenv("HOME"))
    saved_ = old;
  ::setenv("HOME", home.c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (saved_) {
    ::setenv("HOME", saved_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

std::filesystem::path scroll_picture_path(const std::string& home) {
  return std::filesystem::path(home) / ".local/share/icons/tapvane-scroll.png";
}

tapvane::SharedConnection connect_program(const std::string& display) {
  int screen = 0;
  xcb_connection_t* raw = xcb_connect(display.c_str(), &screen);
  // xcb_connect returns an object even on failure, and that object still has to be disconnected.
  if (xcb_connection_has_error(raw) != 0) {
    xcb_disconnect(raw);
    throw std::runtime_error("cannot connect to " + display);
  }
  auto conn = tapvane::XConnection::adopt(raw, screen);
  if (!conn)
    throw std::runtime_error(conn.error().message());
  return *conn;
}

void sync_connection(xcb_connection_t* conn) {
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

uint32_t next_sequence(xcb_connection_t* conn) {
  xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(conn);
  // Nobody reads this reply; discarding it keeps it from staying queued in xcb.
  xcb_discard_reply(conn, cookie.sequence);
  return cookie.sequence;
}

uint32_t WindowImage::pixel(int x, int y, bool lsb_first) const {
  if (x < 0 || y < 0 || x >= width || y >= height)
    throw std::out_of_range("pixel outside");
  // At width 10 with 4 bytes per pixel, (3, 2) starts at byte (2 * 10 + 3) * 4 = 92. Bytes 01 02
  // 03 04 then read as 0x04030201 with lsb_first and as 0x01020304 without.
  const size_t at = (static_cast<size_t>(y) * width + static_cast<size_t>(x)) * bytes_per_pixel;
  uint32_t value = 0;
  for (uint32_t i = 0; i < bytes_per_pixel; ++i) {
    uint32_t byte = data.at(at + i);
    value |= byte << (8 * (lsb_first ? i : bytes_per_pixel - 1 - i));
  }
  return value;
}

WindowImage get_window_image(xcb_connection_t* conn, xcb_window_t window, uint16_t width,
                             uint16_t height) {
  xcb_generic_error_t* error = nullptr;
  // The server refuses GetImage for a window that is not viewable, so it has to be mapped first.
  auto r = reply(xcb_get_image_reply(
      conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u),
      &error));
  if (!r) {
    int code = error ? error->error_code : -1;
    std::free(error);
    throw std::runtime_error("GetImage failed, error " + std::to_string(code));
  }
  WindowImage image;
  image.depth = r->depth;
  image.width = width;
  image.height = height;
  const xcb_setup_t* setup = xcb_get_setup(conn);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == r->depth)
      image.bytes_per_pixel = it.data->bits_per_pixel / 8u;
  }
  const uint8_t* data = xcb_get_image_data(r.get());
  const int length = xcb_get_image_data_length(r.get());
  // Rows are padded to the format's scanline pad; keep the pixels only.
  uint32_t pad = 32;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == r->depth)
      pad = it.data->scanline_pad;
  }
  const size_t row_bits = static_cast<size_t>(width) * image.bytes_per_pixel * 8;
  // Five pixels of 3 bytes are 120 bits; a pad of 32 rounds them up to 128, a stride of 16 bytes
  // of which 15 are kept.
  const size_t stride = (row_bits + pad - 1) / pad * pad / 8;
  if (static_cast<size_t>(length) < stride * height) {
    throw std::runtime_error("GetImage reply too short");
  }
  for (uint16_t y = 0; y < height; ++y) {
    const uint8_t* row = data + stride * y;
    image.data.insert(image.data.end(), row, row + size_t{width} * image.bytes_per_pixel);
  }
  return image;
}

std::vector<xcb_rectangle_t> shape_rectangles_of(xcb_connection_t* conn, xcb_window_t window,
                                                 xcb_shape_kind_t kind) {
  auto r = reply(
      xcb_shape_get_rectangles_reply(conn, xcb_shape_get_rectangles(conn, window, kind), nullptr));
  if (!r)
    throw std::runtime_error("ShapeGetRectangles failed");
  const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.get());
  // The rectangles are copied out, as rects points into the reply that is freed on return.
  return {rects, rects + xcb_shape_get_rectangles_rectangles_length(r.get())};
}

std::vector<std::pair<int, int>> covered_pixels(const std::vector<xcb_rectangle_t>& rects) {
  // Keyed (y, x), so the set sorts by row and drops overlaps: a 2x1 rectangle at (0, 0) and a 1x2
  // one at (1, 0) give (0, 0), (1, 0), (1, 1).
  std::set<std::pair<int, int>> pixels;
  for (const auto& r : rects) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x)
        pixels.insert({y, x});
    }
  }
  std::vector<std::pair<int, int>> out;
  for (auto [y, x] : pixels)
    out.push_back({x, y});
  return out;
}

tapvane::XcbEvent wait_for_event_type(xcb_connection_t* conn, uint8_t response_type,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Events of other types are consumed and dropped. The queue is emptied before poll(), which
    // sees only the socket, so events already waiting are examined even with a timeout of 0.
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      tapvane::XcbEvent owned = tapvane::own_reply(event);
      if ((event->response_type & 0x7f) == response_type)
        return owned;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(conn) != 0) {
      return tapvane::own_reply<xcb_generic_event_t>(nullptr);
    }
    pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace testing_support

namespace testing_support {

tapvane::RgbaPicture sample_picture(uint32_t width, uint32_t height) {
  tapvane::RgbaPicture picture{width, height, {}};
  picture.pixels.reserve(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Where x + y is a multiple of 13 alpha is 0 to 7, elsewhere 8 to 255: (5, 8) gets 5 and
      // (10, 1) gets 8 + 31 = 39.
      uint8_t alpha = (x + y) % 13 == 0 ? static_cast<uint8_t>(x % 8)
                                        : static_cast<uint8_t>(8 + (x * 3 + y) % 248);
      picture.pixels.insert(picture.pixels.end(),
                            {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5),
                             static_cast<uint8_t>(x + y), alpha});
    }
  }
  // The pattern alone would give (0, 0) alpha 0. The copy needs a picture of at least one pixel.
  const uint8_t first[4] = {255, 0, 0, 128};
  std::copy(first, first + 4, picture.pixels.begin());
  return picture;
}

void OverlayTest::start_server(const std::vector<std::string>& xvfb_args) {
  // The server comes first, since both connections need its display.
  server_ = std::make_unique<XvfbServer>(xvfb_args);
  client_ = std::make_unique<TestClient>(server_->display());
  conn_ = connect_program(server_->display());
}

void OverlayTest::put_scroll_picture(const tapvane::RgbaPicture& picture) {
  write_png(scroll_picture_path(home()), picture);
}

tapvane::Result<tapvane::Overlay> OverlayTest::try_create() {
  ScopedHome scoped(home());
  ::testing::internal::CaptureStderr();
  auto overlay = tapvane::create_overlay(conn_, conn_->root());
  stderr_ = ::testing::internal::GetCapturedStderr();
  return overlay;
}

std::optional<tapvane::Overlay> OverlayTest::create() {
  auto overlay = try_create();
  // ADD_FAILURE does not end the test, so callers must check for nullopt before using the overlay.
  if (!overlay) {
    ADD_FAILURE() << "create_overlay: " << overlay.error().diagnostic();
    return std::nullopt;
  }
  return std::move(*overlay);
}

void OverlayTest::map(tapvane::Overlay& overlay) {
  xcb_map_window(overlay.conn->raw(), overlay.window);
  // Set by hand, as the request above changes only the server's state and not the struct.
  overlay.mapped = true;
  sync_connection(overlay.conn->raw());
}

WindowImage OverlayTest::server_pixels(const tapvane::Overlay& overlay, uint16_t width,
                                       uint16_t height) {
  // X keeps requests in order only within one connection. The program's must be finished before
  // client_, on another connection, reads the pixels.
  sync_connection(overlay.conn->raw());
  return get_window_image(client_->conn(), overlay.window, width, height);
}

bool OverlayTest::server_lsb_first() const {
  return xcb_get_setup(client_->conn())->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
}

}  // namespace testing_support
