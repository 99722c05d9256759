// Reading a fuzz input front to back, and stopping a run loudly when a check fails.
//
// Every value is read from the front, so a seed is just the values written in order (see
// make_seeds.cpp); past the end every read gives zeros, so no input is too short.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t left() const { return empty() ? 0 : size_ - at_; }

  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() {
    const auto low = u8();
    return static_cast<uint16_t>(low | (u8() << 8));
  }
  uint32_t u32() {
    const uint32_t low = u16();
    return low | (uint32_t{u16()} << 16);
  }
  bool flag() { return (u8() & 1) != 0; }

  // Up to `most` bytes, fewer when the input ends first.
  std::vector<uint8_t> bytes(size_t most) {
    const size_t count = std::min(most, left());
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + count);
    at_ += count;
    return out;
  }
  std::string text(size_t most) {
    const std::vector<uint8_t> raw = bytes(most);
    return std::string(raw.begin(), raw.end());
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A failed check of a harness: reported like a crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

}  // namespace fuzz
