// What zebhost shows: log and monitor lines on stderr, and on stdout either
// a live table (on a terminal), one line per answer, one JSON object per
// answer, or a JSON dump at exit; a summary of the run at exit.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zeb_platform.hpp"
#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/records/channel_event.hpp"
#include "tools/zebhost/observe/observation.hpp"
#include "tools/zebhost/console/repeat_summary.hpp"
#include "tools/zebhost/views/snapshot.hpp"
#include "tools/zebhost/judge/verdict.hpp"

namespace zebhost {

// table: the live table; lines: a line per answer; ndjson: a JSON object
// per answer; dump: nothing until the JSON dump at exit.
enum class output_mode { table, lines, ndjson, dump };

// The line for an answer, without its line break and without the time that
// the console writes in front: "chan 1 answer 3: 2500 cards, 2499 mapped, 4998 points
// written; 101 x=12.5 y=3.25, 102 x=40.71 y=- (+2497 more)". It names at most the first
// answer_line_cards cards written, so it never grows with the answer.
constexpr std::size_t answer_line_room = 512;
constexpr int answer_line_cards = 5;
std::string_view answer_line(const answer_record &answer, char (&buf)[answer_line_room]);

class console {
public:
    struct options {
        int min_level = ZEB_LOG_INFO;
        bool monitor = false;
        output_mode mode = output_mode::lines;
        std::FILE *out = stdout;  // where the table or the lines go
        // Each channel's server as its connection lines name it.
        std::map<int32_t, std::string> servers;
    };

    explicit console(options opts);
    console(const console &) = delete;
    console &operator=(const console &) = delete;

    // What the live table shows, read when it is drawn.
    using reading_source = std::function<std::vector<channel_reading>()>;
    void attach(reading_source readings) { readings_ = std::move(readings); }

    void log(int level, const std::string &text);
    void monitor(const zeb::monitor_view &m);
    // What the runner observed: the plug-in's log lines, and with `monitor`
    // the traffic monitor.
    void take(const observation &o);
    void answer(const answer_record &answer);
    // A connection event or a problem's start or clear: a log line, and a
    // line of its own in ndjson. A connection line that repeats fast is
    // shown once and then counted.
    void event(const channel_event &event);
    // Redraws the table when it is due; called once per round of passes.
    void tick();
    // The summary of the run in place of the live table, or on stderr
    // where stdout is for scripts; `end` is read with its points, `values`
    // says where each mapped point's value came from.
    void finish(const std::vector<channel_reading> &end, const std::vector<channel_end> &values);

    // {"channels":[{"number":..,"answers":..,"points":[..],"status":[..],
    //   "problems":[{"kind":..,"text":..,"count":..,"last":"ISO time","active":..}]}]}
    static std::string dump_json(const std::vector<channel_reading> &end);

    // The summary of the run, as plain lines.
    std::vector<std::string> summary_lines(const std::vector<channel_reading> &end,
                                           const std::vector<channel_end> &values = {}) const;

private:
    std::vector<std::string> table_lines() const;
    void draw();
    void erase();

    void log_repeatable(int level, const std::string &text);

    options opts_;
    reading_source readings_;
    repeat_summary repeats_;                   // connection lines and the plug-in's close line
    std::map<int32_t, std::string> reported_;  // each channel's last connect failure logged as a warning
    bool stderr_shares_screen_ = false;
    bool log_to_journal_ = false;  // stderr, and the out stream, go to the journal
    bool out_to_journal_ = false;
    int drawn_lines_ = 0;
    bool dirty_ = true;
    std::chrono::steady_clock::time_point drawn_at_{};
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::string ndjson_;
    char line_[answer_line_room];
};

}  // namespace zebhost
