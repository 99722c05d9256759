// Whether the keyboard focus lies in a desktop panel's application menu, whose window is
// recognised by its title "Whisker Menu" on an ancestor of the focus window. While Super is
// held, the bare-hotkey grabs then go on the focus window itself, since the menu grabs the
// keyboard and root-window grabs would not see the digits.
#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <string_view>

#include "x11/connection.hpp"

namespace tapvane {

inline constexpr std::string_view MENU_TITLE = "Whisker Menu";
// The focus window and at most this many ancestors minus one are examined.
inline constexpr int FOCUS_WALK_LIMIT = 16;

struct FocusVerdict {
  bool in_menu = false;
  xcb_window_t focus = 0;  // read only when in_menu or titled_focus
  // The focus window carries the title itself: not in the menu yet, but the menu's toolkit
  // moves the focus into a child of it a moment later.
  bool titled_focus = false;

  bool operator==(const FocusVerdict&) const = default;
};

// The three queries of the walk; none stands for any failure of the query.
class WindowTree {
 public:
  virtual ~WindowTree() = default;
  virtual std::optional<xcb_window_t> input_focus() = 0;
  virtual std::optional<std::string> title(xcb_window_t window) = 0;  // WM_NAME bytes
  virtual std::optional<xcb_window_t> parent(xcb_window_t window) = 0;
};

// Exactly the twelve bytes, whatever the property's type and format.
bool is_menu_title(std::string_view title);

// The walk from the focus window upwards; a match on the focus window itself does not count.
FocusVerdict walk_focus(WindowTree& tree, xcb_window_t root);

// The walk over the X server's windows.
FocusVerdict focus_in_whisker_menu(const XConnection& conn, xcb_window_t root);

}  // namespace tapvane
