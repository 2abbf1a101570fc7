// Snapshots for the floor view: what the builder keeps between rounds (the
// answer that last wrote a card, its trail, the floor grown from the values),
// and the JSON that GET /api/state and the event stream carry.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "support/runner_fixture.hpp"
#include "tools/zebhost/text/text.hpp"
#include "tools/zebhost/views/runner_reading.hpp"
#include "tools/zebhost/views/snapshot.hpp"
#include "tools/zebhost/views/snapshot_feed.hpp"
#include "tools/zebhost/web/web.hpp"

namespace {

using zebhost::channel_reading;
using zebhost::snapshot_builder;

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Text that is not valid JSON gives a null pointer, which the tests catch with ASSERT_TRUE(root)
// before they look inside. The tree belongs to the returned pointer: what at() and nth() give
// points into it and is good only while the root lives.
json_ptr parse(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// An absent key gives nullptr, and cJSON_IsNull(nullptr) is false. So a check for null below also
// proves that the member is there; a member left out of the JSON does not pass as null.
const cJSON *at(const cJSON *o, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

const cJSON *nth(const cJSON *a, int i) {
    return cJSON_GetArrayItem(a, i);
}

// One channel with cards 101 and 102; tests move them answer by answer.
class zebhost_snapshot : public ::testing::Test {
protected:
    // The status pair is appno and value; a card is its id, x, y and count of writes. Both cards
    // start with empty coordinates and 0 writes, the state of a card the plug-in has not written
    // yet.
    zebhost_snapshot() {
        reading_.number = 1;
        reading_.server = "127.0.0.1:8080";
        reading_.link = "up";
        reading_.status = {{1, 0}};
        reading_.cards = {{101, {}, {}, 0}, {102, {}, {}, 0}};
    }

    // An answer that writes card 101 at (x, y); card 102 when `both`.
    void answer(float x, float y, bool both = true) {
        // The answer is counted before the builder takes the round, because the builder notes this
        // number as written_at for the cards whose writes moved.
        ++reading_.answers;
        auto &a = reading_.cards[0];
        a.x = x;
        a.y = y;
        // One write for x and one for y. A new value alone would not do: a card counts as written
        // when its count of writes differs from the one remembered.
        a.writes += 2;
        if (both) {
            auto &b = reading_.cards[1];
            // Card 102 stays a metre beyond card 101 on both axes, so when both are written it is
            // card 102 that decides how far a grown floor reaches.
            b.x = x + 1;
            b.y = y + 1;
            b.writes += 2;
        }
        EXPECT_TRUE(builder_.take({reading_}));
    }

    // The reference points into the snapshot passed in, so that snapshot must outlive its use.
    // at() throws on a missing channel or card, which fails the test instead of reading past the
    // end.
    const zebhost::card_view &card(const zebhost::snapshot &s, int i) { return s.channels.at(0).cards.at(i); }

    // Kept across the calls of answer(), as the runner's own counters would be: each round hands
    // the builder the whole state, not just what changed.
    channel_reading reading_;
    snapshot_builder builder_{zebhost::floor_view{}};
};

// The sequence counts the rounds that brought news. The first round makes it 1, the same readings
// again leave it, the link makes it 2, the status value 3 and the problem 4. No answer arrives
// here, so news cannot hang on the count of answers.
TEST_F(zebhost_snapshot, a_round_that_changed_nothing_makes_no_new_snapshot) {
    EXPECT_TRUE(builder_.take({reading_})) << "the first round always gives one";
    EXPECT_FALSE(builder_.take({reading_}));
    reading_.link = "closed";
    EXPECT_TRUE(builder_.take({reading_}));
    // build() leaves the sequence alone, so asking for a snapshot twice gives the same number.
    EXPECT_EQ(builder_.build("t").sequence, 2u);
    reading_.status[0].value = 1;
    EXPECT_TRUE(builder_.take({reading_}));
    reading_.diagnosis.push_back({"http-status", "404", 1, "t"});
    EXPECT_TRUE(builder_.take({reading_}));
    EXPECT_EQ(builder_.build("t").sequence, 4u);
}

TEST_F(zebhost_snapshot, a_card_keeps_the_answer_that_last_wrote_it) {
    builder_.take({reading_});
    auto s = builder_.build("t");
    EXPECT_EQ(card(s, 0).written_at, 0u) << "never written";
    EXPECT_FALSE(card(s, 0).x);

    answer(5, 5);
    answer(6, 6, false);
    answer(7, 7, false);
    s = builder_.build("t");
    EXPECT_EQ(s.channels[0].answers, 3u);
    EXPECT_EQ(card(s, 0).written_at, 3u);
    EXPECT_EQ(card(s, 1).written_at, 1u) << "card 102 was written by the first answer only";
    // 6 is 5 + 1 from the first answer. The later two moved card 101 alone, and card 102 keeps
    // both its value and the answer that gave it.
    EXPECT_EQ(*card(s, 1).x, 6.0f);
}

TEST_F(zebhost_snapshot, the_trail_holds_places_some_way_apart_and_ends_at_the_current_one) {
    // The default floor is sized from the values: 60 x 40 m here, so places
    // on the trail are at least 0.6 m apart.
    answer(57, 38);
    // The trail shows the current position even when it is too near the last place to be kept, so
    // a card's trail does not end short of where the card is.
    answer(57.1f, 38);  // too close to make a place of its own
    auto s = builder_.build("t");
    ASSERT_EQ(card(s, 0).trail.size(), 2u);
    EXPECT_EQ(card(s, 0).trail[0].x, 57.0f);
    EXPECT_EQ(card(s, 0).trail[1].x, 57.1f) << "the current position is last";

    // Steps of 1 m are long enough to be places. From 57 down to 27 that makes 31 of them, of
    // which the last ten, 36 to 27, remain.
    for (int i = 1; i <= 30; ++i) answer(57 - i, 38);
    s = builder_.build("t");
    ASSERT_EQ(card(s, 0).trail.size(), snapshot_builder::trail_length);
    EXPECT_EQ(card(s, 0).trail.back().x, 27.0f);
    EXPECT_EQ(card(s, 0).trail.front().x, 36.0f) << "only the latest places are kept";
}

// The 60 by 40 floor holds only until the first value, which replaces it and may make it smaller;
// from then on a side can only grow.
TEST_F(zebhost_snapshot, the_default_floor_grows_from_the_values_and_never_shrinks) {
    builder_.take({reading_});
    EXPECT_EQ(builder_.build("t").floor.width, 60);
    EXPECT_EQ(builder_.build("t").floor.height, 40);
    // 3 * 1.05 = 3.15 goes up to 4 and 2 * 1.05 = 2.1 up to 3.
    answer(3, 2, false);
    auto f = builder_.build("t").floor;
    EXPECT_EQ(f.width, 4) << "a small room gets a small floor, on whole metres";
    EXPECT_EQ(f.height, 3);
    EXPECT_FALSE(f.configured);
    // 31 * 1.05 = 32.55 goes up to 35 and 12 * 1.05 = 12.6 up to 15. The answer at (1, 1) after it
    // would need only 2 by 2 and must leave both sides as they are.
    answer(31, 12, false);
    answer(1, 1, false);
    f = builder_.build("t").floor;
    EXPECT_EQ(f.width, 35) << "past 10 m, on steps of 5 m";
    EXPECT_EQ(f.height, 15);
}

// The first position a builder sees, and the floor expected from it alone.
struct floor_case {
    const char *name;
    float x, y;
    double width, height;
};

void PrintTo(const floor_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_floor_grown : public ::testing::TestWithParam<floor_case> {};

// A twentieth more than the value, on whole metres up to 10 m and on 5 m beyond.
TEST_P(zebhost_floor_grown, from_the_first_value_holds_it_with_room) {
    const floor_case &c = GetParam();
    snapshot_builder builder{zebhost::floor_view{}};
    channel_reading r;
    r.number = 1;
    r.answers = 1;
    // The count of 2 writes is what makes the card count as written; at 0 it would match a card
    // not seen before and its position would be passed over.
    r.cards = {{101, c.x, c.y, 2}};
    ASSERT_TRUE(builder.take({r}));
    const auto f = builder.build("t").floor;
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_floor_grown,
                         ::testing::Values(floor_case{"a_card_at_the_origin_gets_a_metre", 0, 0, 1, 1},
                                           floor_case{"half_a_metre_gets_a_metre", 0.5f, 0.5f, 1, 1},
                                           floor_case{"a_metre_and_a_half_gets_two", 1.5f, 1.5f, 2, 2},
                                           floor_case{"the_last_value_on_whole_metres", 9.5f, 4, 10, 5},
                                           floor_case{"the_first_value_on_five_metre_steps", 9.6f, 4, 15, 5},
                                           floor_case{"nineteen_metres_fit_in_twenty", 19, 19.05f, 20, 25},
                                           floor_case{"twenty_metres_need_twenty_five", 20, 38, 25, 40},
                                           floor_case{"a_card_left_of_the_origin_gets_a_metre", -5, 3, 1, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(zebhost_snapshot, a_value_that_is_no_finite_number_leaves_the_floor_as_it_was) {
    answer(3, 2, false);
    // One bad coordinate drops the whole position. The 1e6 beside it is finite and would make the
    // floor a million metres long if the axes were judged apart, so both orders are tried.
    answer(std::nanf(""), 1e6f, false);
    answer(1e6f, std::numeric_limits<float>::infinity(), false);
    const auto f = builder_.build("t").floor;
    EXPECT_EQ(f.width, 4);
    EXPECT_EQ(f.height, 3);
}

// On a floor of 100 m by 50 m places on the trail are a metre apart at the least.
TEST_F(zebhost_snapshot, a_move_of_the_spacing_is_a_place_on_the_trail_and_a_shorter_one_is_not) {
    // The third value marks the floor as configured, so the positions cannot change it and the
    // spacing stays at a hundredth of the longer side, 100 / 100 = 1 m.
    snapshot_builder configured(zebhost::floor_view{100, 50, true, false});
    reading_.answers = 0;
    // The distance is taken from the last place kept, not from the last position seen. 11.99 is
    // 0.99 from 11 and is passed over; 12 is then measured from 11 again, comes to exactly 1 and
    // counts. Measured from 11.99 it would be lost.
    for (const float x : {10.0f, 11.0f, 11.99f, 12.0f}) {
        ++reading_.answers;
        reading_.cards[0] = {101, x, 5.0f, reading_.cards[0].writes + 2};
        ASSERT_TRUE(configured.take({reading_}));
    }
    const auto trail = configured.build("t").channels.at(0).cards.at(0).trail;
    ASSERT_EQ(trail.size(), 3u);
    EXPECT_EQ(trail[0].x, 10.0f);
    EXPECT_EQ(trail[1].x, 11.0f) << "a move of the whole spacing counts";
    EXPECT_EQ(trail[2].x, 12.0f) << "11.99 was too close to 11 to count";
}

TEST_F(zebhost_snapshot, a_full_trail_still_ends_at_the_current_position) {
    // 21 places from 50 down to 10, two metres apart, of which the ten from 28 to 10 are kept.
    // Showing 10.1 as well makes eleven, so 28 goes and the trail starts at 26.
    for (int i = 0; i <= 20; ++i) answer(50.0f - 2 * i, 38, false);
    answer(10.1f, 38, false);  // too close to 10 for a place of its own
    // The snapshot is a temporary that dies at the end of this statement; trail is a copy, so it
    // stays good. A reference here would dangle.
    const auto trail = card(builder_.build("t"), 0).trail;
    ASSERT_EQ(trail.size(), snapshot_builder::trail_length);
    EXPECT_EQ(trail.back().x, 10.1f);
    EXPECT_EQ(trail.front().x, 26.0f) << "the oldest place gave way to the current one";
}

TEST_F(zebhost_snapshot, a_trail_one_place_short_of_full_takes_the_current_position_as_its_last) {
    // Nine places from 50 to 34. The current position fills the tenth, so the oldest place must
    // stay; dropping it one too early would show here as a front of 48.
    for (int i = 0; i < 9; ++i) answer(50.0f - 2 * i, 38, false);
    answer(34.1f, 38, false);  // too close to 34 for a place of its own
    const auto trail = card(builder_.build("t"), 0).trail;
    ASSERT_EQ(trail.size(), snapshot_builder::trail_length);
    EXPECT_EQ(trail.front().x, 50.0f);
    EXPECT_EQ(trail.back().x, 34.1f);
}

TEST_F(zebhost_snapshot, a_card_with_one_coordinate_written_has_a_place) {
    // Only x has been written, as for a card with no y point. The missing coordinate counts as 0
    // for the place on the trail, which is why the place is (7, 0).
    reading_.cards[0].x = 7.0f;
    reading_.cards[0].writes = 1;
    reading_.answers = 1;
    ASSERT_TRUE(builder_.take({reading_}));
    const auto s = builder_.build("t");
    ASSERT_EQ(card(s, 0).trail.size(), 1u);
    EXPECT_EQ(card(s, 0).trail[0].x, 7.0f);
    EXPECT_EQ(card(s, 0).trail[0].y, 0.0f);
    EXPECT_EQ(card(s, 0).written_at, 1u);
}

// One status point and the label it should get. The last member of the status tells that no values
// arrive.
struct label_case {
    const char *name;
    zebhost::status_view status;
    const char *label;  // nullptr: none
};

void PrintTo(const label_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_status_label : public ::testing::TestWithParam<label_case> {};

TEST_P(zebhost_status_label, names_what_the_plugin_means_by_the_value) {
    const char *label = zebhost::status_label(GetParam().status);
    if (!GetParam().label)
        EXPECT_EQ(label, nullptr) << label;
    else
        EXPECT_STREQ(label, GetParam().label);
}

// The flag for missing values changes the text of 0 alone; 1 reads the same with or without it.
// Values other than 0 and 1, and a point without a value, get nullptr, which the JSON shows as
// null.
INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_status_label,
    ::testing::Values(label_case{"zero_is_normal", {1, 0, false}, "comm normal"},
                      label_case{
                          "zero_without_values_says_so", {1, 0, true}, "comm normal, yet no values arrive"},
                      label_case{"one_is_abnormal", {1, 1, false}, "comm abnormal"},
                      label_case{"one_stays_abnormal_without_values", {1, 1, true}, "comm abnormal"},
                      label_case{"two_has_no_name", {1, 2, false}, nullptr},
                      label_case{"minus_one_has_no_name", {1, -1, false}, nullptr},
                      label_case{"never_written_has_no_name", {1, std::nullopt, true}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The card lies far outside the 20 by 10 floor. A floor that was given is not stretched to hold
// it.
TEST_F(zebhost_snapshot, a_configured_floor_stays_as_it_is) {
    snapshot_builder configured(zebhost::floor_view{20, 10, true, true});
    reading_.cards[0] = {101, 80.0f, 90.0f, 2};
    reading_.answers = 1;
    configured.take({reading_});
    const auto f = configured.build("t").floor;
    EXPECT_EQ(f.width, 20);
    EXPECT_EQ(f.height, 10);
}

TEST_F(zebhost_snapshot, json_holds_the_floor_the_channels_and_their_cards) {
    // This makes sequence 1 and the floor: 12.5 * 1.05 = 13.125 goes up to 15 and 3.25 * 1.05 =
    // 3.4125 up to 4. The second round below makes sequence 2.
    answer(12.5f, 3.25f, false);
    // The quotes and the line break must be escaped in the JSON; the check further down compares
    // the parsed text, so it proves that they come back unchanged.
    reading_.diagnosis.push_back(
        {"http-status", "the server answered \"404\"\n", 3, "2024-12-23T12:00:00.000+08:00"});
    // Two odd status points: one without a value, whose value and label both become null, and one
    // with appno -1, which becomes null while its value still gets a label.
    reading_.status.push_back({2, std::nullopt});
    reading_.status.push_back({-1, 1});
    builder_.take({reading_});
    const std::string text = builder_.build("2024-12-23T12:04:05.120+08:00").to_json();
    const json_ptr root = parse(text);
    ASSERT_TRUE(root) << text;

    EXPECT_EQ(at(root.get(), "sequence")->valueint, 2);
    EXPECT_STREQ(at(root.get(), "time")->valuestring, "2024-12-23T12:04:05.120+08:00");
    const cJSON *floor = at(root.get(), "floor");
    EXPECT_EQ(at(floor, "width")->valuedouble, 15);
    EXPECT_EQ(at(floor, "height")->valuedouble, 4);
    EXPECT_TRUE(cJSON_IsFalse(at(floor, "configured")));
    EXPECT_TRUE(cJSON_IsNull(at(floor, "image")));
    EXPECT_STREQ(at(floor, "origin")->valuestring, "bottom-left");

    const cJSON *ch = nth(at(root.get(), "channels"), 0);
    EXPECT_EQ(at(ch, "number")->valueint, 1);
    EXPECT_STREQ(at(ch, "server")->valuestring, "127.0.0.1:8080");
    EXPECT_STREQ(at(ch, "link")->valuestring, "up");
    EXPECT_EQ(at(ch, "answers")->valueint, 1);

    const cJSON *status = at(ch, "status");
    ASSERT_EQ(cJSON_GetArraySize(status), 3);
    EXPECT_EQ(at(nth(status, 0), "appno")->valueint, 1);
    EXPECT_EQ(at(nth(status, 0), "value")->valueint, 0);
    EXPECT_STREQ(at(nth(status, 0), "label")->valuestring, "comm normal");
    EXPECT_TRUE(cJSON_IsNull(at(nth(status, 1), "value")));
    EXPECT_TRUE(cJSON_IsNull(at(nth(status, 1), "label")));
    EXPECT_TRUE(cJSON_IsNull(at(nth(status, 2), "appno")));
    EXPECT_STREQ(at(nth(status, 2), "label")->valuestring, "comm abnormal");

    const cJSON *problem = nth(at(ch, "diagnosis"), 0);
    EXPECT_STREQ(at(problem, "kind")->valuestring, "http-status");
    EXPECT_STREQ(at(problem, "text")->valuestring, "the server answered \"404\"\n");
    EXPECT_EQ(at(problem, "count")->valueint, 3);
    EXPECT_STREQ(at(problem, "last")->valuestring, "2024-12-23T12:00:00.000+08:00");

    const cJSON *cards = at(ch, "cards");
    ASSERT_EQ(cJSON_GetArraySize(cards), 2);
    const cJSON *a = nth(cards, 0);
    EXPECT_EQ(at(a, "card")->valueint, 101);
    EXPECT_EQ(at(a, "x")->valuedouble, 12.5);
    EXPECT_EQ(at(a, "y")->valuedouble, 3.25);
    EXPECT_EQ(at(a, "written_at")->valueint, 1);
    ASSERT_EQ(cJSON_GetArraySize(at(a, "trail")), 1);
    // A place on the trail is an array of x and y, not an object with names, hence the two nested
    // lookups.
    EXPECT_EQ(nth(nth(at(a, "trail"), 0), 0)->valuedouble, 12.5);
    const cJSON *b = nth(cards, 1);
    EXPECT_TRUE(cJSON_IsNull(at(b, "x")));
    EXPECT_TRUE(cJSON_IsNull(at(b, "y")));
    // In the snapshot a card that was never written has written_at 0; the JSON turns that into
    // null. Its trail is an empty array and not null, so a reader can walk it without a check.
    EXPECT_TRUE(cJSON_IsNull(at(b, "written_at")));
    EXPECT_EQ(cJSON_GetArraySize(at(b, "trail")), 0);
    EXPECT_TRUE(cJSON_IsNull(at(ch, "next_request")));
}

// With SendPeriod 300 the plan stays still for minutes: the view says when
// the next request goes out, so that a quiet plan does not read as a fault.
TEST_F(zebhost_snapshot, json_says_when_a_far_off_request_goes_out) {
    answer(1, 1);
    // Milliseconds since the epoch, on a whole second. The product does not fit in 32 bits, so the
    // multiplication has to start from int64_t.
    reading_.next_request_ms = int64_t{1735000000} * 1000;
    // Neither the answers nor the cards moved since answer(1, 1): a new time for the next request
    // is news by itself.
    EXPECT_TRUE(builder_.take({reading_}));
    const std::string text = builder_.build("t").to_json();
    const json_ptr root = parse(text);
    ASSERT_TRUE(root) << text;
    const cJSON *next = at(nth(at(root.get(), "channels"), 0), "next_request");
    ASSERT_TRUE(cJSON_IsString(next)) << text;
    // The expected text comes from iso_time, so the test holds no time zone of its own.
    EXPECT_EQ(next->valuestring, zebhost::iso_time(reading_.next_request_ms));
}

// Looks at the text itself, because parsing would hide the difference. 37.64f widened to double is
// about 37.639999, and 0.1f about 0.100000001; the JSON must give the short form of the float. The
// comma in each pattern makes sure that no further digits follow. The floor's sides are doubles,
// so 60.3 keeps its own digits.
TEST_F(zebhost_snapshot, json_gives_floats_as_the_plugin_wrote_them_and_the_floor_as_configured) {
    // With the fourth value set the JSON names an image, /plan; the default floor in the test
    // above gives null.
    snapshot_builder configured(zebhost::floor_view{60.3, 40, true, true});
    reading_.cards[0] = {101, 37.64f, 0.1f, 2};
    reading_.answers = 1;
    configured.take({reading_});
    const std::string text = configured.build("t").to_json();
    EXPECT_NE(text.find(R"("x":37.64,"y":0.1,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("width":60.3,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("image":"/plan")"), std::string::npos) << text;
}

TEST_F(zebhost_snapshot, json_stays_valid_with_bytes_that_are_no_utf8) {
    // Neither byte can stand in UTF-8, and each one is replaced by a U+FFFD of its own (EF BF BD),
    // so two bad bytes give two marks and not one.
    reading_.server = "gw\xff\xfe";
    // 21 is the length in bytes: 12 for the words and spaces before the escapes, 2 for 01 and 80,
    // 4 for the middle, 3 for the last character. The lone 80 is replaced; 01 is valid UTF-8 and
    // comes back as it was, and so does the three-byte character.
    reading_.diagnosis.push_back({"body", std::string("first bytes \x01\x80 ok \xe6\x8e\xa5", 21), 1, "t"});
    builder_.take({reading_});
    const std::string text = builder_.build("t").to_json();
    const json_ptr root = parse(text);
    ASSERT_TRUE(root) << text;
    const cJSON *ch = nth(at(root.get(), "channels"), 0);
    EXPECT_STREQ(at(ch, "server")->valuestring, "gw\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_STREQ(at(nth(at(ch, "diagnosis"), 0), "text")->valuestring,
                 "first bytes \x01\xef\xbf\xbd ok \xe6\x8e\xa5");
}

// ---- the builder against its plain reading ----------------------------------------------

// The builder as it first was: every card looked up by a walk through all
// the cards it remembers. The builder must show the same for any readings.
class plain_builder {
public:
    explicit plain_builder(zebhost::floor_view floor) : floor_(floor) {}

    bool take(const std::vector<channel_reading> &readings) {
        // Without taken_ a first round of no channels at all would equal the empty last_ and not
        // count as news.
        if (taken_ && readings == last_) return false;
        for (const channel_reading &ch : readings) {
            for (const channel_reading::card &c : ch.cards) {
                // The reference points into cards_ and the next memory_of() may move that vector,
                // so it is not kept beyond this turn of the loop.
                memory &m = memory_of(ch.number, c.id);
                if (c.writes == m.writes) continue;
                m.writes = c.writes;
                // Noted before the checks on the values: a card written with inf or NaN was still
                // written by this answer, though it gets no new place.
                m.written_at = ch.answers;
                if (!c.x && !c.y) continue;
                const zebhost::card_view::position at{c.x.value_or(0), c.y.value_or(0)};
                if (!std::isfinite(at.x) || !std::isfinite(at.y)) continue;
                // Must come before the trail is touched. grow_floor() knows the first position by
                // all trails being empty, so a push before it would keep the 60 by 40 default as
                // the least size. The spacing below is then that of the floor already grown.
                grow_floor(at.x, at.y);
                // Kept even when the move is too short for a place, so that build() can end the
                // trail at it.
                m.at = at;
                // A hundredth of the floor's longer side is the least distance. The comparison is
                // strict, so a move of exactly the spacing makes a place; an empty trail takes its
                // first place without a comparison.
                if (!m.trail.empty() &&
                    std::hypot(double(m.trail.back().x) - at.x, double(m.trail.back().y) - at.y) <
                        std::max(floor_.width, floor_.height) / 100)
                    continue;
                m.trail.push_back(at);
                // One place is added at a time, so the trail is at most one too long and dropping
                // the oldest is enough.
                if (m.trail.size() > snapshot_builder::trail_length) m.trail.erase(m.trail.begin());
            }
        }
        last_ = readings;
        taken_ = true;
        ++sequence_;
        return true;
    }

    // Joins the last readings, which give the facts and the values, with what was remembered,
    // which gives written_at and the trail. Nothing is changed, so it can be called again for the
    // same result.
    zebhost::snapshot build(std::string time) const {
        zebhost::snapshot s;
        s.sequence = sequence_;
        s.time = std::move(time);
        s.floor = floor_;
        for (const channel_reading &ch : last_) {
            // Copies the part of the reading that the view shares with it and starts with no
            // cards; those are built one by one below.
            zebhost::channel_view v{static_cast<const zebhost::channel_facts &>(ch), {}};
            for (const channel_reading::card &c : ch.cards) {
                // x and y are those of the reading, even when inf or NaN. The trail alone leaves
                // such values out.
                zebhost::card_view card{c.id, c.x, c.y, 0, {}};
                for (const memory &m : cards_) {
                    // The channel belongs to the key, since two channels may have a card with the
                    // same id.
                    if (m.channel != ch.number || m.id != c.id) continue;
                    card.written_at = m.written_at;
                    card.trail = m.trail;
                    // An empty trail is left empty: then no finite position was seen and m.at is
                    // not one.
                    if (!card.trail.empty() &&
                        (card.trail.back().x != m.at.x || card.trail.back().y != m.at.y)) {
                        // Goes on the copy in the view, not on the remembered trail. Stored there,
                        // it would become a place and shift the point from which the next distance
                        // is measured.
                        card.trail.push_back(m.at);
                        if (card.trail.size() > snapshot_builder::trail_length)
                            card.trail.erase(card.trail.begin());
                    }
                }
                v.cards.push_back(std::move(card));
            }
            s.channels.push_back(std::move(v));
        }
        return s;
    }

private:
    // What outlives a round for one card. `at` is its last finite position, `trail` the places
    // kept, at most trail_length of them.
    struct memory {
        int32_t channel = 0, id = 0;
        uint64_t writes = 0, written_at = 0;
        zebhost::card_view::position at;
        std::vector<zebhost::card_view::position> trail;
    };
    // Finds the card or adds it with 0 writes, so that a card not written yet compares as
    // unchanged. A call that adds one ends the references given out before.
    memory &memory_of(int32_t channel, int32_t id) {
        for (memory &m : cards_)
            if (m.channel == channel && m.id == id) return m;
        memory &m = cards_.emplace_back();
        m.channel = channel;
        m.id = id;
        return m;
    }
    void grow_floor(float x, float y) {
        if (floor_.configured || !std::isfinite(x) || !std::isfinite(y)) return;
        // Looks over the cards of all channels: the floor is one for the site, so only the site's
        // first position may replace the default.
        const bool first =
            std::none_of(cards_.begin(), cards_.end(), [](const memory &m) { return !m.trail.empty(); });
        // The least floor side that holds v with a twentieth to spare: 31 gives 32.55, which is
        // more than 10 and so goes up in steps of 5 to 35. Values at or below zero end at 1.
        const auto edge = [](double v) {
            const double wanted = std::max(1.0, v * 1.05);
            const double step = wanted <= 10 ? 1 : 5;
            return std::ceil(wanted / step) * step;
        };
        // The first position sets the side outright, even below the default; later ones can only
        // widen it.
        floor_.width = first ? edge(x) : std::max(floor_.width, edge(x));
        floor_.height = first ? edge(y) : std::max(floor_.height, edge(y));
    }

    zebhost::floor_view floor_;
    uint64_t sequence_ = 0;
    bool taken_ = false;
    std::vector<channel_reading> last_;
    std::vector<memory> cards_;
};

struct random_site_case {
    const char *name;
    // Fixed, so that a failing round comes again on the next run.
    unsigned seed;
    int channels;
    int cards;                  // per channel
    bool shared_ids;            // every channel has cards 101, 102, ...
    zebhost::floor_view floor;  // configured or grown
    double odd;                 // the chance of a value that is no finite number, or one coordinate alone
    int rounds;
};

void PrintTo(const random_site_case &c, std::ostream *os) {
    *os << c.name;
}

// Rounds of a random site: cards written or not, moving a little or far,
// now and then a value that is inf or NaN or a card with one coordinate;
// the link, the answers and the problems change beside them.
class random_site {
public:
    explicit random_site(const random_site_case &c) : c_(c), random_(c.seed) {
        // Without shared ids the channels are 1000 apart: 101 and on, 1101 and on. That keeps ids
        // unique while a channel has at most 1000 cards.
        for (int n = 0; n < c.channels; ++n) {
            channel_reading &r = readings_.emplace_back();
            r.number = n + 1;
            r.server = "10.0.0." + std::to_string(n + 1) + ":80";
            r.status = {{1, 0}};
            for (int i = 0; i < c.cards; ++i)
                r.cards.push_back({(c.shared_ids ? 101 : 101 + 1000 * n) + i, {}, {}, 0});
        }
    }

    const std::vector<channel_reading> &readings() const { return readings_; }

    // The next round; the cards it wrote, as (channel, index).
    std::vector<std::pair<std::size_t, std::size_t>> next() {
        std::vector<std::pair<std::size_t, std::size_t>> written;
        for (std::size_t n = 0; n < readings_.size(); ++n) {
            channel_reading &r = readings_[n];
            // When this falls on every channel the round changes nothing, which puts the answer
            // "no news" to the test as well.
            if (chance(0.3)) continue;  // no answer on this channel
            ++r.answers;
            // A bool added as 0 or 1: now and then an answer is counted but not taken.
            r.taken += chance(0.9);
            if (chance(0.05)) r.link = chance(0.5) ? "closed" : "up";
            if (chance(0.05)) r.diagnosis.push_back({"http-status", "503", r.answers, "t"});
            for (std::size_t i = 0; i < r.cards.size(); ++i) {
                if (chance(0.5)) continue;
                channel_reading::card &k = r.cards[i];
                // Steps up to 2 m often fall near the trail's spacing; the rarer ones up to 80 m
                // stretch the grown floor.
                const float far = chance(0.2) ? 80 : 2;
                // A card without a value starts from 10. Adding to inf or NaN leaves it so, which
                // means a card whose x went bad stays bad for the rest of the run, while a y taken
                // away starts from 10 again when next written.
                k.x = k.x.value_or(10) + static_cast<float>(uniform(-far, far));
                k.y = k.y.value_or(10) + static_cast<float>(uniform(-far, far));
                if (chance(c_.odd)) k.x = chance(0.5) ? INFINITY : NAN;
                if (chance(c_.odd)) k.y.reset();
                // Moves by 2 even when y was taken away; the builders compare the count with the
                // one remembered and need no more than that it changed.
                k.writes += 2;
                written.emplace_back(n, i);
            }
        }
        return written;
    }

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(random_); }
    // The test draws its shuffle and its extra cards from the same engine, so a draw added or
    // removed anywhere changes all rounds after it.
    std::mt19937 &engine() { return random_; }

private:
    random_site_case c_;
    std::mt19937 random_;
    std::vector<channel_reading> readings_;
};

// Each row leans on one thing: shared ids on the key of channel and id, the odd values on dropped
// positions, the configured floor on a fixed spacing, and the many cards on finding a card among
// 800.
const random_site_case random_site_cases[] = {
    {"one_channel_on_a_grown_floor", 1, 1, 20, false, {}, 0.0, 200},
    {"several_channels_sharing_card_ids", 2, 3, 15, true, {}, 0.0, 150},
    {"values_that_are_no_finite_number_and_lone_coordinates", 3, 2, 12, false, {}, 0.15, 200},
    {"a_configured_floor", 4, 2, 12, false, {100, 50, true, false}, 0.05, 150},
    {"many_cards_few_rounds", 5, 2, 400, false, {}, 0.02, 12},
};

class zebhost_snapshot_random : public ::testing::TestWithParam<random_site_case> {};

// take() of whole readings, and take_changes() told the written cards in a
// shuffled order with repeats and cards that did not change, give the
// plain builder's JSON after every round, and say so when it is new.
TEST_P(zebhost_snapshot_random, shows_what_the_plain_builder_shows) {
    const random_site_case &c = GetParam();
    random_site site(c);
    // The plain builder sets the standard; one builder gets whole readings and the other only the
    // changes, so a failure tells which of the two ways went wrong.
    plain_builder plain(c.floor);
    snapshot_builder whole(c.floor), changes(c.floor);
    ASSERT_TRUE(plain.take(site.readings()));
    ASSERT_TRUE(whole.take(site.readings()));
    // The first round is given whole here too. The later heads carry no cards, and a change names
    // its card by its index, so the cards must be known by then.
    ASSERT_TRUE(changes.take(site.readings()));
    for (int round = 0; round < c.rounds; ++round) {
        const auto written = site.next();
        // The channels' facts without their cards: what take_changes() gets beside the list of
        // changes.
        std::vector<channel_reading> heads = site.readings();
        for (channel_reading &h : heads) h.cards.clear();
        std::vector<zebhost::card_change> told;
        for (const auto &[n, i] : written) {
            told.push_back({n, i, site.readings()[n].cards[i]});
            // A repeat names the same state of the same card and must not count as a second move.
            // push_back of the vector's own last element is allowed by the standard library, even
            // when the vector grows.
            if (site.chance(0.2)) told.push_back(told.back());
        }
        // Three cards drawn at random, mostly ones that this round did not write. They carry their
        // current state, so being told of them must neither make news nor touch written_at.
        for (int extra = 0; extra < 3; ++extra) {
            const std::size_t n = site.engine()() % c.channels, i = site.engine()() % c.cards;
            told.push_back({n, i, site.readings()[n].cards[i]});
        }
        std::shuffle(told.begin(), told.end(), site.engine());
        // The plain builder goes first because its answer is what the other two must give. The
        // JSON holds the sequence as well, so a round wrongly counted would show in all rounds
        // after it.
        const bool news = plain.take(site.readings());
        ASSERT_EQ(whole.take(site.readings()), news) << "round " << round;
        ASSERT_EQ(changes.take_changes(heads, told), news) << "round " << round;
        const std::string want = plain.build("t").to_json();
        ASSERT_EQ(whole.build("t").to_json(), want) << "round " << round;
        ASSERT_EQ(changes.build("t").to_json(), want) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_snapshot_random, ::testing::ValuesIn(random_site_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- what the views read of the runner ---------------------------------------------------

class zebhost_reading : public uwb_test::runner_fixture {};

TEST_F(zebhost_reading, holds_each_cards_x_and_y_as_the_plugin_wrote_them) {
    uwb_test::canned_server::options opts;
    opts.body = uwb_test::answer_of(2);
    // Card 102's y point comes before its x point in the configuration.
    const int64_t started_ms = zebhost::wall_ms() / 1000 * 1000;
    // The points of card 102 are swapped on purpose: a reading that went by position instead of by
    // axis would give it x = 2 and y = 1.5.
    start(opts, {{101, 1}, {101, 2}, {102, 2}, {102, 1}}, 60000);
    ASSERT_TRUE(run_on_events(2, 100));
    const auto readings = zebhost::read_channels(*host, &site->judges, zebhost::with_points::yes);
    ASSERT_EQ(readings.size(), 1u);
    const channel_reading &r = readings[0];
    EXPECT_EQ(r.number, 1);
    EXPECT_EQ(r.link, "up");
    EXPECT_EQ(r.answers, 2u);
    ASSERT_EQ(r.cards.size(), 2u);
    EXPECT_EQ(r.cards[0].id, 101);
    EXPECT_EQ(r.cards[0].x, 0.5f);
    EXPECT_EQ(r.cards[0].y, 0.0f);
    EXPECT_EQ(r.cards[1].id, 102);
    EXPECT_EQ(r.cards[1].x, 1.5f);
    EXPECT_EQ(r.cards[1].y, 2.0f);
    // Two answers times two points. Each point on its own counts 2, as checked further down.
    EXPECT_EQ(r.cards[1].writes, 4u);
    EXPECT_GE(r.cards[1].written_s, static_cast<double>(started_ms) / 1000) << "the wall clock of the write";
    EXPECT_LE(r.cards[1].written_s, static_cast<double>(zebhost::wall_ms() + 1) / 1000);
    ASSERT_EQ(r.points.size(), 4u);
    // The third point mapped, card 102's y: points keep the order of the configuration, while
    // cards join their two points.
    EXPECT_EQ(r.points[2].appno, 12);
    EXPECT_EQ(r.points[2].card, 102);
    EXPECT_EQ(r.points[2].axis, 2);
    EXPECT_EQ(r.points[2].value, 2.0f);
    EXPECT_EQ(r.points[2].writes, 2u);
    EXPECT_TRUE(zebhost::read_channels(*host, &site->judges).front().points.empty())
        << "points only when asked for";
}

// The feed takes each round by the cards written in it: after every round
// it shows what the whole reading, taken by the builder, shows.
class zebhost_feed : public uwb_test::runner_fixture {
protected:
    // Outlives the runner, whose last observations reach it.
    std::unique_ptr<zebhost::snapshot_feed> feed;
};

TEST_F(zebhost_feed, shows_after_every_round_what_a_whole_reading_shows) {
    uwb_test::canned_server::options opts;
    opts.body = uwb_test::answer_of(3);
    // Card 104 is never sent; card 102 has a second x point, which the
    // plug-in leaves alone; card 105 has an x point only.
    std::vector<uwb_test::mapped_point> points = uwb_test::both_axes_of(4);
    // The reading and the feed must agree on which of the two x points speaks for card 102; taking
    // the second would show no value.
    points.push_back({102, 1});
    points.push_back({105, 1});
    // The feed is made and hooked to the observations before the runner starts, so that it misses
    // none; it learns from them which cards a round wrote.
    before_start = [this](zebhost::observed_site &s, const zebhost::host_config &) {
        feed = std::make_unique<zebhost::snapshot_feed>(s.host, &s.judges, zebhost::floor_view{});
        s.host.add_observer([this](const zebhost::observation &o) { feed->observe(o); });
    };
    start(opts, points, 60000);
    snapshot_builder whole{zebhost::floor_view{}};
    // Call it once after each round(). The whole reading then gets as many rounds as the feed,
    // which keeps the two sequences in step, and the JSON compares them too.
    const auto same = [&](const char *when) {
        whole.take(zebhost::read_channels(*host, &site->judges));
        zebhost::snapshot fed = feed->build();
        EXPECT_EQ(fed.sequence, feed->sequence());
        // The feed puts in the time of building; a fixed text takes its place so that the rest can
        // be compared.
        fed.time = "t";
        EXPECT_EQ(fed.to_json(), whole.build("t").to_json()) << when;
    };
    EXPECT_TRUE(feed->round()) << "the first round is news";
    same("before any answer");
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(turn());
        // The result is not checked here, since a turn may also change nothing the views show. A
        // wrong one would show in the sequence that same() compares.
        feed->round();
        same(("after turn " + std::to_string(i)).c_str());
    }
    // Guards the loop above: without answers it would have compared the same empty state six
    // times.
    EXPECT_GE(host->total_taken(), 2u);
    EXPECT_FALSE(feed->round()) << "a round without a pass changed nothing";
}

// ---- the floor view's server building from a source ------------------------------------

// GET `path` on a connection of its own; the whole answer, or empty on no
// answer within a few seconds.
std::string get_whole(int port, const char *path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        // Connection: close asks the server to end the answer by closing, and that end is what
        // stops the reading loop; no length is parsed.
        const std::string request =
            std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        // The limit for the whole answer, not for one read. Each poll waits at most 100 ms, so the
        // deadline is looked at again even when nothing arrives; what has been read by then is
        // returned.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buf[4096];
        for (pollfd p{fd, POLLIN, 0};
             std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 100) >= 0;) {
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // 0 is the server's close, the normal end; an error ends the loop as well and keeps
            // what came before it.
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

// A source whose state the test moves on, counting what it builds.
struct counted_source {
    // Atomic, because the server answers while the test's own thread is blocked in get_whole(), so
    // the source is called from another thread.
    std::atomic<uint64_t> sequence{1};
    std::atomic<int> built{0};
    // Both functions hold `this`, so the counted_source must outlive the view. In the test it is
    // declared first and thus destroyed last. The first function tells the sequence without
    // building; the second builds and is counted.
    zebhost::snapshot_source source() {
        return {[this] { return sequence.load(); },
                [this] {
                    ++built;
                    zebhost::snapshot s;
                    s.sequence = sequence;
                    s.time = "t";
                    return s;
                }};
    }
};

TEST(zebhost_web_source, builds_a_state_only_when_one_is_asked_for_and_it_moved_on) {
    counted_source state;
    std::string error;
    const std::unique_ptr<zebhost::web_view> view =
        zebhost::web_view::start({"127.0.0.1", 0}, std::nullopt, &error, {}, state.source());
    ASSERT_TRUE(view) << error;
    // Port 0 lets the system pick a free port, and the URL tells which. stoi stops at the first
    // character that is no digit, so a slash after the port does no harm.
    const int port = std::stoi(view->url().substr(view->url().rfind(':') + 1));
    // 50 moves from 1 make 51, each with news() but with no client there. The states in between
    // are never built, and the first request gets 51 straight away.
    for (int i = 0; i < 50; ++i) {
        ++state.sequence;
        view->news();
    }
    EXPECT_EQ(state.built, 0) << "built with nobody to send it to";
    const std::string first = get_whole(port, "/api/state");
    EXPECT_NE(first.find("{\"sequence\":51,"), std::string::npos) << first;
    EXPECT_EQ(state.built, 1);
    const std::string again = get_whole(port, "/api/state");
    EXPECT_NE(again.find("{\"sequence\":51,"), std::string::npos) << again;
    EXPECT_EQ(state.built, 1) << "built again for a state that stayed as it was";
    // No news() this time: the request itself must compare the sequence with that of the state
    // built last, or it would send 51 again.
    ++state.sequence;
    const std::string moved = get_whole(port, "/api/state");
    EXPECT_NE(moved.find("{\"sequence\":52,"), std::string::npos)
        << "a state asked for is the latest: " << moved;
    EXPECT_EQ(state.built, 2);
}

struct wait_reading_case {
    const char *name;
    int32_t send_period;  // s
    uint32_t waited_ms;   // since the last request went out
    bool told;
};

void PrintTo(const wait_reading_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_wait_reading : public uwb_test::runner_fixture,
                             public ::testing::WithParamInterface<wait_reading_case> {};

// The views say when the next request goes out only while it is more than 10 s off.
TEST_P(zebhost_wait_reading, says_when_the_next_request_goes_out_while_it_is_far_off) {
    const wait_reading_case &c = GetParam();
    start(uwb_test::canned_server::options{}, uwb_test::both_axes_of(1), 60000);
    channel().send_period = c.send_period;
    // Sets the last request back in time instead of waiting. For 300 s with 300,000 ms waited
    // nothing is left, so the request is due and no time is told.
    channel().tx_msec = zeb_get_msec() - c.waited_ms;
    const int64_t before = zebhost::wall_ms();
    const auto readings = zebhost::read_channels(*host, &site->judges);
    if (!c.told) {
        // 0 stands for nothing to tell. A period of 11 s with 1000 ms gone leaves 10 s, which is
        // not more than 10; with 950 ms gone 10,050 ms are left, and the reading has 50 ms to
        // happen in.
        EXPECT_EQ(readings.at(0).next_request_ms, 0);
        return;
    }
    const int64_t at = readings.at(0).next_request_ms;
    const int64_t left = int64_t{c.send_period} * 1000 - c.waited_ms;
    // A changed time is a new snapshot, so one that wavered by milliseconds between rounds would
    // make each round news.
    EXPECT_EQ(at % 1000, 0) << "kept to the second";
    // The lower bound drops to the whole second and allows one second more: with before at 5,300
    // and 300,000 left, 305,300 becomes 305,000 and then 304,000. The upper bound uses the clock
    // after the reading, so time passing in between cannot break it.
    EXPECT_GE(at, (before + left) / 1000 * 1000 - 1000) << at - before;
    EXPECT_LE(at, zebhost::wall_ms() + left) << at - before;
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_wait_reading,
                         ::testing::Values(wait_reading_case{"no_period_no_wait", 0, 0, false},
                                           wait_reading_case{"ten_seconds_off_untold", 11, 1000, false},
                                           wait_reading_case{"a_twentieth_past_ten_seconds_off_told", 11, 950,
                                                             true},
                                           wait_reading_case{"five_minutes_off_told", 300, 0, true},
                                           wait_reading_case{"due_already_untold", 300, 300'000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct address_case {
    const char *name;
    const char *text;
    const char *host;  // nullptr: refused
    int port;
};

void PrintTo(const address_case &c, std::ostream *os) {
    *os << c.name;
}

// A port without an address means loopback, so listening wider has to be written out. Names other
// than localhost are refused. An IPv6 address needs brackets, since in ::1:8080 the port could as
// well be a part of the address. A port has one to five digits and is at most 65535: 08080 passes,
// while 008080 is refused for its length although its value would fit.
const address_case address_cases[] = {
    {"port_alone", "8080", "127.0.0.1", 8080},
    {"colon_and_port", ":8080", "127.0.0.1", 8080},
    {"port_zero_picks_one", "0", "127.0.0.1", 0},
    {"localhost", "localhost:9000", "127.0.0.1", 9000},
    {"another_address", "192.168.1.20:80", "192.168.1.20", 80},
    {"every_address", "0.0.0.0:8080", "0.0.0.0", 8080},
    {"ipv6_loopback", "[::1]:8080", "::1", 8080},
    {"ipv6_without_brackets", "::1:8080", nullptr, 0},
    {"host_name", "gateway.local:8080", nullptr, 0},
    {"the_highest_port", "65535", "127.0.0.1", 65535},
    {"port_too_large", "65536", nullptr, 0},
    {"the_highest_port_with_an_address", "127.0.0.1:65535", "127.0.0.1", 65535},
    {"port_too_large_with_an_address", "127.0.0.1:65536", nullptr, 0},
    {"the_highest_port_on_ipv6", "[::1]:65535", "::1", 65535},
    {"port_too_large_on_ipv6", "[::1]:65536", nullptr, 0},
    {"five_digits_with_a_leading_zero", "08080", "127.0.0.1", 8080},
    {"six_digits", "008080", nullptr, 0},
    {"colon_and_port_zero", ":0", "127.0.0.1", 0},
    {"every_ipv6_address", "[::]:8080", "::", 8080},
    {"an_address_without_port", "127.0.0.1:", nullptr, 0},
    {"brackets_without_port_after_the_colon", "[::1]:", nullptr, 0},
    {"a_negative_port", "-1", nullptr, 0},
    {"a_signed_port", "+80", nullptr, 0},
    {"a_port_of_spaces", " 80", nullptr, 0},
    {"a_port_with_a_colon_inside", "[::1]:8:0", nullptr, 0},
    {"port_not_a_number", "127.0.0.1:http", nullptr, 0},
    {"nothing", "", nullptr, 0},
    {"brackets_without_port", "[::1]", nullptr, 0},
};

class zebhost_web_address : public ::testing::TestWithParam<address_case> {};

TEST_P(zebhost_web_address, is_taken_as_given_or_refused_with_a_reason) {
    const address_case &c = GetParam();
    std::string error;
    const auto a = zebhost::parse_web_address(c.text, &error);
    if (!c.host) {
        EXPECT_FALSE(a);
        // rfind from position 0 asks whether the text starts with this. The reason must follow the
        // option and the words as typed, as in "--web 65536: ".
        EXPECT_EQ(error.rfind(std::string("--web ") + c.text + ": ", 0), 0u) << error;
        return;
    }
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_web_address, ::testing::ValuesIn(address_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct web_host_case {
    const char *name;
    // A std::string, so that the rows for the length limit can be built by count.
    std::string text;
    bool taken;
};

void PrintTo(const web_host_case &c, std::ostream *os) {
    *os << c.name;
}

// 253 characters is the longest name DNS allows in text, so 253 and 254 sit on both sides of the
// limit. The colon follows 9 and the at sign comes before A in ASCII; those rows catch a range of
// characters that is one too wide. A colon is fine inside an IPv6 address, yet not in a name.
const web_host_case web_host_cases[] = {
    {"dns_name", "gateway-3.site.lan", true},
    {"single_label", "gateway", true},
    {"ipv4", "192.168.1.20", true},
    {"ipv6_without_brackets", "fe80::1", true},
    {"with_a_port", "gateway:8080", false},
    {"with_a_scheme", "http://gateway", false},
    {"ipv6_in_brackets", "[::1]", false},
    {"with_a_space", "gate way", false},
    {"empty", "", false},
    {"as_long_as_dns_allows", std::string(253, 'a'), true},
    {"longer_than_dns_allows", std::string(254, 'a'), false},
    {"a_single_letter", "g", true},
    {"capitals_and_digits", "Gateway-3.LAN", true},
    {"the_last_letters_and_digits", "Zz9.a0", true},
    {"a_colon_beside_the_digits", "gw:", false},
    {"an_at_sign_beside_the_capitals", "gw@A", false},
    {"an_underscore", "gate_way", false},
    {"a_slash", "gateway/", false},
};

class zebhost_web_host : public ::testing::TestWithParam<web_host_case> {};

TEST_P(zebhost_web_host, is_a_name_or_an_address_without_port) {
    const web_host_case &c = GetParam();
    // An empty error text means that the host is accepted; on a failure the text is printed, which
    // tells why a name was refused.
    EXPECT_EQ(zebhost::web_host_error(c.text).empty(), c.taken) << zebhost::web_host_error(c.text);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_web_host, ::testing::ValuesIn(web_host_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
