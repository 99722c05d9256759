/*
 * Filters the proxy's request report down to the core requests named below and folds equal
 * neighbours into counted names. mark_ is an index into that filtered list, not into the full
 * report, so mark() and runs() both have to go through requests().
 */
#include "grab_request_log.hpp"

#include <map>

#include "x_test_env.hpp"

namespace testing_support {

namespace {
const std::map<uint8_t, std::string>& request_names() {
  static const std::map<uint8_t, std::string> names{
      {2, "ChangeWindowAttributes"}, {15, "QueryTree"}, {20, "GetProperty"}, {31, "GrabKeyboard"},
      {32, "UngrabKeyboard"},        {33, "GrabKey"},   {34, "UngrabKey"},   {43, "GetInputFocus"},
  };
  return names;
}
}  // namespace

std::string times(const std::string& request, std::size_t count) {
  return count == 1 ? request : request + " x" + std::to_string(count);
}

std::vector<uint8_t> GrabRequestLog::requests() const {
  std::vector<uint8_t> majors;
  for (const RequestRecord& r : proxy_.report().requests) {
    if (r.extension.empty() && request_names().contains(r.major))
      majors.push_back(r.major);
  }
  return majors;
}

void GrabRequestLog::mark() {
  mark_ = requests().size();
}

std::vector<std::string> GrabRequestLog::runs() const {
  const std::vector<uint8_t> all = requests();
  std::vector<std::string> runs;
  for (std::size_t i = mark_; i < all.size();) {
    // Majors 33, 33, 34 give "GrabKey x2" and "UngrabKey". A run that straddles the mark counts
    // only its later part. The at() below finds its name because requests() lets only known majors
    // through.
    std::size_t end = i;
    while (end < all.size() && all[end] == all[i])
      ++end;
    runs.push_back(times(request_names().at(all[i]), end - i));
    i = end;
  }
  return runs;
}

bool GrabRequestLog::wait_for(const std::vector<std::string>& expected) const {
  return eventually([&] { return runs() == expected; }, 20s);
}

}  // namespace testing_support
