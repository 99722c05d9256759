/*
 * Turns the item's flat list of entries into a tree of nodes and cuts views out of that tree for
 * callers. build_menu makes the tree once, and the other functions only read it. A
 * MenuPropertyFilter is built from the same tree and told the names through ask_for before
 * menu_layout or filtered_properties consult it. menu_layout copies what it selects, so its result
 * does not depend on the tree afterwards, while find_menu_node returns a pointer into the tree.
 */
#include "tray/menu_layout.hpp"

#include <algorithm>

namespace tapvane {

namespace {

std::string_view disposition_text(MenuDisposition disposition) {
  switch (disposition) {
    case MenuDisposition::Normal:
      return "normal";
    case MenuDisposition::Informative:
      return "informative";
    case MenuDisposition::Warning:
      return "warning";
    case MenuDisposition::Alert:
      return "alert";
  }
  // Reached only for a value that is none of the enumerators.
  return "normal";
}

// Walks the whole tree and keeps each name once, in the order first met.
void collect_names(const MenuNode& node, std::vector<std::string>& names) {
  for (const MenuProperty& property : node.properties) {
    if (std::find(names.begin(), names.end(), property.name) == names.end()) {
      names.push_back(property.name);
    }
  }
  for (const MenuNode& child : node.children) {
    collect_names(child, names);
  }
}

}  // namespace

// A property left out tells the host to assume the default, so a visible, enabled entry with just
// a label yields a single "label" property.
std::vector<MenuProperty> menu_item_properties(const StandardMenuItem& item) {
  std::vector<MenuProperty> properties;
  if (!item.label.empty()) {
    properties.push_back({"label", item.label});
  }
  if (!item.enabled) {
    properties.push_back({"enabled", false});
  }
  if (!item.visible) {
    properties.push_back({"visible", false});
  }
  if (!item.icon_name.empty()) {
    properties.push_back({"icon-name", item.icon_name});
  }
  if (!item.icon_data.empty()) {
    properties.push_back({"icon-data", item.icon_data});
  }
  if (!item.shortcut.empty()) {
    properties.push_back({"shortcut", item.shortcut});
  }
  if (item.disposition != MenuDisposition::Normal) {
    properties.push_back({"disposition", std::string(disposition_text(item.disposition))});
  }
  return properties;
}

// Ids follow list order: three items get 1, 2 and 3 under root 0. The list is taken by value so
// that the callbacks can be moved out of it.
MenuNode build_menu(std::vector<StandardMenuItem> items) {
  MenuNode root;
  root.id = MENU_ROOT_ID;
  // Hosts build a submenu only under a node that says so.
  root.properties.push_back({"children-display", std::string("submenu")});
  int32_t next_id = MENU_ROOT_ID + 1;
  for (StandardMenuItem& item : items) {
    MenuNode node;
    node.id = next_id++;
    node.properties = menu_item_properties(item);
    node.activate = std::move(item.activate);
    root.children.push_back(std::move(node));
  }
  return root;
}

// Depth-first search; gives null for an unknown id. The pointer stays valid only as long as the
// tree is neither changed nor destroyed.
const MenuNode* find_menu_node(const MenuNode& root, int32_t id) {
  if (root.id == id) {
    return &root;
  }
  for (const MenuNode& child : root.children) {
    if (const MenuNode* found = find_menu_node(child, id)) {
      return found;
    }
  }
  return nullptr;
}

MenuPropertyFilter::MenuPropertyFilter(const MenuNode& root) {
  collect_names(root, known_);
  // asked_ runs parallel to known_: index i in both means the same name.
  asked_.assign(known_.size(), false);
}

void MenuPropertyFilter::ask_for(std::string_view name) {
  // Set even for a name the menu does not use. Otherwise a caller asking only for unknown names
  // would look like one with an empty list and get everything.
  any_asked_ = true;
  for (size_t i = 0; i < known_.size(); ++i) {
    if (known_[i] == name) {
      asked_[i] = true;
    }
  }
}

bool MenuPropertyFilter::wants(std::string_view name) const {
  if (!any_asked_) {
    return true;
  }
  for (size_t i = 0; i < known_.size(); ++i) {
    if (known_[i] == name) {
      return asked_[i];
    }
  }
  return false;
}

std::vector<MenuProperty> filtered_properties(const MenuNode& node,
                                              const MenuPropertyFilter& filter) {
  std::vector<MenuProperty> properties;
  for (const MenuProperty& property : node.properties) {
    if (filter.wants(property.name)) {
      properties.push_back(property);
    }
  }
  return properties;
}

MenuLayout menu_layout(const MenuNode& node, int32_t depth, const MenuPropertyFilter& filter) {
  MenuLayout layout{node.id, filtered_properties(node, filter), {}};
  if (depth != 0) {
    // Depth 1 gives the children depth 0, so they appear without children of their own. Any
    // negative depth becomes -1 and never reaches 0, so there is no limit.
    const int32_t below = depth < 0 ? -1 : depth - 1;
    for (const MenuNode& child : node.children) {
      layout.children.push_back(menu_layout(child, below, filter));
    }
  }
  return layout;
}

}  // namespace tapvane
