// PNG loading: decode_png_rgba on the input as a file, then the tray icon's and the overlay's
// conversions of every picture that decodes.
//
// The input goes through the real entry point, file reader included: it is written to a memfd
// that the decoder opens by its /proc/self/fd path. The same bytes are also decoded from memory
// by the library with the same settings, and the two must agree on success and on the picture.
// (Not on the error text: reading a stream, the library may find a bad row before it finds that
// the chunk holding it is cut short, which it sees first in memory.) A copy with every chunk CRC
// put right is decoded as well, so that mutations reach past the CRC check.
#include <spng.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "icon/png_decode.hpp"
#include "icon/tray_icon.hpp"
#include "overlay/overlay_image.hpp"

using namespace tapvane;

// The library is Debian's build, without coverage instrumentation: these counters, which
// libFuzzer reads like its own, tell it which header shape and which error each input reached,
// so that it keeps inputs that take the decoder somewhere new.
extern "C" {
__attribute__((used, section("__libfuzzer_extra_counters")))
uint8_t decoder_outcomes[4 * 128 + 7 * 17 * 2];
}

namespace {

enum class Stage { Header = 0, Size = 1, Decode = 2, Done = 3 };

void note_outcome(Stage stage, int rc) {
  const int code = std::clamp(rc + 2, 0, 127);  // the library's codes run from -2 up
  ++decoder_outcomes[static_cast<size_t>(stage) * 128 + static_cast<size_t>(code)];
}

void note_header(const spng_ihdr& ihdr) {
  const size_t shape =
      (std::min<size_t>(ihdr.color_type, 6) * 17 + std::min<size_t>(ihdr.bit_depth, 16)) * 2 +
      (ihdr.interlace_method != 0 ? 1 : 0);
  ++decoder_outcomes[4 * 128 + shape];
}

int memfd = -1;
std::string memfd_path;

// The window formats the overlay meets: 32-bit ARGB, a 24-bit root visual with the channels
// the other way round on an MSBFirst server, 16-bit 565, and zero masks (every shift 32).
const PixelFormat FORMATS[] = {
    {16, 8, 0, 24, 32, true, true},
    {0, 8, 16, 24, 24, false, false},
    {11, 5, 0, 24, 16, false, true},
    {32, 32, 32, 24, 8, false, false},
};

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The input with the CRC of every complete chunk recomputed.
std::vector<uint8_t> with_fixed_crcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(data, data + size);
  size_t at = 8;  // after the signature
  while (at + 12 <= out.size()) {
    const uint64_t length = load_be32(&out[at]);
    if (length > out.size() - at - 12) {
      break;
    }
    const size_t body = static_cast<size_t>(length) + 4;  // type and data
    const auto crc = static_cast<uint32_t>(crc32(0, &out[at + 4], static_cast<uInt>(body)));
    const size_t crc_at = at + 4 + body;
    out[crc_at] = static_cast<uint8_t>(crc >> 24);
    out[crc_at + 1] = static_cast<uint8_t>(crc >> 16);
    out[crc_at + 2] = static_cast<uint8_t>(crc >> 8);
    out[crc_at + 3] = static_cast<uint8_t>(crc);
    at = crc_at + 4;
  }
  return out;
}

// The library on its own, from memory, set up as decode_png_rgba sets it up.
Result<RgbaPicture> decode_in_memory(const std::vector<uint8_t>& bytes) {
  using Context = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;
  Context ctx(spng_ctx_new(0), &spng_ctx_free);
  FUZZ_CHECK(ctx);
  constexpr uint32_t longest_side = PNG_MEMORY_LIMIT / 4;
  FUZZ_CHECK(spng_set_image_limits(ctx.get(), longest_side, longest_side) == 0);
  FUZZ_CHECK(spng_set_chunk_limits(ctx.get(), PNG_MEMORY_LIMIT, PNG_MEMORY_LIMIT) == 0);
  if (bytes.empty()) {
    return fail(Error::decoder(spng_strerror(SPNG_IO_EOF)));  // the library takes no empty buffer
  }
  FUZZ_CHECK(spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) == 0);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
    note_outcome(Stage::Header, rc);
    return fail(Error::decoder(spng_strerror(rc)));
  }
  note_header(ihdr);
  if (!decode_fits_memory_limit(ihdr.width, ihdr.height, ihdr.color_type, ihdr.bit_depth)) {
    return fail(Error::decoder(PNG_LIMITS_EXCEEDED));
  }
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0) {
    note_outcome(Stage::Size, rc);
    return fail(Error::decoder(spng_strerror(rc)));
  }
  std::vector<uint8_t> pixels(size);
  if (int rc = spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8,
                                 SPNG_DECODE_TRNS);
      rc != 0) {
    note_outcome(Stage::Decode, rc);
    return fail(Error::decoder(spng_strerror(rc)));
  }
  note_outcome(Stage::Done, 0);
  return RgbaPicture{ihdr.width, ihdr.height, std::move(pixels)};
}

Result<RgbaPicture> decode_through_file(const std::vector<uint8_t>& bytes) {
  FUZZ_CHECK(::ftruncate(memfd, 0) == 0);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(memfd, bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(written));
    FUZZ_CHECK(n > 0);
    written += static_cast<size_t>(n);
  }
  return decode_png_rgba(memfd_path);
}

void check_tray_icon(const RgbaPicture& picture) {
  const ArgbIcon icon = to_argb_icon(picture);
  FUZZ_CHECK(icon.width == static_cast<int32_t>(picture.width));
  FUZZ_CHECK(icon.height == static_cast<int32_t>(picture.height));
  FUZZ_CHECK(icon.data.size() == picture.pixels.size());
  for (size_t at = 0; at + 4 <= picture.pixels.size(); at += 4) {
    FUZZ_CHECK(icon.data[at] == picture.pixels[at + 3]);
    FUZZ_CHECK(icon.data[at + 1] == picture.pixels[at]);
    FUZZ_CHECK(icon.data[at + 2] == picture.pixels[at + 1]);
    FUZZ_CHECK(icon.data[at + 3] == picture.pixels[at + 2]);
  }
}

// The rectangles, painted back, must be exactly the visible pixels, one per maximal run.
void check_rectangles(const RgbaPicture& picture, const std::vector<xcb_rectangle_t>& rects) {
  const size_t width = picture.width;
  std::vector<bool> covered(width * picture.height, false);
  const xcb_rectangle_t* previous = nullptr;
  for (const xcb_rectangle_t& r : rects) {
    FUZZ_CHECK(r.x >= 0 && r.y >= 0 && r.width > 0 && r.height == 1);
    FUZZ_CHECK(static_cast<uint32_t>(r.x) + r.width <= picture.width);
    FUZZ_CHECK(static_cast<uint32_t>(r.y) < picture.height);
    if (previous != nullptr) {
      // Top to bottom, left to right, and never two runs that touch.
      FUZZ_CHECK(previous->y < r.y || (previous->y == r.y && previous->x + previous->width < r.x));
    }
    for (uint16_t dx = 0; dx < r.width; ++dx) {
      covered[static_cast<size_t>(r.y) * width + static_cast<size_t>(r.x) + dx] = true;
    }
    previous = &r;
  }
  for (size_t i = 0; i < covered.size(); ++i) {
    FUZZ_CHECK(covered[i] == (picture.pixels[i * 4 + 3] >= OVERLAY_VISIBLE_ALPHA));
  }
}

bool same_rectangles(const std::vector<xcb_rectangle_t>& a, const std::vector<xcb_rectangle_t>& b) {
  return std::ranges::equal(a, b, [](const xcb_rectangle_t& l, const xcb_rectangle_t& r) {
    return l.x == r.x && l.y == r.y && l.width == r.width && l.height == r.height;
  });
}

uint32_t channel_of(uint32_t value, uint32_t shift) {
  return (value >> (shift % 32)) & 0xff;
}

void check_overlay(const RgbaPicture& picture, const PixelFormat& format) {
  const std::optional<OverlayImage> image = build_overlay_image(picture, format);
  const bool fits = picture.width <= OVERLAY_MAX_SIDE && picture.height <= OVERLAY_MAX_SIDE;
  FUZZ_CHECK(image.has_value() == fits);
  if (!image) {
    return;
  }
  FUZZ_CHECK(image->width == picture.width && image->height == picture.height);
  FUZZ_CHECK(image->depth == format.depth);
  FUZZ_CHECK(image->pixels.size() == picture.pixels.size());
  FUZZ_CHECK(same_rectangles(image->rects, visible_rectangles(picture)));
  check_rectangles(picture, image->rects);

  // Where the channels do not overlap, each comes back out of the pixel value.
  const bool separate = format.red_shift == 16 && format.green_shift == 8 &&
                        format.blue_shift == 0 && format.alpha_shift == 24;
  const bool swapped = format.red_shift == 0 && format.green_shift == 8 &&
                       format.blue_shift == 16 && format.alpha_shift == 24;
  if (!separate && !swapped) {
    return;
  }
  for (size_t at = 0; at + 4 <= picture.pixels.size(); at += 4) {
    const uint8_t* out = &image->pixels[at];
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int byte = format.lsb_first ? i : 3 - i;
      value |= uint32_t{out[i]} << (8 * byte);
    }
    const uint32_t alpha = picture.pixels[at + 3];
    const uint32_t shifts[3] = {format.red_shift, format.green_shift, format.blue_shift};
    for (int c = 0; c < 3; ++c) {
      const uint32_t in = picture.pixels[at + static_cast<size_t>(c)];
      const uint32_t expected = format.has_alpha ? (in * alpha + 127) / 255
                                                 : (in * alpha + (255 - alpha) * 255 + 127) / 255;
      FUZZ_CHECK(channel_of(value, shifts[c]) == expected);
    }
    FUZZ_CHECK(channel_of(value, format.alpha_shift) == (format.has_alpha ? alpha : 0));
  }
}

void check_decode(const std::vector<uint8_t>& bytes) {
  const Result<RgbaPicture> picture = decode_through_file(bytes);
  const Result<RgbaPicture> reference = decode_in_memory(bytes);
  FUZZ_CHECK(picture.has_value() == reference.has_value());
  if (!picture) {
    FUZZ_CHECK(picture.error().kind() == Error::Kind::Decoder);
    FUZZ_CHECK(!picture.error().message().empty());
    return;
  }
  FUZZ_CHECK(*picture == *reference);
  FUZZ_CHECK(picture->width > 0 && picture->height > 0);
  FUZZ_CHECK(picture->pixels.size() == size_t{picture->width} * picture->height * 4);
  FUZZ_CHECK(picture->pixels.size() <= PNG_MEMORY_LIMIT);

  check_tray_icon(*picture);
  for (const PixelFormat& format : FORMATS) {
    check_overlay(*picture, format);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  memfd = ::memfd_create("png-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(memfd >= 0);
  memfd_path = "/proc/self/fd/" + std::to_string(memfd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  check_decode(bytes);
  const std::vector<uint8_t> fixed = with_fixed_crcs(data, size);
  if (fixed != bytes) {
    check_decode(fixed);
  }
  return 0;
}
