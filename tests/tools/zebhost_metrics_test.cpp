// zebhost's metrics: events in, exposition text out, read back by series.
#include "tools/zebhost/metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/histogram_quantile.hpp"
#include "support/runner_fixture.hpp"
#include "tools/zebhost/judge/diagnosis_words.hpp"
#include "tools/zebhost/metrics/metrics_feed.hpp"
#include "tools/zebhost/web/web.hpp"

namespace {

using zebhost::answer_record;
using zebhost::channel_event;
using zebhost::metrics;
using type = zebhost::channel_event_type;

// The 123 ms past the full second make the fraction visible: process_start_time_seconds has to
// come out as 1766000000.123, so a timestamp cut to whole seconds or shown in milliseconds fails.
constexpr int64_t started_ms = 1766000000123;
constexpr char chan1[] = R"(channel="1")";

// The samples of an exposition text by "name{labels}"; comments skipped.
std::map<std::string, std::string> samples_of(const std::string &text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The split is at the last space because a label value may hold spaces itself, as in
        // server="a b", while the sample's value holds none.
        const std::size_t space = line.rfind(' ');
        // A series printed twice leaves one entry here, the later one, so these lookups do not
        // tell a duplicate from a single sample.
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// An absent series gives nullopt, which is a different result from "0"; the tests rely on that
// difference. Values stay strings, so a comparison also checks how a number is written, such as
// "2" against "2.0".
std::optional<std::string> sample(const std::string &text, const std::string &series) {
    const auto all = samples_of(text);
    const auto at = all.find(series);
    if (at == all.end()) return std::nullopt;
    return at->second;
}

// Builds an answer as a channel would record it. Without rtt the round_trip stays empty, which
// stands for an answer no request was waiting for, and not for a round trip of 0.
answer_record answer_of(int32_t channel, int status, std::optional<double> rtt, std::vector<int32_t> points,
                        int64_t time_ms) {
    answer_record a;
    a.channel = channel;
    a.time_ms = time_ms;
    a.head.status = status;
    // Rounded, not truncated: a decimal such as 0.0051 has no exact double, and its product with
    // 1e6 may land just under 5100. Truncation could then give 5099 us and shift cases that sit on
    // a bucket's bound.
    if (rtt) a.round_trip = std::chrono::microseconds(std::llround(*rtt * 1e6));
    // Two points, the two axes, make one card, and the division drops a remainder: {10, 11, 99}
    // counts as 1 card and {99} as 0. Tests of zebhost_last_answer_cards depend on this.
    a.cards = static_cast<uint32_t>(points.size() / 2);
    for (int32_t no : points) a.points.push_back({.point = no});
    return a;
}

channel_event event(type what, int32_t channel = 1) {
    channel_event e;
    e.type = what;
    e.channel = channel;
    return e;
}

channel_event problem(type what, std::string kind, int32_t channel = 1) {
    channel_event e = event(what, channel);
    e.kind = std::move(kind);
    return e;
}

// Gives the exact key that samples_of stores, with the channel label first:
// series("zebhost_answers_total", class="2xx") becomes
// zebhost_answers_total{channel="1",class="2xx"}. The lookup compares whole strings, so metrics
// that print the same labels in another order are not found.
std::string series(const std::string &name, const std::string &extra = {}) {
    return name + "{" + chan1 + (extra.empty() ? "" : "," + extra) + "}";
}

// Each test starts with channel 1 alone, mapped to the four points 10 to 13, and nothing received
// yet. The counts the tests expect, such as 4 points never written, start from this set.
struct metrics_fixture : ::testing::Test {
    metrics m{started_ms};
    void SetUp() override { m.add_channel(1, "127.0.0.1:8080", {10, 11, 12, 13}); }
    // Renders the whole text anew at each call, so a test can change the metrics between two calls
    // and see the change. Tests that compare many series of one moment render once and use sample
    // instead.
    std::optional<std::string> at(const std::string &name, const std::string &extra = {}) {
        return sample(m.render(), series(name, extra));
    }
    void answer(int status, std::optional<double> rtt, std::vector<int32_t> points = {},
                int64_t now = started_ms) {
        m.answered(answer_of(1, status, rtt, std::move(points), now));
    }
};

// A refused sequence is replaced byte by byte, one U+FFFD for each byte and not one for the whole:
// the overlong pair c0 af gives two, the four bytes from f4 90 give four. Of the control
// characters tried, the newline is escaped and the tab passes unchanged.
TEST(metrics_label_value, escapes_what_the_format_asks_and_replaces_bytes_that_are_no_utf8) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {R"(a\b)", R"(a\\b)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", R"(two\nlines)"},
        {"tab\tstays", "tab\tstays"},
        {"\xe5\xae\xa4 room", "\xe5\xae\xa4 room"},        // 室: three bytes kept
        {"\xf0\x9f\x93\x8d pin", "\xf0\x9f\x93\x8d pin"},  // four bytes kept
        {"bad\xff!", "bad\xef\xbf\xbd!"},
        {"cut\xe5\xae", "cut\xef\xbf\xbd\xef\xbf\xbd"},                  // a character cut short
        {"over\xc0\xaflong", "over\xef\xbf\xbd\xef\xbf\xbdlong"},        // overlong '/'
        {"sur\xed\xa0\x80", "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"big\xf4\x90\x80\x80", "big\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
        // Each edge of UTF-8: the last character taken beside the first bytes refused.
        {"\x7f", "\x7f"},
        {"\x80", "\xef\xbf\xbd"},
        {"\xc2\x80", "\xc2\x80"},                                  // U+0080
        {"\xc1\xbf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong U+007F
        {"\xdf\xbf", "\xdf\xbf"},                                  // U+07FF
        {"\xc2\xbf", "\xc2\xbf"},                                  // the last continuation byte
        {"\xc2\xc0", "\xef\xbf\xbd\xef\xbf\xbd"},                  // no continuation byte
        {"\xe0\xa0\x80", "\xe0\xa0\x80"},                          // U+0800
        {"\xe0\x9f\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong U+07FF
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},                          // U+D7FF, below the surrogates
        {"\xef\xbf\xbf", "\xef\xbf\xbf"},                          // U+FFFF
        {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},                  // U+10000
        {"\xf0\x8f\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong U+FFFF
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                                  // U+10FFFF
        {"\xf5\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto &c : cases) EXPECT_EQ(zebhost::metrics_label_value(c.in), c.out) << c.in;
}

// Both sides of each edge are tried: 99 and 600 lie just outside, 100 and 599 just inside. 0 and
// -200 make sure that a missing or negative status goes to other and does not produce a class of
// its own.
TEST(status_class, names_the_hundreds_and_other_for_what_is_no_status) {
    const struct {
        int status;
        const char *cls;
    } cases[] = {{99, "other"}, {100, "1xx"}, {199, "1xx"}, {200, "2xx"},   {299, "2xx"}, {300, "3xx"},
                 {399, "3xx"},  {400, "4xx"}, {499, "4xx"}, {500, "5xx"},   {599, "5xx"}, {600, "other"},
                 {0, "other"},  {301, "3xx"}, {404, "4xx"}, {-200, "other"}};
    for (const auto &c : cases) EXPECT_EQ(zebhost::status_class(c.status), c.cls) << c.status;
}

// The split matters to whoever reads the series: counters exist at 0 from the start, since rate()
// in Prometheus sees no increase in a counter that first appears at 1, while gauges without a
// value yet stay out.
TEST_F(metrics_fixture, a_fresh_channel_shows_zeros_and_leaves_out_what_it_has_not_seen) {
    const std::string text = m.render();
    EXPECT_EQ(sample(text, "process_start_time_seconds"), "1766000000.123");
    EXPECT_EQ(sample(text, series("zebhost_link_up")), "0");
    for (const char *cls : {"2xx", "3xx", "4xx", "5xx"})
        EXPECT_EQ(sample(text, series("zebhost_answers_total", std::string("class=\"") + cls + "\"")), "0")
            << cls;
    EXPECT_EQ(sample(text, series("zebhost_exchange_round_trip_seconds_count")), "0");
    // The +Inf bucket holds every round trip, so it has to equal the _count series, here and after
    // any number of answers.
    EXPECT_EQ(sample(text, series("zebhost_exchange_round_trip_seconds_bucket", R"(le="+Inf")")), "0");
    EXPECT_EQ(sample(text, series("zebhost_mapped_points")), "4");
    EXPECT_EQ(sample(text, series("zebhost_mapped_points_never_written")), "4");
    EXPECT_EQ(sample(text, R"(zebhost_channel_info{channel="1",server="127.0.0.1:8080"})"), "1");
    // Values that do not exist yet are absent, not a made-up 0.
    for (const char *name : {"zebhost_status_point_value", "zebhost_last_answer_cards",
                             "zebhost_last_mapped_value_timestamp_seconds"}) {
        EXPECT_FALSE(sample(text, series(name))) << name;
        // The family's header must be missing as well as its sample. The space after the name
        // keeps a longer name with the same beginning from matching.
        EXPECT_EQ(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
    }
    // One search covers both zebhost_problem_active and zebhost_problems_total, as they share this
    // beginning, and it covers their HELP and TYPE lines too.
    EXPECT_EQ(text.find("zebhost_problem"), std::string::npos);
}

// The answer, the problem and the status point come first because they bring out the families that
// a fresh channel leaves out; without them those families would go unchecked.
TEST_F(metrics_fixture, every_family_has_help_and_type_before_its_samples) {
    answer(200, 0.1, {10});
    m.take(problem(type::problem_start, "refused"));
    m.status_point(1, 0);
    const std::string text = m.render();
    std::istringstream lines(text);
    std::string last_type;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# HELP ", 0) == 0) continue;
        if (line.rfind("# TYPE ", 0) == 0) {
            // The name starts after the 7 characters of "# TYPE " and ends at the next space: "#
            // TYPE zebhost_link_up gauge" gives zebhost_link_up.
            last_type = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_NE(text.find("# HELP " + last_type + " "), std::string::npos) << line;
            continue;
        }
        // A sample before any TYPE line stops the test here, since every line begins with an empty
        // name and the check below would pass on it.
        ASSERT_FALSE(last_type.empty()) << line;
        // Compares the beginning and not the whole name, because a histogram's samples add
        // _bucket, _sum or _count to the name of their family.
        EXPECT_EQ(line.rfind(last_type, 0), 0u) << line << " under " << last_type;
    }
}

TEST_F(metrics_fixture, answers_count_by_status_class) {
    answer(200, 0.1);
    answer(204, 0.1);
    answer(404, 0.1);
    answer(503, 0.1);
    // Status 0 without a round trip is an answer whose status could not be told; it still counts,
    // under other, so that the classes together add up to all the answers.
    answer(0, std::nullopt);
    answer(101, 0.1);
    const std::string text = m.render();
    const struct {
        const char *cls;
        const char *count;
    } want[] = {{"2xx", "2"}, {"3xx", "0"}, {"4xx", "1"}, {"5xx", "1"}, {"other", "1"}, {"1xx", "1"}};
    for (const auto &w : want)
        EXPECT_EQ(sample(text, series("zebhost_answers_total", std::string("class=\"") + w.cls + "\"")),
                  w.count)
            << w.cls;
}

// Each bucket counts what the ones before it hold plus its own. 0.003 and -0.001, which counts as
// 0, are in le 0.00391; 0.005 and 0.0051 make it 4 at 0.00552; 0.4 makes 5 at 0.42. 2.0 sits
// exactly on a bound and belongs to le 2, 2.5 to le 3, and 7.0 to +Inf alone.
TEST_F(metrics_fixture, round_trips_fall_into_cumulative_buckets_whose_bound_is_inclusive) {
    for (double s : {0.003, 0.005, 0.0051, 0.4, 2.0, 2.5, 7.0, -0.001}) answer(200, s);
    answer(200, std::nullopt);  // no request was waiting: counted as an answer, not as a round trip
    const std::string text = m.render();
    const struct {
        const char *le;
        const char *below;
    } want[] = {{"0.00391", "2"}, {"0.00465", "2"}, {"0.00552", "4"}, {"0.354", "4"}, {"0.42", "5"},
                {"1.68", "5"},    {"2", "6"},       {"3", "7"},       {"5", "7"},     {"+Inf", "8"}};
    for (const auto &w : want)
        EXPECT_EQ(sample(text, series("zebhost_exchange_round_trip_seconds_bucket",
                                      std::string("le=\"") + w.le + "\"")),
                  w.below)
            << w.le;
    EXPECT_EQ(sample(text, series("zebhost_exchange_round_trip_seconds_count")), "8");
    // 0.003 + 0.005 + 0.0051 + 0.4 + 2 + 2.5 + 7 = 11.9131. The round trip of -0.001 s adds 0;
    // taken as it is, it would give 11.9121 and make the sum go down.
    EXPECT_EQ(sample(text, series("zebhost_exchange_round_trip_seconds_sum")), "11.9131");
    // Nine answers against eight round trips: the one without a time is in this counter and in
    // none of the buckets.
    EXPECT_EQ(sample(text, series("zebhost_answers_total", R"(class="2xx")")), "9");
}

// The round trip's buckets, each bound beside the first microsecond over it.
struct round_trip_case {
    const char *name;
    int64_t us;
    const char *first_le;  // the smallest bucket that counts it
    const char *sum;       // in seconds
};

// googletest finds this overload by the type of its argument and prints the name with a failing
// case; without it the report shows the raw bytes of the struct.
void PrintTo(const round_trip_case &c, std::ostream *os) {
    *os << c.name;
}

class round_trip_bucket : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(round_trip_bucket, is_the_smallest_whose_bound_in_seconds_holds_it) {
    const round_trip_case &c = GetParam();
    metrics m(started_ms);
    m.add_channel(1, "127.0.0.1:8080", {});
    answer_record a = answer_of(1, 200, std::nullopt, {}, started_ms);
    // Set directly in microseconds, past the conversion from seconds in answer_of, so that the
    // case tests exactly the number it names, to the last microsecond.
    a.round_trip = std::chrono::microseconds(c.us);
    m.answered(a);
    const std::string text = m.render();
    std::vector<std::string> bounds;
    for (int64_t b : zebhost::round_trip_bounds_us) {
        char le[16];
        // The le label is part of the series' key, so it has to be written here just as the
        // metrics write it: %g turns 3910 us into 0.00391 and 1000000 us into 1.
        std::snprintf(le, sizeof le, "%g", static_cast<double>(b) / 1e6);
        bounds.push_back(le);
    }
    bounds.push_back("+Inf");
    bool holds = false;
    for (const std::string &le : bounds) {
        // Once the expected bucket is reached, holds stays true for the rest, as the buckets are
        // cumulative. For 3911 us le 0.00391 must show 0, and le 0.00465 and all after it, up to
        // +Inf, must show 1.
        holds = holds || le == c.first_le;
        EXPECT_EQ(sample(text, series("zebhost_exchange_round_trip_seconds_bucket", "le=\"" + le + "\"")),
                  holds ? "1" : "0")
            << "le " << le;
    }
    // A first_le that is no bound at all would leave holds false to the end; this says so
    // outright, where the loop would just report a bucket with an unexpected 1.
    EXPECT_TRUE(holds) << c.first_le << " is no bucket";
    // The sum needs more digits than the bounds do: 1.000001 has seven significant ones, and %g
    // would print it as 1.
    EXPECT_EQ(sample(text, series("zebhost_exchange_round_trip_seconds_sum")), c.sum);
    EXPECT_EQ(sample(text, series("zebhost_exchange_round_trip_seconds_count")), "1");
}

// The case names become part of the test names, where googletest takes letters, digits and
// underscores and wants each one unique; so 3.91 ms is spelled 3_91_ms. The hour shows that a very
// long wait still adds its full 3600 s to the sum, though no finite bucket holds it.
INSTANTIATE_TEST_SUITE_P(
    cases, round_trip_bucket,
    ::testing::Values(round_trip_case{"a_clock_step_back_counts_as_0_s", -1, "0.00391", "0"},
                      round_trip_case{"no_time_at_all", 0, "0.00391", "0"},
                      round_trip_case{"3_91_ms_the_smallest_bound", 3910, "0.00391", "0.00391"},
                      round_trip_case{"just_over_3_91_ms", 3911, "0.00465", "0.003911"},
                      round_trip_case{"18_6_ms", 18600, "0.0186", "0.0186"},
                      round_trip_case{"just_over_18_6_ms", 18601, "0.0221", "0.018601"},
                      round_trip_case{"22_1_ms", 22100, "0.0221", "0.0221"},
                      round_trip_case{"just_over_22_1_ms", 22101, "0.0263", "0.022101"},
                      round_trip_case{"1_s", 1000000, "1", "1"},
                      round_trip_case{"just_over_1_s", 1000001, "1.19", "1.000001"},
                      round_trip_case{"1_68_s", 1680000, "1.68", "1.68"},
                      round_trip_case{"just_over_1_68_s", 1680001, "2", "1.680001"},
                      round_trip_case{"2_s_the_plugins_window", 2000000, "2", "2"},
                      round_trip_case{"just_over_the_window", 2000001, "3", "2.000001"},
                      round_trip_case{"3_s", 3000000, "3", "3"},
                      round_trip_case{"just_over_3_s", 3000001, "5", "3.000001"},
                      round_trip_case{"5_s", 5000000, "5", "5"},
                      round_trip_case{"just_over_5_s_only_in_inf", 5000001, "+Inf", "5.000001"},
                      round_trip_case{"an_hour", 3600000000, "+Inf", "3600"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(round_trip_buckets, step_by_a_fifth_at_most_up_to_the_plugins_window_then_tell_late_from_never) {
    const auto &b = zebhost::round_trip_bounds_us;
    // The plug-in's response window has to be a bound itself, at this index, so that answers in
    // time and late ones never share a bucket. The window is given in ms and the bounds in us,
    // hence the factor 1000.
    EXPECT_EQ(b[zebhost::round_trip_steps_below_window], zebhost::response_window_ms * 1000);
    EXPECT_LE(b.front(), 4000) << "a server on the same machine answers in a few ms";
    for (std::size_t i = 1; i <= zebhost::round_trip_steps_below_window; ++i) {
        EXPECT_GT(b[i], b[i - 1]) << i;
        // A quantile read from a bucket can be off by as much as the bucket's width, so the ratio
        // of neighbours limits the error: 3.91 to 4.65 ms is a step of 1.19, and so is 1.68 to 2
        // s. A wider step here endangers the 20 % the quantile tests allow.
        EXPECT_LE(static_cast<double>(b[i]) / static_cast<double>(b[i - 1]), 1.2)
            << b[i - 1] << " to " << b[i];
    }
    // Beyond the window the bounds, 2, 3 and 5 s, need only rise; they tell how late an answer
    // was, not its exact time.
    for (std::size_t i = zebhost::round_trip_steps_below_window + 1; i < b.size(); ++i)
        EXPECT_GT(b[i], b[i - 1]);
}

// A server that answers in about the same time each time: the quantiles a
// dashboard reads from the buckets against those of the round trips themselves.
struct quantile_case {
    const char *name;
    double ms;        // the server's answer time; each round trip within 3 % of it
    bool read_close;  // p50 and p95 within 20 % of the true ones
};

void PrintTo(const quantile_case &c, std::ostream *os) {
    *os << c.name;
}

class round_trip_quantiles : public ::testing::TestWithParam<quantile_case> {};

TEST_P(round_trip_quantiles, read_from_the_buckets_come_within_a_fifth_from_4_ms_to_the_window) {
    const quantile_case &c = GetParam();
    metrics m(started_ms);
    m.add_channel(1, "127.0.0.1:8080", {});
    std::vector<double> took;
    for (int i = 0; i < 100; ++i) {
        // The factor runs evenly from 0.97 at i = 0 to 1.03 at i = 99: a server of 20 ms gives
        // round trips from 19.4 to 20.6 ms, which all fall between the bounds 18.6 and 22.1 ms.
        took.push_back(c.ms / 1000 * (0.97 + 0.06 * i / 99));
        m.answered(answer_of(1, 200, took.back(), {}, started_ms));
    }
    const auto buckets =
        uwb_test::histogram_buckets(m.render(), "zebhost_exchange_round_trip_seconds", R"(channel="1")");
    // The one more is +Inf, which is not among the bounds. The test stops here if the histogram is
    // incomplete, as quantiles read from it would mean nothing.
    ASSERT_EQ(buckets.size(), zebhost::round_trip_bucket_bounds + 1);
    bool close = true;
    std::string read;
    for (double q : {0.5, 0.95}) {
        const double truth = uwb_test::exact_quantile(q, took);
        const double from_buckets = uwb_test::histogram_quantile(q, buckets);
        // Both quantiles have to come within 20 % for close to stay true; one that is off settles
        // the case.
        close = close && std::abs(from_buckets - truth) <= 0.2 * truth;
        read += " p" + std::to_string(static_cast<int>(q * 100)) + " read " +
                std::to_string(from_buckets * 1000) + " ms, truly " + std::to_string(truth * 1000) + " ms;";
    }
    // Works in both directions: a case marked as reading off fails when it comes close. Whoever
    // adds a bound below 3.91 ms or between 2 and 3 s may therefore have to change the cases as
    // well.
    EXPECT_EQ(close, c.read_close) << read;
}

// The two that read off, by linear interpolation: at 3 ms all round trips lie in the first bucket,
// which reaches down to 0, so p50 reads as about 1.96 ms. At 2.2 s all lie between 2 and 3 s, so
// p95 reads as 2.95 s and is truly about 2.26 s, while p50 at 2.5 s would still pass.
INSTANTIATE_TEST_SUITE_P(cases, round_trip_quantiles,
                         ::testing::Values(quantile_case{"3_ms_below_the_smallest_bound_reads_off", 3, false},
                                           quantile_case{"4_ms_a_server_beside_the_gateway", 4, true},
                                           quantile_case{"7_ms", 7, true},
                                           quantile_case{"20_ms_a_quick_server", 20, true},
                                           quantile_case{"21_ms", 21, true}, quantile_case{"50_ms", 50, true},
                                           quantile_case{"333_ms", 333, true},
                                           quantile_case{"1_2_s_a_slow_server", 1200, true},
                                           quantile_case{"1_9_s_just_within_the_window", 1900, true},
                                           quantile_case{"2_2_s_beyond_the_window_reads_off", 2200, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(metrics_fixture, a_mapped_point_counts_once_and_writes_to_other_points_count_not) {
    // Adding channel 1 again replaces the four points of the fixture. The new list is unsorted and
    // names 12 twice, and still has to count as the three points 10, 11 and 12.
    m.add_channel(1, "127.0.0.1:8080", {12, 10, 12, 11});
    EXPECT_EQ(at("zebhost_mapped_points"), "3");
    EXPECT_EQ(at("zebhost_mapped_points_never_written"), "3");
    answer(200, 0.1, {5, 9, 14, 99}, started_ms + 1000);  // around the mapped ones, none of them
    EXPECT_EQ(at("zebhost_mapped_point_writes_total"), "0");
    EXPECT_EQ(at("zebhost_mapped_points_never_written"), "3");
    EXPECT_FALSE(at("zebhost_last_mapped_value_timestamp_seconds"));
    // Two writes to one point in a single answer: the counter of writes goes up by 2, the number
    // of points never written goes down by 1, from 3 to 2.
    answer(200, 0.1, {12, 12}, started_ms + 1000);
    EXPECT_EQ(at("zebhost_mapped_point_writes_total"), "2");
    EXPECT_EQ(at("zebhost_mapped_points_never_written"), "2");
}

TEST_F(metrics_fixture, the_last_mapped_value_is_dated_in_unix_seconds_to_the_millisecond) {
    answer(200, 0.1, {10}, started_ms + 1000);
    EXPECT_EQ(at("zebhost_last_mapped_value_timestamp_seconds"), "1766000001.123");
    // 123 ms and 877 ms add up to a full second, so the time is 1766000000 + 3600 + 1 with nothing
    // after it: a whole second is written without a point or trailing zeros.
    answer(200, 0.1, {11}, started_ms + 3600 * 1000 + 877);
    EXPECT_EQ(at("zebhost_last_mapped_value_timestamp_seconds"), "1766003601");
    // The start of the process is a time of its own and must not move with the answers.
    EXPECT_EQ(sample(m.render(), "process_start_time_seconds"), "1766000000.123");
}

// Follows three numbers that change by different rules: writes to mapped points add up (2 + 2 = 4,
// the write to 99 left out), a point leaves the never written ones at its first write and does not
// return, and the card count is replaced by each answer.
TEST_F(metrics_fixture, mapped_points_count_writes_and_the_ones_never_written) {
    answer(200, 0.1, {10, 11}, started_ms + 1000);
    answer(200, 0.1, {10, 11, 99}, started_ms + 2000);  // 99 is no mapped point
    EXPECT_EQ(at("zebhost_mapped_point_writes_total"), "4");
    EXPECT_EQ(at("zebhost_mapped_points_never_written"), "2");
    EXPECT_EQ(at("zebhost_last_answer_cards"), "1");
    EXPECT_EQ(at("zebhost_last_mapped_value_timestamp_seconds"), "1766000002.123");
    // An answer that writes nothing, or writes other points only, leaves the time as it was.
    answer(200, 0.1, {}, started_ms + 5000);
    answer(200, 0.1, {99}, started_ms + 6000);
    EXPECT_EQ(at("zebhost_last_mapped_value_timestamp_seconds"), "1766000002.123");
    // The answer with point 99 alone had 1 / 2 = 0 cards. This gauge follows the latest answer
    // even when no mapped point was written, unlike the timestamp.
    EXPECT_EQ(at("zebhost_last_answer_cards"), "0");
    answer(200, 0.1, {12, 13}, started_ms + 7000);
    EXPECT_EQ(at("zebhost_mapped_points_never_written"), "0");
    EXPECT_EQ(at("zebhost_last_mapped_value_timestamp_seconds"), "1766000007.123");
}

// The link is a state and the others are counts: a failed connect leaves the link at 0, a close
// takes it back to 0, and the totals keep what they had through both.
TEST_F(metrics_fixture, link_follows_connects_and_closes_and_counts_them) {
    m.take(event(type::connect_failed));
    m.take(event(type::connect_failed));
    EXPECT_EQ(at("zebhost_link_up"), "0");
    m.take(event(type::connect));
    EXPECT_EQ(at("zebhost_link_up"), "1");
    // The second argument is the bytes sent and the third those received, and each call adds to
    // the totals: 120 + 0 + 0 sent, 0 + 3000 + 1 received.
    m.traffic(1, 120, 0);
    m.traffic(1, 0, 3000);
    m.traffic(1, 0, 1);
    m.take(event(type::close));
    EXPECT_EQ(at("zebhost_link_up"), "0");
    m.take(event(type::connect));
    const std::string text = m.render();
    EXPECT_EQ(sample(text, series("zebhost_link_up")), "1");
    EXPECT_EQ(sample(text, series("zebhost_connects_total")), "2");
    EXPECT_EQ(sample(text, series("zebhost_closes_total")), "1");
    EXPECT_EQ(sample(text, series("zebhost_connect_failures_total")), "2");
    EXPECT_EQ(sample(text, series("zebhost_sent_bytes_total")), "120");
    EXPECT_EQ(sample(text, series("zebhost_received_bytes_total")), "3001");
}

// A start counts when its kind is not active at that moment, so the repeated status_404 stays at
// 1, while refused, cleared in between, reaches 2. A cleared kind stays visible at 0, but clearing
// a kind that never started creates no series.
TEST_F(metrics_fixture, problems_are_active_by_kind_and_count_their_starts) {
    m.take(problem(type::problem_start, "status_404"));
    m.take(problem(type::problem_start, "status_404"));  // still the same one
    m.take(problem(type::problem_start, "refused"));
    m.take(problem(type::problem_clear, "refused"));
    m.take(problem(type::problem_clear, "never_seen"));
    EXPECT_EQ(at("zebhost_problem_active", R"(kind="status_404")"), "1");
    EXPECT_EQ(at("zebhost_problem_active", R"(kind="refused")"), "0");
    EXPECT_EQ(at("zebhost_problems_total", R"(kind="status_404")"), "1");
    EXPECT_FALSE(at("zebhost_problem_active", R"(kind="never_seen")"));
    m.take(problem(type::problem_start, "refused"));
    EXPECT_EQ(at("zebhost_problem_active", R"(kind="refused")"), "1");
    EXPECT_EQ(at("zebhost_problems_total", R"(kind="refused")"), "2");
}

// The value 0 is a real reading and has to be shown; the series is absent just as long as nothing
// was written.
TEST_F(metrics_fixture, status_point_shows_the_last_value_written) {
    m.status_point(1, 1);
    m.status_point(1, 0);
    EXPECT_EQ(at("zebhost_status_point_value"), "0");
}

// Events for channel 7, which was never added, must be dropped and not create a channel. Adding
// channel 1 again discards the link state, the counts and the old points, so the single point 20
// is never written.
TEST_F(metrics_fixture, a_channel_added_again_starts_afresh_and_unknown_channels_are_ignored) {
    m.take(event(type::connect));
    answer(200, 0.1, {10});
    m.take(event(type::connect, 7));
    m.take(problem(type::problem_start, "refused", 7));
    m.answered(answer_of(7, 200, 0.1, {10}, started_ms));
    m.add_channel(1, "10.0.0.2:80", {20});
    const std::string text = m.render();
    // The old info series has to go, because the server is one of its labels: left in place, it
    // would stand beside the new one and give channel 1 two servers.
    EXPECT_FALSE(sample(text, R"(zebhost_channel_info{channel="1",server="127.0.0.1:8080"})"));
    EXPECT_EQ(sample(text, R"(zebhost_channel_info{channel="1",server="10.0.0.2:80"})"), "1");
    EXPECT_EQ(sample(text, series("zebhost_link_up")), "0");
    EXPECT_EQ(sample(text, series("zebhost_answers_total", R"(class="2xx")")), "0");
    EXPECT_EQ(sample(text, series("zebhost_mapped_points_never_written")), "1");
    EXPECT_EQ(text.find("channel=\"7\""), std::string::npos);
    // Removing a channel takes away every series with its label, so none stays behind at its last
    // value.
    m.remove_channel(1);
    EXPECT_EQ(m.render().find("channel=\"1\""), std::string::npos);
}

TEST(metrics, channels_keep_the_order_they_were_added_in_and_only_their_info_names_the_server) {
    metrics m(started_ms);
    // Channel 2 goes in before channel 1, so sorting by number would give a different order and
    // fail. The quote and the backslash in the second name show that the label is escaped in the
    // rendered text too.
    m.add_channel(2, "uwb.example:80", {});
    m.add_channel(1, "odd\"name\\", {});
    const std::string text = m.render();
    const std::size_t two = text.find(R"(zebhost_channel_info{channel="2",server="uwb.example:80"} 1)");
    const std::size_t one = text.find(R"(zebhost_channel_info{channel="1",server="odd\"name\\"} 1)");
    ASSERT_NE(two, std::string::npos) << text;
    ASSERT_NE(one, std::string::npos) << text;
    EXPECT_LT(two, one);
    EXPECT_LT(text.find(R"(zebhost_link_up{channel="2"} 0)"), text.find(R"(zebhost_link_up{channel="1"} 0)"));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("server=") != std::string::npos) {
            // With the server named in the info series alone, a channel given a new address keeps
            // the identity of its other series; a query joins the two by the channel label.
            EXPECT_EQ(line.rfind("zebhost_channel_info{", 0), 0u) << line;
        }
}

// zebhost_build_info: zebhost's release always, the plug-in's once an instance told it.
struct build_case {
    const char *name;
    // nullopt means that build is never called, which differs from a call with an empty plug-in
    // version: the first leaves the family out, the second drops just the plugin_version label.
    std::optional<std::pair<const char *, const char *>> versions;  // build(...) called with
    const char *line;  // the series and its value; nullptr: the family left out
};

void PrintTo(const build_case &c, std::ostream *os) {
    *os << c.name;
}

class build_info : public ::testing::TestWithParam<build_case> {};

TEST_P(build_info, says_the_versions_that_are_known) {
    const build_case &c = GetParam();
    metrics m(started_ms);
    m.add_channel(1, "127.0.0.1:8080", {});
    if (c.versions) m.build(c.versions->first, c.versions->second);
    const std::string text = m.render();
    // The leading newline picks the sample's own line. In the HELP and TYPE lines the name follows
    // a space, so they do not match.
    const std::size_t at = text.find("\nzebhost_build_info");
    if (!c.line) {
        // Searched without the newline here, so a HELP or TYPE line left without a sample fails as
        // well.
        EXPECT_EQ(text.find("zebhost_build_info"), std::string::npos) << text;
        return;
    }
    ASSERT_NE(at, std::string::npos) << text;
    // Takes the line from after the newline to before the next one and compares it whole, so the
    // order of the labels and the value 1 are checked along with the versions.
    EXPECT_EQ(text.substr(at + 1, text.find('\n', at + 1) - at - 1), c.line);
    EXPECT_NE(text.find("# TYPE zebhost_build_info gauge\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    cases, build_info,
    ::testing::Values(
        build_case{"both_known", std::pair{"3.2.6.1.4", "3.2.6.1.4"},
                   R"(zebhost_build_info{version="3.2.6.1.4",plugin_version="3.2.6.1.4"} 1)"},
        build_case{"a_plugin_of_another_release", std::pair{"3.2.6.1.4", "3.1.0"},
                   R"(zebhost_build_info{version="3.2.6.1.4",plugin_version="3.1.0"} 1)"},
        build_case{"no_instance_told_the_plugins", std::pair{"3.2.6.1.4", ""},
                   R"(zebhost_build_info{version="3.2.6.1.4"} 1)"},
        build_case{"a_plugin_version_that_needs_escaping", std::pair{"3.2.6.1.4", "v\"2\xff"},
                   "zebhost_build_info{version=\"3.2.6.1.4\",plugin_version=\"v\\\"2\xef\xbf\xbd\"} 1"},
        build_case{"not_told", std::nullopt, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The pace a channel is asked at, as the plug-in reads its task's SendPeriod:
// in 32-bit milliseconds, so that one beyond 4294967 s, or below 0, wraps.
struct period_case {
    const char *name;
    const char *send_period;  // nullptr: the task gives none
    const char *seconds;
};

void PrintTo(const period_case &c, std::ostream *os) {
    *os << c.name;
}

class send_period_series : public ::testing::TestWithParam<period_case> {};

// No add_channel and no event here: feed_metrics alone has to bring the channel and its period
// from the config into the metrics.
TEST_P(send_period_series, is_the_time_between_the_plugins_requests) {
    const period_case &c = GetParam();
    zebhost::host_config config = uwb_test::runner_config(8080, uwb_test::both_axes_of(1), 5);
    auto &attributes = config.channels.front().task.attributes;
    // The attribute is removed by its position, so this needs SendPeriod to be the first one
    // runner_config writes. Left in, its 0 would stand beside the period of the case.
    attributes.erase(attributes.begin());  // runner_config's SendPeriod 0
    if (c.send_period)
        attributes.push_back({"SendPeriod", "SendPeriod", false, std::atoi(c.send_period), {}, {}});
    zebhost::record_maker maker(config);
    metrics m(started_ms);
    zebhost::feed_metrics(maker, config, m);
    EXPECT_EQ(sample(m.render(), series("zebhost_send_period_seconds")), c.seconds);
}

// 4294967 s are 4294967000 ms and still below 2^32 = 4294967296. One second more gives 4294968000
// ms, which wraps to 704 ms, or 0.704 s. -1 s is -1000 ms and wraps to 4294966296 ms.
INSTANTIATE_TEST_SUITE_P(cases, send_period_series,
                         ::testing::Values(period_case{"none_given_is_the_plugins_300", nullptr, "300"},
                                           period_case{"at_once", "0", "0"},
                                           period_case{"a_quarter_hour", "900", "900"},
                                           period_case{"the_last_that_does_not_wrap", "4294967", "4294967"},
                                           period_case{"the_first_that_wraps", "4294968", "0.704"},
                                           period_case{"below_zero_wraps", "-1", "4294966.296"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- fed by the runner, against what the server saw ---------------------------------------

class metrics_fed : public uwb_test::runner_fixture {
protected:
    // Only stores the hook; the metrics are connected when the fixture calls it with the site and
    // config of the started test. The hook refers to fed through this, so it is not to be called
    // once the test object is gone.
    void SetUp() override {
        before_start = [this](zebhost::observed_site &site, const zebhost::host_config &config) {
            zebhost::feed_metrics(site.records, config, fed);
        };
        // The tests below compare the metrics with the answers themselves, which they read from
        // records.
        keep_records = true;
    }
    // The sample of the channel's series, as a number.
    uint64_t value_of(const std::string &name, const std::string &extra = {}) {
        const auto v = sample(fed.render(), series(name, extra));
        // A missing series gives the largest uint64_t and not 0, so that an expected 0 cannot be
        // met by a series that is absent. stoull reads whole numbers; a series with a fraction,
        // such as the round trip sum, has to be read through sample.
        return v ? std::stoull(*v) : ~uint64_t{0};
    }
    // Bytes that came to zebhost's socket and wait there to be read.
    uint64_t unread() {
        int n = 0;
        return ::ioctl(channel().tcp->fd(), FIONREAD, &n) == 0 ? static_cast<uint64_t>(n) : 0;
    }
    template <class F>
    static bool within_a_while(F holds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!holds()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    metrics fed{started_ms};
};

TEST_F(metrics_fed, count_as_sent_what_the_server_received_and_as_received_what_it_sent) {
    uwb_test::canned_server::options opts;
    // The two directions differ greatly in size, so counting sent bytes as received ones, or the
    // reverse, cannot pass unnoticed.
    opts.body = uwb_test::answer_of(40);  // an answer many times the size of a request
    start(opts, uwb_test::both_axes_of(2), 60000);
    ASSERT_TRUE(run_on_events(5, 200)) << host->total_taken() << " answers";
    // zebhost does nothing between turns, while the server reads on and answers.
    const uint64_t sent = value_of("zebhost_sent_bytes_total");
    const uint64_t received = value_of("zebhost_received_bytes_total");
    // Waits with >= and then compares with ==: if the server received more than was counted, the
    // wait ends at once and the next line reports both numbers, where a wait for equality would
    // run out its 20 s.
    EXPECT_TRUE(within_a_while([&] { return server->received_bytes() >= sent; }))
        << "sent " << sent << ", the server received " << server->received_bytes();
    EXPECT_EQ(server->received_bytes(), sent);
    // The server may have sent bytes that zebhost has not read yet, and those are rightly missing
    // from its counter. What was read and what still waits in the socket must together be all the
    // server sent.
    EXPECT_TRUE(within_a_while([&] { return received + unread() == server->sent_bytes(); }))
        << "received " << received << " and " << unread() << " unread, the server sent "
        << server->sent_bytes();
    // Guards against the comparison above holding on next to nothing: five answers with their
    // headers come to more than five bodies.
    EXPECT_GT(received, 5 * opts.body.size());
}

TEST_F(metrics_fed, count_the_answers_the_points_and_the_round_trips_in_seconds) {
    uwb_test::canned_server::options opts;
    opts.body = uwb_test::answer_of(3);
    opts.delay = std::chrono::milliseconds(30);  // every round trip is longer
    start(opts, uwb_test::both_axes_of(2), 60000);
    ASSERT_TRUE(run_on_events(4, 200)) << host->total_taken() << " answers";
    const uint64_t answers = records.size();
    ASSERT_GE(answers, 4u);
    uint64_t writes = 0, timed = 0;
    // Recounts from the records what the metrics should show. The answers with a round trip are
    // counted apart, since one without it belongs to the class counter but not to the histogram.
    for (const answer_record &r : records) {
        writes += r.points.size();
        if (r.round_trip) ++timed;
    }
    EXPECT_EQ(value_of("zebhost_answers_total", R"(class="2xx")"), answers);
    EXPECT_EQ(value_of("zebhost_answers_total", R"(class="5xx")"), 0u);
    EXPECT_EQ(value_of("zebhost_link_up"), 1u);
    EXPECT_EQ(value_of("zebhost_connects_total"), static_cast<uint64_t>(server->connections()));
    EXPECT_EQ(value_of("zebhost_closes_total"), 0u);
    EXPECT_EQ(value_of("zebhost_mapped_points"), 4u);
    EXPECT_EQ(value_of("zebhost_mapped_points_never_written"), 0u);
    EXPECT_EQ(value_of("zebhost_mapped_point_writes_total"), writes);
    // Each answer has three cards, but two tags are mapped with two axes each, so 4 points are
    // written per answer and the third card adds none. The card count below still says 3.
    EXPECT_EQ(writes, 4 * answers);
    EXPECT_EQ(value_of("zebhost_last_answer_cards"), 3u);
    EXPECT_EQ(value_of("zebhost_exchange_round_trip_seconds_count"), timed);
    // The server waits 30 ms before it answers and this bucket ends at 26.3 ms, so a round trip in
    // it would have been measured too short or in the wrong unit.
    EXPECT_EQ(value_of("zebhost_exchange_round_trip_seconds_bucket", R"(le="0.0263")"), 0u)
        << "each answer came 30 ms after its request at the least";
    const auto sum = sample(fed.render(), series("zebhost_exchange_round_trip_seconds_sum"));
    ASSERT_TRUE(sum);
    EXPECT_GE(std::stod(*sum), 0.030 * static_cast<double>(timed)) << *sum << " s";
}

// Which paths a server answers, with and without the floor view beside the metrics.
struct served_case {
    const char *name;
    // Chooses how the server is started: the floor view by web_view::start, the metrics alone by
    // start_metrics. with_metrics matters for the first of the two, as start_metrics is given the
    // source in any case.
    bool floor_view;
    bool with_metrics;
    const char *method;
    const char *path;
    int status;
    const char *type;            // the start of the Content-Type
    const char *host = nullptr;  // the Host header; nullptr: 127.0.0.1:PORT, as a scrape by address has it
};

void PrintTo(const served_case &c, std::ostream *os) {
    *os << c.name;
}

// The Host headers name ports 9464 and 8080 while the server listens on one the system picked, so
// it is the name that decides between 200 and 421. A wrong method on a known path gives 405, an
// unknown path 404.
const served_case served_cases[] = {
    {"metrics_alone", false, true, "GET", "/metrics", 200, "text/plain; version=0.0.4"},
    {"metrics_alone_head", false, true, "HEAD", "/metrics", 200, "text/plain; version=0.0.4"},
    {"metrics_alone_has_no_page", false, true, "GET", "/", 404, "text/plain"},
    {"metrics_alone_has_no_state", false, true, "GET", "/api/state", 404, "text/plain"},
    {"metrics_alone_takes_no_post", false, true, "POST", "/metrics", 405, "text/plain"},
    {"view_with_metrics", true, true, "GET", "/metrics", 200, "text/plain; version=0.0.4"},
    {"view_with_metrics_keeps_its_state", true, true, "GET", "/api/state", 200, "application/json"},
    {"view_without_metrics", true, false, "GET", "/metrics", 404, "text/plain"},
    // A page elsewhere that rebinds its own name to 127.0.0.1 reads nothing.
    {"metrics_alone_to_a_rebound_name", false, true, "GET", "/metrics", 421, "text/plain",
     "evil.example:9464"},
    {"metrics_alone_to_a_name_given", false, true, "GET", "/metrics", 200, "text/plain; version=0.0.4",
     "gateway.site.lan:9464"},
    {"view_to_a_rebound_name", true, true, "GET", "/metrics", 421, "text/plain", "evil.example:8080"},
};

class metrics_served : public ::testing::TestWithParam<served_case> {};

TEST_P(metrics_served, on_its_path_alone_and_only_to_get) {
    const served_case &c = GetParam();
    metrics m(started_ms);
    m.add_channel(1, "127.0.0.1:8080", {});
    // The source holds a reference to m and renders at each request. m is declared before the
    // server and so is destroyed after it; the other order would leave the server with a dangling
    // reference.
    const zebhost::metrics_source source = [&m] { return m.render(); };
    std::string error;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
    // real one is read back from the server's url. The list holds the extra host names it answers
    // to.
    const zebhost::web_address where{"127.0.0.1", 0, {"gateway.site.lan"}};
    std::unique_ptr<zebhost::web_view> server =
        c.floor_view
            ? zebhost::web_view::start(where, std::nullopt, &error, c.with_metrics ? source : nullptr)
            : zebhost::web_view::start_metrics(where, source, &error);
    ASSERT_TRUE(server) << error;
    const std::string url = server->url();
    EXPECT_EQ(url.substr(url.size() - (c.floor_view ? 1 : 8)), c.floor_view ? "/" : "/metrics");
    const std::size_t colon = url.find(':', 7);
    httplib::Client client("127.0.0.1", std::stoi(url.substr(colon + 1)));
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    if (c.host) req.set_header("Host", c.host);
    const httplib::Result r = client.send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    // Compares the beginning, so parameters after the expected type, such as a charset, are
    // allowed.
    EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.type, 0), 0u)
        << r->get_header_value("Content-Type");
    // Limited to GET, because the reply to HEAD has the same status and headers but no body to
    // search.
    if (c.status == 200 && std::string_view(c.path) == "/metrics" && std::string_view(c.method) == "GET") {
        EXPECT_NE(r->body.find(R"(zebhost_link_up{channel="1"} 0)"), std::string::npos) << r->body;
    }
    if (!c.floor_view && c.status == 404) {
        EXPECT_EQ(r->body, "not found: the metrics are at /metrics\n");
    }
}

INSTANTIATE_TEST_SUITE_P(cases, metrics_served, ::testing::ValuesIn(served_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(metrics_served, a_taken_port_is_refused_with_the_servers_name) {
    std::string error;
    const zebhost::metrics_source source = [] { return std::string(); };
    // first has to stay alive until the second start has been tried, as its socket is what keeps
    // the port taken.
    const auto first = zebhost::web_view::start_metrics({"127.0.0.1", 0}, source, &error);
    ASSERT_TRUE(first) << error;
    const std::string url = first->url();
    const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.find(':', 7) + 1)));
    EXPECT_FALSE(zebhost::web_view::start_metrics({"127.0.0.1", port}, source, &error));
    // Compares the beginning of the message, up to the port; whatever follows is left open.
    EXPECT_EQ(error.rfind("metrics: cannot listen on 127.0.0.1:" + std::to_string(port), 0), 0u) << error;
}

// The option's name is passed in by the caller, so the same parser can serve several options and
// still tell the user which one to correct.
TEST(metrics_address, an_error_names_the_option_it_came_with) {
    std::string error;
    EXPECT_FALSE(zebhost::parse_web_address("gateway.local:9100", &error, "--metrics"));
    EXPECT_EQ(error.rfind("--metrics gateway.local:9100: ", 0), 0u) << error;
}

// The kinds in the first column of the diagnosis's table in zebhost's README.
std::vector<std::string> kinds_in_readme(std::string *why) {
    std::ifstream in(ZEBHOST_README);
    std::vector<std::string> kinds;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| kind |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table || line.rfind("|---", 0) == 0) continue;
        if (line.rfind("| ", 0) != 0) break;
        const std::string cell = line.substr(2, line.find(" |", 2) - 2);
        // A cell may name several kinds, each between backticks: `a`, `b` gives a and b. Moving on
        // to the closing backtick keeps it from being taken as the opening of the next name.
        for (std::size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
            const std::size_t end = cell.find('`', at + 1);
            kinds.push_back(cell.substr(at + 1, end - at - 1));
            at = end;
        }
    }
    // A file that cannot be opened ends here too, since it yields no lines and so no kinds.
    if (kinds.empty()) *why = std::string("no table of kinds in ") + ZEBHOST_README;
    return kinds;
}

TEST(metrics_problem_kinds, the_readme_names_them_as_the_kind_label_says_them) {
    std::string why;
    const std::vector<std::string> readme = kinds_in_readme(&why);
    ASSERT_FALSE(readme.empty()) << why;
    // A kind is known if it is in the list or is a status kind with a proper ending. After the 7
    // characters of "status_" there must be three digits or the letter N, which the README writes
    // for any status: status_404 and status_N pass, status_40 does not.
    const auto known = [](const std::string &kind) {
        for (std::string_view k : zebhost::diagnosis_words::problem_kinds)
            if (kind == k) return true;
        if (!zebhost::diagnosis_words::is_status_kind(kind)) return false;
        const std::string n = kind.substr(7);
        return n == "N" || (n.size() == 3 && std::all_of(n.begin(), n.end(), ::isdigit));
    };
    for (const std::string &kind : readme) EXPECT_TRUE(known(kind)) << "the README names " << kind;
    for (std::string_view kind : zebhost::diagnosis_words::problem_kinds) {
        // The other direction: each kind in the code must be in the README. The entry "status_" is
        // a prefix and not a whole kind, so any name in the README that begins with it will do.
        const bool named = std::any_of(readme.begin(), readme.end(), [kind](const std::string &r) {
            return kind == "status_" ? r.rfind("status_", 0) == 0 : r == kind;
        });
        EXPECT_TRUE(named) << "the README leaves out " << kind;
    }
}

#ifdef PROMTOOL_PATH
// promtool's exit status and what it said about the text.
std::pair<int, std::string> promtool_check(const std::string &text) {
    // A writable array and not a pointer to a literal, because mkstemp puts the name it chose in
    // place of the six X.
    char path[] = "/tmp/zebhost_metrics_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {-1, "mkstemp failed"};
    close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement;
    // promtool, started afterwards, finds the whole text in the file.
    std::ofstream(path, std::ios::binary) << text;
    // promtool reads the metrics from its standard input. Its error output is joined to the
    // standard output, as popen passes on just the latter.
    const std::string command = std::string(PROMTOOL_PATH) + " check metrics < " + path + " 2>&1";
    std::string said;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return {-1, "popen failed"};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) said += buf;
    // pclose waits for the command to end, so the file is removed after it has been read. The
    // result is a wait status and not an exit code; a command ended by a signal is reported as -1.
    const int status = pclose(p);
    std::remove(path);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// Brings out the families that need an event or a value first, and gives channel 2 a server name
// with an invalid byte, quotes and a newline, so that a parser other than this file's own judges
// the escaping.
TEST(metrics_promtool, passes_promtool_check_metrics_with_everything_shown) {
    metrics m(started_ms);
    m.add_channel(1, "127.0.0.1:8080", {10, 11});
    m.add_channel(2, "bad\xff \"name\"\n", {20});
    m.build("3.2.6.1.4", "3.2.6.1.4");
    m.take(event(type::connect));
    m.answered(answer_of(1, 200, 0.12, {10, 11}, started_ms + 100));
    m.answered(answer_of(2, 0, std::nullopt, {20}, started_ms + 100));
    m.traffic(1, 100, 0);
    m.traffic(1, 0, 400);
    m.status_point(1, 0);
    m.status_point(2, 1);
    m.take(problem(type::problem_start, "not_http", 2));
    m.take(problem(type::problem_start, "status_404"));
    m.take(problem(type::problem_clear, "status_404"));
    m.take(event(type::connect_failed, 2));
    const std::string text = m.render();
    const auto [status, said] = promtool_check(text);
    EXPECT_EQ(status, 0) << said << "\n" << text;
    // The output has to be empty as well, so a remark from promtool about a name or a help text
    // fails the test even without an error status.
    EXPECT_EQ(said, "") << text;
}

// The label value in this text is never closed, so it cannot be parsed.
TEST(metrics_promtool, catches_a_broken_text) {
    // The check above would pass on anything if promtool were not reading it.
    const auto [status, said] = promtool_check("# TYPE x_total counter\nx_total{a=\"b} 1\n");
    EXPECT_NE(status, 0) << said;
}
#else
// Has the name of the real check, so a machine without promtool reports that test as skipped and
// does not silently lack it.
TEST(metrics_promtool, passes_promtool_check_metrics_with_everything_shown) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
}
#endif

}  // namespace
