/*
 * Prints rows as an aligned Markdown table in two passes: the first finds the widest cell of each
 * column, the second pads to it.
 */
#include "table.hpp"

#include <algorithm>
#include <array>

namespace bench {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the three-byte "—" counts
// as one.
size_t display_width(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

void print_table(std::ostream& out, const std::vector<TableRow>& rows) {
  constexpr size_t COLUMNS = 8;
  using Cells = std::array<std::string, COLUMNS>;
  std::vector<Cells> lines{{"figure", "floor / reference", "tapvane", "xbindkeys + xdotool",
                            "tapvane ÷ ref", "peer ÷ tapvane", "peer ÷ ref", "goal"}};
  for (const TableRow& r : rows) {
    // The order must match the header's, since cells are matched to columns by position alone.
    lines.push_back({r.figure, r.reference, r.tapvane, r.peer, r.tapvane_vs_reference,
                     r.peer_vs_tapvane, r.peer_vs_reference, r.goal});
  }
  std::array<size_t, COLUMNS> width{};
  for (const Cells& cells : lines) {
    for (size_t c = 0; c < COLUMNS; ++c) {
      width[c] = std::max(width[c], display_width(cells[c]));
    }
  }
  auto print_line = [&](const Cells& cells) {
    out << '|';
    for (size_t c = 0; c < COLUMNS; ++c) {
      out << ' ' << cells[c] << std::string(width[c] - display_width(cells[c]), ' ') << " |";
    }
    out << '\n';
  };
  print_line(lines.front());
  out << '|';
  for (size_t c = 0; c < COLUMNS; ++c) {
    // The extra 2 covers the spaces around a cell.
    out << std::string(width[c] + 2, '-') << '|';
  }
  out << '\n';
  for (size_t i = 1; i < lines.size(); ++i) {
    print_line(lines[i]);
  }
}

}  // namespace bench
