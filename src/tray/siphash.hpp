// SipHash-1-3 (one compression round per block, three finalisation rounds), fed as a stream
// of bytes: the result depends only on the concatenation of everything written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tapvane {

class SipHasher13 {
 public:
  SipHasher13(uint64_t k0, uint64_t k1);

  void write(std::span<const uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(uint8_t value);
  // Integers go in little-endian.
  void write_u32(uint32_t value);
  void write_u64(uint64_t value);

  // The hash of everything written so far; the hasher can go on being fed.
  uint64_t finish() const;

 private:
  void compress(uint64_t block);
  void push_tail(uint8_t byte);

  uint64_t v0_;
  uint64_t v1_;
  uint64_t v2_;
  uint64_t v3_;
  uint64_t tail_ = 0;       // bytes not yet making a whole block, little-endian
  size_t tail_length_ = 0;  // 0..7
  uint64_t total_ = 0;      // bytes written, of which only the low 8 bits are used
};

uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes);

}  // namespace tapvane
