/*
 * Reduces raw samples and event times to summaries and rates, and formats numbers for table cells.
 * The cell formatters all end in fixed, with figure and ratio choosing the decimals by size.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

// Takes a copy because it sorts. With no samples the summary stays all zeros.
Summary summarize(std::vector<double> samples) {
  Summary s;
  s.count = samples.size();
  if (samples.empty()) {
    return s;
  }
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  s.min = samples.front();
  s.max = samples.back();
  s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  // For n = 100 the rank is 99, the second largest sample; below 100 samples it is the maximum.
  const auto rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
  s.p99 = samples[std::max<size_t>(rank, 1) - 1];
  return s;
}

std::vector<double> windowed_rates(const std::vector<double>& times, size_t per_window) {
  std::vector<double> rates;
  if (per_window == 0) {
    return rates;
  }
  // Neighbouring windows share their boundary event: ten times with per_window 3 give windows at
  // 0, 3 and 6. Left-over times are dropped, and a per_window of 0 would never advance.
  for (size_t i = 0; i + per_window < times.size(); i += per_window) {
    const double span = times[i + per_window] - times[i];
    if (span > 0) {
      rates.push_back(static_cast<double>(per_window) / span);
    }
  }
  return rates;
}

double overall_rate(const std::vector<double>& times) {
  if (times.size() < 2 || times.back() <= times.front()) {
    return 0;
  }
  return static_cast<double>(times.size() - 1) / (times.back() - times.front());
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string figure(double value) {
  const double magnitude = std::fabs(value);
  if (magnitude == 0) {
    return "0";
  }
  if (magnitude >= 100) {
    return fixed(value, 0);
  }
  if (magnitude >= 10) {
    return fixed(value, 1);
  }
  if (magnitude >= 1) {
    return fixed(value, 2);
  }
  return fixed(value, 3);
}

std::string ratio(double numerator, double denominator) {
  // Written as a negation so that NaN also ends here.
  if (!(denominator > 0)) {
    return "—";
  }
  const double r = numerator / denominator;
  // 12.4 gives "12×", 2.3 gives "2.30×" and 0.25 gives "0.250×".
  return (r >= 10 ? fixed(r, 0) : r >= 1 ? fixed(r, 2) : fixed(r, 3)) + "×";
}

std::string min_median_max(const Summary& s) {
  return figure(s.min) + "–" + figure(s.median) + "–" + figure(s.max);
}

}  // namespace bench
