// How zebhost shows the plug-in's bytes: GBK as UTF-8 with undecodable bytes
// escaped, control bytes escaped in log text, traffic as printable ASCII;
// outside texts in messages as one bounded line; configuration texts in GBK.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/time_zone.hpp"
#include "tools/zebhost/text/text.hpp"

namespace {

// One row of the text suite: a converter, the bytes it is given and the exact bytes it must
// return. Keeping the converter in the row lets one test body serve every function that turns text
// into text.
struct text_case {
    // Doubles as the gtest test name through the lambda at the end of each instantiation, so it
    // may hold only letters, digits and underscores and must be unique within its instantiation.
    const char *name;
    // A plain function pointer, so default arguments do not carry over. A converter that takes a
    // bound needs a one-argument wrapper such as shown or shown_in_10 to fit here.
    std::string (*convert)(std::string_view);
    // A std::string rather than a C string because some inputs hold a NUL byte. Those rows give
    // the length themselves: std::string("x\x01\x7f\0y", 5) keeps all five bytes, where the
    // literal alone would end at the third.
    std::string in;
    std::string out;
};

// gtest finds PrintTo by argument-dependent lookup, so it must stay in the same namespace as
// text_case. A failing row is then reported by its name instead of a dump of the object's bytes.
void PrintTo(const text_case &c, std::ostream *os) {
    *os << c.name;
}

// Both instantiations below, cases and edges, feed this one fixture. The differing prefixes keep
// their test names apart.
class zebhost_text : public ::testing::TestWithParam<text_case> {};

TEST_P(zebhost_text, shows_the_bytes_as_expected) {
    // Both sides are std::string, so the comparison covers the full length, embedded NUL bytes
    // included.
    EXPECT_EQ(GetParam().convert(GetParam().in), GetParam().out);
}

using zebhost::escape_bytes;
using zebhost::escape_controls;
using zebhost::gbk_to_utf8;
using zebhost::json_quoted;

// Leaves the bound out, so the rows that use it also pin the default one: digits(80) comes back
// whole and digits(81) is cut.
std::string shown(std::string_view text) {
    return zebhost::shown_text(text);
}
// A bound of 10 keeps the rows short. It counts bytes of output after escaping, without the
// ellipsis: "01234567" plus a newline becomes 8 + 2 = 10 bytes and stays whole, while "012345678"
// plus a newline would need 11, so the whole escape is dropped and the ellipsis follows the nine
// digits. A three-byte character at the same place is dropped whole in the same way.
std::string shown_in_10(std::string_view text) {
    return zebhost::shown_text(text, 10);
}
// A text of `n` bytes: digits over and over.
std::string digits(std::size_t n) {
    std::string out;
    // The digit depends only on the position, so digits(80) is exactly the first 80 bytes of
    // digits(81). The row for the cut text relies on this when it expects digits(80) followed by
    // the ellipsis.
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + i % 10);
    return out;
}

// Some literals are split in two because a hex escape in C++ takes in every hex digit that
// follows: "\xba" directly followed by 3 would be read as one escape, \xba3. Keep the split when
// editing such rows. The converters also differ on the backslash: escape_controls leaves it
// single, while escape_bytes and shown_text double it, so that an escape they wrote can be told
// from a backslash that was in the input.
INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_text,
    ::testing::Values(
        // GBK into UTF-8.
        text_case{"gbk_ascii_unchanged", gbk_to_utf8, "chanNo=1, reason: close.", "chanNo=1, reason: close."},
        text_case{"gbk_caption", gbk_to_utf8, "\xbd\xd3\xca\xd5\xca\xfd\xbe\xdd" /* 接收数据 */, "接收数据"},
        text_case{"gbk_full_width_colon", gbk_to_utf8,
                  "UWB\xbf\xa8\xca\xfd\xc1\xbf\xa3\xba"
                  "3" /* UWB卡数量：3 */,
                  "UWB卡数量：3"},
        text_case{"gbk_invalid_byte_shown_and_decoding_goes_on", gbk_to_utf8,
                  "\xff"
                  "a\xc9\xe8\xb1\xb8" /* 0xff, a, 设备 */,
                  "\\xffa设备"},
        text_case{"gbk_character_cut_short_at_the_end", gbk_to_utf8, "ok\xc9", "ok\\xc9"},
        // Log text: controls escaped, UTF-8 kept.
        text_case{"log_line_breaks", escape_controls, "a\r\nb\tc", "a\\r\\nb\\tc"},
        text_case{"log_other_controls", escape_controls, std::string("x\x01\x7f\0y", 5), "x\\x01\\x7f\\x00y"},
        text_case{"log_utf8_kept", escape_controls, "设备 \\ ok", "设备 \\ ok"},
        // Traffic: printable ASCII only.
        text_case{"traffic_http_head", escape_bytes, "HTTP/1.1 200 OK\r\n\r\n{}",
                  "HTTP/1.1 200 OK\\r\\n\\r\\n{}"},
        text_case{"traffic_high_bytes", escape_bytes, "\xbd\xd3~", "\\xbd\\xd3~"},
        text_case{"traffic_backslash_doubled", escape_bytes, "a\\b", "a\\\\b"},
        text_case{"traffic_nul_and_delete", escape_bytes, std::string("\0\x7f", 2), "\\x00\\x7f"},
        // Outside texts in messages: one line, nothing a terminal acts on.
        text_case{"shown_forged_line_and_screen_clear", shown, "abc\nzebhost: forged line\x1b[2J",
                  "abc\\nzebhost: forged line\\x1b[2J"},
        text_case{"shown_utf8_kept", shown, "定位1 ok", "定位1 ok"},
        text_case{"shown_c1_control_as_its_bytes", shown,
                  "a\xc2\x9b"
                  "2Jb" /* U+009B CSI */,
                  "a\\xc2\\x9b2Jb"},
        text_case{"shown_bytes_that_are_no_utf8", shown, "a\xff\xc3(\xed\xa0\x80" /* lone surrogate */,
                  "a\\xff\\xc3(\\xed\\xa0\\x80"},
        text_case{"shown_backslash_doubled", shown, "C:\\n", "C:\\\\n"},
        text_case{"shown_cut_with_an_ellipsis", shown_in_10, "0123456789abc", "0123456789…"},
        text_case{"shown_of_the_bound_not_cut", shown_in_10, "0123456789", "0123456789"},
        text_case{"shown_cut_never_inside_an_escape", shown_in_10, "012345678\n9", "012345678…"},
        text_case{"shown_cut_never_inside_a_character", shown_in_10, "012345678定", "012345678…"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each edge of what is shown as it is and what is escaped, both sides side by side.
INSTANTIATE_TEST_SUITE_P(
    edges, zebhost_text,
    ::testing::Values(
        text_case{"log_unit_separator_escaped", escape_controls,
                  "a\x1f"
                  "b",
                  "a\\x1fb"},
        text_case{"log_space_kept", escape_controls, "a b", "a b"},
        text_case{"log_tilde_kept", escape_controls, "a~b", "a~b"},
        text_case{"log_high_byte_kept_for_utf8", escape_controls, "\x80\xff", "\x80\xff"},
        text_case{"traffic_unit_separator_escaped", escape_bytes,
                  "a\x1f"
                  "b",
                  "a\\x1fb"},
        text_case{"traffic_space_kept", escape_bytes, "a b", "a b"},
        text_case{"traffic_tilde_kept", escape_bytes, "a~b", "a~b"},
        text_case{"traffic_first_high_byte_escaped", escape_bytes, "\x80", "\\x80"},
        text_case{"traffic_line_breaks_by_name", escape_bytes, "\r\n\t", "\\r\\n\\t"},
        // The default bound: 80 bytes whole, 81 cut to 80 with the ellipsis.
        text_case{"shown_80_bytes_kept_whole", shown, digits(80), digits(80)},
        text_case{"shown_81_bytes_cut_to_80", shown, digits(81), digits(80) + "…"},
        text_case{"shown_an_escape_that_ends_on_the_bound_is_kept", shown_in_10, "01234567\n", "01234567\\n"},
        text_case{"shown_unit_separator_escaped", shown,
                  "a\x1f"
                  "b",
                  "a\\x1fb"},
        text_case{"shown_space_and_tilde_kept", shown, " ~", " ~"},
        text_case{"shown_delete_escaped", shown, "a\x7f", "a\\x7f"},
        text_case{"shown_last_c1_control_escaped", shown, "\xc2\x9f", "\\xc2\\x9f"},
        text_case{"shown_no_break_space_kept", shown, "\xc2\xa0", "\xc2\xa0"},
        text_case{"shown_overlong_two_byte_form_escaped", shown, "\xc1\xbf", "\\xc1\\xbf"},
        text_case{"shown_last_two_byte_character_kept", shown, "\xdf\xbf", "\xdf\xbf"},
        text_case{"shown_first_three_byte_character_kept", shown, "\xe0\xa0\x80", "\xe0\xa0\x80"},
        text_case{"shown_overlong_three_byte_form_escaped", shown, "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        text_case{"shown_last_character_before_the_surrogates_kept", shown, "\xed\x9f\xbf", "\xed\x9f\xbf"},
        text_case{"shown_last_three_byte_character_kept", shown, "\xef\xbf\xbf", "\xef\xbf\xbf"},
        text_case{"shown_first_four_byte_character_kept", shown, "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        text_case{"shown_overlong_four_byte_form_escaped", shown, "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        text_case{"shown_last_code_point_kept", shown, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        text_case{"shown_past_the_last_code_point_escaped", shown, "\xf4\x90\x80\x80",
                  "\\xf4\\x90\\x80\\x80"},
        text_case{"shown_lead_byte_past_four_bytes_escaped", shown, "\xf5\x80\x80\x80",
                  "\\xf5\\x80\\x80\\x80"},
        text_case{"shown_continuation_that_is_no_continuation_escaped", shown, "\xe6\xc0\x80",
                  "\\xe6\\xc0\\x80"},
        text_case{"shown_character_cut_short_at_the_end_escaped", shown, "a\xe6\x8e", "a\\xe6\\x8e"},
        // JSON strings: quotes, backslashes and controls escaped, the rest of UTF-8 as it is.
        text_case{"json_quote_and_backslash", json_quoted, "say \"a\\b\"", "\"say \\\"a\\\\b\\\"\""},
        text_case{"json_last_control_escaped", json_quoted, "\x1f", "\"\\u001f\""},
        text_case{"json_space_and_delete_kept", json_quoted, " \x7f", "\" \x7f\""},
        text_case{"json_utf8_kept", json_quoted, "定位\xf4\x8f\xbf\xbf", "\"定位\xf4\x8f\xbf\xbf\""},
        text_case{"json_first_three_byte_character_kept", json_quoted, "\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
        text_case{"json_overlong_form_replaced_byte_by_byte", json_quoted, "\xe0\x9f\xbf",
                  "\"\uFFFD\uFFFD\uFFFD\""},
        text_case{"json_surrogate_replaced", json_quoted, "\xed\xa0\x80x", "\"\uFFFD\uFFFD\uFFFDx\""},
        text_case{"json_last_character_before_the_surrogates_kept", json_quoted, "\xed\x9f\xbf",
                  "\"\xed\x9f\xbf\""},
        text_case{"json_first_four_byte_character_kept", json_quoted, "\xf0\x90\x80\x80",
                  "\"\xf0\x90\x80\x80\""},
        text_case{"json_overlong_four_byte_form_replaced", json_quoted, "\xf0\x8f\xbf\xbf",
                  "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
        text_case{"json_past_the_last_code_point_replaced", json_quoted, "\xf4\x90\x80\x80",
                  "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
        text_case{"json_lead_byte_c1_replaced", json_quoted, "\xc1\xbf", "\"\uFFFD\uFFFD\""},
        text_case{"json_first_two_byte_character_kept", json_quoted, "\xc2\x80", "\"\xc2\x80\""},
        text_case{"json_character_cut_short_replaced", json_quoted, "a\xe6\x8e", "\"a\uFFFD\uFFFD\""}),
    [](const auto &info) { return std::string(info.param.name); });

// One row for the way from UTF-8 into GBK, which can fail: a character may have no GBK form, or
// the input may not be valid UTF-8.
struct gbk_case {
    const char *name;
    std::string utf8;
    // The expected return value of utf8_to_gbk. It also decides what the output string must hold
    // afterwards.
    bool held;
    // Read only when held is true; the refused rows leave it empty.
    std::string gbk;
};

void PrintTo(const gbk_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_to_gbk : public ::testing::TestWithParam<gbk_case> {};

// A refusal covers the whole text, not just the character at fault. The emoji row starts with
// "uwb", which GBK holds, yet the output must not contain even those three letters.
TEST_P(zebhost_to_gbk, converts_what_gbk_holds_and_refuses_the_rest) {
    const gbk_case &c = GetParam();
    // A marker that shows what the call does to its output. On success it must be replaced, not
    // appended to, which the empty row proves by expecting "" afterwards; on failure it must still
    // be there.
    std::string gbk = "untouched";
    EXPECT_EQ(zebhost::utf8_to_gbk(c.utf8, &gbk), c.held);
    EXPECT_EQ(gbk, c.held ? c.gbk : "untouched");
}

// In the task_name row 定 becomes b6 a8, 位 becomes ce bb and the digit stays one ASCII byte. The
// last two rows are refused for their form rather than for a missing character: ff cannot occur in
// UTF-8, and e5 ae is a three-byte character without its third byte.
INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_to_gbk,
    ::testing::Values(gbk_case{"ascii", "SendPeriod", true, "SendPeriod"},
                      gbk_case{"task_name", "定位1", true,
                               "\xb6\xa8\xce\xbb"
                               "1"},
                      gbk_case{"caption", "接收数据", true, "\xbd\xd3\xca\xd5\xca\xfd\xbe\xdd"},
                      gbk_case{"empty", "", true, ""},
                      // What GBK lacks, though GB18030 has it: the converter is GBK proper.
                      gbk_case{"emoji", "uwb\xf0\x9f\x98\x80" /* U+1F600 */, false, ""},
                      gbk_case{"cjk_extension_b", "\xf0\xa0\x80\x80" /* U+20000 */, false, ""},
                      gbk_case{"latin_n_with_grave", "\xc7\xb9" /* U+01F9 */, false, ""},
                      gbk_case{"no_utf8", "a\xff", false, ""},
                      gbk_case{"character_cut_short", "\xe5\xae", false, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- waits and numbers -----------------------------------------------------------------------

struct wait_case {
    const char *name;
    // Signed 64-bit milliseconds: the longest row, 4'294'967'295, is the largest unsigned 32-bit
    // value and would not fit an int32_t.
    int64_t ms;
    const char *text;
};

void PrintTo(const wait_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_wait_text : public ::testing::TestWithParam<wait_case> {};

// The rows change unit at 120 seconds, 120 minutes and 48 hours; hours and days carry one decimal.
// The unit is chosen from the exact wait and the number is rounded afterwards, so 7'199'000 ms,
// which is 119.98 minutes, reads "120 min" and not "2.0 h". Choosing the unit after rounding would
// break the two "just below" rows.
TEST_P(zebhost_wait_text, reads_in_the_unit_that_suits_it) {
    EXPECT_EQ(zebhost::wait_text(GetParam().ms), GetParam().text);
}

// Each unit from its first value to its last, beside the next unit's first.
INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_wait_text,
    ::testing::Values(
        wait_case{"no_wait_in_seconds", 0, "0 s"}, wait_case{"forty_five_seconds", 45'000, "45 s"},
        wait_case{"the_last_wait_in_seconds", 119'000, "119 s"},
        wait_case{"two_minutes_in_minutes", 120'000, "2 min"}, wait_case{"five_minutes", 300'000, "5 min"},
        wait_case{"the_last_minute_below_two_hours", 7'140'000, "119 min"},
        wait_case{"just_below_two_hours_still_in_minutes", 7'199'000, "120 min"},
        wait_case{"two_hours_in_hours", 7'200'000, "2.0 h"}, wait_case{"five_hours", 18'000'000, "5.0 h"},
        wait_case{"twenty_three_and_a_half_hours", 84'600'000, "23.5 h"},
        wait_case{"just_below_two_days_still_in_hours", 172'799'000, "48.0 h"},
        wait_case{"two_days_in_days", 172'800'000, "2.0 days"},
        wait_case{"the_longest_32_bit_wait", 4'294'967'295, "49.7 days"}),
    [](const auto &info) { return std::string(info.param.name); });

struct float_case {
    const char *name;
    // Written with the f suffix in the rows, so the expected digits are those of the float and not
    // of the nearest double.
    float value;
    const char *text;
};

void PrintTo(const float_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_float_text : public ::testing::TestWithParam<float_case> {};

// Both forms must give the same text: format_float writes into the caller's buffer, float_text
// needs none.
TEST_P(zebhost_float_text, is_the_shortest_text_that_reads_back_as_the_same_float) {
    zebhost::float_chars buf;
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_STREQ(zebhost::format_float(GetParam().value, buf), GetParam().text);
    EXPECT_EQ(zebhost::float_text(GetParam().value), GetParam().text);
}

// The rows climb in the number of digits needed, up to nine, which is enough for any float. Near 8
// neighbouring floats lie about 0.00000095 apart, so 8.00001 and 8.000011 read back as the floats
// on either side of the one meant, and only the eighth digit in 8.0000105 names it. Negative zero
// keeps its sign, which a numeric comparison would miss because -0.0f equals 0.0f.
INSTANTIATE_TEST_SUITE_P(cases, zebhost_float_text,
                         ::testing::Values(float_case{"a_tenth_in_one_digit", 0.1f, "0.1"},
                                           float_case{"six_digits", 37.6421f, "37.6421"},
                                           float_case{"seven_digits", 8.000001f, "8.000001"},
                                           float_case{"eight_digits", 8.0000105f, "8.0000105"},
                                           float_case{"nine_digits", 1.00000006e+09f, "1.00000006e+09"},
                                           float_case{"the_largest_float", 3.4028235e38f, "3.4028235e+38"},
                                           float_case{"negative_zero", -0.0f, "-0"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- times ----------------------------------------------------------------------------------

struct zone_case {
    // A POSIX TZ string, whose sign is the reverse of the one in the result: it counts hours west
    // of Greenwich, so "CST-8" gives +08:00 and "NST+3:30" gives -03:30.
    const char *tz;
    // Seconds since the epoch in UTC, then nanoseconds; 7'000'000 ns must read as .007 with its
    // leading zeros.
    timespec at;
    const char *text;
};

// This suite has no name generator, so gtest numbers its tests. The zone and the expected text
// printed here are what identify a failing row.
void PrintTo(const zone_case &c, std::ostream *os) {
    *os << c.tz << " " << c.text;
}

class zebhost_iso_time : public ::testing::TestWithParam<zone_case> {
protected:
    // Built from the row before the test body runs and destroyed after it. GetParam() can be used
    // in this initializer because gtest sets the parameter before it constructs the fixture. The
    // body does not mention the zone, so the expected offsets rest on this member.
    uwb_test::time_zone zone_{GetParam().tz};
};

TEST_P(zebhost_iso_time, is_rfc_3339_with_milliseconds_and_the_offset_in_both_forms) {
    // The caller owns the buffer, and iso8601_room is the size to give it.
    char buf[zebhost::iso8601_room];
    EXPECT_EQ(zebhost::iso8601_time(GetParam().at, buf), GetParam().text);
    EXPECT_EQ(zebhost::iso8601_time(GetParam().at), GetParam().text);
}

// The offsets move the date as well as the hour. 1798761599 is 23:59:59 UTC on the last day of
// 2026, and 5:45 later it is already 2027; the epoch itself falls in 1969 at -03:30. The half and
// three-quarter hours check that the minutes of the offset are written, and with the right sign.
INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_iso_time,
    ::testing::Values(zone_case{"UTC0", {1, 250'000'000}, "1970-01-01T00:00:01.250+00:00"},
                      // Milliseconds are cut, not rounded up into the next second.
                      zone_case{"UTC0", {59, 999'999'999}, "1970-01-01T00:00:59.999+00:00"},
                      zone_case{"CST-8", {1714564800, 7'000'000}, "2024-05-01T20:00:00.007+08:00"},
                      zone_case{"NST+3:30", {0, 0}, "1969-12-31T20:30:00.000-03:30"},
                      zone_case{"NPT-5:45", {1798761599, 0}, "2027-01-01T05:44:59.000+05:45"}));

struct ms_case {
    const char *name;
    // Signed, since times before the epoch are valid input.
    int64_t ms;
    const char *text;
};

void PrintTo(const ms_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_iso_ms : public ::testing::TestWithParam<ms_case> {
protected:
    // Fixes the zone at UTC for every row, so the expected texts do not depend on the machine that
    // runs the test.
    uwb_test::time_zone zone_{"UTC0"};
};

// Times before the epoch must be split by rounding down. -1 ms is second -1 plus 999 ms, hence
// 23:59:59.999, and -1'001 is second -2 plus 999 ms, hence 23:59:58.999. Plain C++ division
// truncates toward zero and would leave second 0 with a remainder of -1.
TEST_P(zebhost_iso_ms, milliseconds_since_the_epoch_read_as_the_same_time) {
    EXPECT_EQ(zebhost::iso_time(GetParam().ms), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_iso_ms,
    ::testing::Values(ms_case{"the_epoch", 0, "1970-01-01T00:00:00.000+00:00"},
                      ms_case{"a_millisecond_before_a_second", 1'999, "1970-01-01T00:00:01.999+00:00"},
                      ms_case{"a_millisecond_before_the_epoch", -1, "1969-12-31T23:59:59.999+00:00"},
                      ms_case{"a_second_before_the_epoch", -1'000, "1969-12-31T23:59:59.000+00:00"},
                      ms_case{"just_past_a_second_before_the_epoch", -1'001, "1969-12-31T23:59:58.999+00:00"},
                      ms_case{"a_day_in_2024", 1'735'000'000'123, "2024-12-24T00:26:40.123+00:00"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- card ids as runs ------------------------------------------------------------------------

struct runs_case {
    const char *name;
    // In any order and with repeats; the rows expect ascending runs with each card counted once.
    std::vector<int32_t> ids;
    // The most runs to name, not the most cards: a run of any length takes one place.
    std::size_t shown;
    std::string text;
};

void PrintTo(const runs_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_id_runs : public ::testing::TestWithParam<runs_case> {};

// The ids must act as a sorted set before runs are formed: {105, 104} gives "104-105", and the
// second 7 in {7, 7, 8} neither splits the run nor shows up.
TEST_P(zebhost_id_runs, name_neighbouring_cards_as_one_run) {
    EXPECT_EQ(zebhost::id_runs(GetParam().ids, GetParam().shown), GetParam().text);
}

// With {1, 3, 5, 7, 8} and room for three runs, the fourth run 7-8 is left out and counted as its
// two cards, not as one run. The int32 row puts the largest and the smallest id together: they are
// not neighbours, and adding one to 2147483647 in 32 bits would overflow, which is undefined for
// signed integers. Negative runs use "to" because a hyphen would run into the minus sign.
INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_id_runs,
    ::testing::Values(runs_case{"one_card", {104}, 3, "104"},
                      runs_case{"two_neighbours_are_a_run", {105, 104}, 3, "104-105"},
                      runs_case{"a_gap_ends_a_run", {101, 103, 104, 105, 200}, 3, "101, 103-105, 200"},
                      runs_case{"a_card_twice_is_named_once", {7, 7, 8}, 3, "7-8"},
                      runs_case{"negative_ids_read_with_to", {-7, -6, -5}, 3, "-7 to -5"},
                      runs_case{"the_last_edge_of_int32_ends_a_run",
                                {2147483646, 2147483647, -2147483648},
                                3,
                                "-2147483648, 2147483646-2147483647"},
                      runs_case{"as_many_runs_as_shown_are_all_named", {1, 3, 5}, 3, "1, 3, 5"},
                      runs_case{"runs_past_those_shown_are_counted_in_cards",
                                {1, 3, 5, 7, 8},
                                3,
                                "1, 3, 5 and 2 more cards"},
                      runs_case{"none", {}, 3, ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
