// The requests by which a program tests the keyboard focus and places or removes grabs, as the
// test X proxy forwarded them, written as runs ("GrabKey x16") so that a failing comparison
// reads well.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "x_proxy.hpp"

namespace testing_support {

// "Name", or "Name xN" for a run of N > 1.
std::string times(const std::string& request, std::size_t count);

class GrabRequestLog {
 public:
  explicit GrabRequestLog(const XProxy& proxy) : proxy_(proxy) {}

  // From now on only later requests count.
  void mark();
  // The runs since the mark: GetInputFocus, GetProperty, QueryTree, GrabKey, UngrabKey,
  // GrabKeyboard, UngrabKeyboard and ChangeWindowAttributes; other requests are left out.
  std::vector<std::string> runs() const;
  // Waits until the runs since the mark are the expected ones; false at the deadline.
  bool wait_for(const std::vector<std::string>& expected) const;

 private:
  std::vector<uint8_t> requests() const;

  const XProxy& proxy_;
  std::size_t mark_ = 0;
};

}  // namespace testing_support
