#include "common/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tapvane {

void print_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  const char* data = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nowhere left to report that standard error is gone
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace tapvane
