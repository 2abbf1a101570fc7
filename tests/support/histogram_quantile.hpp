// A histogram's quantile read from its exposition text the way Prometheus's
// histogram_quantile reads it from the cumulative buckets: the bucket that
// holds the rank, and linear interpolation inside it (from 0 for the first).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace uwb_test {

struct histogram_bucket {
    double le = 0;     // the upper bound, +Inf for the last
    double below = 0;  // cumulative count
};

// The buckets of `name` (without "_bucket") whose labels start with
// `labels` (e.g. `channel="1"`), in the order of their bounds.
inline std::vector<histogram_bucket> histogram_buckets(const std::string &exposition, const std::string &name,
                                                       const std::string &labels) {
    const std::string head = name + "_bucket{" + labels + (labels.empty() ? "" : ",") + "le=\"";
    std::vector<histogram_bucket> out;
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(head, 0) != 0) continue;
        const std::size_t quote = line.find('"', head.size());
        const std::string le = line.substr(head.size(), quote - head.size());
        histogram_bucket b;
        b.le = le == "+Inf" ? std::numeric_limits<double>::infinity() : std::strtod(le.c_str(), nullptr);
        b.below = std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
        out.push_back(b);
    }
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.le < b.le; });
    return out;
}

// NaN without a +Inf bucket or without observations, as Prometheus has it.
inline double histogram_quantile(double q, const std::vector<histogram_bucket> &buckets) {
    if (buckets.size() < 2 || !std::isinf(buckets.back().le)) return NAN;
    const double observations = buckets.back().below;
    if (observations == 0) return NAN;
    double rank = q * observations;
    std::size_t b = 0;
    while (b < buckets.size() && buckets[b].below < rank) ++b;
    if (b == buckets.size() - 1) return buckets[b - 1].le;
    if (b == 0 && buckets[0].le <= 0) return buckets[0].le;
    double start = 0, count = buckets[b].below;
    if (b > 0) {
        start = buckets[b - 1].le;
        count -= buckets[b - 1].below;
        rank -= buckets[b - 1].below;
    }
    return start + (buckets[b].le - start) * (rank / count);
}

// The q-quantile of the values themselves, the nearest rank.
inline double exact_quantile(double q, std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace uwb_test
