// The WM_NAME match and the focus walk: is_menu_title on arbitrary bytes, and walk_focus over a
// window tree read from the input, cycles and failing queries included.
//
// Input: the root window, a flag and the focus window (no focus: the query fails), the number
// of windows described, then per window: its id, a title code (0 no title: the query fails,
// 1 the menu's title, 2 a near miss of it, then a mutation byte, 3 a length byte and that many
// bytes), a parent flag and the parent's id (no parent: the query fails). Window ids are one
// byte, so trees meet themselves often; a window not described has neither. The rest of the
// input is one more title for is_menu_title.
//
// The walk must ask for the focus once, look at no more than FOCUS_WALK_LIMIT titles, follow the
// parents it was given in order, and answer as a plain walk by those rules does.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "main/focus_test.hpp"

using namespace tapvane;

namespace {

constexpr xcb_window_t POINTER_ROOT = 1;

struct Window {
  std::optional<std::string> title;
  std::optional<xcb_window_t> parent;
};

// A title that differs from the menu's by one change: a byte replaced, dropped, or added
// before or after, or the title followed by a NUL (a C string would compare equal).
std::string near_miss(uint8_t mutation) {
  std::string title(MENU_TITLE);
  const size_t at = (mutation >> 3) % title.size();
  switch (mutation % 6) {
    case 0:
      title[at] = static_cast<char>(title[at] ^ 0x20);  // the case of a letter; ' ' to NUL
      break;
    case 1:
      title.erase(at, 1);
      break;
    case 2:
      title.insert(title.begin(), 'X');
      break;
    case 3:
      title.push_back(' ');
      break;
    case 4:
      title.push_back('\0');
      break;
    default:
      title = title.substr(0, at);
      break;
  }
  return title;
}

class FuzzedTree : public WindowTree {
 public:
  FuzzedTree(std::optional<xcb_window_t> focus, const std::array<Window, 256>& windows)
      : focus_(focus), windows_(windows) {}

  std::optional<xcb_window_t> input_focus() override {
    ++focus_queries;
    return focus_;
  }
  std::optional<std::string> title(xcb_window_t window) override {
    titles_asked.push_back(window);
    FUZZ_CHECK(titles_asked.size() <= static_cast<size_t>(FOCUS_WALK_LIMIT));
    return window < windows_.size() ? windows_[window].title : std::nullopt;
  }
  std::optional<xcb_window_t> parent(xcb_window_t window) override {
    parents_asked.push_back(window);
    FUZZ_CHECK(parents_asked.size() <= static_cast<size_t>(FOCUS_WALK_LIMIT));
    return window < windows_.size() ? windows_[window].parent : std::nullopt;
  }

  int focus_queries = 0;
  std::vector<xcb_window_t> titles_asked;
  std::vector<xcb_window_t> parents_asked;

 private:
  std::optional<xcb_window_t> focus_;
  const std::array<Window, 256>& windows_;
};

// The chain a walk by the rules looks at, and where it stops.
struct Expected {
  FocusVerdict verdict;
  std::vector<xcb_window_t> titles;   // the windows whose titles are read, in order
  std::vector<xcb_window_t> parents;  // the windows whose parents are asked for
};

Expected expected_walk(std::optional<xcb_window_t> focus, xcb_window_t root,
                       const std::array<Window, 256>& windows) {
  Expected out;
  if (!focus || *focus == XCB_NONE || *focus == POINTER_ROOT || *focus == root) {
    return out;
  }
  xcb_window_t window = *focus;
  while (out.titles.size() < static_cast<size_t>(FOCUS_WALK_LIMIT)) {
    out.titles.push_back(window);
    const Window& w = windows[window];
    if (w.title && w.title->size() == MENU_TITLE.size() && *w.title == MENU_TITLE) {
      out.verdict = {window != *focus, *focus, window == *focus};
      return out;
    }
    out.parents.push_back(window);
    if (!w.parent || *w.parent == XCB_NONE || *w.parent == root) {
      return out;
    }
    window = *w.parent;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  const xcb_window_t root = in.u8();
  std::optional<xcb_window_t> focus;
  if (in.flag()) {
    focus = in.u8();
  }
  std::array<Window, 256> windows{};
  for (int n = in.u8(); n > 0 && !in.empty(); --n) {
    Window& w = windows[in.u8()];
    switch (in.u8() % 4) {
      case 0:
        w.title.reset();
        break;
      case 1:
        w.title = std::string(MENU_TITLE);
        break;
      case 2:
        w.title = near_miss(in.u8());
        break;
      default:
        w.title = in.text(in.u8());
        break;
    }
    if (in.flag()) {
      w.parent = in.u8();
    } else {
      w.parent.reset();
    }
  }
  const std::string last_title = in.text(in.left());

  for (const Window& w : windows) {
    if (w.title) {
      FUZZ_CHECK(is_menu_title(*w.title) == (*w.title == MENU_TITLE));
    }
  }
  FUZZ_CHECK(is_menu_title(last_title) == (last_title == MENU_TITLE));
  FUZZ_CHECK(!is_menu_title(near_miss(static_cast<uint8_t>(size))));

  FuzzedTree tree(focus, windows);
  const FocusVerdict verdict = walk_focus(tree, root);
  const Expected expected = expected_walk(focus, root, windows);
  FUZZ_CHECK(tree.focus_queries == 1);
  FUZZ_CHECK(tree.titles_asked == expected.titles);
  FUZZ_CHECK(tree.parents_asked == expected.parents);
  FUZZ_CHECK(verdict.in_menu == expected.verdict.in_menu);
  FUZZ_CHECK(verdict.titled_focus == expected.verdict.titled_focus);
  if (verdict.in_menu || verdict.titled_focus) {
    FUZZ_CHECK(verdict.focus == *focus);
  }
  return 0;
}
