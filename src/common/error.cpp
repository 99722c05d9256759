/*
 * Turns errno 2 into "No such file or directory (os error 2)" and puts quotes around Kind::Text
 * messages alone.
 */
#include "common/error.hpp"

#include <cstring>

namespace tapvane {

Error Error::io(int errnum) {
  return Error(Kind::Io,
               std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")");
}

std::string Error::diagnostic() const {
  if (kind_ == Kind::Text) {
    return "\"" + message_ + "\"";
  }
  return message_;
}

}  // namespace tapvane
