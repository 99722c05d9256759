// Lines for the user on standard error. Nothing of the program writes to standard output.
#pragma once

#include <string_view>

namespace tapvane {

// Writes the line and a line break in one write, so lines of two threads never interleave.
void print_line(std::string_view line);

}  // namespace tapvane
