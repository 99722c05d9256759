// tapvane: pointer buttons and the wheel from the keyboard. Super with 1, 2 or 3 holds a
// button down for as long as the digit is held; Super+4 switches scroll mode on and off.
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
