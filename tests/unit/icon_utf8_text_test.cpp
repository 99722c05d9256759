#include "icon/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* FFFD = "\xEF\xBF\xBD";

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string shown;  // to_utf8_lossy
};

TEST(Utf8Text, ValidityAndLossyForm) {
  const std::string r = FFFD;
  const std::vector<Utf8Case> cases = {
      {"", true, ""},
      {"/home/user", true, "/home/user"},
      {"/home/юзер/😀", true, "/home/юзер/😀"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"/home/\xFF/x", false, "/home/" + r + "/x"},
      {"\x80", false, r},                          // a lone continuation byte
      {"\xC0\x80", false, r + r},                  // overlong NUL
      {"\xE0\x80\x80", false, r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", false, r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // past U+10FFFF
      {"\xF5\x80", false, r + r},
      {"\xE2\x82", false, r},  // cut short at the end: one U+FFFD
      {"\xE2\x82"
       "A",
       false, r + "A"},
      {"\xF0\x9F\x98"
       "b\xC3\xA9",
       false, r + "b\xC3\xA9"},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(tapvane::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(tapvane::to_utf8_lossy(c.bytes), c.shown) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
