// The one table the benchmarks print: a row per figure, the columns side by side.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace bench {

struct TableRow {
  std::string figure;
  std::string reference;  // the floor, the nominal value, or the figure compared with
  std::string tapvane;
  std::string peer;  // xbindkeys + xdotool
  std::string tapvane_vs_reference;
  std::string peer_vs_tapvane;
  std::string peer_vs_reference;
  std::string goal;
};

// A Markdown table, its columns padded to the widest cell (counted in characters, not bytes).
void print_table(std::ostream& out, const std::vector<TableRow>& rows);

// The number of characters of a UTF-8 text.
size_t display_width(const std::string& text);

}  // namespace bench
