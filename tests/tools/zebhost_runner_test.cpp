// zebhost's runner in this process against a loopback server: passes driven
// by the socket rather than by loop_ms, and the line per answer it prints.
#include <gtest/gtest.h>

#include <poll.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/runner_fixture.hpp"

namespace {

using uwb_test::answer_of;
using uwb_test::both_axes_of;
using uwb_test::canned_server;
using uwb_test::mapped_point;
using namespace std::chrono_literals;

class zebhost_runner : public uwb_test::runner_fixture {};

// The lines with the ISO time in front of each taken away; a line without
// one is kept whole behind a mark, so that the comparison shows it.
std::string without_times(const std::string &text) {
    static const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        out += (std::regex_search(line, m, time) ? m.suffix().str() : "(no time) " + line) + "\n";
    }
    return out;
}

// With loop_ms at a minute, each wait that ended on no event would have
// held the run for the whole minute (the test's patience bounds it): every
// exchange must come from the socket's readiness and the delivered answer.
TEST_F(zebhost_runner, with_send_period_0_exchanges_follow_the_socket_not_loop_ms) {
    canned_server::options opts;
    opts.body = answer_of(2);
    start(opts, both_axes_of(2), 60000);
    EXPECT_TRUE(run_on_events(20, 200)) << host->total_taken() << " answers";
    EXPECT_EQ(server->requests(), static_cast<int>(host->total_taken()));
    const zeb::yc_point &x = *channel().yc[2];
    EXPECT_EQ(x.write_count, host->total_taken());
    EXPECT_EQ(x.last.value, 1.5f);
}

// The tcp channel closes its socket on the close it reads, so the channel
// then has nothing to wait on and sleeps for its cadence instead of waking
// at once over and over.
TEST_F(zebhost_runner, a_server_that_closes_wakes_one_pass_and_then_leaves_the_channel_to_its_cadence) {
    canned_server::options opts;
    opts.close_after_answer = true;
    start(opts, both_axes_of(1), 60000);
    ASSERT_TRUE(run_on_events(1, 50));
    // The close comes right behind the answer.
    for (int i = 0; i < 50 && channel().tcp->fd() >= 0; ++i) turn(100ms);
    ASSERT_EQ(channel().tcp->fd(), -1) << "the close was never seen";
    EXPECT_FALSE(turn(300ms)) << "a closed channel woke its wait";
    EXPECT_EQ(channel().tcp->connects(), 1) << "reconnected before its cadence";
}

// At SendPeriod 0 the pass after an answer asks again, so the next answer
// may already wait in the socket when a run that reached its N answers
// makes its last round: that round mirrors the link state and takes none.
TEST_F(zebhost_runner, the_round_that_mirrors_the_link_state_takes_no_further_answer) {
    canned_server::options opts;
    opts.body = answer_of(1);
    start(opts, both_axes_of(1), 60000);
    ASSERT_TRUE(run_on_events(1, 50));
    // Passes until one has asked and its answer waits unread; a pass that
    // asks may also take the answer when the server is quick, so try again.
    const auto deadline = zebhost::steady::now() + 20s;
    uint64_t taken = host->total_taken();
    bool waiting = false;
    while (!waiting && zebhost::steady::now() < deadline) {
        taken = host->total_taken();
        host->pass(channel());
        if (host->total_taken() != taken) continue;
        pollfd readable{channel().tcp->fd(), POLLIN, 0};
        waiting = ::poll(&readable, 1, 100) == 1;
    }
    ASSERT_TRUE(waiting) << "no answer ever waited in the socket";

    host->mirror_link_state();
    EXPECT_EQ(host->total_taken(), taken);
    EXPECT_EQ(channel().answers, taken);
    // The answer was there to be taken: the next ordinary round takes it.
    host->pass_all();
    EXPECT_EQ(host->total_taken(), taken + 1);
}

// The plug-in holds a refused answer until MsgWaitTimeout before it throws
// it away: the round trip ends with the answer's bytes, not with that hold.
TEST_F(zebhost_runner, a_refused_answer_is_timed_to_its_last_bytes_not_to_the_plugins_hold) {
    canned_server::options opts;
    opts.status_line = "HTTP/1.1 503 Service Unavailable";
    keep_records = true;
    // Passes every 50 ms: the plug-in throws the answer away on a pass after
    // its hold, which ends before the response window lets it ask again.
    start(opts, both_axes_of(1), 50, {{"MsgWaitTimeout", "MsgWaitTimeout", false, 1500, {}, {}}});
    for (int i = 0; i < 200 && records.empty(); ++i) turn(100ms);
    ASSERT_FALSE(records.empty()) << "the 503 was never thrown away";
    const zebhost::answer_record &r = records.front();
    EXPECT_FALSE(r.taken);
    EXPECT_EQ(r.status(), 503);
    ASSERT_TRUE(r.round_trip);
    EXPECT_LT(*r.round_trip, 1000ms) << "timed to the plug-in's hold of 1500 ms";
}

struct line_case {
    const char *name;
    std::string body;
    std::vector<mapped_point> map;
    std::string line;
};

void PrintTo(const line_case &c, std::ostream *os) {
    *os << c.name;
}

class answer_lines : public zebhost_runner, public ::testing::WithParamInterface<line_case> {};

TEST_P(answer_lines, count_the_cards_and_writes_and_name_the_first_five) {
    const line_case &c = GetParam();
    canned_server::options opts;
    opts.body = c.body;
    start(opts, c.map, 60000);
    ASSERT_TRUE(run_on_events(2, 100));
    EXPECT_EQ(without_times(printed()), "chan 1 answer 1: " + c.line + "\nchan 1 answer 2: " + c.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    answers, answer_lines,
    ::testing::Values(
        line_case{"eight_cards_all_mapped", answer_of(8), both_axes_of(8),
                  "8 cards, 8 mapped, 16 points written; 101 x=0.5 y=0, 102 x=1.5 y=2, 103 x=2.5 y=4, "
                  "104 x=3.5 y=6, 105 x=4.5 y=8 (+3 more)"},
        line_case{"2500_cards_a_bounded_line", answer_of(2500), both_axes_of(2500),
                  "2500 cards, 2500 mapped, 5000 points written; 101 x=0.5 y=0, 102 x=1.5 y=2, "
                  "103 x=2.5 y=4, 104 x=3.5 y=6, 105 x=4.5 y=8 (+2495 more)"},
        line_case{"unmapped_cards_an_x_alone_and_an_element_that_is_no_card",
                  R"({"result":[{"card_id":101,"x":1.5,"y":-2},{"card_id":999,"x":1,"y":1},7,)"
                  R"({"card_id":102,"x":3,"y":4}]})",
                  {{101, 1}, {101, 2}, {102, 1}},
                  "3 cards, 2 mapped, 3 points written; 101 x=1.5 y=-2, 102 x=3 y=-"},
        line_case{"names_in_capitals_are_cards_as_the_plug_in_reads_them",
                  R"({"result":[{"CARD_ID":101,"X":1,"Y":2},{"Card_Id":102,"x":3,"y":4}]})", both_axes_of(2),
                  "2 cards, 2 mapped, 4 points written; 101 x=1 y=2, 102 x=3 y=4"},
        line_case{"one_card_none_mapped", R"({"result":[{"card_id":5,"x":1,"y":2}]})", both_axes_of(1),
                  "1 card, 0 mapped, 0 points written"},
        line_case{"a_card_whose_point_is_y_only",
                  R"({"result":[{"card_id":101,"x":1,"y":0.1}]})",
                  {{101, 2}},
                  "1 card, 1 mapped, 1 point written; 101 x=- y=0.1"}),
    [](const auto &info) { return std::string(info.param.name); });

// The record of each answer, as the runner hands it on: the facts of the
// response, the writes in order, which of them stand for no number, and
// the cards the plug-in skipped for lack of x or y.
struct record_case {
    const char *name;
    std::string body;
    std::vector<mapped_point> map;
    uint32_t cards;
    std::vector<std::pair<int32_t, bool>> writes;  // card and from_number, in order
    std::vector<int32_t> skipped = {};
    // What the member of each write was; empty: not looked at.
    std::vector<zebhost::member_kind> members = {};
};

void PrintTo(const record_case &c, std::ostream *os) {
    *os << c.name;
}

class answer_records : public zebhost_runner, public ::testing::WithParamInterface<record_case> {};

TEST_P(answer_records, hold_the_response_facts_and_every_write_in_order) {
    const record_case &c = GetParam();
    canned_server::options opts;
    opts.body = c.body;
    keep_records = true;
    start(opts, c.map, 60000);
    ASSERT_TRUE(run_on_events(2, 100));
    ASSERT_GE(records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const zebhost::answer_record &r = records[i];
        EXPECT_EQ(r.channel, 1);
        EXPECT_EQ(r.answer, i + 1);
        EXPECT_TRUE(r.taken);
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.head.content_length, c.body.size());
        EXPECT_EQ(r.body_bytes, c.body.size());
        EXPECT_EQ(r.bytes, r.head.header_bytes + c.body.size());
        EXPECT_EQ(r.cards, c.cards);
        ASSERT_TRUE(r.round_trip) << "each answer follows its own request";
        std::vector<std::pair<int32_t, bool>> writes;
        for (const zebhost::point_write &p : r.points) writes.emplace_back(p.card, p.from_number);
        EXPECT_EQ(writes, c.writes) << "answer " << i + 1;
        std::vector<int32_t> skipped;
        for (const zebhost::card_kinds &k : r.skipped) skipped.push_back(k.id);
        EXPECT_EQ(skipped, c.skipped) << "answer " << i + 1;
        if (!c.members.empty()) {
            std::vector<zebhost::member_kind> members;
            for (const zebhost::point_write &p : r.points) members.push_back(p.member);
            EXPECT_EQ(members, c.members) << "answer " << i + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    answers, answer_records,
    ::testing::Values(
        record_case{"numbers",
                    answer_of(2),
                    both_axes_of(2),
                    2,
                    {{101, true}, {101, true}, {102, true}, {102, true}}},
        record_case{"strings_written_as_0",
                    R"({"result":[{"card_id":101,"x":"38.17","y":"2.5"},{"card_id":102,"x":0,"y":1}]})",
                    both_axes_of(2),
                    2,
                    {{101, false}, {101, false}, {102, true}, {102, true}}},
        record_case{"unmapped_cards_write_nothing",
                    R"({"result":[{"card_id":9,"x":"a","y":1}]})",
                    both_axes_of(1),
                    1,
                    {}},
        record_case{"a_card_without_a_member_is_skipped_a_null_one_written_as_0",
                    R"({"result":[{"card_id":101,"x":3},{"card_id":102,"x":null,"y":1}]})",
                    both_axes_of(2),
                    2,
                    {{102, false}, {102, true}},
                    {101}},
        record_case{"each_kind_of_member_is_told",
                    R"({"result":[{"card_id":101,"x":true,"y":[1]},{"card_id":102,"x":{},"y":null}]})",
                    both_axes_of(2),
                    2,
                    {{101, false}, {101, false}, {102, false}, {102, false}},
                    {},
                    {zebhost::member_kind::boolean, zebhost::member_kind::list, zebhost::member_kind::object,
                     zebhost::member_kind::null}},
        record_case{"a_zero_from_a_number_is_a_number_beside_a_string_in_the_other_axis",
                    R"({"result":[{"card_id":101,"x":0,"y":"0"},{"card_id":102,"x":1,"y":1}]})",
                    both_axes_of(2),
                    2,
                    {{101, true}, {101, false}, {102, true}, {102, true}},
                    {},
                    {zebhost::member_kind::number, zebhost::member_kind::string, zebhost::member_kind::number,
                     zebhost::member_kind::number}},
        // The plug-in matches names without case and takes the first match.
        record_case{"names_in_any_case_and_the_first_match_counts",
                    R"({"result":[{"card_id":101,"X":"a","x":2,"Y":3},{"card_id":102,"x":1,"y":1}]})",
                    both_axes_of(2),
                    2,
                    {{101, false}, {101, true}, {102, true}, {102, true}},
                    {},
                    {zebhost::member_kind::string, zebhost::member_kind::number, zebhost::member_kind::number,
                     zebhost::member_kind::number}},
        // Each run of writes for a card belongs to that card's next element.
        record_case{"the_same_card_twice_is_read_element_by_element",
                    R"({"result":[{"card_id":101,"x":"a","y":1},{"card_id":101,"x":0,"y":2},)"
                    R"({"card_id":102,"x":1,"y":1}]})",
                    both_axes_of(2),
                    3,
                    {{101, false}, {101, true}, {101, true}, {101, true}, {102, true}, {102, true}}},
        record_case{"a_member_whose_name_only_starts_with_card_id_is_no_card",
                    R"({"result":[{"card_id":101,"x":1,"y":2,"card_idx":5}]})",
                    both_axes_of(1),
                    1,
                    {{101, true}, {101, true}}},
        record_case{"an_element_without_a_card_id_is_no_card",
                    R"({"result":[{"x":"a","y":1},{"card_id":101,"x":0,"y":1}]})",
                    both_axes_of(1),
                    1,
                    {{101, true}, {101, true}}},
        record_case{"a_skipped_card_beside_cards_written_from_numbers",
                    R"({"result":[{"card_id":101,"x":3,"y":4},{"card_id":102,"Y":1}]})",
                    both_axes_of(2),
                    2,
                    {{101, true}, {101, true}},
                    {102}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
