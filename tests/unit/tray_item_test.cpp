// TrayItem: its fixed answers with and without a picture, its menu, and the quit callback.
#include <gtest/gtest.h>

#include "tray/tray_item.hpp"

namespace tapvane {
namespace {

const ArgbIcon ICON{2, 2, std::vector<uint8_t>(16, 7)};

TEST(TrayItemTest, WithoutAPictureNamesTheThemedIcon) {
  auto [sender, receiver] = make_loop_channel();
  const TrayItem item(std::nullopt, sender);
  EXPECT_EQ(item.id(), "tapvane");
  EXPECT_EQ(item.title(), "Tapvane");
  EXPECT_EQ(item.icon_name(), "input-mouse");
  EXPECT_EQ(item.icon_pixmap(), std::vector<ArgbIcon>{});
}

TEST(TrayItemTest, WithAPictureSendsItAndNoName) {
  auto [sender, receiver] = make_loop_channel();
  const TrayItem item(ICON, sender);
  EXPECT_EQ(item.icon_name(), "");
  EXPECT_EQ(item.icon_pixmap(), std::vector<ArgbIcon>{ICON});
  // The tool tip never carries the picture. Its text byte for byte: it calls the middle button
  // "ЦКМ", where the usage line says "СКМ".
  const ToolTip tool_tip = item.tool_tip();
  EXPECT_EQ(
      tool_tip,
      (ToolTip{"", {}, "Tapvane", "Win+1 — ЛКМ, Win+2 — ЦКМ, Win+3 — ПКМ, Win+4 — прокрутка"}));
}

TEST(TrayItemTest, MenuIsTheOneQuitItem) {
  auto [sender, receiver] = make_loop_channel();
  TrayItem item(std::nullopt, sender);
  const std::vector<StandardMenuItem> menu = item.menu();
  ASSERT_EQ(menu.size(), 1u);
  const StandardMenuItem& quit = menu.front();
  EXPECT_EQ(quit.label, "Выключить");
  EXPECT_TRUE(quit.enabled);
  EXPECT_TRUE(quit.visible);
  EXPECT_EQ(quit.icon_name, "");
  EXPECT_TRUE(quit.icon_data.empty());
  EXPECT_TRUE(quit.shortcut.empty());
  EXPECT_EQ(quit.disposition, MenuDisposition::Normal);
  ASSERT_TRUE(quit.activate);

  quit.activate(item);
  const auto got = receiver.receive_until(std::chrono::steady_clock::now());
  ASSERT_EQ(got.status, LoopReceiver::Status::Message);
  EXPECT_EQ(got.message, LoopMessage::of(MessageKind::Quit));
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now()).status,
            LoopReceiver::Status::Timeout);
}

// Once the main loop is gone the send fails: the menu item must still return normally, say
// nothing, and let go of its mutex, so that it can be chosen again.
TEST(TrayItemTest, QuitAfterTheMainLoopEndedDoesNothing) {
  auto [sender, receiver] = make_loop_channel();
  TrayItem item(ICON, sender);
  on_quit_activated(item);
  ASSERT_EQ(receiver.receive_until(std::chrono::steady_clock::now()).status,
            LoopReceiver::Status::Message);
  { auto gone = std::move(receiver); }
  ASSERT_FALSE(sender.send(LoopMessage::of(MessageKind::Quit)));  // the loop is gone indeed
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(on_quit_activated(item));
  EXPECT_NO_THROW(on_quit_activated(item));  // blocks for ever if the first kept the mutex
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tapvane
