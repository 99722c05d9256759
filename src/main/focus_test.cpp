/*
 * Finds out whether the input focus lies below a window titled as the menu. walk_focus climbs from
 * the focus window towards the root, asking a WindowTree for a title and then a parent at each
 * step; XWindowTree answers each question with its own X request. A failed title query counts as
 * no match, while a failed focus or parent query ends the walk with the empty verdict.
 */
#include "main/focus_test.hpp"

namespace tapvane {

namespace {

constexpr xcb_window_t POINTER_ROOT = 1;
constexpr uint32_t TITLE_LONGS = 64;  // at most 256 bytes of a title come back

class XWindowTree : public WindowTree {
 public:
  explicit XWindowTree(const XConnection& conn) : conn_(conn) {}

  std::optional<xcb_window_t> input_focus() override {
    auto reply = conn_.await_reply(xcb_get_input_focus(conn_.raw()), xcb_get_input_focus_reply,
                                   "GetInputFocus");
    if (!reply) {
      return std::nullopt;
    }
    return (*reply)->focus;
  }

  std::optional<std::string> title(xcb_window_t window) override {
    auto reply = conn_.await_reply(xcb_get_property(conn_.raw(), 0, window, XCB_ATOM_WM_NAME,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, TITLE_LONGS),
                                   xcb_get_property_reply, "GetProperty");
    if (!reply) {
      return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply->get()));
    const int length = xcb_get_property_value_length(reply->get());
    // The property bytes carry no terminator, so the length bounds the copy; a window without the
    // property gives an empty string, which never matches.
    return std::string(bytes, static_cast<size_t>(std::max(length, 0)));
  }

  std::optional<xcb_window_t> parent(xcb_window_t window) override {
    auto reply =
        conn_.await_reply(xcb_query_tree(conn_.raw(), window), xcb_query_tree_reply, "QueryTree");
    if (!reply) {
      return std::nullopt;
    }
    return (*reply)->parent;
  }

 private:
  const XConnection& conn_;
};

}  // namespace

bool is_menu_title(std::string_view title) {
  return title == MENU_TITLE;
}

FocusVerdict walk_focus(WindowTree& tree, xcb_window_t root) {
  auto focus = tree.input_focus();
  if (!focus || *focus == XCB_NONE || *focus == POINTER_ROOT || *focus == root) {
    return {};
  }
  xcb_window_t window = *focus;
  for (int examined = 0; examined < FOCUS_WALK_LIMIT; ++examined) {
    // A title that cannot be read just does not match; the walk goes on.
    if (auto title = tree.title(window); title && is_menu_title(*title)) {
      // The verdict names the window the walk began at, not the titled one: a title two levels up
      // gives {true, focus, false}, one on the focus window itself {false, focus, true}.
      return {window != *focus, *focus, window == *focus};
    }
    auto parent = tree.parent(window);
    if (!parent || *parent == XCB_NONE || *parent == root) {
      return {};
    }
    window = *parent;
  }
  return {};
}

FocusVerdict focus_in_whisker_menu(const XConnection& conn, xcb_window_t root) {
  XWindowTree tree(conn);
  return walk_focus(tree, root);
}

}  // namespace tapvane
