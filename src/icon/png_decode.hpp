// PNG decoding into RGBA bytes, for both of the program's pictures.
//
// Every colour type comes out as 8-bit R, G, B, A: palettes and grey of fewer than 8 bits are
// expanded, a transparency chunk becomes alpha, 16-bit samples keep their high byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/error.hpp"
#include "icon/picture.hpp"

namespace tapvane {

// What one decode may use: the RGBA result, and the decoder's own row and chunk buffers.
inline constexpr size_t PNG_MEMORY_LIMIT = 64 * 1024 * 1024;
// The file is read through a buffer of this size.
inline constexpr size_t PNG_READ_BUFFER_SIZE = 32 * 1024;
// The error of a picture refused for its size.
inline constexpr const char* PNG_LIMITS_EXCEEDED = "limits are exceeded";

// Decides from the header alone whether a picture may be decoded within PNG_MEMORY_LIMIT:
// its RGBA result, and the decoder's row buffers (up to three raw rows, for interlacing).
// A colour type outside the PNG set counts as four samples per pixel.
bool decode_fits_memory_limit(uint32_t width, uint32_t height, uint8_t colour_type,
                              uint8_t bit_depth);

// Decodes the PNG file at `path`. Errors: the I/O error of opening or reading the file, the
// decoder's own message, or PNG_LIMITS_EXCEEDED for a header whose picture would not fit.
Result<RgbaPicture> decode_png_rgba(const std::filesystem::path& path);

}  // namespace tapvane
