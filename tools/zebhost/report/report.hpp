// The commissioning report: what a recording (zebhost --record) shows of a
// site, per channel and per card, with a verdict on top.
//
// The recording is read line by line as a stream and only aggregates are
// kept, so that memory grows with the cards and channels, never with the
// recording's length: the round trips and the gaps between a card's updates
// go into histograms whose percentiles are exact to 0.01 ms below 1310.72 ms
// (round trips) and to the ms below 128 ms (gaps), and within 0.002 % and
// 1.6 % above; the round trips' bars count each exactly; timelines keep at most 240 bins, a card's trail at
// most trail_max positions spread over the whole recording, and at most cards_max cards and channels_max
// channels are followed (lines of further channels count as not understood).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/judge/channel_judges.hpp"
#include "tools/zebhost/judge/diagnosis.hpp"
#include "tools/zebhost/judge/value_watch.hpp"
#include "tools/zebhost/observe/observation.hpp"
#include "tools/zebhost/recording/recording_lines.hpp"
#include "tools/zebhost/records/record_maker.hpp"
#include "tools/zebhost/report/report_histogram.hpp"

namespace zebhost {

struct answer_bin {
    uint64_t answers = 0;
    uint64_t not_delivered = 0;  // thrown away by the plug-in (not status 200, ...)
    uint64_t timed = 0;          // answers with a round trip
    uint64_t round_trip_sum_us = 0;
    uint64_t round_trip_max_us = 0;
    void merge(const answer_bin &o);
};

struct link_bin {
    uint64_t connects = 0;
    uint64_t connect_failures = 0;
    uint64_t closes = 0;
    void merge(const link_bin &o);
};

struct position {
    float x = 0, y = 0;  // a centimetre is as near as a plan shows
};

struct card_figures {
    int channel = 0;
    int32_t card = 0;
    bool mapped = false;
    int64_t first_ms = -1;  // since the recording's start; -1: never seen
    int64_t last_ms = -1;
    // Answers that gave it: for a mapped card those whose writes held it (what
    // the gateway got), for another those the plug-in took that held it.
    uint64_t updates = 0;
    uint64_t sent = 0;     // answers whose body held it, as the server sent them
    ms_histogram gaps{7};  // between consecutive updates
    uint64_t outside_floor = 0;
    uint64_t not_numbers = 0;  // updates whose x or y was no JSON number
    // Every stride-th position; when full, every other one goes and the stride doubles.
    std::vector<position> trail;
    uint64_t trail_stride = 1;
    uint64_t positions = 0;
};

struct channel_figures {
    int channel = 0;
    std::string server;
    uint64_t answers = 0;
    uint64_t delivered = 0;
    std::map<int, uint64_t> statuses;  // status -> answers; 0: no status line
    // In hundredths of a millisecond: a LAN answers within a fraction of one.
    ms_histogram round_trips{17};
    round_trip_bars bars;
    time_bins<answer_bin> timeline;
    uint64_t connects = 0;
    uint64_t connect_failures = 0;
    std::map<std::string, uint64_t> closes;  // by: server, reset, error, zebhost
    time_bins<link_bin> links;
    std::vector<problem> problems;  // filled in by finish()
};

// A channel's verdict as --once judges a run's end.
struct channel_verdict {
    int channel = 0;
    std::string reason;  // empty: good
};

struct report_figures {
    std::string file;
    std::string program;
    int64_t start_epoch_ms = 0;  // the start line's wall clock
    int64_t end_ms = 0;          // the last line's ms
    uint64_t lines = 0;
    uint64_t bad_lines = 0;
    uint64_t first_bad_line = 0;
    bool configured = false;  // --config named: the map and floor are known
    std::optional<floor_entry> floor;
    std::vector<channel_figures> channels;
    std::vector<card_figures> cards;  // by channel, then card
    uint64_t cards_not_followed = 0;  // seen beyond cards_max
    std::vector<channel_verdict> verdicts;
    // Density of all positions over the floor, row 0 at y = 0; empty without a floor.
    int density_cols = 0, density_rows = 0;
    std::vector<uint32_t> density;
};

// Feeds a recording through the same record maker, diagnosis and verdict
// as a live run, and keeps the report's aggregates of what they make.
class report_reader final : public record_listener {
public:
    static constexpr std::size_t trail_max = 400;
    static constexpr std::size_t cards_max = 5000;
    static constexpr std::size_t channels_max = 64;

    // `config` may be null: then every card counts as unmapped and the floor is unknown.
    explicit report_reader(const host_config *config);
    ~report_reader() override;
    report_reader(const report_reader &) = delete;
    report_reader &operator=(const report_reader &) = delete;

    // One line of the recording, without its line break.
    void take_line(std::string_view line);
    // A line too long to be one that zebhost writes, skipped unread.
    void take_overlong_line();
    uint64_t answers() const;
    // The figures, once every line has been taken.
    report_figures finish(const std::string &file);

    // What the record maker hands on.
    void answer_framed(const answer_record &answer, std::string_view body) override;
    void answer(const answer_record &answer) override;
    void connected(int32_t channel, int64_t ms) override;
    void connect_failed(int32_t channel, int error, std::string_view resolve_error, int64_t ms) override;
    void closed(int32_t channel, int reason, const stream_facts &facts, int64_t ms) override;

private:
    struct channel_state;
    // Null beyond channels_max channels: a gateway runs a few.
    channel_state *channel(int number);
    void not_understood();
    card_figures *card(int channel, int32_t id);
    void observe(channel_state &c, recording::recorded_line &line);
    void answer_line(channel_state &c, const recording::recorded_line &line, observation o);
    void written_line(channel_state &c, const recording::recorded_line &line, observation o);
    std::string_view payload_of(channel_state &c, const recording::recorded_line &line) const;
    void pass_done(channel_state &c, const observation &after);
    void written_cards(const answer_record &r, int64_t ms);
    void body_cards(channel_state &c, std::string_view body, bool taken, int64_t ms);
    void seen(card_figures &f, const std::optional<position> &at, bool numbers, int64_t ms);
    std::string verdict_of(const channel_state &c) const;

    const host_config *config_;
    const host_config no_channels_{};
    record_maker maker_;
    channel_judges judges_;
    std::unique_ptr<value_watch> values_;  // with a configuration only
    report_figures figures_;
    std::vector<std::unique_ptr<channel_state>> channels_;
    std::map<std::pair<int, int32_t>, std::size_t> card_index_;
    bool started_ = false;
    int format_ = 1;  // the start line's; 1 without one
};

// The figures as one JSON object: what --json prints and the page draws.
std::string report_json(const report_figures &figures);

// The whole page: figures, style, script and charting library inline, so
// that it opens from a file with no network. `plan` is the floor plan's
// bytes (empty: none) of the type the floor entry names.
std::string report_page(const report_figures &figures, const std::string &plan);

// `zebhost report ...`: argv[0] is "report". The exit status.
int report_command(int argc, char **argv);

}  // namespace zebhost
