// Writes the seed corpus of every harness into <dir>/<harness>/ (the committed one is
// fuzz/corpus): cmake --build build/fuzz --target make_seeds && build/fuzz/make_seeds fuzz/corpus
//
// The pictures come from the test suite's PNG writer, plus a few written here with real
// compression and filtered rows; the other seeds are the harnesses' input layouts, spelled out.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "picture_fixtures.hpp"

namespace {

using picture_fixtures::Bytes;
using picture_fixtures::PngImage;
namespace fs = std::filesystem;

// A deterministic byte pattern, so that the seeds come out the same every time.
Bytes pattern(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }
  return out;
}

Bytes zlib_compressed(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

Bytes text_chunk_data(std::string_view keyword, std::string_view text) {
  Bytes data(keyword.begin(), keyword.end());
  data.push_back(0);
  data.insert(data.end(), text.begin(), text.end());
  return data;
}

// An 8-bit RGBA picture whose rows use every filter type, deflated for real, with a few
// ancillary chunks around the data; the zlib stream is cut into IDAT chunks of `idat_size`.
Bytes filtered_png(uint32_t width, uint32_t height, size_t idat_size, uint32_t seed) {
  Bytes raw;
  const Bytes samples = pattern(size_t{width} * height * 4, seed);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(static_cast<uint8_t>(y % 5));
    raw.insert(raw.end(), samples.begin() + static_cast<std::ptrdiff_t>(size_t{y} * width * 4),
               samples.begin() + static_cast<std::ptrdiff_t>(size_t{y + 1} * width * 4));
  }
  const Bytes stream = zlib_compressed(raw);
  Bytes out = picture_fixtures::png_signature();
  picture_fixtures::put_chunk(out, "IHDR", picture_fixtures::ihdr_data(width, height, 8, 6, false));
  picture_fixtures::put_chunk(out, "gAMA", {0, 0, 0xb1, 0x8f});
  picture_fixtures::put_chunk(out, "tEXt", text_chunk_data("Comment", "seed"));
  for (size_t at = 0; at < stream.size(); at += idat_size) {
    const size_t end = std::min(stream.size(), at + idat_size);
    picture_fixtures::put_chunk(out, "IDAT",
                                Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  picture_fixtures::put_chunk(out, "IEND", {});
  return out;
}

// A picture of any colour type and depth whose rows come from `row_of` (packed samples without
// the filter byte), deflated for real: large pictures of repeating rows stay small as seeds.
template <class RowOf>
Bytes deflated_png(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type,
                   const Bytes& palette, const Bytes& trns, RowOf row_of) {
  Bytes raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const Bytes row = row_of(y);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  Bytes out = picture_fixtures::png_signature();
  picture_fixtures::put_chunk(
      out, "IHDR", picture_fixtures::ihdr_data(width, height, bit_depth, colour_type, false));
  if (!palette.empty()) {
    picture_fixtures::put_chunk(out, "PLTE", palette);
  }
  if (!trns.empty()) {
    picture_fixtures::put_chunk(out, "tRNS", trns);
  }
  picture_fixtures::put_chunk(out, "IDAT", zlib_compressed(raw));
  picture_fixtures::put_chunk(out, "IEND", {});
  return out;
}

// Rows of `width` samples of the given bits per pixel, from the pattern.
Bytes rows_for(uint32_t width, uint32_t height, int bits_per_pixel, uint32_t seed) {
  return pattern(picture_fixtures::row_bytes(width, bits_per_pixel) * height, seed);
}

void write_png_seeds(const fs::path& dir) {
  using picture_fixtures::write_file;
  // Alpha on both sides of the overlay's visibility threshold.
  write_file(dir / "rgba8.png",
             picture_fixtures::rgba_png(3, 2, {255, 0, 0, 255, 0, 255, 0,   7,   0,   0,  255, 8, 9,
                                               9,   9, 0, 1,   2, 3,   128, 200, 100, 50, 255}));
  write_file(dir / "grey1_interlaced.png", picture_fixtures::encode_png(PngImage{
                                               9, 9, 1, 0, true, {}, {}, rows_for(9, 9, 1, 1)}));
  write_file(dir / "grey16_trns.png",
             picture_fixtures::encode_png(
                 PngImage{3, 2, 16, 0, false, {}, {0x12, 0x34}, rows_for(3, 2, 16, 2)}));
  write_file(dir / "rgb8_trns.png",
             picture_fixtures::encode_png(
                 PngImage{3, 3, 8, 2, false, {}, {0, 1, 0, 2, 0, 3}, rows_for(3, 3, 24, 3)}));
  write_file(dir / "palette2_trns.png",
             picture_fixtures::encode_png(PngImage{5,
                                                   3,
                                                   2,
                                                   3,
                                                   false,
                                                   {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255},
                                                   {0, 128},
                                                   rows_for(5, 3, 2, 4)}));
  write_file(dir / "grey_alpha8.png", picture_fixtures::encode_png(PngImage{
                                          4, 2, 8, 4, false, {}, {}, rows_for(4, 2, 16, 5)}));
  write_file(dir / "rgba16_interlaced.png", picture_fixtures::encode_png(PngImage{
                                                3, 3, 16, 6, true, {}, {}, rows_for(3, 3, 64, 6)}));
  write_file(dir / "filtered_deflated.png", filtered_png(8, 5, 1 << 20, 7));
  // Larger than the decoder's read buffer, its stream in several IDAT chunks.
  write_file(dir / "filtered_large.png", filtered_png(96, 90, 8192, 8));

  // The overlay's sides: the widest picture it takes, with thousands of visible runs in its
  // row; one wider and one taller than it takes (the tray icon still gets them).
  write_file(dir / "widest_overlay.png", deflated_png(32767, 1, 8, 6, {}, {}, [](uint32_t) {
               Bytes row;
               for (uint32_t x = 0; x < 32767; ++x) {
                 const auto alpha = static_cast<uint8_t>((x / 7) % 3 == 0 ? 0 : 7 + x % 3);
                 row.insert(row.end(), {static_cast<uint8_t>(x), 50, 200, alpha});
               }
               return row;
             }));
  write_file(dir / "too_wide.png", deflated_png(40000, 2, 8, 4, {}, {}, [](uint32_t y) {
               Bytes row;
               for (uint32_t x = 0; x < 40000; ++x) {
                 row.insert(row.end(), {static_cast<uint8_t>(y), static_cast<uint8_t>(x % 251)});
               }
               return row;
             }));
  write_file(dir / "too_tall.png", deflated_png(1, 40000, 8, 0, {}, {}, [](uint32_t y) {
               return Bytes{static_cast<uint8_t>(y % 3)};
             }));
  // A checkerboard from a two-colour palette, one colour transparent.
  write_file(dir / "palette1_checkers.png",
             deflated_png(256, 256, 1, 3, {255, 255, 255, 0, 0, 0}, {0}, [](uint32_t y) {
               return Bytes(32, static_cast<uint8_t>(y % 16 < 8 ? 0x0f : 0xf0));
             }));

  // A header that asks for more than the memory limit, and a file cut short.
  Bytes huge = picture_fixtures::png_signature();
  picture_fixtures::put_chunk(huge, "IHDR", picture_fixtures::ihdr_data(20000, 20000, 8, 6, false));
  picture_fixtures::put_chunk(huge, "IDAT", picture_fixtures::zlib_stored({0, 0, 0, 0, 0}));
  picture_fixtures::put_chunk(huge, "IEND", {});
  write_file(dir / "over_limit.png", huge);
  Bytes cut = picture_fixtures::rgba_png(2, 2, pattern(16, 9));
  cut.resize(cut.size() - 20);
  write_file(dir / "truncated.png", cut);
}

// The little-endian writer of the harness layouts.
struct Seed {
  Bytes bytes;
  Seed& u8(std::initializer_list<int> values) {
    for (int v : values) {
      bytes.push_back(static_cast<uint8_t>(v));
    }
    return *this;
  }
  Seed& u16(int v) { return u8({v & 0xff, (v >> 8) & 0xff}); }
  Seed& u32(uint32_t v) { return u16(static_cast<int>(v & 0xffff)).u16(static_cast<int>(v >> 16)); }
  Seed& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
};

// keyboard_mapping: keysym codes 0 NoSymbol, 1-4 the digits, 5/6 Super_L/R, 7 Num_Lock, 8 'a',
// 9 Control_L; 10 and up: the four bytes of a keysym follow.
void write_keyboard_seeds(const fs::path& dir) {
  using picture_fixtures::write_file;
  constexpr int RAW = 10;
  // A US-like layout: two keysyms per keycode, two keycodes per modifier.
  Seed us;
  us.u8({8, 2, 2}).u16(20).u16(16).u8({2}).u8({1});
  us.u8({0, 0, 1, RAW}).u32(0x21).u8({2, RAW}).u32(0x40).u8({3, RAW}).u32(0x23);
  us.u8({4, RAW}).u32(0x24).u8({5, 0, 6, 0, 7, RAW}).u32(0xffb1).u8({9, 0, 0, 0});
  us.u8({50, 62, 66, 0, 16, 0, 64, 0, 15, 0, 0, 0, 13, 14, 0, 0});
  us.u8({13, 14});
  write_file(dir / "us_layout", us.bytes);

  // No keysyms-per-keycode (rows of one), a short list.
  Seed zero;
  zero.u8({8, 0, 1}).u16(4).u16(3).u8({1}).u8({3});
  zero.u8({8, 3, 0, 5}).u8({10, 11, 12}).u8({11});
  write_file(dir / "rows_of_one", zero.bytes);

  // Keycodes that wrap past 255, a short last row, and modifier slots past the eighth row.
  Seed wrap;
  wrap.u8({250, 3, 3}).u16(23).u16(27).u8({3}).u8({4});
  for (int i = 0; i < 23; ++i) {
    wrap.u8({i % 9});
  }
  for (int i = 0; i < 27; ++i) {
    wrap.u8({(i * 37) % 256});
  }
  wrap.u8({0, 37, 74});
  write_file(dir / "wrapping_keycodes", wrap.bytes);

  // No keycodes per modifier: no modifier rows at all.
  Seed empty;
  empty.u8({8, 4, 0}).u16(8).u16(4).u8({1}).u8({RAW}).u32(0xffeb);
  empty.u8({RAW}).u32(0xffeb).u8({0, 0, 0, 0, 0, 0, 0}).u8({1, 2, 3, 4}).u8({1});
  write_file(dir / "no_modifier_rows", empty.bytes);
}

// raw_key_events: the configuration, then operations (see the harness).
Seed key_config() {
  Seed s;
  s.u8({131});                     // XInput opcode
  s.u8({1}).u16(9);                // the XTEST keyboard
  s.u8({2, 133, 134});             // Super_L, Super_R
  s.u8({4, 37, 50, 64, 105});      // other modifiers
  s.u8({3, 10, 0, 11, 1, 12, 2});  // the button keys
  s.u8({1, 13});                   // the scroll key
  return s;
}

// A raw key event as xcb hands it over.
Seed& raw_event(Seed& s, bool press, int keycode, int source, int length = 32, int opcode = 131) {
  Bytes e(static_cast<size_t>(length), 0);
  if (length >= 22) {
    e[0] = 35;  // GenericEvent
    e[1] = static_cast<uint8_t>(opcode);
    e[8] = press ? 13 : 14;
    e[16] = static_cast<uint8_t>(keycode);
    e[20] = static_cast<uint8_t>(source);
  }
  s.u8({2, length});
  s.bytes.insert(s.bytes.end(), e.begin(), e.end());
  return s;
}

void write_key_seeds(const fs::path& dir) {
  using picture_fixtures::write_file;
  enum { ADVANCE = 0, RECORD = 1, ECHO = 3, EXPIRE = 4, UNANSWERED = 5, HELD = 6 };

  // Super released by injection: both echoes come back, a ms apart, then the keymap is read.
  Seed echoes = key_config();
  echoes.u8({RECORD, 0, 133});
  raw_event(echoes, false, 133, 9);
  echoes.u8({ADVANCE, 1}).u16(1);
  raw_event(echoes, false, 133, 9);
  raw_event(echoes, true, 10, 2);  // the user's key 1, from a real keyboard
  echoes.u8({HELD});
  Bytes keymap(32, 0);
  keymap[133 / 8] = 1 << (133 % 8);
  keymap[37 / 8] = 1 << (37 % 8);
  echoes.bytes.insert(echoes.bytes.end(), keymap.begin(), keymap.end());
  echoes.u8({1, 37});
  write_file(dir / "echo_pair", echoes.bytes);

  // Entries that outlive their lifetime or wait too long for the second echo.
  Seed stale = key_config();
  stale.u8({RECORD, 1, 37, RECORD, 0, 37});
  stale.u8({ADVANCE, 3}).u16(21);  // 2.1 s
  stale.u8({RECORD, 1, 50, ECHO, 1, 2, 50});
  stale.u8({ADVANCE, 2}).u16(15);  // 150 ms
  stale.u8({ECHO, 1, 2, 50, EXPIRE, RECORD, 0, 64, UNANSWERED});
  write_file(dir / "stale_entries", stale.bytes);

  // Events that are not raw keys: too short, another extension, a raw button, a longer event.
  Seed others = key_config();
  raw_event(others, true, 133, 9, 31);
  raw_event(others, true, 133, 9, 32, 130);
  others.u8({2, 32, 35, 131, 0, 0, 0, 0, 0, 0, 15});  // event type 15: RawButtonPress
  others.bytes.resize(others.bytes.size() + 32 - 9, 0);
  raw_event(others, true, 133, 9, 40);
  write_file(dir / "other_events", others.bytes);

  // No XTEST keyboard known: nothing is taken for an echo.
  Seed no_xtest;
  no_xtest.u8({131, 0, 1, 133, 0, 0, 0});
  no_xtest.u8({RECORD, 1, 133});
  raw_event(no_xtest, true, 133, 9);
  write_file(dir / "no_xtest_keyboard", no_xtest.bytes);
}

// focus_walk: root, focus, windows (id, title code and its bytes, parent), a last title.
void write_focus_seeds(const fs::path& dir) {
  using picture_fixtures::write_file;
  enum { NO_TITLE = 0, MENU = 1, NEAR = 2, TEXT = 3 };
  // The menu's window two levels above the focus.
  Seed menu;
  menu.u8({200, 1, 10, 3});
  menu.u8({10, TEXT, 5}).text("entry").u8({1, 11});
  menu.u8({11, NO_TITLE, 1, 12});
  menu.u8({12, MENU, 1, 200});
  menu.text("Whisker Menu");
  write_file(dir / "menu_ancestor", menu.bytes);

  // The focus window itself has the title: not inside the menu.
  Seed itself;
  itself.u8({200, 1, 12, 1, 12, MENU, 1, 200}).text(std::string_view("Whisker Menu\0", 13));
  write_file(dir / "menu_is_focus", itself.bytes);

  // A cycle of parents with near misses of the title.
  Seed cycle;
  cycle.u8({200, 1, 10, 3});
  cycle.u8({10, NEAR, 0, 1, 11, 11, NEAR, 3, 1, 12, 12, NEAR, 4, 1, 10});
  cycle.text("whisker menu");
  write_file(dir / "parent_cycle", cycle.bytes);

  // A chain longer than the walk goes, the title beyond its end.
  Seed chain;
  chain.u8({250, 1, 20, 21});
  for (int id = 20; id < 40; ++id) {
    chain.u8({id, NO_TITLE, 1, id + 1});
  }
  chain.u8({40, MENU, 1, 250});
  write_file(dir / "long_chain", chain.bytes);

  // Focus on PointerRoot, and no focus at all.
  write_file(dir / "pointer_root", Seed{}.u8({200, 1, 1, 1, 1, MENU, 0}).bytes);
  write_file(dir / "no_focus", Seed{}.u8({200, 0, 0}).text("Whisker Men").bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <corpus directory>\n";
    return 2;
  }
  const fs::path root = argv[1];
  write_png_seeds(root / "png_decode");
  write_keyboard_seeds(root / "keyboard_mapping");
  write_key_seeds(root / "raw_key_events");
  write_focus_seeds(root / "focus_walk");
  return 0;
}
