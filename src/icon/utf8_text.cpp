#include "icon/utf8_text.hpp"

#include <cstddef>
#include <cstdint>

namespace tapvane {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or 0 when it is ill-formed; in that
// case `prefix` is the length of its longest start that could still have been well-formed,
// which is what one U+FFFD replaces.
size_t sequence_length(std::string_view bytes, size_t at, size_t& prefix) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = byte(at);
  prefix = 1;
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  uint8_t second_low = 0x80;
  uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      second_low = 0xA0;  // below is overlong
    } else if (lead == 0xED) {
      second_high = 0x9F;  // above are the surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      second_low = 0x90;  // below is overlong
    } else if (lead == 0xF4) {
      second_high = 0x8F;  // above is past U+10FFFF
    }
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) {
      return 0;
    }
    const uint8_t next = byte(at + i);
    const uint8_t low = i == 1 ? second_low : 0x80;
    const uint8_t high = i == 1 ? second_high : 0xBF;
    if (next < low || next > high) {
      return 0;
    }
    prefix = i + 1;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t prefix = 0;
    const size_t length = sequence_length(bytes, at, prefix);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    size_t prefix = 0;
    const size_t length = sequence_length(bytes, at, prefix);
    if (length == 0) {
      text += REPLACEMENT_CHARACTER;
      at += prefix;
    } else {
      text += bytes.substr(at, length);
      at += length;
    }
  }
  return text;
}

}  // namespace tapvane
