// The verdict at the end of a run (--once, --exchanges, the report): the
// line that names what keeps a channel from passing, at the edges of its
// lists, and which write of each mapped point it judges.
#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <utility>
#include <vector>

#include "tools/zebhost/judge/value_watch.hpp"
#include "tools/zebhost/judge/verdict.hpp"

namespace {

using namespace zebhost;

// ---- the reason line ------------------------------------------------------------------------

struct reason_case {
    // The lambda at the end of the suite returns this as the test's name, so gtest needs it unique
    // within the suite and made of letters, digits and underscores only.
    const char *name;
    // The cases fill this by position: channel number, answers that came, answers taken, the
    // mapped values, and the problem in force at the end, "ok" for none. So {1, 30, 0, ..., "HTTP
    // 503"} yields "no answer was taken (30 came)" and ends in "problem: HTTP 503".
    channel_end end;
    std::string reason;  // empty: the channel passes
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the struct.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const reason_case &c, std::ostream *os) {
    *os << c.name;
}

// Cards from `first` on, `count` of them, both axes got as `got` with `member`.
std::vector<mapped_value> cards_from(int32_t first, int count, value_source got,
                                     member_kind member = member_kind::number,
                                     member_kind other = member_kind::number) {
    std::vector<mapped_value> out;
    // Each card gives two points, x before y, so 10 cards make the "20 of 20 points" of the first
    // case. `member` is the kind of the point's own axis and `other` that of the card's other
    // axis; a card skipped for lacking both therefore needs both set to missing.
    for (int32_t card = first; card < first + count; ++card)
        for (char axis : {'x', 'y'}) out.push_back({card, axis, got, member, other});
    return out;
}
// "201 (x, y), 202 (x, y), ..." for `count` cards from `first` on, each with `say`.
std::string listed(int32_t first, int count, const std::string &say) {
    std::string out;
    // The separator goes in front of each card but the first. Callers ask for at most ten cards
    // and add " and 1 more" themselves, so the cut-off is spelled out in the expected text and not
    // computed here.
    for (int32_t card = first; card < first + count; ++card)
        out += (out.empty() ? "" : ", ") + std::to_string(card) + " (" + say + ")";
    return out;
}

// `zero` stands for a member that was there but was no number, so the point got 0; `skipped` for a
// card whose points were not written because a member was missing. The reason line words the two
// differently.
const auto never = value_source::never, number = value_source::number, zero = value_source::not_number,
           skipped = value_source::skipped;
const auto missing = member_kind::missing;

class verdict_reason : public ::testing::TestWithParam<reason_case> {};

// The whole line is compared as one string, so the wording, the punctuation and the order of the
// parts are all pinned; a changed word in once_reason means changed cases here.
TEST_P(verdict_reason, names_what_keeps_the_channel_from_passing) {
    EXPECT_EQ(once_reason(GetParam().end), GetParam().reason);
}

// Parts of a reason are joined by "; ": first a lack of answers, then points never written, then
// cards with a bad value, last the problem. Each list has a pair of cases at 10 and 11 cards to
// hold the edge on both sides. A 32-bit float ends near 3.4e38, so 1e39 and -5e38 both turn into
// infinities, and the line gives the number sent as well as what the point holds. An empty reason
// is a pass, which one taken answer of 30 is enough for when all values are numbers.
INSTANTIATE_TEST_SUITE_P(
    cases, verdict_reason,
    ::testing::Values(
        // Ten cards are named, the others counted.
        reason_case{"ten_cards_never_written_are_all_named",
                    {1, 3, 3, cards_from(201, 10, never), "ok"},
                    "chan 1: 20 of 20 points never written: cards " + listed(201, 10, "x, y")},
        reason_case{
            "an_eleventh_card_never_written_is_counted",
            {1, 3, 3, cards_from(201, 11, never), "ok"},
            "chan 1: 22 of 22 points never written: cards " + listed(201, 10, "x, y") + " and 1 more"},
        reason_case{"ten_cards_written_as_0_are_all_named",
                    {1, 3, 3, cards_from(301, 10, zero, member_kind::string), "ok"},
                    "chan 1: cards " + listed(301, 10, "x and y are strings") + ", written as 0"},
        reason_case{"an_eleventh_card_written_as_0_is_counted",
                    {1, 3, 3, cards_from(301, 11, zero, member_kind::string), "ok"},
                    "chan 1: cards " + listed(301, 10, "x and y are strings") + " and 1 more, written as 0"},
        reason_case{"ten_cards_skipped_are_all_named",
                    {1, 3, 3, cards_from(401, 10, skipped, missing, missing), "ok"},
                    "chan 1: cards " + listed(401, 10, "x and y are missing") +
                        ", so the plug-in skips them (never written)"},
        reason_case{"an_eleventh_card_skipped_is_counted",
                    {1, 3, 3, cards_from(401, 11, skipped, missing, missing), "ok"},
                    "chan 1: cards " + listed(401, 10, "x and y are missing") +
                        " and 1 more, so the plug-in skips them (never written)"},
        // One card, or its one axis.
        reason_case{"one_card_never_written_is_a_card",
                    {1, 3, 3, {{101, 'x', number}, {101, 'y', never}}, "ok"},
                    "chan 1: 1 of 2 points never written: card 101 (y)"},
        reason_case{"an_x_never_written_beside_its_y_from_a_number",
                    {1, 3, 3, {{101, 'x', never}, {101, 'y', number}}, "ok"},
                    "chan 1: 1 of 2 points never written: card 101 (x)"},
        reason_case{"a_y_alone_mapped_on_a_card_without_x",
                    {1, 3, 3, {{101, 'y', skipped, member_kind::number, missing}}, "ok"},
                    "chan 1: card 101: x is missing, so the plug-in skips the card (never written)"},
        // What the members written as 0 were.
        reason_case{"both_booleans",
                    {1, 3, 3, cards_from(101, 1, zero, member_kind::boolean), "ok"},
                    "chan 1: card 101: x and y are booleans, written as 0"},
        reason_case{"both_lists",
                    {1, 3, 3, cards_from(101, 1, zero, member_kind::list), "ok"},
                    "chan 1: card 101: x and y are lists, written as 0"},
        reason_case{"both_objects",
                    {1, 3, 3, cards_from(101, 1, zero, member_kind::object), "ok"},
                    "chan 1: card 101: x and y are objects, written as 0"},
        reason_case{"both_null",
                    {1, 3, 3, cards_from(101, 1, zero, member_kind::null), "ok"},
                    "chan 1: card 101: x and y are null, written as 0"},
        reason_case{
            "one_object_one_boolean",
            {1, 3, 3, {{101, 'x', zero, member_kind::object}, {101, 'y', zero, member_kind::boolean}}, "ok"},
            "chan 1: card 101: x is an object, y is a boolean, written as 0"},
        // Answers and problems.
        reason_case{"no_answer_though_every_value_is_a_number",
                    {1, 0, 0, cards_from(101, 1, number), "ok"},
                    "chan 1: no answer came"},
        reason_case{"answers_came_and_none_was_taken",
                    {1, 30, 0, cards_from(101, 1, never), "HTTP 503"},
                    "chan 1: no answer was taken (30 came); 2 of 2 points never written: card 101 (x, y); "
                    "problem: HTTP 503"},
        reason_case{"one_answer_taken_of_many_is_no_failure_by_itself",
                    {1, 30, 1, cards_from(101, 1, number), "ok"},
                    ""},
        // A point that holds inf: the number the server sent, and what the point holds.
        reason_case{"a_value_beyond_a_float_fails",
                    {1,
                     3,
                     3,
                     {{101, 'x', value_source::beyond_float, member_kind::number, member_kind::number, 1e39,
                       std::numeric_limits<float>::infinity()},
                      {101, 'y', number}},
                     "ok"},
                    "chan 1: card 101: x is 1e+39, beyond a 32-bit float; the point holds inf"},
        reason_case{"both_values_beyond_a_float_name_both",
                    {1,
                     3,
                     3,
                     {{101, 'x', value_source::beyond_float, member_kind::number, member_kind::number, 1e39,
                       std::numeric_limits<float>::infinity()},
                      {101, 'y', value_source::beyond_float, member_kind::number, member_kind::number, -5e38,
                       -std::numeric_limits<float>::infinity()}},
                     "ok"},
                    "chan 1: card 101: x is 1e+39 and y is -5e+38, beyond a 32-bit float; the points hold "
                    "inf and -inf"},
        reason_case{
            "every_value_a_number_and_no_problem_passes", {1, 1, 1, cards_from(101, 2, number), "ok"}, ""},
        reason_case{
            "nothing_mapped_with_a_problem",
            {2, 0, 0, {}, "connection refused"},
            "chan 2: no point is mapped (no telemetry point with an appno); problem: connection refused"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- when a run's verdict is settled --------------------------------------------------------

struct settle_case {
    const char *name;
    // Kept as a pair so that one call of after() fills both halves from the same arguments.
    std::pair<channel_end, channel_progress> channel;
    settling settles;
    // Empty in each case that passes or fails; only an open verdict has something to wait for.
    std::string unsettled;  // what keeps an open verdict open
};

void PrintTo(const settle_case &c, std::ostream *os) {
    *os << c.name;
}

class verdict_settling : public ::testing::TestWithParam<settle_case> {};

// Both functions get the same end and progress, so a case also checks that they agree: open comes
// with a text, pass and fail with none.
TEST_P(verdict_settling, ends_a_run_once_it_can_no_longer_change) {
    const auto &[end, progress] = GetParam().channel;
    EXPECT_EQ(settled(end, progress), GetParam().settles);
    EXPECT_EQ(unsettled_reason(end, progress), GetParam().unsettled);
}

// Channel 1 after `taken` answers, mapping `values`, with the problems
// confirmed and unsettled, the 3 answers that tell a card missing, and
// answers still taken unless `thrown_away`.
std::pair<channel_end, channel_progress> after(uint64_t taken, std::vector<mapped_value> values,
                                               std::string active = "ok", std::string confirmed = "",
                                               std::string unsettled = "", bool thrown_away = false) {
    // `taken` is used for the answers that came as well, so no case here has answers that came and
    // were refused. `active` is the problem in force, while `confirmed` and `unsettled` say how
    // far it has been established; a case with "HTTP 503" active and nothing confirmed is still
    // open. The last flag is turned round, since the progress holds whether answers are still
    // taken.
    return {{1, taken, taken, std::move(values), std::move(active)},
            {std::move(confirmed), std::move(unsettled), 3, !thrown_away}};
}
// Card 101 was written as 0 from strings, which the problem "values not numbers" accounts for.
// Card 102 has no write at all, and only further answers can tell whether it is missing or just
// late. The pair lets a confirmed problem meet a question that is still open.
const std::vector<mapped_value> card_102_unwritten = {
    {101, 'x', value_source::not_number, member_kind::string},
    {101, 'y', value_source::not_number, member_kind::string},
    {102, 'x', value_source::never},
    {102, 'y', value_source::never}};

// All values from numbers and no problem pass after one answer. Values that fall short wait for
// the third answer: the same points are open at after(2) and fail at after(3). A confirmed problem
// fails at once with no answer taken or with good values, but with card 102 unwritten it waits for
// the third answer unless answers are thrown away, when waiting could bring nothing. A problem not
// yet confirmed holds the verdict open even past three answers, and its own text is then the
// reason. A channel with nothing mapped fails with no answer at all.
INSTANTIATE_TEST_SUITE_P(
    cases, verdict_settling,
    ::testing::Values(
        settle_case{"every_value_a_number_passes_after_one_answer", after(1, cards_from(101, 2, number)),
                    settling::pass, ""},
        // A card absent from fewer answers than tell it missing may still come.
        settle_case{"a_point_never_written_after_two_answers_waits",
                    after(2, {{101, 'x', number}, {101, 'y', number}, {102, 'x', never}, {102, 'y', never}}),
                    settling::open, "2 of the 3 answers it takes to judge the points"},
        settle_case{"a_point_never_written_after_three_answers_fails",
                    after(3, {{101, 'x', number}, {101, 'y', number}, {102, 'x', never}, {102, 'y', never}}),
                    settling::fail, ""},
        settle_case{"a_value_beyond_a_float_after_two_answers_waits",
                    after(2, {{101, 'x', value_source::beyond_float}, {101, 'y', number}}), settling::open,
                    "2 of the 3 answers it takes to judge the points"},
        settle_case{"no_answer_waits", after(0, cards_from(101, 1, never)), settling::open,
                    "0 of the 3 answers it takes to judge the points"},
        // A confirmed problem settles the verdict whatever the points hold.
        // A problem confirmed on one card waits for the answers that tell why another stays unwritten.
        settle_case{"a_confirmed_problem_beside_a_point_never_written_waits_after_two_answers",
                    after(2, card_102_unwritten, "values not numbers", "values not numbers"), settling::open,
                    "2 of the 3 answers it takes to judge the points"},
        settle_case{"a_confirmed_problem_beside_a_point_never_written_fails_after_three_answers",
                    after(3, card_102_unwritten, "values not numbers", "values not numbers"), settling::fail,
                    ""},
        settle_case{"a_confirmed_problem_beside_a_point_never_written_fails_once_answers_are_thrown_away",
                    after(1, card_102_unwritten, "HTTP 503", "HTTP 503", "", true), settling::fail, ""},
        settle_case{"a_confirmed_problem_fails_before_any_answer",
                    after(0, cards_from(101, 1, never), "HTTP 404", "HTTP 404"), settling::fail, ""},
        settle_case{"a_confirmed_problem_fails_though_every_value_is_a_number",
                    after(5, cards_from(101, 1, number), "answers too slow", "answers too slow"),
                    settling::fail, ""},
        settle_case{"a_problem_not_yet_confirmed_keeps_good_values_open",
                    after(5, cards_from(101, 1, number), "HTTP 503", "",
                          "HTTP 503, away for 3.0 s of the 10.0 s that clear it"),
                    settling::open, "HTTP 503, away for 3.0 s of the 10.0 s that clear it"},
        settle_case{"a_problem_not_yet_confirmed_keeps_unwritten_points_open_past_their_answers",
                    after(3, cards_from(101, 1, never), "HTTP 404", "",
                          "HTTP 404, for 1.0 s of the 2.0 s that confirm it"),
                    settling::open, "HTTP 404, for 1.0 s of the 2.0 s that confirm it"},
        settle_case{"nothing_mapped_fails_at_once", after(0, {}), settling::fail, ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct deadline_case {
    const char *name;
    // In seconds; 0 stands for requests sent as fast as answers come.
    int32_t send_period;
    // Compared exactly, which is fine for a double here because the expected values are whole
    // numbers.
    double seconds;
};

void PrintTo(const deadline_case &c, std::ostream *os) {
    *os << c.name;
}

class once_deadline : public ::testing::TestWithParam<deadline_case> {};

// The expected values follow the larger of 30 s and four periods: 4 * 7 = 28 stays at 30, 4 * 8 =
// 32 is the first to go beyond, and 4 * 300 gives 1200. Periods 7 and 8 sit on either side of the
// switch, so a changed factor or floor shows up there.
TEST_P(once_deadline, leaves_room_for_the_answers_that_tell_a_card_missing) {
    EXPECT_EQ(once_deadline_seconds(GetParam().send_period), GetParam().seconds);
}

// Four SendPeriods: the first request held one after a boot, then the 3
// answers a card needs.
INSTANTIATE_TEST_SUITE_P(cases, once_deadline,
                         ::testing::Values(deadline_case{"as_fast_as_answers_come", 0, 30},
                                           deadline_case{"the_longest_period_within_30_s", 7, 30},
                                           deadline_case{"the_first_period_beyond_30_s", 8, 32},
                                           deadline_case{"the_plug_ins_default_period", 300, 1200}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- which write counts ---------------------------------------------------------------------

// Channel 1 maps cards 101 and 102, x into points 1 and 3, y into 2 and 4,
// and a second y of card 101 (5), which the plug-in never writes;
// channel 2 maps card 201 into points 1 and 2.
host_config watched_site() {
    host_config config;
    channel_entry one;
    one.number = 1;
    // Counted up per point, 10 to 14, so no two points of the channel share an appno; channel 2
    // goes on from 20.
    int16_t appno = 10;
    // Each entry is point number, card and axis, with 1 for x and 2 for y. Point 5 repeats card
    // 101, y, which point 2 already has. The expected lines count "of 4" points for this channel,
    // so a second mapping of the same card and axis must not be waited for.
    for (const auto &[no, card, axis] : std::vector<std::tuple<int32_t, int32_t, int32_t>>{
             {1, 101, 1}, {2, 101, 2}, {3, 102, 1}, {4, 102, 2}, {5, 101, 2}})
        one.telemetry.push_back({no, appno++, card, axis});
    channel_entry two;
    two.number = 2;
    // The point numbers 1 and 2 are also used by channel 1, so a watch that looked points up by
    // number alone would mix the two channels.
    two.telemetry = {{1, 20, 201, 1}, {2, 21, 201, 2}};
    config.channels = {one, two};
    return config;
}

// A write of point `no` of channel 1: from a number, or as 0 for a member of `kind`.
point_write written(int32_t no, member_kind kind = member_kind::number) {
    point_write w;
    w.point = no;
    // Follows the map of watched_site() for points 1 to 4 only: point 3 gives card 102, x. Point 5
    // would come out as card 102, x, though the site maps it to card 101, y. Point 99 gets the
    // card and axis of point 3 too, and the case using it still expects card 102 to have no x, so
    // a write is matched by its point number.
    w.card = no <= 2 ? 101 : 102;
    w.axis = no % 2 == 1 ? 1 : 2;
    w.from_number = kind == member_kind::number;
    // 1.5 is an ordinary finite value, so a write from a number never counts as beyond a float; a
    // member of another kind carries the 0 that the plug-in puts in its place.
    w.value = w.from_number ? 1.5f : 0.0f;
    w.member = kind;
    return w;
}

answer_record record(std::vector<point_write> writes, std::vector<card_kinds> skipped = {},
                     int32_t channel = 1) {
    // Stands for one answer: the points it wrote and the cards it skipped. The defaults make it a
    // record of channel 1 with nothing skipped.
    answer_record r;
    r.channel = channel;
    r.points = std::move(writes);
    r.skipped = std::move(skipped);
    return r;
}

// Leaves out point 5, and a record of just these four must pass.
const std::vector<point_write> all_numbers = {written(1), written(2), written(3), written(4)};
// Card, kind of x, kind of y. The x is a number, yet the missing y is enough for the whole card to
// be skipped.
const card_kinds card_102_without_y{102, member_kind::number, missing};

struct watch_case {
    const char *name;
    // Fed to the watch in this order, which matters: most cases turn on a later record changing,
    // or not changing, what an earlier one left.
    std::vector<answer_record> records;
    std::string reason;  // of channel 1
};

void PrintTo(const watch_case &c, std::ostream *os) {
    *os << c.name;
}

class value_watch_records : public ::testing::TestWithParam<watch_case> {};

TEST_P(value_watch_records, judge_the_last_write_of_each_point_the_plug_in_writes) {
    // Built afresh for each case, since the watch carries the state of the points from one record
    // to the next.
    value_watch watch(watched_site());
    for (const answer_record &r : GetParam().records) watch.answer(r);
    // The number of records stands for both the answers that came and those taken. It counts
    // records of another channel as well, so the case with only a channel 2 record reports
    // unwritten points and not "no answer came". "ok" keeps a problem out of the line, leaving
    // only what the writes caused.
    EXPECT_EQ(once_reason(watch.end_of(1, GetParam().records.size(), GetParam().records.size(), "ok")),
              GetParam().reason);
}

// The last write of a point decides in both directions: a number after a 0 mends it, a 0 after a
// number spoils it, even when all points already had one. A skip only explains points never
// written: a card skipped first and written later passes, and one written first keeps its write,
// so in that case point 3 stays "a string, written as 0". In the last case two records make four
// writes to just two points. Counting writes instead of distinct points would reach 4 there and
// miss the skip of card 102 that follows.
INSTANTIATE_TEST_SUITE_P(
    cases, value_watch_records,
    ::testing::Values(
        watch_case{"every_point_the_plug_in_writes_from_a_number_passes", {record(all_numbers)}, ""},
        watch_case{"writes_in_another_order_than_the_map_find_their_points",
                   {record({written(4), written(3), written(2), written(1)})},
                   ""},
        watch_case{"a_number_after_a_0_mends_the_point",
                   {record({written(1, member_kind::string), written(2), written(3), written(4)}),
                    record(all_numbers)},
                   ""},
        watch_case{"a_0_after_every_point_had_a_number_counts",
                   {record(all_numbers), record({written(1, member_kind::string), written(2)})},
                   "chan 1: card 101: x is a string, written as 0"},
        watch_case{"a_0_after_a_number_counts_while_other_points_wait",
                   {record({written(1), written(2)}), record({written(1, member_kind::null), written(2)})},
                   "chan 1: 2 of 4 points never written: card 102 (x, y); card 101: x is null, written as 0"},
        watch_case{"a_record_of_another_channel_writes_none_of_its_points",
                   {record(all_numbers, {}, 2)},
                   "chan 1: 4 of 4 points never written: cards 101 (x, y), 102 (x, y)"},
        watch_case{"a_write_to_a_point_the_map_does_not_hold_is_left_aside",
                   {record({written(1), written(2), written(99)})},
                   "chan 1: 2 of 4 points never written: card 102 (x, y)"},
        watch_case{"a_skipped_card_is_told_as_skipped",
                   {record({written(1), written(2)}, {card_102_without_y})},
                   "chan 1: card 102: y is missing, so the plug-in skips the card (never written)"},
        watch_case{"a_skipped_card_later_written_passes",
                   {record({written(1), written(2)}, {card_102_without_y}), record(all_numbers)},
                   ""},
        // Point 2 still waits, so the skipped card is looked at.
        watch_case{
            "a_written_card_later_skipped_keeps_its_write",
            {record({written(1), written(3, member_kind::string), written(4)}),
             record({written(1)}, {card_102_without_y})},
            "chan 1: 1 of 4 points never written: card 101 (y); card 102: x is a string, written as 0"},
        // Points written again are no points that were never written.
        watch_case{"a_card_skipped_after_its_neighbour_was_written_twice_is_told_as_skipped",
                   {record({written(1), written(2)}), record({written(1), written(2)}),
                    record({written(1), written(2)}, {card_102_without_y})},
                   "chan 1: card 102: y is missing, so the plug-in skips the card (never written)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(value_watch, each_channel_keeps_its_own_values) {
    value_watch watch(watched_site());
    point_write x = written(1), y = written(2);
    // written() gives points 1 and 2 card 101; channel 2 maps them to card 201, so the card is set
    // to match its map.
    x.card = y.card = 201;
    watch.answer(record({x, y}, {}, 2));
    EXPECT_EQ(once_reason(watch.end_of(2, 1, 1, "ok")), "");
    // Channel 1 has points 1 and 2 as well, and they must still count as never written after the
    // record of channel 2.
    EXPECT_EQ(once_reason(watch.end_of(1, 1, 1, "ok")),
              "chan 1: 4 of 4 points never written: cards 101 (x, y), 102 (x, y)");
}

}  // namespace
