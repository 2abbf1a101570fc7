// What a site's monitoring sees of zebhost: per channel counters and gauges
// fed from the answers and the connection and problem events handed forward
// to it, and their text in the Prometheus exposition format for GET /metrics.
//
// Every series has the labels channel and server, and none is per card: a
// site has thousands of cards, and they stay in /api/state. The pass loop
// feeds it while a web server's thread renders it; a short lock keeps them
// apart.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/records/channel_event.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"

namespace zebhost {

// The round trip's bucket bounds in seconds, as shares of the plug-in's
// response window (in ten-thousandths, so that whole milliseconds stay
// exact): dense below it, the window itself a bound, and the last ones tell
// a late answer from one that never came.
inline constexpr std::array<int64_t, 13> round_trip_shares = {25,   50,   125,  250,   500,   1250, 2500,
                                                              3750, 5000, 7500, 10000, 15000, 25000};
inline constexpr std::array<double, 13> round_trip_bounds = [] {
    std::array<double, 13> bounds{};
    for (std::size_t i = 0; i < bounds.size(); ++i)
        bounds[i] = static_cast<double>(round_trip_shares[i] * response_window_ms / 10000) / 1000;
    return bounds;
}();
static_assert(round_trip_bounds[10] * 1000 == response_window_ms);

class metrics {
public:
    // `process_start_ms`: when the process started, in milliseconds since the Unix epoch.
    explicit metrics(int64_t process_start_ms);

    // A channel and the numbers of its mapped points (the telemetry points
    // the plug-in writes). Adding a number that is there already starts that
    // channel's series afresh, as a remade channel does.
    void add_channel(int32_t number, std::string server, std::vector<int32_t> mapped_points);
    void remove_channel(int32_t number);

    // A channel's answers and events, in the order they happened. Those of a
    // channel that was not added are ignored.
    void answered(const answer_record &answer);
    void take(const channel_event &event);
    void traffic(int32_t channel, uint64_t sent, uint64_t received);
    // The value written into the channel's status point.
    void status_point(int32_t channel, int32_t value);

    // The exposition text, version 0.0.4, as of `now_ms`.
    std::string render(int64_t now_ms) const;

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
        std::string labels;           // channel="..",server=".." escaped once
        std::vector<int32_t> mapped;  // sorted
        std::vector<bool> mapped_written;
        uint64_t mapped_unwritten = 0;
        bool link_up = false;
        std::optional<int32_t> status_value;
        std::vector<answer_class> answers;
        uint64_t sent_bytes = 0, received_bytes = 0;
        std::array<uint64_t, round_trip_bounds.size() + 1> round_trip{};  // per bucket, +Inf last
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
    void render_gauges(std::string &out, int64_t now_ms) const;
    void render_round_trip(std::string &out) const;
    void render_problems(std::string &out) const;

    mutable std::mutex mutex_;
    int64_t process_start_ms_;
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
