/*
 * Tests decode_png_rgba on PNG files built byte by byte, so that each expected pixel or failure
 * follows from known input. Good pictures run through every colour type, plain and interlaced, and
 * must come out as 8-bit RGBA rows. Bad ones must return an error value: Decoder for faulty
 * content or excessive size, the system's error when the path cannot be opened or read. The last
 * test asks the size rule directly, without a file.
 */
#include "icon/png_decode.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "picture_fixtures.hpp"

namespace {

using picture_fixtures::Bytes;
using picture_fixtures::PngImage;
using picture_fixtures::ScratchDir;
using tapvane::decode_png_rgba;
using tapvane::Error;
using tapvane::Result;
using tapvane::RgbaPicture;

// The decoder takes a path, so the bytes pass through a real file; dir is declared first and
// therefore outlives the decode.
Result<RgbaPicture> decode_bytes(const Bytes& png) {
  ScratchDir dir;
  picture_fixtures::write_file(dir / "picture.png", png);
  return decode_png_rgba(dir / "picture.png");
}

struct ColourCase {
  std::string name;
  // The initialisers below give width, height, bit depth, PNG colour type (0 grey, 2 RGB, 3
  // indexed, 4 grey with alpha, 6 RGBA), the interlaced flag, palette, transparency chunk and raw
  // rows, in that order.
  PngImage image;
  Bytes expected_rgba;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeColourType : public testing::TestWithParam<ColourCase> {};

// Low depths must be stretched to the full range: a 2-bit grey 1 becomes 255 / 3 = 0x55 and a
// 4-bit 3 becomes 3 × 17 = 0x33. Palette indices are not stretched: 0b11100100 picks entries 3, 2,
// 1, 0, and entry 3 is opaque because the transparency chunk holds three values.
TEST_P(DecodeColourType, GivesRgbaBytes) {
  const ColourCase& c = GetParam();
  for (bool interlaced : {false, true}) {
    PngImage image = c.image;
    // Overrides the flag from the table, so every case is decoded both ways against the same
    // expected bytes.
    image.interlaced = interlaced;
    Result<RgbaPicture> picture = decode_bytes(picture_fixtures::encode_png(image));
    ASSERT_TRUE(picture) << (interlaced ? "interlaced: " : "plain: ") << picture.error().message();
    EXPECT_EQ(picture->width, image.width);
    EXPECT_EQ(picture->height, image.height);
    EXPECT_EQ(picture->pixels, c.expected_rgba) << (interlaced ? "interlaced" : "plain");
  }
}

// Rows are given as they stand in the file: 16-bit samples big-endian, low depths packed.
INSTANTIATE_TEST_SUITE_P(
    AllColourTypes, DecodeColourType,
    testing::Values(
        ColourCase{"Grey8",
                   {2, 1, 8, 0, false, {}, {}, {0x00, 0x7F}},
                   {0, 0, 0, 255, 0x7F, 0x7F, 0x7F, 255}},
        ColourCase{"Grey1ScaledToFullRange",
                   {3, 1, 1, 0, false, {}, {}, {0b10100000}},
                   {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        ColourCase{
            "Grey2ScaledToFullRange",
            {4, 1, 2, 0, false, {}, {}, {0b00011011}},
            {0, 0, 0, 255, 0x55, 0x55, 0x55, 255, 0xAA, 0xAA, 0xAA, 255, 255, 255, 255, 255}},
        ColourCase{"Grey4ScaledToFullRange",
                   {2, 1, 4, 0, false, {}, {}, {0x3C}},
                   {0x33, 0x33, 0x33, 255, 0xCC, 0xCC, 0xCC, 255}},
        ColourCase{"Grey8TransparencyChunkBecomesAlpha",
                   {2, 1, 8, 0, false, {}, {0x00, 0x7F}, {0x7F, 0x80}},
                   {0x7F, 0x7F, 0x7F, 0, 0x80, 0x80, 0x80, 255}},
        ColourCase{"GreyAlpha8",
                   {2, 1, 8, 4, false, {}, {}, {0x40, 0x80, 0xC0, 0x80}},
                   {0x40, 0x40, 0x40, 0x80, 0xC0, 0xC0, 0xC0, 0x80}},
        // 0x12FF keeps 0x12: the high byte, not the rounded value 0x13.
        ColourCase{"Grey16KeepsHighByte",
                   {1, 1, 16, 0, false, {}, {}, {0x12, 0xFF}},
                   {0x12, 0x12, 0x12, 255}},
        // The transparent grey is matched on all 16 bits: 0x1235 shares the high byte but
        // stays opaque.
        ColourCase{"Grey16TransparencyMatchesAllSixteenBits",
                   {2, 1, 16, 0, false, {}, {0x12, 0x34}, {0x12, 0x34, 0x12, 0x35}},
                   {0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255}},
        ColourCase{"GreyAlpha16KeepsHighBytes",
                   {1, 1, 16, 4, false, {}, {}, {0xAB, 0xCD, 0x80, 0xFF}},
                   {0xAB, 0xAB, 0xAB, 0x80}},
        ColourCase{
            "Rgb8", {1, 1, 8, 2, false, {}, {}, {0x11, 0x22, 0x33}}, {0x11, 0x22, 0x33, 0xFF}},
        ColourCase{"Rgb8TransparencyChunkBecomesAlpha",
                   {2,
                    1,
                    8,
                    2,
                    false,
                    {},
                    {0, 0x11, 0, 0x22, 0, 0x33},
                    {0x11, 0x22, 0x33, 0x11, 0x22, 0x34}},
                   {0x11, 0x22, 0x33, 0, 0x11, 0x22, 0x34, 255}},
        ColourCase{"Rgb16KeepsHighBytes",
                   {1, 1, 16, 2, false, {}, {}, {0x12, 0xFF, 0x34, 0xFF, 0x56, 0x80}},
                   {0x12, 0x34, 0x56, 0xFF}},
        ColourCase{"Rgba8AsItIs",
                   {2, 1, 8, 6, false, {}, {}, {1, 2, 3, 4, 250, 251, 252, 0}},
                   {1, 2, 3, 4, 250, 251, 252, 0}},
        ColourCase{"Rgba16KeepsHighBytes",
                   {1, 1, 16, 6, false, {}, {}, {0x12, 0xFF, 0x34, 0x00, 0x56, 0xAA, 0x80, 0xFF}},
                   {0x12, 0x34, 0x56, 0x80}},
        ColourCase{"IndexedWithoutTransparencyIsOpaque",
                   {2, 1, 8, 3, false, {10, 20, 30, 40, 50, 60}, {}, {1, 0}},
                   {40, 50, 60, 255, 10, 20, 30, 255}},
        // Entries past the end of the transparency chunk are opaque.
        ColourCase{
            "IndexedTransparencyChunkGivesAlpha",
            {3, 1, 8, 3, false, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {0x00, 0x80}, {0, 1, 2}},
            {10, 20, 30, 0, 40, 50, 60, 0x80, 70, 80, 90, 255}},
        ColourCase{"Indexed2BitWithTransparency",
                   {4,
                    1,
                    2,
                    3,
                    false,
                    {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4},
                    {0x10, 0x20, 0x30},
                    {0b11100100}},
                   {4, 4, 4, 255, 3, 3, 3, 0x30, 2, 2, 2, 0x20, 1, 1, 1, 0x10}}),
    [](const testing::TestParamInfo<ColourCase>& param_info) { return param_info.param.name; });

// Every pixel distinct, sides that leave some Adam7 passes empty or ragged.
TEST(DecodePng, InterlacedGivesTheSameLayoutAsPlain) {
  // A 1 × 1 picture has its sole pixel in the first Adam7 pass, and 3 × 2 leaves the second and
  // third passes empty, since those start at column 4 and row 4.
  for (auto [width, height] : {std::pair<uint32_t, uint32_t>{9, 7}, {1, 1}, {3, 2}, {17, 10}}) {
    Bytes rows;
    for (uint32_t i = 0; i < width * height * 4; ++i) {
      // 7 is odd, so the byte values repeat only after 256 steps, or 64 pixels; the 63 pixels of
      // the 9 × 7 picture all differ, and a misplaced one shows.
      rows.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    PngImage image{width, height, 8, 6, false, {}, {}, rows};
    Result<RgbaPicture> plain = decode_bytes(picture_fixtures::encode_png(image));
    image.interlaced = true;
    Result<RgbaPicture> interlaced = decode_bytes(picture_fixtures::encode_png(image));
    ASSERT_TRUE(plain && interlaced) << width << "x" << height;
    // The plain result is tied to the source rows first; otherwise the next comparison would also
    // pass if both decodes were wrong in the same way.
    EXPECT_EQ(plain->pixels, rows);
    EXPECT_EQ(*interlaced, *plain) << width << "x" << height;
  }
}

TEST(DecodePng, LargerPictureSpanningManyReadBuffersDecodesWhole) {
  // 200 × 100 RGBA stored uncompressed is about 80 KB: several refills of the read buffer.
  const uint32_t width = 200;
  const uint32_t height = 100;
  Bytes rows;
  for (uint32_t i = 0; i < width * height * 4; ++i) {
    // 251 shares no factor with a power of two, so data shifted or repeated by a block of such a
    // size would not match the pattern.
    rows.push_back(static_cast<uint8_t>(i % 251));
  }
  const Bytes png = picture_fixtures::rgba_png(width, height, rows);
  // Guards the premise: if the buffer grew or the fixture shrank, the test would fail here and not
  // quietly decode from one or two reads.
  ASSERT_GT(png.size(), 2 * tapvane::PNG_READ_BUFFER_SIZE);
  Result<RgbaPicture> picture = decode_bytes(png);
  ASSERT_TRUE(picture) << picture.error().message();
  EXPECT_EQ(picture->pixels, rows);
}

// ---- Bad input: an error value, nothing else.

Bytes valid_png() {
  // The cases cut and flip this picture at fixed offsets: 20 lies in the IHDR data (16 to 28), 30
  // in its checksum (29 to 32) and 60 in the image data, which starts at 41. A change of size or
  // chunk order must keep these true.
  return picture_fixtures::rgba_png(4, 4, Bytes(4 * 4 * 4, 0x5A));
}

// Builds a complete chunk sequence around any header values. The image data is one filter byte and
// four sample bytes, enough for a single RGBA pixel, so a larger picture that passes the size
// check still fails for lack of data.
Bytes header_only(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type) {
  Bytes png = picture_fixtures::png_signature();
  picture_fixtures::put_chunk(
      png, "IHDR", picture_fixtures::ihdr_data(width, height, depth, colour_type, false));
  picture_fixtures::put_chunk(png, "IDAT", picture_fixtures::zlib_stored({0, 0, 0, 0, 0}));
  picture_fixtures::put_chunk(png, "IEND", {});
  return png;
}

struct BadInputCase {
  std::string name;
  Bytes file;
  std::string expected_message;  // empty: any decoder message but the size refusal
};

void PrintTo(const BadInputCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeBadInput : public testing::TestWithParam<BadInputCase> {};

// The kind must be Decoder, which separates faulty content from a file that could not be read.
TEST_P(DecodeBadInput, FailsWithDecoderError) {
  const BadInputCase& c = GetParam();
  Result<RgbaPicture> picture = decode_bytes(c.file);
  ASSERT_FALSE(picture);
  RecordProperty("message", picture.error().message());
  EXPECT_EQ(picture.error().kind(), Error::Kind::Decoder) << picture.error().message();
  EXPECT_FALSE(picture.error().message().empty());
  if (!c.expected_message.empty()) {
    EXPECT_EQ(picture.error().message(), c.expected_message);
  } else {
    // Keeps a case from passing for the wrong reason: ExactlyAtLimitPassesTheSizeCheck would prove
    // nothing if the size refusal were accepted here.
    EXPECT_NE(picture.error().message(), tapvane::PNG_LIMITS_EXCEEDED);
  }
}

Bytes truncated(Bytes png, size_t keep) {
  // keep must be below the size, or resize() would append zeros instead of cutting. The parameter
  // is a copy, so the caller's bytes stay whole.
  png.resize(keep);
  return png;
}

Bytes with_flipped_byte(Bytes png, size_t at) {
  // XOR with 0xFF inverts all eight bits, so the byte changes whatever it held; at must lie inside
  // the file.
  png[at] ^= 0xFF;
  return png;
}

Bytes cut_inside_huge_chunk() {
  // A text chunk that claims 1.5 GiB, of which only a few bytes follow.
  Bytes png = picture_fixtures::png_signature();
  picture_fixtures::put_chunk(png, "IHDR", picture_fixtures::ihdr_data(1, 1, 8, 6, false));
  // 0x60000000 is below PNG's largest chunk length, 2^31 - 1, so the length field itself is legal
  // and only the missing data can be at fault.
  picture_fixtures::put_u32(png, 0x60000000);
  png.insert(png.end(), {'t', 'E', 'X', 't', 'a', 0, 'b'});
  return png;
}

Bytes not_a_png() {
  Bytes file = {'G', 'I', 'F', '8', '9', 'a'};
  // Padded well past the 8 signature bytes, so the file is refused for its content and not for
  // being short.
  file.resize(100, 0);
  return file;
}

// The size cases sit on both sides of 64 MiB. 4096 × 4097 × 4 is 16,384 bytes too many although
// the file is grey with one byte per pixel. 16777216 × 1 would give exactly 64 MiB of RGBA, but at
// 16 bits per sample its single row takes 128 MiB. A width of 0x80000000 is one past PNG's maximum
// and must fail as a bad header, not as a size refusal.
INSTANTIATE_TEST_SUITE_P(
    Files, DecodeBadInput,
    testing::Values(
        BadInputCase{"NotAPng", not_a_png(), ""}, BadInputCase{"Empty", Bytes{}, ""},
        BadInputCase{"SignatureOnly", picture_fixtures::png_signature(), ""},
        BadInputCase{"TruncatedInHeader", truncated(valid_png(), 20), ""},
        BadInputCase{"TruncatedInImageData", truncated(valid_png(), 60), ""},
        // A byte of the IHDR checksum (signature 8, length 4, type 4, data 13).
        BadInputCase{"CorruptHeaderChecksum", with_flipped_byte(valid_png(), 30), ""},
        // A byte inside the IDAT chunk: its checksum no longer matches.
        BadInputCase{"CorruptImageData", with_flipped_byte(valid_png(), 60), ""},
        BadInputCase{"CutInsideHugeChunk", cut_inside_huge_chunk(), ""},
        BadInputCase{"HugeSides", header_only(30000, 30000, 8, 6), tapvane::PNG_LIMITS_EXCEEDED},
        BadInputCase{"OneByteOverLimit", header_only(4096, 4097, 8, 0),
                     tapvane::PNG_LIMITS_EXCEEDED},
        BadInputCase{"RowsTooLongForTheDecoder", header_only(16777216, 1, 16, 6),
                     tapvane::PNG_LIMITS_EXCEEDED},
        // Exactly 64 MiB of RGBA is allowed: it fails only for its missing data.
        BadInputCase{"ExactlyAtLimitPassesTheSizeCheck", header_only(4096, 4096, 8, 6), ""},
        BadInputCase{"WidthPastPngMaximum", header_only(0x80000000u, 1, 8, 0), ""},
        BadInputCase{"ZeroWidth", header_only(0, 1, 8, 0), ""}),
    [](const testing::TestParamInfo<BadInputCase>& param_info) { return param_info.param.name; });

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls when memory is freed, so a
// brief large allocation that was touched still shows.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(DecodePng, HugeHeaderIsRefusedWithoutTouchingThatMuchMemory) {
  // 30000 × 30000 RGBA would be 3.6 GB; the refusal must come from the header alone.
  const Bytes png = header_only(30000, 30000, 8, 6);
  // Taken after the file's bytes are built, so that they do not count as growth.
  const long before = peak_rss_kib();
  Result<RgbaPicture> picture = decode_bytes(png);
  const long grown_kib = peak_rss_kib() - before;
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().message(), tapvane::PNG_LIMITS_EXCEEDED);
  EXPECT_LT(grown_kib, 16 * 1024) << "peak memory grew by " << grown_kib << " KiB";
}

TEST(DecodePng, TextChunkLargerThanTheLimitIsRefused) {
  // A complete, valid 65 MiB text chunk: kept by the decoder, so it counts against the limit.
  ScratchDir dir;
  {
    // The stream lives in an inner scope so that it is flushed and closed before the decoder opens
    // the file.
    std::ofstream out(dir / "picture.png", std::ios::binary);
    Bytes head = picture_fixtures::png_signature();
    picture_fixtures::put_chunk(head, "IHDR", picture_fixtures::ihdr_data(1, 1, 8, 6, false));
    // 64 MiB plus 1 MiB; this length counts the chunk's data only, not its type or checksum.
    const size_t text_size = tapvane::PNG_MEMORY_LIMIT + 1024 * 1024;
    picture_fixtures::put_u32(head, static_cast<uint32_t>(text_size));
    const Bytes type_and_keyword = {'t', 'E', 'X', 't', 'k', 0};
    head.insert(head.end(), type_and_keyword.begin(), type_and_keyword.end());
    // A PNG checksum covers the type and the data but not the length, so it starts with these six
    // bytes and is carried on through the filler below.
    uint32_t crc = picture_fixtures::crc32(type_and_keyword.data(), type_and_keyword.size());
    const Bytes filler(1024 * 1024, 'a');
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    // Two data bytes, the keyword and its terminating zero, are already in head. Writing the rest
    // in 1 MiB pieces spares the test from holding 65 MiB itself.
    for (size_t left = text_size - 2; left > 0;) {
      const size_t n = std::min(left, filler.size());
      crc = picture_fixtures::crc32(filler.data(), n, crc);
      out.write(reinterpret_cast<const char*>(filler.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    Bytes tail;
    // The checksum is complete only after the last filler piece, so it has to open the tail.
    picture_fixtures::put_u32(tail, crc);
    picture_fixtures::put_chunk(tail, "IDAT", picture_fixtures::zlib_stored({0, 1, 2, 3, 4}));
    picture_fixtures::put_chunk(tail, "IEND", {});
    out.write(reinterpret_cast<const char*>(tail.data()),
              static_cast<std::streamsize>(tail.size()));
    // Stops on a failed write, such as a full disk; a file cut short would also give a Decoder
    // error and the test would pass for the wrong reason.
    ASSERT_TRUE(out);
  }
  Result<RgbaPicture> picture = decode_png_rgba(dir / "picture.png");
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().kind(), Error::Kind::Decoder) << picture.error().message();
}

TEST(DecodePng, OpeningFailureIsTheSystemError) {
  ScratchDir dir;
  Result<RgbaPicture> missing = decode_png_rgba(dir / "absent.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::io(ENOENT));
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A missing parent directory gives the same ENOENT as a missing file.
  Result<RgbaPicture> below_missing_dir = decode_png_rgba(dir / "no" / "such" / "dir.png");
  ASSERT_FALSE(below_missing_dir);
  EXPECT_EQ(below_missing_dir.error(), Error::io(ENOENT));
}

// Linux lets a directory be opened for reading and reports EISDIR only on the read, so a read
// error must come through as the system's error and not as a decoder message.
TEST(DecodePng, DirectoryInThePicturesPlaceIsAnIoError) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "picture.png");
  Result<RgbaPicture> picture = decode_png_rgba(dir / "picture.png");
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error(), Error::io(EISDIR));
}

// A blocking open of a FIFO for reading waits until a writer appears. Without that wait a read
// meets end of file at once, so the outcome is a Decoder error, as for an empty file.
TEST(DecodePng, FifoWithoutWriterFailsInsteadOfWaiting) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "picture.png").c_str(), 0600), 0);
  Result<RgbaPicture> picture = decode_png_rgba(dir / "picture.png");
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().kind(), Error::Kind::Decoder);
}

// Colour type comes before bit depth here, the reverse of header_only() and PngImage; swapping the
// two would still compile.
struct LimitCase {
  uint32_t width;
  uint32_t height;
  uint8_t colour_type;
  uint8_t bit_depth;
  bool fits;
};

// Two bounds are probed, the RGBA result and the decoder's raw rows. 5592404 × 4 × 3 = 67,108,848
// is 16 bytes under 64 MiB and 5592406 × 4 × 3 = 67,108,872 is 8 over, though either result alone
// is only about 21 MiB.
TEST(DecodePng, MemoryLimitFromHeader) {
  const std::vector<LimitCase> cases = {
      {1, 1, 6, 8, true},
      {4096, 4096, 6, 8, true},     // RGBA result exactly 64 MiB
      {4096, 4097, 0, 8, false},    // one row more: the RGBA result counts, not the file's grey
      {16777216, 1, 0, 8, true},    // 64 MiB result, rows of 16 MiB
      {16777216, 1, 6, 16, false},  // rows of 128 MiB each
      {5592404, 1, 6, 8, true},     // three raw rows just under the limit
      {5592406, 1, 6, 8, false},    // three raw rows just over it
      {30000, 30000, 6, 8, false},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 6, 16, false},  // the product's × 4 would wrap 64 bits
      {0xFFFFFFFFu, 1, 0, 1, false},
  };
  for (const LimitCase& c : cases) {
    // Called with bare numbers, so sides beyond what a PNG header may legally hold can be tried as
    // well.
    EXPECT_EQ(tapvane::decode_fits_memory_limit(c.width, c.height, c.colour_type, c.bit_depth),
              c.fits)
        << c.width << "x" << c.height << " type " << int{c.colour_type} << " depth "
        << int{c.bit_depth};
  }
}

}  // namespace
