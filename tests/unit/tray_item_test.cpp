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
  // The tool tip never carries the picture.
  const ToolTip tool_tip = item.tool_tip();
  EXPECT_EQ(tool_tip, (ToolTip{"", {}, "Tapvane", std::string(TOOL_TIP_TEXT)}));
  EXPECT_EQ(TOOL_TIP_TEXT.size(), 82u);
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

TEST(TrayItemTest, QuitAfterTheMainLoopEndedDoesNothing) {
  auto [sender, receiver] = make_loop_channel();
  TrayItem item(ICON, sender);
  const ToolTip before = item.tool_tip();
  on_quit_activated(item);
  { auto gone = std::move(receiver); }
  on_quit_activated(item);  // no receiver any more: ignored
  EXPECT_EQ(item.tool_tip(), before);
  EXPECT_EQ(item.icon_pixmap(), std::vector<ArgbIcon>{ICON});
}

}  // namespace
}  // namespace tapvane
