// Test fixtures for the picture loaders: a small PNG writer that needs no library (stored
// deflate blocks, Adam7 done by hand), and scratch directories.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace picture_fixtures {

using Bytes = std::vector<uint8_t>;

// A picture as it stands in the file: `rows` are the packed samples of each row, full
// resolution and without filter bytes (16-bit samples big-endian, low depths packed from the
// high bits), exactly as the PNG format defines them before filtering and interlacing.
struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 8;
  uint8_t colour_type = 6;
  bool interlaced = false;
  Bytes palette;  // PLTE chunk data (RGB triples), written when not empty
  Bytes trns;     // tRNS chunk data, written when not empty
  Bytes rows;
};

inline uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

inline void put_u32(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

inline void put_chunk(Bytes& out, std::string_view type, const Bytes& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks.
inline Bytes zlib_stored(const Bytes& data) {
  Bytes out = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t size = std::min<size_t>(65535, data.size() - at);
    const bool last = at + size == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(~size));
    out.push_back(static_cast<uint8_t>(~size >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  } while (at < data.size());
  uint32_t a = 1;
  uint32_t b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_u32(out, (b << 16) | a);
  return out;
}

inline int samples_per_pixel(uint8_t colour_type) {
  switch (colour_type) {
    case 0:
    case 3:
      return 1;
    case 4:
      return 2;
    case 2:
      return 3;
    default:
      return 4;
  }
}

inline size_t row_bytes(uint32_t width, int bits_per_pixel) {
  return (size_t{width} * static_cast<size_t>(bits_per_pixel) + 7) / 8;
}

// Appends the filter-type-0 scanlines of the pixels (x0 + k·dx, y0 + j·dy) of the picture.
inline void put_scanlines(Bytes& out, const PngImage& image, uint32_t x0, uint32_t y0, uint32_t dx,
                          uint32_t dy) {
  const int bpp = samples_per_pixel(image.colour_type) * image.bit_depth;
  const size_t full_row = row_bytes(image.width, bpp);
  if (x0 >= image.width || y0 >= image.height) {
    return;  // an empty pass has no scanlines at all
  }
  const uint32_t columns = (image.width - x0 + dx - 1) / dx;
  for (uint32_t y = y0; y < image.height; y += dy) {
    out.push_back(0);
    Bytes line(row_bytes(columns, bpp), 0);
    for (uint32_t k = 0; k < columns; ++k) {
      const size_t from = size_t{x0 + k * dx} * static_cast<size_t>(bpp);
      const size_t to = size_t{k} * static_cast<size_t>(bpp);
      for (int bit = 0; bit < bpp; ++bit) {
        const size_t f = from + static_cast<size_t>(bit);
        const size_t t = to + static_cast<size_t>(bit);
        const uint8_t value = (image.rows[y * full_row + f / 8] >> (7 - f % 8)) & 1;
        line[t / 8] = static_cast<uint8_t>(line[t / 8] | (value << (7 - t % 8)));
      }
    }
    out.insert(out.end(), line.begin(), line.end());
  }
}

inline Bytes png_signature() {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
}

inline Bytes ihdr_data(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type,
                       bool interlaced) {
  Bytes data;
  put_u32(data, width);
  put_u32(data, height);
  data.insert(data.end(), {bit_depth, colour_type, 0, 0, static_cast<uint8_t>(interlaced)});
  return data;
}

inline Bytes encode_png(const PngImage& image) {
  const size_t full_row =
      row_bytes(image.width, samples_per_pixel(image.colour_type) * image.bit_depth);
  if (image.rows.size() != full_row * image.height) {
    throw std::invalid_argument("rows do not match the picture's size");
  }
  Bytes raw;
  if (image.interlaced) {
    struct Pass {
      uint32_t x0, y0, dx, dy;
    };
    constexpr Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const Pass& p : passes) {
      put_scanlines(raw, image, p.x0, p.y0, p.dx, p.dy);
    }
  } else {
    put_scanlines(raw, image, 0, 0, 1, 1);
  }
  Bytes out = png_signature();
  put_chunk(
      out, "IHDR",
      ihdr_data(image.width, image.height, image.bit_depth, image.colour_type, image.interlaced));
  if (!image.palette.empty()) {
    put_chunk(out, "PLTE", image.palette);
  }
  if (!image.trns.empty()) {
    put_chunk(out, "tRNS", image.trns);
  }
  put_chunk(out, "IDAT", zlib_stored(raw));
  put_chunk(out, "IEND", {});
  return out;
}

// An 8-bit RGBA picture from its pixels.
inline Bytes rgba_png(uint32_t width, uint32_t height, const Bytes& rgba) {
  return encode_png(PngImage{width, height, 8, 6, false, {}, {}, rgba});
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// A fresh directory below the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tapvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets HOME (or unsets it, for nullptr) for one test and puts the old value back.
class HomeOverride {
 public:
  explicit HomeOverride(const char* value) {
    if (const char* old = std::getenv("HOME")) {
      saved_ = old;
    }
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeOverride() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace picture_fixtures
