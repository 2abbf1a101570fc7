// Repeated connect and close lines: the first shown, the repeats counted and
// shown as one line per kind per window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/zebsys.h"
#include "tools/zebhost/console/repeat_summary.hpp"

namespace {

using zebhost::repeat_summary;
using namespace std::chrono_literals;

// One call at a time on the test's clock: an event of `kind`, or with kind
// null a due(); and the lines it must give.
struct step {
    int at_ms;
    const char *kind;
    std::vector<std::string> lines;
};

// Each case runs on a repeat_summary of its own, so its steps tell a whole history from an empty
// state. They run in the order listed and at_ms does not go back within a case.
struct summary_case {
    const char *name;
    std::vector<step> steps;
};

// The text is the kind itself: what goes into event() comes back unchanged as the line shown, and
// a summary is that same text with a count and a span after it.
const char closed[] = "chan 1: 127.0.0.1:9: closed by the server";
const char connected[] = "chan 1: 127.0.0.1:9: connected";

// A count leaves out the line shown in full but takes in the event that brings the summary: shown
// at 0, repeats at 100 and 12000 give "2 times in the last 12 s". The span runs from the last line
// shown to the summary and is cut to whole seconds, so 10999 ms still reads 10 s.
const summary_case summary_cases[] = {
    {"the_first_is_shown_and_the_repeats_summarised_after_the_window",
     {{0, closed, {closed}},
      {20, closed, {}},
      {40, closed, {}},
      {9999, nullptr, {}},
      {10000, nullptr, {std::string(closed) + " 2 times in the last 10 s"}},
      {10001, nullptr, {}}}},
    {"a_steady_stream_gives_one_summary_per_window",
     {{0, closed, {closed}},
      {5000, closed, {}},
      {10000, nullptr, {std::string(closed) + " 1 time in the last 10 s"}},
      {12000, closed, {}},
      {15000, closed, {}},
      {19999, nullptr, {}},
      {20000, nullptr, {std::string(closed) + " 2 times in the last 10 s"}}}},
    {"after_a_quiet_window_the_next_is_shown_in_full",
     {{0, closed, {closed}}, {10000, nullptr, {}}, {10500, closed, {closed}}, {11000, closed, {}}}},
    {"a_late_summary_says_how_long_it_covers",
     {{0, closed, {closed}},
      {100, closed, {}},
      {25000, nullptr, {std::string(closed) + " 1 time in the last 25 s"}}}},
    {"without_a_due_in_time_the_next_event_brings_the_summary",
     {{0, closed, {closed}},
      {100, closed, {}},
      {12000, closed, {std::string(closed) + " 2 times in the last 12 s"}}}},
    // The window is 10 s: an event 9999 ms after the line shown is counted,
    // one 10 s after it is shown, in full or in the summary that was due.
    {"a_repeat_9999_ms_after_the_line_shown_is_counted",
     {{0, closed, {closed}}, {9999, closed, {}}, {9999, nullptr, {}}}},
    {"a_repeat_10_s_after_a_line_without_repeats_is_shown_in_full",
     {{0, closed, {closed}},
      {10000, closed, {closed}},
      {10500, closed, {}},
      {19999, nullptr, {}},
      {20000, nullptr, {std::string(closed) + " 1 time in the last 10 s"}}}},
    {"a_repeat_10_s_after_a_line_with_repeats_brings_their_summary",
     {{0, closed, {closed}},
      {100, closed, {}},
      {10000, closed, {std::string(closed) + " 2 times in the last 10 s"}}}},
    {"a_summary_tells_whole_seconds",
     {{0, closed, {closed}},
      {100, closed, {}},
      {10999, nullptr, {std::string(closed) + " 1 time in the last 10 s"}}}},
    {"the_window_starts_again_at_each_summary",
     {{0, closed, {closed}},
      {100, closed, {}},
      {10000, nullptr, {std::string(closed) + " 1 time in the last 10 s"}},
      {10100, closed, {}},
      {19999, nullptr, {}},
      {20000, nullptr, {std::string(closed) + " 1 time in the last 10 s"}}}},
    {"kinds_are_counted_apart",
     {{0, closed, {closed}},
      {1, connected, {connected}},
      {2, closed, {}},
      {3, connected, {}},
      {4, connected, {}},
      {10002,
       nullptr,
       {std::string(closed) + " 1 time in the last 10 s",
        std::string(connected) + " 2 times in the last 10 s"}}}},
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// struct's bytes, so it has to stay in the namespace of summary_case.
void PrintTo(const summary_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_repeat_summary : public ::testing::TestWithParam<summary_case> {};

TEST_P(zebhost_repeat_summary, shows_the_lines_expected) {
    repeat_summary summary;
    // Steps are offsets from one hour past the clock's epoch, so a step at 0 ms is not the default
    // time_point. The level test below starts at the epoch itself, and both must get their first
    // line in full.
    const repeat_summary::clock::time_point start{std::chrono::hours(1)};
    for (const step &s : GetParam().steps) {
        const auto now = start + std::chrono::milliseconds(s.at_ms);
        const std::vector<zebhost::summary_line> got =
            s.kind ? summary.event(ZEB_LOG_INFO, s.kind, now) : summary.due(now);
        std::vector<std::string> texts;
        for (const auto &line : got) {
            texts.push_back(line.text);
            // The level is handed in with event() alone, so a line that due() gives can only have
            // it from what the summary kept of the repeats.
            EXPECT_EQ(line.level, ZEB_LOG_INFO);
        }
        // A mismatch does not end the test, and the later steps run on the same summary, so the
        // first step reported is the one to look at.
        EXPECT_EQ(texts, s.lines) << "at " << s.at_ms << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_repeat_summary, ::testing::ValuesIn(summary_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(zebhost_repeat_summary_level, a_summary_takes_the_level_of_the_repeats) {
    // A server that stays away: the first refusal warns, the repeats are debug.
    repeat_summary summary;
    const repeat_summary::clock::time_point start{};
    const std::string refused = "chan 1: 127.0.0.1:9: cannot connect: Connection refused";
    // A first event that gave no line would make at(0) throw and fail the test here, where an
    // index would read past the end.
    ASSERT_EQ(summary.event(ZEB_LOG_WARN, refused, start).at(0).level, ZEB_LOG_WARN);
    EXPECT_TRUE(summary.event(ZEB_LOG_DEBUG, refused, start + 1s).empty());
    // Ten seconds to the tick after the line shown is already due. The one repeat came as debug,
    // and its level must win over the warning that opened the window.
    const auto lines = summary.due(start + 10s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ZEB_LOG_DEBUG);
}

}  // namespace
