// The median of a benchmark's paired iterations' ratios: what its goal
// lines report, robust against the odd iteration a busy machine spoils.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Bench {

// 0 for no values.
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace Bench
