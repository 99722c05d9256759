// The start-up verdicts that a real Xvfb cannot be made to reach (no XKB support, no
// detectable auto-repeat), and the values start-up derives.
#include <gtest/gtest.h>

#include "main/hotkey_config.hpp"
#include "main/program.hpp"
#include "main/server_checks.hpp"
#include "main/startup_grabs.hpp"

using namespace tapvane;

TEST(ServerChecks, XkbMustBeSupported) {
  EXPECT_TRUE(check_xkb_use_extension(true));
  auto refused = check_xkb_use_extension(false);
  // Fatal, because error() may only be read when there is no value.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(), "\"расширение XKB недоступно\"");
}

TEST(ServerChecks, DetectableAutoRepeatIsBitZeroOfTheValue) {
  struct Case {
    uint32_t value;
    bool ok;
  };
  // 0xfffffffe has all bits set except bit zero, so a check for any nonzero value would wrongly
  // accept it.
  for (Case c : {Case{1, true}, Case{0xffffffff, true}, Case{0, false}, Case{0xfffffffe, false}}) {
    auto verdict = check_per_client_flags(c.value);
    EXPECT_EQ(verdict.has_value(), c.ok) << c.value;
    if (!verdict) {
      EXPECT_EQ(verdict.error().diagnostic(), "\"сервер не поддерживает detectable auto-repeat\"");
    }
  }
}

// The scroll key comes after the button keys, and without one the list simply ends with the last
// button.
TEST(HotkeyKeycodes, AreTheButtonKeysInOrderThenTheScrollKey) {
  std::vector<KeyButton> keys{
      {10, MouseButton::Left}, {11, MouseButton::Middle}, {12, MouseButton::Right}};
  EXPECT_EQ(collect_hotkey_keycodes(keys, 13), (std::vector<uint8_t>{10, 11, 12, 13}));
  EXPECT_EQ(collect_hotkey_keycodes(keys, std::nullopt), (std::vector<uint8_t>{10, 11, 12}));
}

// The texts are compared whole, so a change of wording has to be made here too. The error passed
// in appears unchanged, inside parentheses after the keycode.
TEST(StartupTexts, NameTheKeyAndTheError) {
  EXPECT_EQ(missing_key_text('2'), "клавиша 2 не найдена в текущей раскладке");
  EXPECT_EQ(grab_refused_line(10, "X error BadAccess (GrabKey)"),
            "Не удалось захватить клавишу 10 (X error BadAccess (GrabKey)). Возможно, сочетание "
            "занято окружением рабочего стола.");
}
