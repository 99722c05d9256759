/*
 * Computes SipHash-1-3 incrementally. Input bytes gather in tail_ until eight make a little-endian
 * block, which compress mixes into the four state words; finish mixes in the leftover bytes and
 * the length on a copy of the state. How the input is split between write calls therefore does not
 * affect the result.
 */
#include "tray/siphash.hpp"

#include <bit>

namespace tapvane {

namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  // The order of these steps is part of the algorithm; additions wrap modulo 2^64.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

// The block goes into v3 before the round and into v0 after it; both are needed for the standard
// result.
void SipHasher13::compress(uint64_t block) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= block;
  s.round();
  s.v0 ^= block;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::span<const uint8_t> bytes) {
  total_ += bytes.size();
  size_t at = 0;
  // Fill up a started block first, then take whole blocks at once (icons are hashed on every
  // read of their property), then keep the rest for later.
  while (tail_length_ != 0 && at < bytes.size()) {
    push_tail(bytes[at++]);
  }
  // With 3 bytes pending and 20 coming in, 5 complete the started block, 8 are compressed here and
  // 7 go to the tail.
  for (; bytes.size() - at >= 8; at += 8) {
    uint64_t block = 0;
    for (size_t i = 0; i < 8; ++i) {
      block |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
    }
    compress(block);
  }
  while (at < bytes.size()) {
    push_tail(bytes[at++]);
  }
}

void SipHasher13::push_tail(uint8_t byte) {
  // The first byte takes the lowest position: with two bytes held, the next is shifted by 16 bits.
  tail_ |= static_cast<uint64_t>(byte) << (8 * tail_length_);
  if (++tail_length_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_length_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) {
  write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher13::write_u8(uint8_t value) {
  write(std::span(&value, 1));
}

void SipHasher13::write_u32(uint32_t value) {
  uint8_t bytes[4];
  for (size_t i = 0; i < 4; ++i) {
    // Shifting instead of copying memory gives the same bytes on any host: 0x01020304 is fed as 04
    // 03 02 01.
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  write(bytes);
}

void SipHasher13::write_u64(uint64_t value) {
  uint8_t bytes[8];
  for (size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  write(bytes);
}

uint64_t SipHasher13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The tail holds at most 7 bytes, so the top byte is free for the length modulo 256. After 15
  // bytes it is 0x0F above 7 tail bytes; after 8 it stands over zeros.
  const uint64_t last = (total_ << 56) | tail_;
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes) {
  SipHasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace tapvane
