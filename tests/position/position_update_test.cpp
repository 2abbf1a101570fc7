// The position update: a JSON answer's cards into their telemetry points.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "position/position_update.h"
#include "tests/support/plugin_fixture.hpp"

namespace {

using namespace std::string_literals;
using uwb_test::plugin_fixture;

// The expected log texts are spelled as bytes, two to a character, so the comparison does not
// depend on the encoding this source is saved in.
const std::string parse_failed = "\xbd\xe2\xce\xf6\xca\xa7\xb0\xdc"; /* 解析失败 */
const std::string not_found = "\xc3\xbb\xd3\xd0\xd5\xd2\xb5\xbd";    /* 没有找到 */
const std::string card_count = "\xbf\xa8\xca\xfd\xc1\xbf\xa3\xba";   /* 卡数量： */

// One recorded write without its timestamp. The comparison is exact, so an expected value has to
// be the very float the update produces, such as 0.1f.
struct yc_value {
    int appno;
    float value;
    bool operator==(const yc_value &) const = default;
};
std::ostream &operator<<(std::ostream &os, const yc_value &w) {
    return os << "{" << w.appno << ", " << w.value << "}";
}

using line = std::pair<int, std::string>;  // level, bytes

std::string line_start() {
    return std::string(uwb_test::task_name) + ",chanNo=" + std::to_string(uwb_test::chan_no);
}
// n counts the elements of the answer's result, written or not. Unlike the parse failure line,
// this one has no line break at its end.
line count_line(int n) {
    return {ZEB_LOG_DEBUG, line_start() + ", UWB" + card_count + std::to_string(n)};
}
line parse_failure_line() {
    return {ZEB_LOG_ERROR, line_start() + ",httpclient_UWB_m,son" + parse_failed + "\n"};
}
line no_result_line() {
    return {ZEB_LOG_ERROR,
            line_start() + ",DevNo=" + std::to_string(uwb_test::dev_no) + ", " + not_found + "result"};
}

// A test calls these in a fixed order: add_points(), start(), deliver(). Points have to exist
// before start(), since the map is built at creation; one removed afterwards still has its entry
// there.
class position_update : public plugin_fixture {
protected:
    // Creates the instance (the map is built now) and forgets what creation logged.
    void start() {
        ASSERT_NE(create(), nullptr);
        host.clear_history();
    }

    // Hands a body to the update as the receiving half leaves it once the
    // header is gone: from the first byte of rx_buf, terminated behind it.
    void deliver(std::string_view body, uint8_t chunked = 0) {
        ASSERT_LE(body.size(), static_cast<size_t>(UWB_RX_BUF_SIZE));
        // Copies by length rather than up to a NUL, so a body with a NUL inside arrives whole; the
        // text_ends_at_nul case depends on that.
        std::memcpy(state().rx_buf, body.data(), body.size());
        state().rx_len = static_cast<int32_t>(body.size());
        state().rx_buf[body.size()] = '\0';
        rx_data(&state(), chunked);
    }

    std::vector<yc_value> writes() const {
        std::vector<yc_value> out;
        for (const auto &w : host.yc_writes()) out.push_back({w.appno, w.value});
        return out;
    }
    std::vector<line> logged() const {
        std::vector<line> out;
        for (const auto &l : host.logs()) out.emplace_back(l.level, l.text);
        return out;
    }

    // Each tuple is appno, card, axis. The numbers run from 1 in list order and start again at 1
    // on the next call, so a test passes its whole table in one call.
    void add_points(std::initializer_list<std::tuple<int16_t, int32_t, int32_t>> points) {
        int32_t number = 1;
        for (const auto &[appno, card, axis] : points) host.add_yc(device, number++, appno, card, axis);
    }
};

// ---- an answer of four cards ----------------------------------------------------------------

class four_card_answer : public position_update {
protected:
    // Card 9 gets three points where two are written, and card 15 loses its first point after the
    // map was built, so that just 31 is left to write.
    void SetUp() override {
        add_points({{12, 7, 1}, {13, 7, 2}, {20, 9, 0}, {21, 9, 1}, {22, 9, 1}, {30, 15, 1}, {31, 15, 2}});
        start();
        host.remove_yc(uwb_test::task_id, 30);
    }
};

TEST_F(four_card_answer, writes_five_values_in_answer_order_with_one_timestamp) {
    host.clock().set_sec(1'700'000'123);
    host.clock().advance(456);
    const zeb_timestamp before = host.clock().timestamp();
    // Moves the clock once the count line is out: a timestamp read after it,
    // for any write, would show.
    host.on_log = [this](const zeb::log_line &) { host.clock().advance(1500); };

    deliver(R"({"result":[{"card_id":9,"x":4.5,"y":1.25},)"
            R"({"CARD_ID":15,"X":2,"Y":8.75},)"
            R"({"card_id":7.8,"x":0.1,"y":-3},)"
            R"({"card_id":11,"x":1,"y":1}]})");

    // Card 9 gives y to point 20 (axis 0) and x to 21 (axis 1); its third point 22 is left out.
    // Card 15 has lost 30, so 31 alone takes its y. A card_id of 7.8 is cut to 7, giving x to 12
    // and y to 13. Card 11 has no points but still counts among the 4.
    EXPECT_EQ(writes(),
              (std::vector<yc_value>{{20, 1.25f}, {21, 4.5f}, {31, 8.75f}, {12, 0.1f}, {13, -3.0f}}));
    // The hook moves the clock by 1500 ms when the count line is logged, so a write stamped after
    // that would differ in sec.
    for (const auto &w : host.yc_writes()) {
        EXPECT_EQ(w.ts.sec, before.sec);
        EXPECT_EQ(w.ts.usec, before.usec);
    }
    EXPECT_EQ(logged(),
              (std::vector<line>{{ZEB_LOG_DEBUG,
                                  "uwb1,chanNo=5, UWB\xbf\xa8\xca\xfd\xc1\xbf\xa3\xba" /* 卡数量： */ "4"}}));
}

// ---- answers that write ----------------------------------------------------------------

struct write_case {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char *name;
    std::string body;
    int count;  // the card count the answer reports
    std::vector<yc_value> writes;
};

void PrintTo(const write_case &c, std::ostream *os) {
    *os << c.name;
}

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from the plugin fixture.
class answer_writes : public position_update, public ::testing::WithParamInterface<write_case> {
protected:
    void SetUp() override {
        // Axis 1 takes x, any other axis y. Cards 102 and -4 are there to catch wrong rounding:
        // 101.9 must reach 101 and -3.7 must reach -3. Card 22 lists axis 7 before axis 1, yet its
        // case expects 221 before 220, so writes do not simply follow the order of this list.
        add_points({
            {1, 0, 1},        {2, 0, 2},         // card 0
            {11, 1, 1},       {12, 1, 2},        // card 1
            {51, 5, 1},       {52, 5, 2},        // card 5
            {61, 6, 1},       {62, 6, 2},        // card 6
            {1011, 101, 1},   {1012, 101, 2},    // card 101
            {1021, 102, 1},   {1022, 102, 2},    // card 102: a rounded 101.9
            {31, -3, 1},      {32, -3, 2},       // card -3
            {41, -4, 1},      {42, -4, 2},       // card -4: a floored -3.7
            {71, INT_MAX, 1}, {72, INT_MAX, 2},  //
            {81, INT_MIN, 1}, {82, INT_MIN, 2},  //
            {4, 90, 1},       {9, 90, 1},        // card 90: three entries
            {5, 90, 2},                          //
            {200, 20, 0},     {201, 20, 1},      // cards 20 to 22: axes other than 1
            {210, 21, 2},                        //
            {220, 22, 7},     {221, 22, 1},      //
            {400, 40, 1},     {401, 40, 2},      // card 40: its first point is dropped below
            {402, 40, 3},                        //
        });
        start();
        // Dropped after the map was built. Its entry still uses up one of the card's two places,
        // so card 40 is expected to write 401 and not to move on to 402.
        host.remove_yc(uwb_test::task_id, 400);
    }
};

TEST_P(answer_writes, writes_mapped_points_in_order_with_one_timestamp) {
    const write_case &c = GetParam();
    deliver(c.body);
    EXPECT_EQ(writes(), c.writes);
    // Read after the delivery, so the comparison relies on the host clock standing still while the
    // update runs.
    const zeb_timestamp now = host.clock().timestamp();
    for (const auto &w : host.yc_writes()) {
        EXPECT_EQ(w.ts.sec, now.sec);
        EXPECT_EQ(w.ts.usec, now.usec);
    }
    EXPECT_EQ(logged(), std::vector<line>{count_line(c.count)});
}

// The arguments are pasted in as JSON text: card("5") holds the number 5, card(R"("5")") a string.
// The defaults 1.5 and 2.5 are exact in a float.
std::string card(std::string_view card_id, std::string_view x = "1.5", std::string_view y = "2.5") {
    return R"({"card_id":)" + std::string(card_id) + R"(,"x":)" + std::string(x) + R"(,"y":)" +
           std::string(y) + "}";
}
std::string answer(std::string_view elements) {
    return R"({"result":[)" + std::string(elements) + "]}";
}

const std::vector<yc_value> card5 = {{51, 1.5f}, {52, 2.5f}};
const std::vector<yc_value> card0 = {{1, 1.5f}, {2, 2.5f}};

// The mixed list counts nine elements, of which just card 6 is written, because a card needs
// card_id, x and y. Values of another type are no error: a card_id string counts as 0 and true as
// 1, while x is 0 for a string, true, false or null. A card_id beyond int, such as 1e10, holds at
// INT_MAX. Where two members differ in case alone, the first one counts. Bytes behind the first
// complete JSON value are ignored.
INSTANTIATE_TEST_SUITE_P(
    position, answer_writes,
    ::testing::Values(
        write_case{"member_names_in_other_case", R"({"RESULT":[{"Card_ID":5,"X":1.5,"Y":2.5}]})", 1, card5},
        write_case{"first_of_two_case_variant_card_members_counts",
                   R"({"result":[{"card_id":5,"CARD_ID":6,"x":1.5,"X":9,"y":2.5,"Y":8}]})", 1, card5},
        write_case{"first_of_two_case_variant_results_counts",
                   R"({"Result":[)" + card("5") + R"(],"result":[)" + card("6") + "]}", 1, card5},
        write_case{"card_writes_only_its_first_two_entries", answer(card("90")), 1, {{4, 1.5f}, {9, 1.5f}}},
        write_case{"axis_other_than_one_takes_y",
                   answer(card("20") + "," + card("21") + "," + card("22")),
                   3,
                   {{200, 2.5f}, {201, 1.5f}, {210, 2.5f}, {221, 1.5f}, {220, 2.5f}}},
        write_case{
            "card_id_truncates_toward_zero_above", answer(card("101.9")), 1, {{1011, 1.5f}, {1012, 2.5f}}},
        write_case{"card_id_truncates_toward_zero_below", answer(card("-3.7")), 1, {{31, 1.5f}, {32, 2.5f}}},
        write_case{"card_id_above_range_holds_at_max", answer(card("1e10")), 1, {{71, 1.5f}, {72, 2.5f}}},
        write_case{"card_id_below_range_holds_at_min", answer(card("-1e10")), 1, {{81, 1.5f}, {82, 2.5f}}},
        write_case{"card_id_string_is_card_0", answer(card(R"("abc")")), 1, card0},
        write_case{"card_id_string_of_digits_is_card_0", answer(card(R"("5")")), 1, card0},
        write_case{"card_id_true_is_card_1", answer(card("true")), 1, {{11, 1.5f}, {12, 2.5f}}},
        write_case{"card_id_false_is_card_0", answer(card("false")), 1, card0},
        write_case{"card_id_null_is_card_0", answer(card("null")), 1, card0},
        write_case{"x_string_is_0", answer(card("5", R"("7")")), 1, {{51, 0.0f}, {52, 2.5f}}},
        write_case{"x_true_is_0", answer(card("5", "true")), 1, {{51, 0.0f}, {52, 2.5f}}},
        write_case{"x_false_is_0", answer(card("5", "false")), 1, {{51, 0.0f}, {52, 2.5f}}},
        write_case{"x_null_is_0", answer(card("5", "null")), 1, {{51, 0.0f}, {52, 2.5f}}},
        write_case{"x_is_nearest_single_precision",
                   answer(card("5", "0.1", "-1e-3")),
                   1,
                   {{51, 0.1f}, {52, -1e-3f}}},
        write_case{"leading_blanks_and_crlf", " \t\r\n" + answer(card("5")), 1, card5},
        write_case{"leading_control_bytes", "\x01\x1f" + answer(card("5")), 1, card5},
        write_case{"trailing_bytes_ignored", answer(card("5")) + "}]garbage", 1, card5},
        write_case{"second_value_behind_first_ignored", answer(card("5")) + "\r\n" + answer(card("6")), 1,
                   card5},
        write_case{"text_ends_at_nul", answer(card("5")) + "\0"s + answer(card("6")), 1, card5},
        write_case{"unknown_card_writes_nothing", answer(card("11")), 1, {}},
        write_case{"same_card_twice_later_values_last",
                   answer(card("5", "1", "2") + "," + card("5", "3", "4")),
                   2,
                   {{51, 1.0f}, {52, 2.0f}, {51, 3.0f}, {52, 4.0f}}},
        write_case{"result_object_walks_member_values",
                   R"({"result":{"a":)" + card("5") + R"(,"b":)" + card("6") + "}}",
                   2,
                   {{51, 1.5f}, {52, 2.5f}, {61, 1.5f}, {62, 2.5f}}},
        write_case{"dropped_point_still_counts_as_a_match", answer(card("40")), 1, {{401, 2.5f}}},
        write_case{"non_card_elements_are_skipped",
                   answer(R"(5,"s",null,true,[1,2],{"x":1.5,"y":2.5},{"card_id":5,"y":2.5},)"
                          R"({"card_id":5,"x":1.5},)" +
                          card("6")),
                   9,
                   {{61, 1.5f}, {62, 2.5f}}},
        write_case{"non_card_members_of_result_object_are_skipped",
                   R"({"result":{"a":1,"b":"c","d":)" + card("6") + "}}",
                   3,
                   {{61, 1.5f}, {62, 2.5f}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- answers that write nothing ----------------------------------------------------------------

struct refusal_case {
    const char *name;
    std::string body;
    line logged;
};

void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.name;
}

class answer_refused : public position_update, public ::testing::WithParamInterface<refusal_case> {
protected:
    void SetUp() override {
        // Card 5 is mapped so that a body holding it would write if it were accepted; without
        // these points an empty list of writes would prove nothing.
        add_points({{51, 5, 1}, {52, 5, 2}});
        start();
    }
};

TEST_P(answer_refused, writes_nothing_and_logs_one_line) {
    deliver(GetParam().body);
    EXPECT_EQ(writes(), std::vector<yc_value>{});
    EXPECT_EQ(logged(), std::vector<line>{GetParam().logged});
}

// Tried bare and under the name "results", to show that cards are reached only through an object
// member called result.
const std::string card5_array = R"([{"card_id":5,"x":1.5,"y":2.5}])";

// Text that is not complete JSON logs the parse failure, valid JSON without result the no-result
// line, and a result without children a count of 0. The cut-short body holds a whole card but
// lacks the closing "]}", so even that card must not be written. The s suffix keeps the zero bytes
// of the compressed body.
INSTANTIATE_TEST_SUITE_P(
    position, answer_refused,
    ::testing::Values(refusal_case{"empty_body_fails_to_parse", "", parse_failure_line()},
                      refusal_case{"blank_body_fails_to_parse", " \r\n\t ", parse_failure_line()},
                      refusal_case{"cut_short_fails_to_parse", R"({"result":[{"card_id":5,"x":1.5,"y":2.5})",
                                   parse_failure_line()},
                      refusal_case{"compressed_body_fails_to_parse", "\x1f\x8b\x08\x00\x00\x00\x00\x00"s,
                                   parse_failure_line()},
                      refusal_case{"top_level_array_has_no_result", card5_array, no_result_line()},
                      refusal_case{"top_level_string_has_no_result", R"("result")", no_result_line()},
                      refusal_case{"object_without_result", R"({"results":)" + card5_array + "}",
                                   no_result_line()},
                      refusal_case{"result_empty_array", R"({"result":[]})", count_line(0)},
                      refusal_case{"result_null", R"({"result":null})", count_line(0)},
                      refusal_case{"result_number", R"({"result":5})", count_line(0)},
                      refusal_case{"result_string", R"({"result":"abc"})", count_line(0)},
                      refusal_case{"result_true", R"({"result":true})", count_line(0)}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- no map, chunked body ----------------------------------------------------------------

TEST_F(position_update, without_map_nothing_is_logged_after_count_line) {
    start();  // a device without points: no table
    ASSERT_EQ(state().map, nullptr);
    // One incomplete element and two whole cards: the count of 3 is still logged, and the missing
    // table brings neither a write nor a further line.
    deliver(answer(R"({"x":1})"
                   "," +
                   card("5") + "," + card("0")));
    EXPECT_EQ(writes(), std::vector<yc_value>{});
    EXPECT_EQ(logged(), std::vector<line>{count_line(3)});
}

TEST_F(position_update, later_answer_writes_with_its_own_timestamp) {
    add_points({{51, 5, 1}, {52, 5, 2}});
    start();
    deliver(answer(card("5", "1", "2")));
    // The clock advances in milliseconds: 2500 makes 2 s and 500000 us, which the checks below
    // expect on top of a start at a whole second.
    host.clock().advance(2500);
    deliver(answer(card("5", "3", "4")));
    const auto &log = host.yc_writes();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].ts.sec, log[0].ts.sec);
    EXPECT_EQ(log[2].ts.sec, log[0].ts.sec + 2);
    EXPECT_EQ(log[2].ts.usec, 500'000u);
    EXPECT_EQ(log[3].ts.usec, log[2].ts.usec);
}

TEST_F(position_update, chunked_body_is_reassembled_before_parsing) {
    add_points({{51, 5, 1}, {52, 5, 2}});
    start();
    const std::string json = answer(card("5"));
    // The cut after 20 of the 42 bytes falls inside the member name card_id, so neither chunk is
    // usable alone.
    const std::string first = json.substr(0, 20), second = json.substr(20);
    char sizes[2][16];
    // Chunk sizes are sent in hexadecimal: 20 becomes "14" and the remaining 22 become "16".
    std::snprintf(sizes[0], sizeof sizes[0], "%zx", first.size());
    std::snprintf(sizes[1], sizeof sizes[1], "%zx", second.size());
    // The chunk of size 0 and the empty line behind it end the body.
    deliver(std::string(sizes[0]) + "\r\n" + first + "\r\n" + sizes[1] + "\r\n" + second + "\r\n0\r\n\r\n",
            1);
    EXPECT_EQ(writes(), card5);
    EXPECT_EQ(logged(), std::vector<line>{count_line(1)});
}

}  // namespace
