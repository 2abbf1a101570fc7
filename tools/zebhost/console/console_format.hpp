// The console's texts from plain values, apart from the runner so that
// their tests need no process: the live table laid out for a terminal of a
// given size, and the JSON object per answer of --output ndjson.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/records/channel_event.hpp"
#include "tools/zebhost/views/snapshot.hpp"

namespace zebhost {

struct table_card {
    int32_t id = 0;
    std::string x, y, age;  // as shown: "-" while never written
};

// The channel's facts (its problem list aside) as the table shows them.
struct table_channel : channel_facts {
    std::string current = "ok";  // "ok", or the current problem in a few words
    std::string next_request;    // "in 5 min, at 18:20:05" while the next is far off, else empty
    std::vector<table_card> cards;
};

struct screen_size {
    int rows = 24;
    int cols = 80;
};

// "chan 1  link up  answers 12  status 1=0 comm normal  ok  127.0.0.1:8080":
// the facts a field engineer looks for first come first, as a narrow
// terminal cuts the line's end.
std::string channel_state_line(const table_channel &c);

// The table for a terminal of `screen`: the header and one state line per
// channel on top, then the cards of every channel, each channel getting an
// even share of the rows left, and "+N more" for the cards that do not fit.
// It leaves the terminal's last row free, so that printing it never
// scrolls the header away; each line fits the width.
std::vector<std::string> table_layout(const std::vector<table_channel> &channels, uint64_t total_answers,
                                      screen_size screen);

// The table's "in 5 min, at 18:20:05" for a request due at `at_ms` (wall-clock
// milliseconds since the Unix epoch, as `now_ms`); the date too when it is far off.
std::string next_request_text(int64_t at_ms, int64_t now_ms);

// A card's age in the table: seconds since the later write of its points,
// "-" while never written (`written_s` below 0).
std::string age_text(double written_s, double now_s);

// `line` cut to at most `cols` terminal columns, never inside a UTF-8
// character; East Asian wide characters take two.
std::string fit_columns(std::string_view line, std::size_t cols);

// The object of --output ndjson for one answer, on one line without its line break:
// {"type":"answer","time":"...","channel":1,"answer":3,"status":200,"cards":2,"round_trip_ms":1.25,
//  "points":[{"appno":10,"card":101,"axis":1,"value":12.5,"number":true}]}.
// "number" is false where the member written was no JSON number (the plug-in
// wrote 0); "round_trip_ms" is null when no request was waiting for it. A
// value that JSON cannot hold (NaN, infinity) is null.
void answer_ndjson(std::string &out, std::string_view time, const answer_record &answer);

// The object of --output ndjson for a connection event or a problem that
// starts or clears, on one line without its line break:
// {"type":"problem_start","time":"...","channel":1,"kind":"status_404","text":"..."};
// connection events carry no "kind".
void event_ndjson(std::string &out, const channel_event &event);

}  // namespace zebhost
