// What a site's monitoring sees of zebhost: per channel counters and gauges
// fed from the answers and the connection and problem events handed forward
// to it, and their text in the Prometheus exposition format for GET /metrics.
//
// Every channel's series has the label channel, and none is per card: a
// site has thousands of cards, and they stay in /api/state. The channel's
// server is said once, by zebhost_channel_info, for a query to join it on
// where it is wanted. The pass loop feeds it while a web server's thread
// renders it; a short lock keeps them apart.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/records/channel_event.hpp"

namespace zebhost {

// The round trip's bucket bounds in microseconds. From the plug-in's
// response window down in steps of a quarter octave (2^(1/4), 19 %), each
// rounded to three digits: an answer time read from the buckets by linear
// interpolation, as histogram_quantile does, is then within a step of the
// truth at any server's speed. Two bounds beyond the window tell a late
// answer from one that never came.
inline constexpr std::size_t round_trip_steps_below_window = 36;
inline constexpr std::size_t round_trip_bucket_bounds = round_trip_steps_below_window + 3;
inline constexpr std::array<int64_t, round_trip_bucket_bounds> round_trip_bounds_us = [] {
    // 2^(-j/4) in millionths.
    constexpr int64_t quarter_octave[] = {1000000, 840896, 707107, 594604};
    const auto three_digits = [](int64_t v) {
        int64_t unit = 1;
        while (v / unit >= 1000) unit *= 10;
        return (v + unit / 2) / unit * unit;
    };
    std::array<int64_t, round_trip_bucket_bounds> bounds{};
    constexpr int64_t window_us = response_window_ms * 1000;
    for (std::size_t k = 0; k <= round_trip_steps_below_window; ++k)
        bounds[round_trip_steps_below_window - k] =
            three_digits(window_us * quarter_octave[k % 4] / 1000000 / (int64_t{1} << (k / 4)));
    bounds[round_trip_steps_below_window + 1] = window_us * 3 / 2;
    bounds[round_trip_steps_below_window + 2] = window_us * 5 / 2;
    return bounds;
}();
static_assert(round_trip_bounds_us[round_trip_steps_below_window] == response_window_ms * 1000);

class metrics {
public:
    // `process_start_ms`: when the process started, in milliseconds since the Unix epoch.
    explicit metrics(int64_t process_start_ms);

    // A channel and the numbers of its mapped points (the telemetry points
    // the plug-in writes). Adding a number that is there already starts that
    // channel's series afresh, as a remade channel does. `period_ms`: the
    // time from one of the plug-in's requests to the next (request_period_ms).
    void add_channel(int32_t number, std::string server, std::vector<int32_t> mapped_points,
                     uint32_t period_ms = request_period_ms(plugin_defaults::send_period));
    void remove_channel(int32_t number);

    // A channel's answers and events, in the order they happened. Those of a
    // channel that was not added are ignored.
    void answered(const answer_record &answer);
    void take(const channel_event &event);
    void traffic(int32_t channel, uint64_t sent, uint64_t received);
    // The value written into the channel's status point.
    void status_point(int32_t channel, int32_t value);

    // What zebhost_build_info says: zebhost's release and the plug-in's
    // version as its handle gives it (empty while not known).
    void build(std::string version, std::string plugin_version);

    // The exposition text, version 0.0.4.
    std::string render() const;

private:
    struct problem_count {
        std::string kind;
        bool active = false;
        uint64_t started = 0;
    };
    struct answer_class {
        std::string name;  // "2xx", ..., "other"
        uint64_t count = 0;
    };
    struct channel {
        int32_t number = 0;
        std::string server;
        std::string labels;  // channel=".."
        uint32_t period_ms = 0;
        std::vector<int32_t> mapped;  // sorted
        std::vector<bool> mapped_written;
        uint64_t mapped_unwritten = 0;
        bool link_up = false;
        std::optional<int32_t> status_value;
        std::vector<answer_class> answers;
        uint64_t sent_bytes = 0, received_bytes = 0;
        std::array<uint64_t, round_trip_bucket_bounds + 1> round_trip{};  // per bucket, +Inf last
        uint64_t round_trip_sum_us = 0;  // whole microseconds keep the sum's text short
        uint64_t connects = 0, closes = 0, connect_failures = 0;
        std::vector<problem_count> problems;  // in the order they first came
        std::optional<uint32_t> last_cards;
        uint64_t mapped_writes = 0;
        std::optional<int64_t> last_mapped_ms;
    };

    channel *find(int32_t number);
    void problem_started(channel &c, std::string_view kind);
    void render_counters(std::string &out) const;
    void render_info(std::string &out) const;
    void render_gauges(std::string &out) const;
    void render_round_trip(std::string &out) const;
    void render_problems(std::string &out) const;

    mutable std::mutex mutex_;
    int64_t process_start_ms_;
    std::string version_, plugin_version_;
    std::vector<channel> channels_;  // in the order they were added
};

// A label value in the exposition format: the backslash, the double quote
// and the line feed escaped, and bytes that are no UTF-8 as U+FFFD, which a
// scraper would otherwise refuse.
std::string metrics_label_value(std::string_view text);

// The class of an HTTP status as the answers' label holds it: "2xx" for 200
// to 299 and so on, "other" for what is no status from 100 to 599.
std::string_view status_class(int status);

}  // namespace zebhost
