#pragma once

#include <algorithm>
#include <vector>

namespace zibbench {

// The nearest-rank percentile p (0..1) of values; 0 when there are none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

} // namespace zibbench
