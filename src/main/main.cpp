// tapvane: while Super is held, 1, 2 and 3 press the left, middle and right pointer button;
// Super+4 toggles scroll mode.
#include <csignal>

#include "common/console.hpp"
#include "main/program.hpp"

int main() {
  // A vanished peer must not kill the program; its write then fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  auto result = tapvane::run_tapvane();
  if (!result) {
    tapvane::print_line("Error: " + result.error().diagnostic());
    return 1;
  }
  return 0;
}
