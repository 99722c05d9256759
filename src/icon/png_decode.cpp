#include "icon/png_decode.hpp"

#include <fcntl.h>
#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tapvane {

namespace {

using SpngContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// The file behind the decoder, read through a fixed buffer; remembers the errno of a failed
// read so that the user sees the system's words rather than the decoder's "stream error".
class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd), buffer_(PNG_READ_BUFFER_SIZE) {}
  ~FileReader() { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Copies exactly `length` bytes, as the decoder's read callback must.
  int read_exact(uint8_t* dest, size_t length) {
    while (length > 0) {
      if (start_ == end_) {
        const int refilled = refill();
        if (refilled != 0) {
          return refilled;
        }
      }
      const size_t taken = std::min(length, end_ - start_);
      std::memcpy(dest, buffer_.data() + start_, taken);
      start_ += taken;
      dest += taken;
      length -= taken;
    }
    return 0;
  }

  std::optional<int> read_errno() const { return read_errno_; }

 private:
  int refill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got > 0) {
        start_ = 0;
        end_ = static_cast<size_t>(got);
        return 0;
      }
      if (got == 0) {
        return SPNG_IO_EOF;
      }
      if (errno != EINTR) {
        read_errno_ = errno;
        return SPNG_IO_ERROR;
      }
    }
  }

  int fd_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::optional<int> read_errno_;
};

int read_png_bytes(spng_ctx* /*ctx*/, void* user, void* dest, size_t length) {
  return static_cast<FileReader*>(user)->read_exact(static_cast<uint8_t*>(dest), length);
}

Error decoder_error(int code, const FileReader& reader) {
  if (const auto errnum = reader.read_errno()) {
    return Error::io(*errnum);
  }
  return Error::decoder(spng_strerror(code));
}

uint64_t samples_per_pixel(uint8_t colour_type) {
  switch (colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_INDEXED:
      return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return 3;
    default:
      return 4;
  }
}

// Opens without waiting: a FIFO in the picture's place must not hold up start-up until some
// writer appears. Reads then block as usual (and a FIFO without a writer reads as empty).
int open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

bool decode_fits_memory_limit(uint32_t width, uint32_t height, uint8_t colour_type,
                              uint8_t bit_depth) {
  constexpr uint64_t limit = PNG_MEMORY_LIMIT;
  // Width × height fits in 64 bits for any 32-bit sides; the × 4 might not, so divide instead.
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels > limit / 4) {
    return false;
  }
  const uint64_t raw_row_bytes =
      (uint64_t{width} * samples_per_pixel(colour_type) * bit_depth + 7) / 8 + 1;
  return 3 * raw_row_bytes <= limit;
}

Result<RgbaPicture> decode_png_rgba(const std::filesystem::path& path) {
  const int fd = open_for_reading(path);
  if (fd < 0) {
    return fail(Error::io(errno));
  }
  FileReader reader(fd);  // outlives the decoder, which holds a pointer to it

  SpngContext ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) {
    return fail(Error::decoder(spng_strerror(SPNG_EMEM)));
  }
  // The decoder's own bounds: no side longer than a picture within the limit could have, and
  // no more chunk data kept than the limit (text and colour-profile chunks are arbitrary size).
  constexpr uint32_t longest_side = PNG_MEMORY_LIMIT / 4;
  int rc = spng_set_image_limits(ctx.get(), longest_side, longest_side);
  if (rc == 0) {
    rc = spng_set_chunk_limits(ctx.get(), PNG_MEMORY_LIMIT, PNG_MEMORY_LIMIT);
  }
  if (rc == 0) {
    rc = spng_set_png_stream(ctx.get(), read_png_bytes, &reader);
  }
  if (rc != 0) {
    return fail(Error::decoder(spng_strerror(rc)));
  }

  spng_ihdr ihdr{};
  rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc != 0) {
    return fail(decoder_error(rc, reader));
  }
  // Checked on the header's word alone, before anything of the picture's size is allocated.
  if (!decode_fits_memory_limit(ihdr.width, ihdr.height, ihdr.color_type, ihdr.bit_depth)) {
    return fail(Error::decoder(PNG_LIMITS_EXCEEDED));
  }

  // RGBA8 with the transparency chunk applied is exactly expand + strip-16 followed by the
  // expansion of grey, grey with alpha and RGB to RGBA: no palette can come out of it.
  size_t size = 0;
  rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  if (rc != 0) {
    return fail(decoder_error(rc, reader));
  }
  std::vector<uint8_t> pixels(size);
  rc = spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (rc != 0) {
    return fail(decoder_error(rc, reader));
  }
  return RgbaPicture{ihdr.width, ihdr.height, std::move(pixels)};
}

}  // namespace tapvane
