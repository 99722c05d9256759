// The item's menu as the com.canonical.dbusmenu view of it: a root with id 0, shown as a
// submenu, whose children are the item's entries with ids from 1. Each entry publishes only
// the properties that differ from the protocol's defaults. Built once when the service is
// created; the menu never changes afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tray/tray_item.hpp"

namespace tapvane {

inline constexpr int32_t MENU_ROOT_ID = 0;
// The layout never changes, so its revision stays the same.
inline constexpr uint32_t MENU_LAYOUT_REVISION = 1;

// A menu property: s, b, ay or aas.
using MenuValue =
    std::variant<std::string, bool, std::vector<uint8_t>, std::vector<std::vector<std::string>>>;

struct MenuProperty {
  std::string name;
  MenuValue value;

  bool operator==(const MenuProperty&) const = default;
};

struct MenuNode {
  int32_t id = MENU_ROOT_ID;
  std::vector<MenuProperty> properties;
  std::vector<MenuNode> children;
  std::function<void(TrayItem&)> activate;  // empty for the root
};

// The properties of one entry that are not at their defaults, in the protocol's order.
std::vector<MenuProperty> menu_item_properties(const StandardMenuItem& item);

MenuNode build_menu(std::vector<StandardMenuItem> items);

const MenuNode* find_menu_node(const MenuNode& root, int32_t id);

// Which property names a caller asked for: an empty list means all of them. Only names that
// the menu uses are remembered, so a long list of other names costs nothing to keep.
class MenuPropertyFilter {
 public:
  explicit MenuPropertyFilter(const MenuNode& root);
  void ask_for(std::string_view name);
  bool wants(std::string_view name) const;

 private:
  std::vector<std::string> known_;
  std::vector<bool> asked_;
  bool any_asked_ = false;
};

std::vector<MenuProperty> filtered_properties(const MenuNode& node,
                                              const MenuPropertyFilter& filter);

// A node with its children down to `depth` levels (-1 or any negative depth: all of them).
struct MenuLayout {
  int32_t id = 0;
  std::vector<MenuProperty> properties;
  std::vector<MenuLayout> children;

  bool operator==(const MenuLayout&) const = default;
};

MenuLayout menu_layout(const MenuNode& node, int32_t depth, const MenuPropertyFilter& filter);

}  // namespace tapvane
