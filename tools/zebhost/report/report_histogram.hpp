// Bounded summaries for the commissioning report, so that a recording of
// days costs the same memory as one of minutes: a histogram of whole
// milliseconds whose percentiles are exact below 2^bits ms and within
// 2^(1-bits) of the value above, and time bins that widen as time runs on.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zebhost {

class ms_histogram {
public:
    // bits 7: exact below 128 ms, within 1.6 % above; bits 10: below 1024 ms, 0.2 %.
    explicit ms_histogram(int bits) : bits_(bits) {}

    void add(int64_t ms) {
        const uint64_t v = ms < 0 ? 0 : static_cast<uint64_t>(ms);
        const uint32_t i = index_of(v);
        const auto at = std::lower_bound(counts_.begin(), counts_.end(), i,
                                         [](const slot &s, uint32_t index) { return s.index < index; });
        if (at == counts_.end() || at->index != i)
            counts_.insert(at, slot{i, 1});
        else
            ++at->count;
        ++count_;
        max_ = std::max(max_, v);
        min_ = count_ == 1 ? v : std::min(min_, v);
    }
    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }
    uint64_t min() const { return min_; }

    // The nearest-rank percentile (p in 1..100): the smallest recorded value
    // with at least p % of the values at or below it, as the lowest value of
    // its bucket (exact where buckets are 1 ms wide), within min and max.
    uint64_t percentile(int p) const {
        if (count_ == 0) return 0;
        const uint64_t rank = std::clamp<uint64_t>((static_cast<uint64_t>(p) * count_ + 99) / 100, 1, count_);
        uint64_t seen = 0;
        for (const slot &s : counts_) {
            seen += s.count;
            if (seen >= rank) return std::clamp(lowest_of(s.index), min_, max_);
        }
        return max_;
    }

    // The buckets that hold values: lowest value, one past the highest, count.
    struct bucket {
        uint64_t from, to, count;
    };
    std::vector<bucket> buckets() const {
        std::vector<bucket> out;
        for (const slot &s : counts_) out.push_back({lowest_of(s.index), lowest_of(s.index + 1), s.count});
        return out;
    }

private:
    // Below 2^bits one bucket per value; above, 2^(bits-1) buckets per doubling.
    uint32_t index_of(uint64_t v) const {
        const uint64_t exact = uint64_t{1} << bits_;
        if (v < exact) return static_cast<uint32_t>(v);
        const int top = 63 - std::countl_zero(v);  // >= bits_
        const int shift = top - bits_ + 1;
        const uint64_t half = uint64_t{1} << (bits_ - 1);
        return static_cast<uint32_t>(exact + static_cast<uint64_t>(shift - 1) * half + ((v >> shift) - half));
    }
    uint64_t lowest_of(uint64_t i) const {
        const uint64_t exact = uint64_t{1} << bits_;
        if (i < exact) return i;
        const uint64_t half = uint64_t{1} << (bits_ - 1);
        const uint64_t shift = (i - exact) / half + 1;
        return (half + (i - exact) % half) << shift;
    }

    // Only the buckets that hold values, by index: a card's gaps fill a handful.
    struct slot {
        uint32_t index;
        uint64_t count;
    };
    int bits_;
    std::vector<slot> counts_;
    uint64_t count_ = 0;
    uint64_t max_ = 0;
    uint64_t min_ = 0;
};

// Round trips counted by bars of 1-2-3-5-7 steps from 0.01 ms, each
// counted by its exact value: one on a bar's lower bound is in that bar.
class round_trip_bars {
public:
    static constexpr std::size_t count = 60;  // the last from 5e12 us, beyond any round trip

    // The bar's lower bound in microseconds; bar 0 starts at 0.
    static uint64_t from_us(std::size_t bar) {
        if (bar == 0) return 0;
        static constexpr uint64_t steps[] = {1, 2, 3, 5, 7};
        uint64_t decade = 10;
        for (std::size_t d = (bar - 1) / 5; d > 0; --d) decade *= 10;
        return steps[(bar - 1) % 5] * decade;
    }
    void add(uint64_t us) {
        std::size_t bar = 0;
        while (bar + 1 < count && from_us(bar + 1) <= us) ++bar;
        ++counts_[bar];
    }
    uint64_t at(std::size_t bar) const { return counts_[bar]; }

private:
    uint64_t counts_[count] = {};
};

// Sums over time in at most max_bins bins of a width a reader counts in:
// 1 s, 5 s, 10 s, 30 s, 1 min, 5 min, 10 min, 30 min, 1 h, 3 h, 6 h, 12 h,
// 1 d, then twice the one before. When the recording runs past the last
// bin, neighbours merge into bins of the next width, each a whole multiple
// of the one before.
template <typename Bin>
class time_bins {
public:
    static constexpr std::size_t max_bins = 240;

    // The width that follows `ms`.
    static uint64_t wider(uint64_t ms) {
        static constexpr uint64_t widths[] = {1000,    5000,    10000,    30000,    60000,    300000,  600000,
                                              1800000, 3600000, 10800000, 21600000, 43200000, 86400000};
        for (const uint64_t w : widths)
            if (w > ms) return w;
        return ms * 2;
    }

    Bin &at(int64_t ms) {
        if (ms < 0) ms = 0;
        while (static_cast<uint64_t>(ms) / width_ms_ >= max_bins) widen();
        const std::size_t i = static_cast<std::size_t>(static_cast<uint64_t>(ms) / width_ms_);
        if (i >= bins_.size()) bins_.resize(i + 1);
        return bins_[i];
    }
    uint64_t width_ms() const { return width_ms_; }
    const std::vector<Bin> &bins() const { return bins_; }

private:
    void widen() {
        const uint64_t next = wider(width_ms_);
        const std::size_t ratio = static_cast<std::size_t>(next / width_ms_);
        std::vector<Bin> merged((bins_.size() + ratio - 1) / ratio);
        for (std::size_t i = 0; i < bins_.size(); ++i) merged[i / ratio].merge(bins_[i]);
        bins_ = std::move(merged);
        width_ms_ = next;
    }

    uint64_t width_ms_ = 1000;
    std::vector<Bin> bins_;
};

}  // namespace zebhost
