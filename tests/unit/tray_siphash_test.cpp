// SipHash-1-3 against known values: key 00..0f over the messages of 0 to 63 bytes 00 01 02 ...
// (the inputs of the reference test vectors), and a few messages with both keys zero. The
// expected values come from CPython's SipHash-1-3 (the one behind its hash()), an implementation
// independent of this one.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tray/siphash.hpp"

namespace tapvane {
namespace {

constexpr uint64_t K0 = 0x0706050403020100ULL;  // key bytes 00..07, little-endian
constexpr uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;  // key bytes 08..0f

// The index is the message length: entry 0 belongs to the empty message, entry 3 to the bytes 00
// 01 02. Lengths up to 63 reach seven full 8-byte blocks plus a 7-byte tail, so each tail length
// is met with each of those block counts.
constexpr std::array<uint64_t, 64> REFERENCE = {
    0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL, 0x8bf80ab8e7ddf7fbULL,
    0xcf75576088d38328ULL, 0xdef9d52f49533b67ULL, 0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL,
    0x369095118d299a8eULL, 0x25a48eb36c063de4ULL, 0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL,
    0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL, 0xd320d86d2a519956ULL,
    0xcc4fdd1a7d908b66ULL, 0x9cf2689063dbd80cULL, 0x8ffc389cb473e63eULL, 0xf21f9de58d297d1cULL,
    0xc0dc2f46a6cce040ULL, 0xb992abfe2b45f844ULL, 0x7ffe7b9ba320872eULL, 0x525a0e7fdae6c123ULL,
    0xf464aeb267349c8cULL, 0x45cd5928705b0979ULL, 0x3a3e35e3ca9913a5ULL, 0xa91dc74e4ade3b35ULL,
    0xfb0bed02ef6cd00dULL, 0x88d93cb44ab1e1f4ULL, 0x540f11d643c5e663ULL, 0x2370dd1f8c21d1bcULL,
    0x81157b6c16a7b60dULL, 0x4d54b9e57a8ff9bfULL, 0x759f12781f2a753eULL, 0xcea1a3bebf186b91ULL,
    0x2cf508d3ada26206ULL, 0xb6101c2da3c33057ULL, 0xb3f47496ae3a36a1ULL, 0x626b57547b108392ULL,
    0xc1d2363299e41531ULL, 0x667cc1923f1ad944ULL, 0x65704ffec8138825ULL, 0x24f280d1c28949a6ULL,
    0xc2ca1cedfaf8876bULL, 0xc2164bfc9f042196ULL, 0xa16e9c9368b1d623ULL, 0x49fb169c8b5114fdULL,
    0x9f3143f8df074c46ULL, 0xc6fdaf2412cc86b3ULL, 0x7eaf49d10a52098fULL, 0x1cf313559d292f9aULL,
    0xc44a30dda2f41f12ULL, 0x36fae98943a71ed0ULL, 0x318fb34c73f0bce6ULL, 0xa27abf3670a7e980ULL,
    0xb4bcc0db243c6d75ULL, 0x23f8d852fdb71513ULL, 0x8f035f4da67d8a08ULL, 0xd89cd0e5b7e8f148ULL,
    0xf6f4e6bcf7a644eeULL, 0xaec59ad80f1837f2ULL, 0xc3b2f6154b6694e0ULL, 0x9d199062b7bbb3a8ULL,
};

// Byte i holds the value i. The cast loses nothing for the lengths used here, at most 63; from 256
// on the values would start again at 0.
std::vector<uint8_t> counting_bytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>(i);
  }
  return bytes;
}

TEST(SipHash13Test, MatchesTheReferenceVectors) {
  for (size_t length = 0; length < REFERENCE.size(); ++length) {
    EXPECT_EQ(siphash13(K0, K1, counting_bytes(length)), REFERENCE[length]) << length;
  }
}

TEST(SipHash13Test, MatchesKnownValuesWithZeroKeys) {
  struct Case {
    std::string_view bytes;
    uint64_t hash;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the full literal length, so the inputs made of zeros have 4 and 8 bytes.
  // Built from a plain char pointer they would end at the first zero and all be empty.
  const Case cases[] = {
      {""sv, 0xd1fba762150c532cULL},         {"\xff"sv, 0x30406ea523c53defULL},
      {"a"sv, 0x407448d2b89b1813ULL},        {"tapvane\xff"sv, 0xaa12d799e3ddf3c0ULL},
      {"\0\0\0\0"sv, 0xcc2247b79ac48af0ULL}, {"\0\0\0\0\0\0\0\0"sv, 0xbd60acb658c79e45ULL},
  };
  for (const Case& c : cases) {
    // Each case gets a new hasher, because writes add to one running message.
    SipHasher13 hasher(0, 0);
    hasher.write(c.bytes);
    // The size is printed instead of the content, which may hold zeros or unprintable bytes.
    EXPECT_EQ(hasher.finish(), c.hash) << c.bytes.size() << " bytes";
  }
}

// The hash is of the byte stream, however it was cut into writes.
TEST(SipHash13Test, DependsOnlyOnTheConcatenation) {
  // 37 bytes are four full blocks and a tail of 5, so the cuts fall inside blocks, on their
  // borders and in the tail.
  const std::vector<uint8_t> bytes = counting_bytes(37);
  for (size_t first = 0; first <= bytes.size(); ++first) {
    // Starting at the first cut makes the middle piece empty at times; with both cuts at 0 or at
    // 37 two of the three writes are empty. Empty writes must not change the hash.
    for (size_t second = first; second <= bytes.size(); second += 3) {
      SipHasher13 hasher(K0, K1);
      const std::span<const uint8_t> all(bytes);
      hasher.write(all.subspan(0, first));
      hasher.write(all.subspan(first, second - first));
      hasher.write(all.subspan(second));
      ASSERT_EQ(hasher.finish(), REFERENCE[37]) << first << " " << second;
    }
  }
  // The integers must add exactly 8 and 4 bytes, with no padding or length between them. All bytes
  // are zero, so this checks the width of each write and not the byte order.
  SipHasher13 integers(0, 0);
  integers.write_u64(0);
  integers.write_u32(0);
  SipHasher13 zeros(0, 0);
  // The explicit 12 is needed: without it the view would stop at the first zero and be empty.
  zeros.write(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(integers.finish(), zeros.finish());
}

}  // namespace
}  // namespace tapvane
