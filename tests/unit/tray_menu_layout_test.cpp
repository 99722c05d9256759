// The dbusmenu view of the item's menu: what each entry publishes, and the layout that a host
// asks for by parent, depth and property names.
#include <gtest/gtest.h>

#include "tray/menu_layout.hpp"

namespace tapvane {
namespace {

// The channel and the item are gone once this returns, so the tests use the tree for its data and
// only look at whether activate is set, without calling it.
MenuNode item_menu() {
  auto [sender, receiver] = make_loop_channel();
  return build_menu(TrayItem(std::nullopt, sender).menu());
}

TEST(MenuLayoutTest, RootOpensASubmenuWithTheQuitItemByItsLabel) {
  const MenuNode root = item_menu();
  EXPECT_EQ(root.id, 0);
  EXPECT_FALSE(root.activate);
  EXPECT_EQ(root.properties,
            (std::vector<MenuProperty>{{"children-display", std::string("submenu")}}));
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].id, 1);
  EXPECT_EQ(root.children[0].properties,
            (std::vector<MenuProperty>{{"label", std::string("Выключить")}}));
  EXPECT_TRUE(root.children[0].activate);
}

TEST(MenuLayoutTest, OnlyValuesOffTheirDefaultsArePublished) {
  StandardMenuItem all;
  all.label = "L";
  all.enabled = false;
  all.visible = false;
  all.icon_name = "i";
  all.icon_data = {1, 2};
  all.shortcut = {{"Control", "Q"}};
  all.disposition = MenuDisposition::Alert;
  // The vectors are compared in order, so the sequence of the properties is fixed as well. A
  // default item publishes nothing at all, not even an empty label.
  EXPECT_EQ(menu_item_properties(all),
            (std::vector<MenuProperty>{
                {"label", std::string("L")},
                {"enabled", false},
                {"visible", false},
                {"icon-name", std::string("i")},
                {"icon-data", std::vector<uint8_t>{1, 2}},
                {"shortcut", std::vector<std::vector<std::string>>{{"Control", "Q"}}},
                {"disposition", std::string("alert")}}));
  EXPECT_EQ(menu_item_properties(StandardMenuItem{}), std::vector<MenuProperty>{});
}

TEST(MenuLayoutTest, LayoutFollowsDepthAndNames) {
  const MenuNode root = item_menu();
  // A filter that was asked for no names lets every property through.
  const MenuPropertyFilter all(root);
  const MenuLayout quit{1, {{"label", std::string("Выключить")}}, {}};
  const MenuLayout root_only{0, {{"children-display", std::string("submenu")}}, {}};
  MenuLayout whole = root_only;
  whole.children = {quit};

  // Any negative depth means no limit, and a depth beyond the tree's single level of children adds
  // nothing; 0 below gives the node without its children.
  for (int32_t depth : {-1, -7, INT32_MIN, 1, 2, INT32_MAX}) {
    EXPECT_EQ(menu_layout(root, depth, all), whole) << depth;
  }
  EXPECT_EQ(menu_layout(root, 0, all), root_only);
  EXPECT_EQ(menu_layout(*find_menu_node(root, 1), -1, all), quit);

  // The first name asked for turns the filter into a list of what may pass: the root loses
  // "children-display" but keeps its child, and the unknown name is simply ignored.
  MenuPropertyFilter label_only(root);
  label_only.ask_for("label");
  label_only.ask_for("no-such-property");
  EXPECT_EQ(menu_layout(root, -1, label_only), (MenuLayout{0, {}, {quit}}));

  // Asking only for an unknown name differs from asking for none: the properties vanish, while ids
  // and children stay.
  MenuPropertyFilter nothing_known(root);
  nothing_known.ask_for("type");
  EXPECT_EQ(menu_layout(root, -1, nothing_known), (MenuLayout{0, {}, {MenuLayout{1, {}, {}}}}));
}

TEST(MenuLayoutTest, FindsOnlyItsOwnIds) {
  // The nodes found are pointers into this tree, so it has to outlive them.
  const MenuNode root = item_menu();
  EXPECT_EQ(find_menu_node(root, 0), &root);
  EXPECT_EQ(find_menu_node(root, 1), &root.children[0]);
  for (int32_t id : {2, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(find_menu_node(root, id), nullptr) << id;
  }
}

}  // namespace
}  // namespace tapvane
