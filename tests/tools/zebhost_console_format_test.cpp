// The console's texts from plain values: the live table laid out for
// terminals of every size, its channel line, and the JSON per answer.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/time_zone.hpp"
#include "tools/zebhost/console/console.hpp"
#include "tools/zebhost/console/console_format.hpp"
#include "tools/zebhost/text/text.hpp"

namespace {

using zebhost::fit_columns;
using zebhost::screen_size;
using zebhost::table_card;
using zebhost::table_channel;

// Channels 1, 2, ... with cards 101, 102, ... each.
std::vector<table_channel> channels_with(const std::vector<int> &cards) {
    // Channel i gets number i + 1, which lets card_rows_of() and the expected "chan N" texts find
    // it again by its place in the input.
    std::vector<table_channel> channels;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        table_channel c;
        c.number = static_cast<int32_t>(i + 1);
        c.server = "192.168.10.20:8080";
        c.link = "up";
        // Answers and taken are set equal, so the state line prints a plain "answers 12"; where
        // the two differ it adds the taken count, as the answers_counted test shows.
        c.answers = 12;
        c.taken = 12;
        c.status = {{1, 0}};
        // Card numbers start again at 101 in every channel, so a card number alone does not tell
        // two channels' rows apart. Tests that count rows go by the channel column instead.
        for (int k = 0; k < cards[i]; ++k) c.cards.push_back(table_card{101 + k, "12.5", "3.25", "0.4s"});
        channels.push_back(c);
    }
    return channels;
}

// The card rows of channel `number`: they start with the channel in its column.
std::size_t card_rows_of(const std::vector<std::string> &lines, int number) {
    // Sixteen bytes hold the prefix for any 32-bit int: two spaces, up to eleven characters of
    // number, one space and the terminator come to fifteen.
    char start[16];
    // The format repeats the channel column of a card row, the number right-aligned in four
    // places. Channel 1 gives "     1 ", which neither the heading "  chan" nor a "  +41 more
    // cards" line starts with, so those are not counted.
    std::snprintf(start, sizeof start, "  %4d ", number);
    std::size_t n = 0;
    // Searching backwards from position 0 can match only at the very start of the line, which
    // makes this a prefix test.
    for (const std::string &l : lines) n += l.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

// One terminal size with the channels put on it and what must be visible. The fields shown and
// cards need the same number of entries, since the test reads shown[i] for each channel that cards
// creates.
struct layout_case {
    const char *name;
    int rows, cols;
    std::vector<int> cards;          // per channel
    std::vector<std::size_t> shown;  // card rows per channel
    std::string more;                // the "+N more" line, or empty when all fit
    // Set only where the screen cannot hold a state line for each channel. The zero in
    // "a_single_row_holds_the_header" is a real count, which is why the default is negative.
    int states = -1;                 // state lines shown; -1: one per channel
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it a struct like this is reported as raw bytes. The other case types below have one for
// the same reason.
void PrintTo(const layout_case &c, std::ostream *os) {
    *os << c.name;
}

// The fixture carries no state; it ties the parameter type to the suite name. Inside the test body
// that name refers to this class, hence the qualified call to zebhost::table_layout.
class table_layout : public ::testing::TestWithParam<layout_case> {};

// Runs the same checks on each size: total height, header, state lines straight after it, card
// rows per channel, the line for what was cut, and the width of all lines. A new case needs only a
// row in the table below.
TEST_P(table_layout, pins_header_and_channel_lines_and_cuts_the_cards_to_the_screen) {
    const layout_case &c = GetParam();
    const auto channels = channels_with(c.cards);
    // The total of 24 is passed on its own and is not the sum of the channels: with one channel of
    // 12 answers the header must still say 24.
    const auto lines = zebhost::table_layout(channels, 24, screen_size{c.rows, c.cols});

    // The last row stays free: printing the table never scrolls its top away.
    EXPECT_LE(lines.size(), static_cast<std::size_t>(std::max(c.rows - 1, 1)));
    // Stops the test here if nothing was laid out, because the next check reads lines[0].
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("zebhost  24 answers", 0), 0u) << lines[0];
    // A negative count stands for all channels. Otherwise the case names how many state lines fit,
    // such as 2 of 4 channels on five rows: header, two states and "+2 more channels".
    const std::size_t states = c.states < 0 ? channels.size() : static_cast<std::size_t>(c.states);
    for (std::size_t i = 0; i < states; ++i) {
        // The index is asserted before lines[i + 1] is read, so a layout that is too short ends
        // the test instead of reading past the vector.
        ASSERT_LT(i + 1, lines.size());
        const std::string wanted = "chan " + std::to_string(i + 1) + "  link up";
        // The wanted text is cut to the same width as the line, one column less than the terminal,
        // so that a case narrower than this prefix would still compare like with like.
        EXPECT_EQ(lines[i + 1].rfind(wanted.substr(0, static_cast<std::size_t>(c.cols - 1)), 0), 0u)
            << lines[i + 1];
    }
    // Channels whose state line was cut are checked as well: they must have no card rows left on
    // the screen either.
    for (std::size_t i = 0; i < channels.size(); ++i)
        EXPECT_EQ(card_rows_of(lines, static_cast<int>(i + 1)), c.shown[i]) << "chan " << i + 1;
    std::size_t more = 0;
    // Collects the lines that tell of something left out. On 30 columns the expected text is cut
    // to 29 characters, "  +21 more cards; a taller te", which still holds the word searched for.
    for (const std::string &l : lines) {
        if (l.find("more") == std::string::npos) continue;
        ++more;
        EXPECT_EQ(l, c.more.substr(0, static_cast<std::size_t>(c.cols - 1)));
    }
    // One such line at most, and none when everything fits or when only the cards of fully listed
    // channels had no row left, as with three channels on five rows.
    EXPECT_EQ(more, c.more.empty() ? 0u : 1u);
    // fit_columns() returns a text unchanged if it already fits, so equality proves that the line
    // stays within one column less than the terminal.
    for (const std::string &l : lines) EXPECT_EQ(fit_columns(l, static_cast<std::size_t>(c.cols - 1)), l);
}

// Ending of the line that counts cut cards. The line that counts cut channels has no such ending,
// so those cases spell out their whole text.
const std::string taller = "; a taller terminal shows more";

// On 24 rows 23 are usable. One channel spends three on header, state and heading, leaving 20:
// twenty cards fit, but 21 need a counting line, so 19 show and 2 are counted. With cards 60 and 3
// the two states leave 18 after the counting line; the small channel takes 3 and the big one 15.
// Five rows leave two after header and state: a heading with one card fits, while two cards are
// merely counted, as a heading above no card would be no use.
INSTANTIATE_TEST_SUITE_P(
    cases, table_layout,
    ::testing::Values(
        // 23 rows: header, state line, heading, 19 cards and the line for the rest.
        layout_case{"sixty_cards_on_80x24", 24, 80, {60}, {19}, "  +41 more cards" + taller},
        layout_case{"few_cards_all_shown", 24, 80, {5}, {5}, ""},
        layout_case{"twenty_cards_fill_it_exactly", 24, 80, {20}, {20}, ""},
        layout_case{"one_card_too_many", 24, 80, {21}, {19}, "  +2 more cards" + taller},
        layout_case{"a_small_channel_leaves_its_share_to_the_big_one",
                    24,
                    80,
                    {60, 3},
                    {15, 3},
                    "  +45 more cards (chan 1: 45)" + taller},
        layout_case{"two_big_channels_share_evenly",
                    24,
                    80,
                    {30, 30},
                    {9, 9},
                    "  +42 more cards (chan 1: 21, chan 2: 21)" + taller},
        layout_case{"one_row_for_cards_counts_them", 4, 80, {10}, {0}, "  +10 more cards" + taller},
        layout_case{"one_row_for_a_single_card_counts_it", 4, 80, {1}, {0}, "  +1 more card" + taller},
        layout_case{"two_rows_for_cards", 6, 80, {10}, {1}, "  +9 more cards" + taller},
        layout_case{"two_rows_hold_the_heading_and_a_single_card", 5, 80, {1}, {1}, ""},
        layout_case{"two_rows_for_two_cards_count_them", 5, 80, {2}, {0}, "  +2 more cards" + taller},
        layout_case{"state_lines_take_all_rows_before_cards", 5, 80, {10, 10, 10}, {0, 0, 0}, ""},
        layout_case{"one_channel_more_than_rows_for_states",
                    5,
                    80,
                    {10, 10, 10, 10},
                    {0, 0, 0, 0},
                    "+2 more channels",
                    2},
        layout_case{
            "more_channels_than_rows", 4, 80, {2, 2, 2, 2, 2}, {0, 0, 0, 0, 0}, "+4 more channels", 1},
        layout_case{"a_single_row_holds_the_header", 1, 80, {3}, {0}, "", 0},
        layout_case{"narrow_terminal_cuts_every_line", 24, 30, {40}, {19}, "  +21 more cards" + taller},
        layout_case{"tall_and_wide", 200, 250, {60, 60}, {60, 60}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The server name is the last part of the state line and so the part a narrow terminal cuts. Here
// the text ahead of it takes 57 columns and the name 30, so it is cut at all the widths tried.
TEST(table_layout_lines, cut_a_server_name_of_wide_characters_at_a_character_within_the_columns) {
    auto channels = channels_with({1});
    channels[0].server = "定位服务器定位服务器定位服务器";
    // Stepping by one column makes the room left for the name both even and odd. At 60 columns two
    // are left and hold one character; at 61 three are left and still hold one, with a column
    // unused.
    for (int cols = 60; cols <= 80; ++cols) {
        const auto lines = zebhost::table_layout(channels, 0, screen_size{24, cols});
        // Two columns a character: what is left of the server is whole characters.
        const std::string &state = lines[1];
        // Nothing set current in channels_with(), and the line is still expected to read "ok".
        // That word marks where the server begins.
        const std::size_t at = state.find("ok  ");
        ASSERT_NE(at, std::string::npos) << state;
        // The 4 is the length of "ok  ". The characters of this name take three bytes each, so a
        // remainder would mean one was cut in the middle.
        EXPECT_EQ((state.size() - at - 4) % 3, 0u) << state;
        // Turns the name's bytes into columns, three bytes for two columns, and adds the plain
        // text before it, where a byte is a column.
        EXPECT_LE(at + 4 + (state.size() - at - 4) / 3 * 2, static_cast<std::size_t>(cols - 1)) << state;
    }
}

// The request follows the answer count directly, ahead of the status. Up to "24.8 days" the line
// is 71 columns long and fits the 79 available; with the status in front of it the wait would be
// cut off.
TEST(table_layout_lines, say_when_the_next_request_goes_out_on_an_80_column_terminal) {
    auto channels = channels_with({1});
    channels[0].link = "open, no answer yet";
    channels[0].current = "no answer in 2 s";
    // The whole text with its date does not fit behind the long link state, so the check asks for
    // the wait alone.
    channels[0].next_request = "in 24.8 days, at 2027-01-18T09:12:00";
    const auto lines = zebhost::table_layout(channels, 0, screen_size{24, 80});
    EXPECT_NE(lines[1].find("next request in 24.8 days"), std::string::npos) << lines[1];
}

TEST(table_layout_lines, show_a_cards_channel_id_x_y_and_age_in_their_columns) {
    auto channels = channels_with({1});
    channels[0].number = 3;
    channels[0].cards[0] = table_card{4097, "37.64", "-0.5", "12.3s"};
    const auto lines = zebhost::table_layout(channels, 0, screen_size{24, 80});
    // Header, state line, heading and one card row: the exact count keeps the fixed indexes below
    // valid.
    ASSERT_EQ(lines.size(), 4u);
    // Heading and row are compared as whole strings because the alignment is what counts. Both use
    // right-aligned columns of 6, 11, 15, 15 and 9 characters.
    EXPECT_EQ(lines[2], "  chan       card              x              y      age");
    EXPECT_EQ(lines[3], "     3       4097          37.64           -0.5    12.3s");
}

// The live table as a terminal gets it, from the readings it is given.
TEST(live_table, shows_each_cards_age_and_a_far_off_request_from_the_readings) {
    // A temporary file stands in for the terminal, so that what the console draws can be read
    // back.
    std::FILE *screen = std::tmpfile();
    ASSERT_NE(screen, nullptr);
    zebhost::console::options opts;
    opts.mode = zebhost::output_mode::table;
    opts.out = screen;
    zebhost::console table(opts);
    const int64_t now_ms = zebhost::wall_ms();
    // Channel 1 has a request far off and two cards, one written and one not. Channel 2 leaves its
    // request time unset, so that its line shows the status instead.
    zebhost::channel_reading waiting, asking;
    waiting.number = 1;
    waiting.link = "up";
    // Five hours and a half minute: "5.0 h" however slow the test runs.
    waiting.next_request_ms = now_ms + 18'030'000;
    // Written a minute from now, by a clock set ahead: no age yet.
    waiting.cards = {{101, 12.5f, 3.25f, 2, static_cast<double>(now_ms) / 1000 + 60}, {102, {}, {}, 0, -1}};
    // Times differ in unit above: the request is in milliseconds, while a card's write time is in
    // seconds, hence the division by 1000. A write time of -1 means not written yet.
    asking.number = 2;
    asking.link = "up";
    // The readings reach the table through this callback, so it has to be attached before tick().
    // It captures both by reference and returns copies, so they must still exist when it is
    // called.
    table.attach([&] { return std::vector<zebhost::channel_reading>{waiting, asking}; });
    table.tick();
    // The same stream is now read after being written; C requires a flush or a repositioning in
    // between, and rewind() also puts the reading at the start.
    std::fflush(screen);
    std::rewind(screen);
    std::string drawn;
    char buf[4096];
    // Reads until fread() returns 0 and appends exactly the n bytes it got, so the text may be
    // longer than the buffer.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, screen)) > 0;) drawn.append(buf, n);
    std::fclose(screen);
    // The text is searched rather than compared whole, and stops at "at ", because the time after
    // it depends on the clock and the zone of the machine.
    EXPECT_NE(drawn.find("chan 1  link up  answers 0  next request in 5.0 h, at "), std::string::npos)
        << drawn;
    EXPECT_NE(drawn.find("chan 2  link up  answers 0  status none"), std::string::npos) << drawn;
    // The write time lies 60 seconds ahead, and the age shows as 0.0s instead of a negative
    // number. The newline in the text checks that the age ends the row.
    EXPECT_NE(drawn.find("     1        101           12.5           3.25     0.0s\n"), std::string::npos)
        << drawn;
    // A card with neither coordinate nor a write time keeps its row, with a dash in each of the
    // three columns.
    EXPECT_NE(drawn.find("     1        102              -              -        -\n"), std::string::npos)
        << drawn;
}

// The wait is given relative to a fixed now, so a case does not depend on the day the test runs.
// It may be negative for a request already due.
struct next_request_case {
    const char *name;
    int64_t left_ms;
    const char *text;
};

void PrintTo(const next_request_case &c, std::ostream *os) {
    *os << c.name;
}

class next_request_text : public ::testing::TestWithParam<next_request_case> {};

// The time of day while the request is due within 20 hours, the date too beyond.
TEST_P(next_request_text, says_how_long_and_when) {
    // The expected texts are in UTC, so the zone has to be set before the time is formatted and
    // the object kept until the end of the test.
    const uwb_test::time_zone utc("UTC0");
    // The 64-bit type comes before the multiplication: the product is about 1.8e12, beyond the
    // range of 32 bits.
    const int64_t now_ms = int64_t{1798761600} * 1000;  // 2027-01-01T00:00:00 UTC
    EXPECT_EQ(zebhost::next_request_text(now_ms + GetParam().left_ms, now_ms), GetParam().text);
}

// 72,000,000 ms are exactly 20 hours and still show the time alone; one second more adds the date,
// though both waits round to 20.0 h. A request 5 s overdue waits 0 s but keeps its true time,
// 23:59:55. 2,142,720,000 ms are 24.8 days, that is 24 days and 19 h 12 min.
INSTANTIATE_TEST_SUITE_P(
    cases, next_request_text,
    ::testing::Values(next_request_case{"five_minutes_off", 300'000, "in 5 min, at 00:05:00"},
                      next_request_case{"twenty_hours_off_the_time_alone", 72'000'000,
                                        "in 20.0 h, at 20:00:00"},
                      next_request_case{"a_second_past_twenty_hours_with_the_date", 72'001'000,
                                        "in 20.0 h, at 2027-01-01T20:00:01"},
                      next_request_case{"already_due_reads_as_no_wait", -5'000, "in 0 s, at 23:59:55"},
                      next_request_case{"days_off", 2'142'720'000, "in 24.8 days, at 2027-01-25T19:12:00"}),
    [](const auto &info) { return std::string(info.param.name); });

struct age_case {
    const char *name;
    // Seconds since the epoch. A negative write time means no write at all, while 0 is a valid
    // time and must give an age.
    double written_s, now_s;
    const char *text;
};

void PrintTo(const age_case &c, std::ostream *os) {
    *os << c.name;
}

class card_age : public ::testing::TestWithParam<age_case> {};

TEST_P(card_age, is_the_seconds_since_the_last_write_or_a_dash) {
    EXPECT_EQ(zebhost::age_text(GetParam().written_s, GetParam().now_s), GetParam().text);
}

// 1.25 and 125.25 are exact in binary and lie halfway between two tenths; rounding to the even
// digit gives 1.2 and 125.2. A write at 1002 seen at 1000 would be -2 s and is held at 0.0s.
INSTANTIATE_TEST_SUITE_P(cases, card_age,
                         ::testing::Values(age_case{"never_written", -1, 1000, "-"},
                                           age_case{"written_at_the_epoch_itself", 0, 1.25, "1.2s"},
                                           age_case{"written_just_now", 999.6, 1000, "0.4s"},
                                           age_case{"minutes_ago", 1000, 1125.25, "125.2s"},
                                           age_case{"a_clock_set_back_reads_as_no_age", 1002, 1000, "0.0s"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct fit_case {
    const char *name;
    const char *text;
    // Counts terminal columns, not bytes: "中文" is six bytes long but fits in four columns.
    std::size_t cols;
    const char *fitted;
};

void PrintTo(const fit_case &c, std::ostream *os) {
    *os << c.name;
}

class fit_columns_cases : public ::testing::TestWithParam<fit_case> {};

// The result must be a prefix of the text, cut between characters; it is not padded when a wide
// character leaves a column unused.
TEST_P(fit_columns_cases, keep_whole_characters_within_the_columns) {
    EXPECT_EQ(fit_columns(GetParam().text, GetParam().cols), GetParam().fitted);
}

// Broken UTF-8 must neither be dropped nor swallow its neighbours: a byte that starts no complete
// character takes one column by itself. In "\xe4\xc0\x80" the second byte is no continuation byte,
// so \xe4 stands alone and the cut comes after it. The literal "\xe4" "AB" is in two pieces
// because a hex escape would otherwise take A and B as further digits.
INSTANTIATE_TEST_SUITE_P(
    cases, fit_columns_cases,
    ::testing::Values(fit_case{"one_column_short_is_cut", "abc", 2, "ab"},
                      fit_case{"a_text_that_fits_is_kept", "abc", 3, "abc"},
                      fit_case{"no_columns_leave_nothing", "abc", 0, ""},
                      fit_case{"a_two_byte_character_stays_whole", "a\xc3\xa9z", 2, "a\xc3\xa9"},
                      fit_case{"a_wide_character_one_column_short_goes", "a中b", 2, "a"},
                      fit_case{"a_wide_character_that_fits_is_kept", "a中b", 3, "a中"},
                      fit_case{"two_wide_characters_in_four_columns", "中文", 4, "中文"},
                      fit_case{"an_ellipsis_takes_one_column", "\xe2\x80\xa6x", 1, "\xe2\x80\xa6"},
                      fit_case{"a_stray_byte_takes_one_column", "\xff\xfe", 1, "\xff"},
                      fit_case{"a_character_cut_at_the_end_takes_one_column", "a\xe4\xb8", 2, "a\xe4"},
                      fit_case{"a_lead_byte_without_its_rest_takes_one_column",
                               "\xe4"
                               "AB",
                               2,
                               "\xe4"
                               "A"},
                      fit_case{"a_lone_lead_byte_at_the_end", "\xc3", 1, "\xc3"},
                      fit_case{"a_stray_continuation_byte_takes_one_column", "\x80\x80", 1, "\x80"},
                      fit_case{"an_overlong_encoding_is_one_column", "\xc0\x80x", 1, "\xc0\x80"},
                      fit_case{"a_lead_byte_before_an_overlong_one", "\xe4\xc0\x80", 1, "\xe4"}),
    [](const auto &info) { return std::string(info.param.name); });

// A code point as UTF-8.
std::string utf8_of(char32_t cp) {
    // Expects a valid code point; surrogates and values above 0x10ffff are not checked for, and
    // the table below has none.
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Two bytes hold 5 + 6 bits: 0x7ff, the last to fit, becomes df bf.
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        // Three bytes hold 4 + 6 + 6 bits: 0x4e2d becomes e4 b8 ad. The mask 0x3f keeps the higher
        // bits out of a continuation byte.
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        // Four bytes hold 3 + 6 + 6 + 6 bits: 0x1f600 becomes f0 9f 98 80.
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

struct width_case {
    const char *name;
    char32_t cp;
    // Either 1 or 2. It must not be 0, since the test subtracts one from this unsigned value.
    std::size_t columns;
};

void PrintTo(const width_case &c, std::ostream *os) {
    *os << c.name;
}

class character_columns : public ::testing::TestWithParam<width_case> {};

// A wide character does not fit one column and fits two; a narrow one fits one.
TEST_P(character_columns, take_one_or_two_columns) {
    const std::string c = utf8_of(GetParam().cp);
    // The "x" behind the character shows that cutting stops at the first character that does not
    // fit: for a wide one a column is free here, yet the narrow "x" must not move up into it.
    EXPECT_EQ(fit_columns(c + "x", GetParam().columns - 1), "");
    // With exactly its own width the character stays and the "x" goes; the next check gives one
    // column more and both stay.
    EXPECT_EQ(fit_columns(c + "x", GetParam().columns), c);
    EXPECT_EQ(fit_columns(c + "x", GetParam().columns + 1), c + "x");
}

// Each range of wide characters from its first to its last, beside its neighbours.
INSTANTIATE_TEST_SUITE_P(
    edges, character_columns,
    ::testing::Values(
        width_case{"before_hangul_jamo", 0x10ff, 1}, width_case{"first_hangul_jamo", 0x1100, 2},
        width_case{"last_wide_hangul_jamo", 0x115f, 2}, width_case{"after_the_wide_jamo", 0x1160, 1},
        width_case{"before_the_cjk_radicals", 0x2e7f, 1}, width_case{"first_cjk_radical", 0x2e80, 2},
        width_case{"cjk_ideograph", 0x4e2d, 2}, width_case{"last_yi_radical", 0xa4cf, 2},
        width_case{"after_the_yi_radicals", 0xa4d0, 1}, width_case{"before_the_hangul_syllables", 0xabff, 1},
        width_case{"first_hangul_syllable", 0xac00, 2}, width_case{"last_hangul_syllable", 0xd7a3, 2},
        width_case{"after_the_hangul_syllables", 0xd7a4, 1}, width_case{"last_private_use", 0xf8ff, 1},
        width_case{"first_compatibility_ideograph", 0xf900, 2},
        width_case{"last_compatibility_ideograph", 0xfaff, 2}, width_case{"after_them", 0xfb00, 1},
        width_case{"before_the_vertical_forms", 0xfe2f, 1},
        width_case{"first_cjk_compatibility_form", 0xfe30, 2}, width_case{"last_small_form", 0xfe4f, 2},
        width_case{"after_the_small_forms", 0xfe50, 1}, width_case{"before_the_full_width_forms", 0xfeff, 1},
        width_case{"first_full_width_form", 0xff00, 2}, width_case{"last_full_width_form", 0xff60, 2},
        width_case{"first_half_width_form", 0xff61, 1}, width_case{"before_the_full_width_signs", 0xffdf, 1},
        width_case{"full_width_cent_sign", 0xffe0, 2}, width_case{"full_width_won_sign", 0xffe6, 2},
        width_case{"after_the_full_width_signs", 0xffe7, 1},
        width_case{"an_emoji_past_the_plane", 0x1f600, 1}, width_case{"last_of_plane_one", 0x1ffff, 1},
        width_case{"first_of_plane_two", 0x20000, 2}, width_case{"last_wide_of_plane_three", 0x3fffd, 2},
        width_case{"past_plane_three", 0x3fffe, 1}, width_case{"last_two_byte_character", 0x7ff, 1},
        width_case{"first_three_byte_character", 0x800, 1},
        width_case{"last_three_byte_character", 0xfffd, 1},
        width_case{"first_four_byte_character", 0x10000, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Varies the status points and the current problem; the rest of the line is the same for all cases
// and is put around the expected part by the test.
struct state_case {
    const char *name;
    std::vector<zebhost::status_view> status;
    std::string current;
    std::string shown;  // the part between "answers 3  " and the server
};

void PrintTo(const state_case &c, std::ostream *os) {
    *os << c.name;
}

class channel_state_line : public ::testing::TestWithParam<state_case> {};

TEST_P(channel_state_line, labels_the_status_points_and_names_a_problem) {
    table_channel c;
    c.number = 2;
    c.server = "10.0.0.5:80";
    c.link = "connecting";
    c.answers = 3;
    c.taken = 3;
    c.status = GetParam().status;
    c.current = GetParam().current;
    // The whole line is compared, which also fixes the order of its parts: link, answers, status,
    // problem and, at the end, the server.
    EXPECT_EQ(zebhost::channel_state_line(c),
              "chan 2  link connecting  answers 3  " + GetParam().shown + "  10.0.0.5:80");
}

// Values 0 and 1 carry a label, another value such as 7 stands bare. A missing value shows as a
// dash after the equals sign, a number of -1 as a dash before it. The text "ok" is printed as it
// is, while any other gets "problem: " in front.
INSTANTIATE_TEST_SUITE_P(
    cases, channel_state_line,
    ::testing::Values(state_case{"status_0_is_comm_normal", {{1, 0}}, "ok", "status 1=0 comm normal  ok"},
                      state_case{"status_1_is_comm_abnormal_beside_the_problem",
                                 {{1, 1}},
                                 "no answer in 2 s",
                                 "status 1=1 comm abnormal  problem: no answer in 2 s"},
                      state_case{
                          "a_status_not_yet_written_is_a_dash", {{1, std::nullopt}}, "ok", "status 1=-  ok"},
                      state_case{"a_second_status_point_beside_the_first",
                                 {{1, 0}, {-1, 7}},
                                 "ok",
                                 "status 1=0 comm normal, -=7  ok"},
                      state_case{"no_status_point_says_none", {}, "ok", "status none  ok"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the line per answer ---------------------------------------------------------------------

struct answer_line_case {
    const char *name;
    // The count the answer reports, set apart from the points: in "two_cards" it is 2 while one
    // card has points, giving "2 cards, 1 mapped".
    uint32_t cards;
    int written_cards;  // cards 101, 102, ... written with x = i + 0.5 and y = -i
    bool y_only;        // each card's y alone
    std::string line;
};

void PrintTo(const answer_line_case &c, std::ostream *os) {
    *os << c.name;
}

class answer_line : public ::testing::TestWithParam<answer_line_case> {};

TEST_P(answer_line, counts_the_cards_and_names_at_most_five) {
    const answer_line_case &c = GetParam();
    zebhost::answer_record answer;
    answer.channel = 2;
    answer.answer = 7;
    answer.cards = c.cards;
    for (int i = 0; i < c.written_cards; ++i) {
        // The third value is the card and the fourth the axis, 1 for x and 2 for y. Leaving out
        // the x point must give "x=-" in the line.
        if (!c.y_only) answer.points.push_back({2 * i + 1, 10, 101 + i, 1, static_cast<float>(i) + 0.5f});
        // The integer is negated before the conversion, so card 101 gets plain 0; negating a float
        // zero would give -0.
        answer.points.push_back({2 * i + 2, 11, 101 + i, 2, static_cast<float>(-i)});
    }
    // The caller provides the room for the line, sized by the constant that belongs to
    // answer_line().
    char buf[zebhost::answer_line_room];
    EXPECT_EQ(zebhost::answer_line(answer, buf), "chan 2 answer 7: " + c.line);
}

// Mapped counts cards that have points, not points: five cards with x and y make 10 points. Up to
// five cards are named; with six the last is given as "(+1 more)" while the counts before it still
// include it.
INSTANTIATE_TEST_SUITE_P(
    cases, answer_line,
    ::testing::Values(
        answer_line_case{"no_card", 0, 0, false, "0 cards, 0 mapped, 0 points written"},
        answer_line_case{"one_card_one_point", 1, 1, true, "1 card, 1 mapped, 1 point written; 101 x=- y=0"},
        answer_line_case{"two_cards", 2, 1, false, "2 cards, 1 mapped, 2 points written; 101 x=0.5 y=0"},
        answer_line_case{
            "five_cards_all_named", 5, 5, false,
            "5 cards, 5 mapped, 10 points written; 101 x=0.5 y=0, 102 x=1.5 y=-1, 103 x=2.5 y=-2, "
            "104 x=3.5 y=-3, 105 x=4.5 y=-4"},
        answer_line_case{
            "six_cards_the_sixth_counted", 6, 6, false,
            "6 cards, 6 mapped, 12 points written; 101 x=0.5 y=0, 102 x=1.5 y=-1, 103 x=2.5 y=-2, "
            "104 x=3.5 y=-3, 105 x=4.5 y=-4 (+1 more)"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- --output ndjson ----------------------------------------------------------------------

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

TEST(answer_ndjson, is_one_line_of_valid_json_with_null_for_what_json_cannot_hold) {
    const float inf = std::numeric_limits<float>::infinity();
    // Besides plain numbers these are values that strain the text form: the smallest and the
    // largest finite float, a negative zero, 0.1f with no exact decimal form, and three that JSON
    // has no number for.
    const std::vector<float> values = {12.5f,  -0.0f,         0.1f, 1e-45f, 3.4028235e38f,
                                       -7.25f, std::nanf(""), inf,  -inf};
    zebhost::answer_record answer;
    answer.channel = 3;
    // Up to 2 to the 53rd a double holds all integers exactly, so the count survives a parser that
    // reads numbers as doubles.
    answer.answer = uint64_t{1} << 53;
    answer.head.status = 200;
    answer.cards = 5;
    answer.round_trip = std::chrono::microseconds(1250);
    // Two points make a card: i = 0 and 1 are card 101 on axes 1 and 2, and i = 8 begins card 105,
    // which gives the five cards set above. Points 1 and 3 are marked as not coming from a number.
    for (std::size_t i = 0; i < values.size(); ++i)
        answer.points.push_back({static_cast<int32_t>(i + 1), static_cast<int32_t>(10 + i),
                                 static_cast<int32_t>(101 + i / 2), static_cast<int32_t>(1 + i % 2),
                                 values[i], i != 1 && i != 3});
    answer.points[1].member = zebhost::member_kind::string;  // point 3 cannot tell
    std::string out = "kept ";
    zebhost::answer_ndjson(out, "2026-12-23T04:17:41.123+00:00", answer);

    // A failed check must end the test, as the next line cuts off these five characters.
    ASSERT_EQ(out.rfind("kept ", 0), 0u) << "appends to what the buffer holds";
    const std::string line = out.substr(5);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The root owns the parsed tree. The pointers taken from it below are borrowed and end with
    // it.
    json_ptr root(cJSON_Parse(line.c_str()), cJSON_Delete);
    ASSERT_TRUE(root) << line;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "time")),
                 "2026-12-23T04:17:41.123+00:00");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(root.get(), "channel")->valuedouble, 3);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "type")), "answer");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(root.get(), "answer")->valuedouble, 9007199254740992.0);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(root.get(), "status")->valueint, 200);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(root.get(), "cards")->valueint, 5);
    // 1250 microseconds have to come out as a fraction of a millisecond, not cut to 1.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(root.get(), "round_trip_ms")->valuedouble, 1.25);
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(root.get(), "points");
    ASSERT_EQ(cJSON_GetArraySize(list), static_cast<int>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const cJSON *p = cJSON_GetArrayItem(list, static_cast<int>(i));
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(p, "appno")->valueint, static_cast<int>(10 + i));
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(p, "card")->valueint, static_cast<int>(101 + i / 2));
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(p, "axis")->valueint, static_cast<int>(1 + i % 2));
        // The flag tells where a value came from and is independent of the value: the NaN and the
        // infinities are still marked as numbers here.
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(p, "number")), i != 1 && i != 3) << i;
        const cJSON *member = cJSON_GetObjectItemCaseSensitive(p, "member");
        // The kind of the source member is written where it is known. Point 3 is no number either
        // but has no kind set, so the key is left out and not written as null.
        if (i == 1)
            EXPECT_STREQ(cJSON_GetStringValue(member), "string");
        else
            EXPECT_EQ(member, nullptr) << i;
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(p, "value");
        if (std::isfinite(values[i])) {
            ASSERT_TRUE(cJSON_IsNumber(v)) << i;
            // The value is narrowed back to float before comparing: the text has to carry enough
            // digits to give the same float again, though not the same double.
            EXPECT_EQ(static_cast<float>(v->valuedouble), values[i]) << i;
        } else {
            EXPECT_TRUE(cJSON_IsNull(v)) << i;
        }
    }
}

// A round trip that was not measured is written as null, and the list of points stays as an empty
// array, so a reader finds the same keys in each answer. Comparing the whole text also fixes their
// order.
TEST(answer_ndjson, an_answer_that_wrote_nothing_has_an_empty_list) {
    zebhost::answer_record answer;
    answer.channel = 1;
    answer.answer = 1;
    answer.head.status = 200;
    std::string out;
    zebhost::answer_ndjson(out, "t", answer);
    EXPECT_EQ(
        out,
        R"({"type":"answer","time":"t","channel":1,"answer":1,"status":200,"cards":0,"round_trip_ms":null,)"
        R"("points":[]})");
}

struct event_case {
    const char *name;
    zebhost::channel_event event;
    // The whole expected object, including the time made from the event's milliseconds.
    std::string json;  // after the time
};

void PrintTo(const event_case &c, std::ostream *os) {
    *os << c.name;
}

class event_ndjson : public ::testing::TestWithParam<event_case> {};

TEST_P(event_ndjson, is_one_object_with_its_type_and_its_text_escaped) {
    // The time carries its offset, so the zone is fixed to make it end in +00:00.
    const uwb_test::time_zone utc("UTC0");
    std::string out;
    zebhost::event_ndjson(out, GetParam().event);
    EXPECT_EQ(out, GetParam().json);
}

// 1250 ms after the epoch reads 00:00:01.250. The quotes and the line break in the first text must
// be escaped, which keeps the object on one line. An empty kind drops the key altogether.
INSTANTIATE_TEST_SUITE_P(
    events, event_ndjson,
    ::testing::Values(
        event_case{"a_problem_starts",
                   {zebhost::channel_event_type::problem_start, 2, 1250, "status_404", "a \"404\"\nline"},
                   R"({"type":"problem_start","time":"1970-01-01T00:00:01.250+00:00","channel":2,)"
                   R"("kind":"status_404","text":"a \"404\"\u000aline"})"},
        event_case{"a_problem_clears",
                   {zebhost::channel_event_type::problem_clear, 1, 0, "refused", "cleared"},
                   R"({"type":"problem_clear","time":"1970-01-01T00:00:00.000+00:00","channel":1,)"
                   R"("kind":"refused","text":"cleared"})"},
        event_case{"a_close_has_no_kind",
                   {zebhost::channel_event_type::close, 1, 0, "", "closed by the server"},
                   R"({"type":"close","time":"1970-01-01T00:00:00.000+00:00","channel":1,)"
                   R"("text":"closed by the server"})"}),
    [](const auto &info) { return std::string(info.param.name); });

// What is left at exit, as the dump and the summary read it: channel 1 with a
// mapped point written, one never written, an unmapped one and a value that
// is no finite number; channel 2 with more problems than the summary shows.
std::vector<zebhost::channel_reading> end_of_run() {
    zebhost::channel_reading one;
    one.number = 1;
    one.server = "192.0.2.5:8080";
    one.answers = 4;
    one.taken = 4;
    // The values are the point number, card, axis, value and count of writes. A point without a
    // number is unmapped; a mapped one not yet written has no value and 0 writes, whereas the NaN
    // counts as written once.
    one.points = {{1, 101, 1, 12.5f, 4},
                  {2, 101, 2, std::nullopt, 0},
                  {std::nullopt, 102, 1, std::nullopt, 0},
                  {3, 103, 1, std::numeric_limits<float>::quiet_NaN(), 1}};
    // The flag on the first status makes its label say that no values arrive although the status
    // is normal. The second has neither number nor value.
    one.status = {{7, 0, true}, {-1, std::nullopt, false}};
    zebhost::channel_reading two;
    two.number = 2;
    // The control character in the name shows whether the summary prints it as visible text.
    two.server = "srv\x1b:80";
    two.answers = 3;
    two.taken = 3;
    two.points = {{4, 201, 1, 0.0f, 3}};
    two.status = {{8, 1, false}};
    // Out of time order, as a diagnosis keeps them: by when each first came.
    for (int i = 0; i < 7; ++i)
        two.diagnosis.push_back({"k" + std::to_string(i), "text " + std::to_string(i),
                                 static_cast<uint64_t>(i + 1), "T" + std::to_string(i), i != 5,
                                 int64_t{1000} * ((i * 5) % 7), int64_t{1000} * i});
    // Problem k of channel 2 has count k + 1 and last came at (k * 5) % 7 seconds, so the order by
    // last time differs from the stored one. Only k5 is no longer active.
    return {one, two};
}

TEST(end_of_run, dump_holds_every_point_status_and_problem) {
    // Works on plain readings without a console object. The texts below then show that a point not
    // written and a NaN both have the value null and are told apart by value_text and the writes.
    const std::string dump = zebhost::console::dump_json(end_of_run());
    EXPECT_NE(
        dump.find(
            R"({"number":1,"answers":4,"taken":4,"points":[{"appno":1,"card":101,"axis":1,"value":12.5,"writes":4},)"
            R"({"appno":2,"card":101,"axis":2,"value":null,"writes":0},)"
            R"({"appno":null,"card":102,"axis":1,"value":null,"writes":0},)"
            R"({"appno":3,"card":103,"axis":1,"value":null,"value_text":"nan","writes":1}],)"
            R"("status":[{"appno":7,"value":0,"label":"comm normal, yet no values arrive"},)"
            R"({"appno":null,"value":null,"label":null}],"problems":[]})"),
        std::string::npos)
        << dump;
    EXPECT_NE(dump.find(R"("status":[{"appno":8,"value":1,"label":"comm abnormal"}])"), std::string::npos)
        << dump;
    // The expected time comes from iso_time() itself, so the check holds in whatever zone the test
    // runs.
    EXPECT_NE(dump.find(R"({"kind":"k5","text":"text 5","count":6,"first":")" + zebhost::iso_time(5000) +
                        R"(","last":"T5","active":false})"),
              std::string::npos)
        << dump;
    cJSON *parsed = cJSON_Parse(dump.c_str());
    ASSERT_NE(parsed, nullptr) << dump;
    const cJSON *problems =
        cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(parsed, "channels"), 1), "problems");
    // The dump keeps all seven problems, while the summary of the same readings stops at five.
    EXPECT_EQ(cJSON_GetArraySize(problems), 7);
    // The tree is freed by hand, so the checks between the parse and this line should stay EXPECT:
    // a failed ASSERT would return and leak it.
    cJSON_Delete(parsed);
}

TEST(end_of_run, summary_counts_mapped_points_and_shows_the_latest_problems_last) {
    const zebhost::console out(zebhost::console::options{});
    const std::vector<std::string> lines = out.summary_lines(end_of_run());
    // The header, two lines for channel 1, then the line of channel 2 with five problems.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_NE(lines[0].find(": 7 answers"), std::string::npos) << lines[0];
    // Three of channel 1's four points have a number and count as mapped; two of these were
    // written, the one holding NaN included.
    EXPECT_EQ(lines[1], "chan 1  192.0.2.5:8080  4 answers  2 of 3 mapped points written");
    EXPECT_EQ(lines[2], "  no problems seen");
    // Only the start is compared. The escape character must appear as the four characters \x1b and
    // not reach the terminal as a control code.
    EXPECT_EQ(lines[3].rfind("chan 2  srv\\x1b:80  3 answers  1 of 1 mapped points written", 0), 0u)
        << lines[3];
    // last_ms of k0..k6: 0, 5, 3, 1, 6, 4, 2 s; the two earliest drop out.
    const char *order[] = {"  problem (7x, last T6): text 6", "  problem (3x, last T2): text 2",
                           "  problem, cleared (6x, last T5): text 5", "  problem (2x, last T1): text 1",
                           "  problem (5x, last T4): text 4"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[4 + i], order[i]);
}

// The summary names the latest five problems of a channel: five of five, five of six.
TEST(end_of_run, summary_shows_five_problems_whole_and_the_latest_five_of_six) {
    // Both runs must give seven lines: header, channel and five problems. With five the first
    // shown is text 0; with six it is text 1, as the oldest drops out.
    for (const int problems : {5, 6}) {
        zebhost::channel_reading r;
        r.number = 1;
        r.server = "192.0.2.5:8080";
        for (int i = 0; i < problems; ++i)
            r.diagnosis.push_back({"k", "text " + std::to_string(i), 1, "T", true, int64_t{1000} * i});
        const zebhost::console out(zebhost::console::options{});
        const std::vector<std::string> lines = out.summary_lines({r});
        ASSERT_EQ(lines.size(), 7u) << problems << " problems";
        EXPECT_EQ(lines[2], "  problem (1x, last T): text " + std::to_string(problems - 5)) << problems;
        EXPECT_EQ(lines[6], "  problem (1x, last T): text " + std::to_string(problems - 1)) << problems;
    }
}

// A site whose values are all strings has every point written, as 0: the
// summary says so beside the count, per channel.
TEST(end_of_run, summary_says_how_many_points_were_written_as_0_from_strings) {
    using zebhost::value_source;
    // Channel, answers and taken come first, then the source of each point. The y of card 101 came
    // from a real number, so one point of the two is to be reported.
    zebhost::channel_end one{
        1, 4, 4, {{101, 'x', value_source::not_number}, {101, 'y', value_source::number}}, "ok"};
    zebhost::channel_end two{2, 3, 3, {{201, 'x', value_source::number}}, "ok"};
    const zebhost::console out(zebhost::console::options{});
    // The ends are passed in the reverse order of the readings, so the result is right only if
    // they are matched by channel number and not by position.
    const std::vector<std::string> lines = out.summary_lines(end_of_run(), {two, one});
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1],
              "chan 1  192.0.2.5:8080  4 answers  2 of 3 mapped points written, 1 of them as 0 from "
              "values that are not JSON numbers");
    EXPECT_EQ(lines[3].rfind("chan 2  srv\\x1b:80  3 answers  1 of 1 mapped points written", 0), 0u)
        << lines[3];
    // A channel whose points all came from numbers must not get the addition, not even with a
    // count of 0.
    EXPECT_EQ(lines[3].find("as 0"), std::string::npos) << lines[3];
}

}  // namespace

namespace {

// An answer is every response the plug-in framed: where it took fewer, the
// lines say how many it took, and one answer is one.
TEST(answers_counted, say_how_many_were_taken_where_some_were_refused) {
    zebhost::channel_reading c;
    c.number = 1;
    c.server = "192.0.2.5:8080";
    c.answers = 62;
    c.taken = 38;
    c.link = "up";
    zebhost::table_channel line;
    // Copies the part both types share and nothing more; the members that table_channel adds keep
    // their defaults.
    static_cast<zebhost::channel_facts &>(line) = c;
    EXPECT_NE(zebhost::channel_state_line(line).find("answers 62 (38 taken)"), std::string::npos);
    const zebhost::console out(zebhost::console::options{});
    const std::vector<std::string> lines = out.summary_lines({c});
    ASSERT_GE(lines.size(), 2u);
    // The header adds up answers and taken over the channels, here one, and names the second count
    // because it is smaller.
    EXPECT_NE(lines[0].find(": 62 answers, 38 taken"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("  62 answers, 38 taken  "), std::string::npos) << lines[1];
    // With both counts equal the taken part disappears, and a count of one takes the singular.
    c.answers = c.taken = 1;
    EXPECT_NE(out.summary_lines({c})[1].find("  1 answer  "), std::string::npos) << out.summary_lines({c})[1];
}

}  // namespace
