/*
 * Checks lookups in X11 keyboard and modifier tables, with tables written by hand so that no X
 * server is needed. A keyboard mapping is a first keycode, a number of keysyms per keycode and one
 * flat list cut into rows; a modifier mapping is cut the same way into eight rows, one per
 * modifier bit. The parameterized tests run each table through the lookups, and the plain tests at
 * the end cover the list of modifier keys and the lock masks.
 */
#include "x11/keyboard_mapping.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tapvane;

namespace {

// The keypad digit has a keysym of its own, so a search for KEYSYM_1 must pass over it.
constexpr uint32_t KP_1 = 0xffb1;
constexpr uint32_t EXCLAM = 0x21;

// For {8, 2, {0, 0, EXCLAM, KEYSYM_1, KEYSYM_1, EXCLAM}} the rows are keycodes 8, 9 and 10.
// Keycode 9 has the digit only in column one, so 10 is found; 8 is spare because its whole row is
// zero.
struct KeycodeCase {
  std::string name;
  KeyboardMapping mapping;
  uint32_t keysym;
  std::optional<uint8_t> keycode;
  std::optional<uint8_t> spare;
};

void PrintTo(const KeycodeCase& c, std::ostream* os) {
  *os << c.name;
}

class KeycodeLookup : public testing::TestWithParam<KeycodeCase> {};

TEST_P(KeycodeLookup, FindsTheLowestKeycodeByColumnZeroAndTheHighestSpare) {
  const KeycodeCase& c = GetParam();
  EXPECT_EQ(keycode_in(c.mapping, c.keysym), c.keycode);
  EXPECT_EQ(spare_keycode_in(c.mapping), c.spare);
}

// Zero keysyms per keycode counts as rows of one, so {0x61, KEYSYM_1, 0} from 8 puts the digit on
// 9 and the spare on 10. Keycodes are eight bits wide: rows starting at 255 continue with 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Layouts, KeycodeLookup,
    testing::Values(
        KeycodeCase{"DigitInColumnZero",
                    {8, 2, {0, 0, EXCLAM, KEYSYM_1, KEYSYM_1, EXCLAM}},
                    KEYSYM_1,
                    10,
                    8},
        KeycodeCase{"DigitOnlyWithShift",
                    {8, 2, {EXCLAM, KEYSYM_1, 0x61, 0}},
                    KEYSYM_1,
                    std::nullopt,
                    std::nullopt},
        KeycodeCase{"TwoKeycodesLowerWins",
                    {8, 1, {0x61, KEYSYM_2, 0x62, KEYSYM_2}},
                    KEYSYM_2,
                    9,
                    std::nullopt},
        KeycodeCase{"KeypadDigitsDoNotCount",
                    {8, 2, {KP_1, 0, KP_1, 0}},
                    KEYSYM_1,
                    std::nullopt,
                    std::nullopt},
        KeycodeCase{"ZeroPerKeycodeEmptyList", {8, 0, {}}, KEYSYM_1, std::nullopt, std::nullopt},
        KeycodeCase{"ZeroPerKeycodeRowsOfOne", {8, 0, {0x61, KEYSYM_1, 0}}, KEYSYM_1, 9, 10},
        KeycodeCase{
            "ShortLastRowIsARow", {8, 3, {0x61, 0, 0, KEYSYM_3}}, KEYSYM_3, 9, std::nullopt},
        KeycodeCase{"HighestOfSeveralSpares", {8, 2, {0, 0, 0x61, 0, 0, 0, 0x62, 0}}, 0x62, 11, 10},
        KeycodeCase{
            "SymbolInLaterColumnIsNotSpare", {8, 2, {0, 0, 0, 0x61}}, KEYSYM_1, std::nullopt, 8},
        KeycodeCase{"KeycodesWrapInEightBits", {255, 1, {0x61, KEYSYM_4, 0}}, KEYSYM_4, 0, 1}),
    [](const auto& p) { return p.param.name; });

// Rows: Shift, Lock, Control, Mod1, Mod2, Mod3, Mod4, Mod5 with two slots each.
ModifierMapping usual_layout() {
  // With two slots, row r starts at index 2 * r: 77 at index 8 is in row 4, Mod2. A zero marks an
  // unused slot.
  return {2, {50, 62, 66, 0, 37, 105, 64, 108, 77, 0, 0, 0, 133, 134, 92, 0}};
}

// The mask is 1 shifted left by the row number, so 133 in row 6 gives 0x40. It is empty when none
// of the keycodes stands in a row.
struct MaskCase {
  std::string name;
  ModifierMapping mapping;
  std::vector<uint8_t> keycodes;
  std::optional<uint16_t> mask;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
  *os << c.name;
}

class ModifierMask : public testing::TestWithParam<MaskCase> {};

TEST_P(ModifierMask, IsTheBitOfTheFirstRowHoldingAKey) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(modifier_mask_in(c.mapping, c.keycodes), c.mask);
}

// Row order decides, not the order of the wanted keys: with 134 in row 5 and 133 in row 6, asking
// for {133, 134} gives 0x20.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModifierMask,
    testing::Values(MaskCase{"SuperOnMod4", usual_layout(), {133, 134}, 0x40},
                    MaskCase{"NumLockOnMod2", usual_layout(), {77}, 0x10},
                    MaskCase{"NumLockInNoRow",
                             {2, {50, 0, 66, 0, 37, 0, 64, 0, 0, 0, 0, 0, 133, 0, 0, 0}},
                             {77},
                             std::nullopt},
                    MaskCase{"NumLockOnMod3", {1, {50, 66, 37, 64, 0, 77, 133, 0}}, {77}, 0x20},
                    MaskCase{"EarlierRowWinsWhateverKeyItHolds",
                             {1, {0, 0, 0, 0, 0, 134, 133, 0}},
                             {133, 134},
                             0x20},
                    MaskCase{"EmptyMapping", {0, {}}, {133}, std::nullopt}),
    [](const auto& p) { return p.param.name; });

TEST(ModifierKeycodes, SkipLockAndMod2AndKeepEachKeyAtItsFirstRow) {
  // Num_Lock (77) on Mod3 is listed, since only row 4 is skipped; 64 stands in Mod1 and Mod4.
  ModifierMapping mapping{2, {50, 62, 66, 0, 37, 105, 64, 0, 200, 0, 77, 0, 133, 64, 92, 0}};
  // 66 and 200 fall out with rows 1 and 4, the zeros are dropped, and the second 64 in row 6 is
  // not listed again.
  EXPECT_EQ(modifier_keycodes_in(mapping),
            (std::vector<uint8_t>{50, 62, 37, 105, 64, 77, 133, 92}));
  EXPECT_EQ(modifier_keycodes_in(usual_layout()),
            (std::vector<uint8_t>{50, 62, 37, 105, 64, 108, 133, 134, 92}));
  EXPECT_TRUE(modifier_keycodes_in({0, {}}).empty());
}

// The second mask is Lock, 0x02, and the last is both bits together: 0x10 | 0x02 = 0x12. The Num
// Lock bit is passed in because it depends on the row that holds the key.
TEST(LockCombos, AreNoneLockNumLockAndBoth) {
  EXPECT_EQ(lock_combos_for(0x10), (std::vector<uint16_t>{0, 0x02, 0x10, 0x12}));
  EXPECT_EQ(lock_combos_for(0x20), (std::vector<uint16_t>{0, 0x02, 0x20, 0x22}));
}

}  // namespace
