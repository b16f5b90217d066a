#pragma once

// Figures the benchmarks report the same way.

#include <algorithm>
#include <vector>

namespace morvel::bench {

// The middle value; of an even count, the mean of the middle two. 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace morvel::bench
