// Summaries of repeated measurements, and the number formats the table prints them in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Summary {
  size_t count = 0;
  double min = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

// The median averages the middle pair of an even count; the 99th percentile is the nearest
// rank (the smallest sample that at least 99% of the samples do not exceed).
Summary summarize(std::vector<double> samples);

// Rates over consecutive, non-overlapping groups of `per_window` intervals between event
// times (seconds, ascending): per_window / (t[i + per_window] - t[i]).
std::vector<double> windowed_rates(const std::vector<double>& times, size_t per_window);
// (n - 1) / (last - first); 0 with fewer than two times.
double overall_rate(const std::vector<double>& times);

// The value with a fixed number of decimals.
std::string fixed(double value, int decimals);
// Two significant digits at least, and never fewer decimals than needed to tell 0.25 from 0.3.
std::string figure(double value);
// numerator ÷ denominator as "2.3×"; "—" when the denominator is not positive.
std::string ratio(double numerator, double denominator);
// "min–median–max" of a summary, with the same formatting.
std::string min_median_max(const Summary& s);

}  // namespace bench
