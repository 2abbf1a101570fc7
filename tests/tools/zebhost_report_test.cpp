// The commissioning report's rooms without a process: its bounded
// histogram and time bins, the end-of-run verdict, and the reading of
// recording lines that zebhost --record writes, faults included.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/time_zone.hpp"
#include "tools/zebhost/judge/verdict.hpp"
#include "tools/zebhost/recording/recorder.hpp"
#include "tools/zebhost/recording/recording_lines.hpp"
#include "tools/zebhost/report/report.hpp"

namespace {

using namespace zebhost;

// Nearest rank, from every sample: what the histogram stands in for.
uint64_t reference_percentile(std::vector<uint64_t> v, int p) {
    // The vector is taken by value, so the sort leaves the caller's order alone. The rank is p * n
    // / 100 rounded up, at least 1: 5000 samples at p 1 give rank 50, the value at index 49. There
    // has to be at least one sample, since rank 1 of none would read past the end.
    std::sort(v.begin(), v.end());
    const std::size_t rank = std::max<std::size_t>(1, (static_cast<std::size_t>(p) * v.size() + 99) / 100);
    return v[rank - 1];
}

// ---- histogram -------------------------------------------------------------------------------

TEST(report_histogram, percentiles_are_exact_below_the_exact_range_and_near_above) {
    // The same samples go into the histogram and into a plain vector, and each percentile of the
    // one is held against the exact answer of the other. The bits set how far values are kept
    // exactly, 127 for 7 and 1023 for 10; above that the error may grow with the value but stays a
    // fixed fraction of it.
    struct range {
        int bits;
        uint64_t top;         // samples from 0 to top
        double max_relative;  // 0: exact
    };
    // The first two ranges end on the last exact value, so their tolerance is 0. The other two go
    // far past it, where 7 bits may be off by one part in 64 and 10 bits by one part in 512.
    for (const range r : {range{7, 127, 0}, range{10, 1023, 0}, range{7, 5'000'000, 1.0 / 64},
                          range{10, 90'000'000, 1.0 / 512}}) {
        SCOPED_TRACE("bits " + std::to_string(r.bits) + ", values to " + std::to_string(r.top));
        // The seed is the range's top, so a failing range meets the same generator output when it
        // is run again.
        std::mt19937_64 random(r.top);
        // Spread over every order of magnitude up to top, as round trips and gaps are.
        std::uniform_real_distribution<double> exponent(0, std::log(static_cast<double>(r.top) + 1));
        ms_histogram h(r.bits);
        std::vector<uint64_t> all;
        for (int i = 0; i < 5000; ++i) {
            // exp() of the exponent lies from 1 to top + 1, so taking 1 off gives 0 to top.
            // Rounding at the upper end could still step past top, which the min on the next line
            // catches.
            const auto v = static_cast<uint64_t>(std::exp(exponent(random))) - 1;
            all.push_back(std::min(v, r.top));
            h.add(static_cast<int64_t>(all.back()));
        }
        EXPECT_EQ(h.count(), all.size());
        EXPECT_EQ(h.max(), *std::max_element(all.begin(), all.end()));
        EXPECT_EQ(h.min(), *std::min_element(all.begin(), all.end()));
        for (int p : {1, 25, 50, 90, 99, 100}) {
            // A bucket answers with its lowest value, so the histogram may fall short of the true
            // percentile but not go above it. With 7 bits a true 1,000,000 must come back as at
            // least 984,375; with a tolerance of 0 the two checks together demand equality.
            const uint64_t want = reference_percentile(all, p), got = h.percentile(p);
            EXPECT_LE(got, want) << "p" << p;
            EXPECT_GE(static_cast<double>(got), static_cast<double>(want) * (1 - r.max_relative)) << "p" << p;
        }
        // Buckets have to rise without overlapping, though there may be a hole between two of them
        // where nothing was counted. Their counts must add up to all the samples, so that a chart
        // drawn from them loses none.
        uint64_t in_buckets = 0, last_to = 0;
        for (const ms_histogram::bucket &b : h.buckets()) {
            EXPECT_GE(b.from, last_to) << "buckets in order, apart";
            EXPECT_LT(b.from, b.to);
            last_to = b.to;
            in_buckets += b.count;
        }
        EXPECT_EQ(in_buckets, all.size());
    }
}

// The histogram has to answer before it holds anything: the percentile of nothing is 0 and there
// are no buckets, so a caller needs no check of its own.
TEST(report_histogram, an_empty_one_and_a_single_value_and_a_negative_one) {
    ms_histogram h(10);
    EXPECT_EQ(h.percentile(50), 0u);
    EXPECT_TRUE(h.buckets().empty());
    // 70,000 lies far above the 1023 that 10 bits keep exactly, so the lowest value of its bucket
    // may be less. A single sample still has to come back to the unit, which holds only if the
    // percentile is kept within the least and the most seen.
    h.add(70'000);
    for (int p : {1, 50, 100}) EXPECT_EQ(h.percentile(p), 70'000u) << "one value is every percentile";
    // The samples are now 0 and 70,000. The median of two is rank (50 * 2 + 99) / 100 = 1, the
    // lower one, so it drops to 0 together with the minimum.
    h.add(-5);  // a clock stepping back counts as no time
    EXPECT_EQ(h.min(), 0u);
    EXPECT_EQ(h.percentile(50), 0u);
}

// The least that time_bins asks of what it holds here: it starts out empty by default and can take
// in a neighbour by merge(), which is how bins are widened without going back to the samples.
struct counted {
    uint64_t n = 0;
    void merge(const counted &o) { n += o.n; }
};

TEST(report_time_bins, widen_by_merging_neighbours_and_keep_every_count) {
    time_bins<counted> bins;
    const int64_t seconds = 1000;  // four times the bins at 1 s
    // Each sample sits in the middle of its second, clear of the bin edges. The bins fill up at 1
    // s each, and the widening happens inside at() while the loop runs, so counts made before it
    // have to survive the merge.
    for (int64_t s = 0; s < seconds; ++s) ++bins.at(s * 1000 + 500).n;
    EXPECT_EQ(bins.width_ms(), 5000u)
        << "the narrowest width of 1 s, 5 s, 10 s ... that holds 1000 s in 240 bins";
    ASSERT_LE(bins.bins().size(), time_bins<counted>::max_bins);
    uint64_t total = 0;
    for (std::size_t i = 0; i < bins.bins().size(); ++i) {
        total += bins.bins()[i].n;
        // The last bin may be part full in general, so it is left to the total below. Here 1000 s
        // over 5 s is 200 bins, and the 199 checked hold 995, which leaves 5 for the last.
        if (i + 1 < bins.bins().size()) {
            EXPECT_EQ(bins.bins()[i].n, 5u) << "bin " << i;
        }
    }
    EXPECT_EQ(total, static_cast<uint64_t>(seconds));
    // at() finds the bin by dividing the time by the width now in force: 35,000 / 5000 is index 7.
    // The time lies within the bins there are, so this look-up does not widen them again.
    EXPECT_EQ(bins.at(5 * 7 * 1000).n, 5u) << "the eighth bin holds 35 s to 40 s";
}

// ---- verdict ---------------------------------------------------------------------------------

TEST(report_verdict, names_what_keeps_a_channel_from_passing) {
    using v = mapped_value;
    const auto n = value_source::number, never = value_source::never, zero = value_source::not_number;
    // Twelve cards, two more than a reason lists by name, so that the text must end in "and 2
    // more". The list further down does the same for values written as 0.
    std::vector<mapped_value> many;
    for (int32_t card = 201; card <= 212; ++card) many.push_back({card, 'x', never});
    const auto str = member_kind::string, gone = member_kind::missing, num = member_kind::number;
    const auto skip = value_source::skipped;
    std::vector<mapped_value> zeros;
    for (int32_t card = 301; card <= 312; ++card) zeros.push_back({card, 'x', zero, member_kind::list});
    // The end holds the channel's number, two counts, its mapped values and its problem text,
    // where "ok" stands for no problem. Both counts at 0 are what brings "no answer came".
    struct row {
        const char *name;
        channel_end end;
        std::string reason;
    };
    // The parts of a reason come in a fixed order, joined by semicolons: points never written,
    // cards skipped for a missing member, values written as 0, then the problem. One card is told
    // as "card 101: ...", several as "cards 101 (...), 102 (...)". Cards whose points all came
    // from numbers are left out.
    const row rows[] = {
        {"every point from a number", {1, 5, 5, {v{101, 'x', n}, v{101, 'y', n}}, "ok"}, ""},
        {"no answer",
         {2, 0, 0, {v{101, 'x', never}, v{101, 'y', never}}, "ok"},
         "chan 2: no answer came; 2 of 2 points never written: card 101 (x, y)"},
        {"one card missing",
         {1,
          9,
          9,
          {v{101, 'x', n}, v{101, 'y', n}, v{104, 'x', never}, v{104, 'y', never}},
          "mapped cards missing"},
         "chan 1: 2 of 4 points never written: card 104 (x, y); problem: mapped cards missing"},
        {"kinds not recorded",
         {1, 3, 3, {v{101, 'x', zero}, v{101, 'y', zero}, v{102, 'y', zero}}, "ok"},
         "chan 1: cards 101 (x and y are no numbers), 102 (y is no number), written as 0"},
        {"one card, both strings",
         {1, 3, 3, {v{101, 'x', zero, str}, v{101, 'y', zero, str}}, "ok"},
         "chan 1: card 101: x and y are strings, written as 0"},
        {"one card, members differ",
         {1, 3, 3, {v{101, 'x', zero, str}, v{101, 'y', zero, member_kind::null}}, "ok"},
         "chan 1: card 101: x is a string, y is null, written as 0"},
        {"y alone null, x a number",
         {1,
          3,
          3,
          {v{101, 'x', n}, v{101, 'y', zero, member_kind::null}, v{102, 'x', zero, member_kind::boolean}},
          "ok"},
         "chan 1: cards 101 (y is null), 102 (x is a boolean), written as 0"},
        {"many cards written as 0",
         {1, 1, 1, zeros, "ok"},
         "chan 1: cards 301 (x is a list), 302 (x is a list), 303 (x is a list), 304 (x is a list), "
         "305 (x is a list), 306 (x is a list), 307 (x is a list), 308 (x is a list), 309 (x is a list), "
         "310 (x is a list) and 2 more, written as 0"},
        {"one card without y",
         {1, 3, 3, {v{101, 'x', skip, num, gone}, v{101, 'y', skip, gone, num}}, "ok"},
         "chan 1: card 101: y is missing, so the plug-in skips the card (never written)"},
        {"only its x mapped, the card without y",
         {1, 3, 3, {v{101, 'x', skip, num, gone}}, "ok"},
         "chan 1: card 101: y is missing, so the plug-in skips the card (never written)"},
        {"cards without both or one member",
         {1,
          3,
          3,
          {v{101, 'x', skip, gone, gone}, v{101, 'y', skip, gone, gone}, v{102, 'y', skip, num, gone}},
          "ok"},
         "chan 1: cards 101 (x and y are missing), 102 (x is missing), so the plug-in skips them (never "
         "written)"},
        {"missing, null and never beside each other",
         {1,
          3,
          3,
          {v{101, 'x', skip, num, gone}, v{101, 'y', skip, gone, num}, v{102, 'x', zero, member_kind::null},
           v{102, 'y', n}, v{104, 'x', never}, v{104, 'y', never}},
          "values not numbers"},
         "chan 1: 2 of 6 points never written: card 104 (x, y); card 101: y is missing, so the plug-in skips "
         "the card (never written); card 102: x is null, written as 0; problem: values not numbers"},
        {"good values, a problem at the end",
         {1, 4, 4, {v{101, 'x', n}}, "HTTP 503"},
         "chan 1: problem: HTTP 503"},
        {"nothing mapped",
         {3, 4, 4, {}, "ok"},
         "chan 3: no point is mapped (no telemetry point with an appno)"},
        {"many cards",
         {1, 1, 1, many, "ok"},
         "chan 1: 12 of 12 points never written: cards 201 (x), 202 (x), 203 (x), 204 (x), 205 (x), 206 (x), "
         "207 (x), 208 (x), 209 (x), 210 (x) and 2 more"},
    };
    // An empty reason is what passing looks like, so the first row expects nothing at all. Good
    // values do not outweigh a problem still standing at the end, and a channel with nothing
    // mapped does not pass either.
    for (const row &r : rows) EXPECT_EQ(once_reason(r.end), r.reason) << r.name;
}

// ---- reading a recording ---------------------------------------------------------------------

const char site[] = R"({"channels":[{"number":1,"server":"127.0.0.1:8080","device":1,
  "task":{"id":1,"name":"uwb1","attributes":[{"name":"SendPeriod","value":0}]},
  "telemetry":[{"no":1,"appno":10,"card":101,"axis":1},{"no":2,"appno":11,"card":101,"axis":2},
               {"no":3,"appno":12,"card":104,"axis":1},{"no":4,"appno":13,"card":104,"axis":2}],
  "status":[]}],
  "floor":{"width":20,"height":10}})";

// The wall clock is the same in all lines made here and only "ms" moves, so whatever a test finds
// about times can come from "ms" and the start line alone. `rest` is put in as it stands: it has
// to be JSON members without a comma before or after them.
std::string event_line(int64_t ms, const std::string &rest) {
    return "{\"time\":\"2026-03-01T08:00:00.000+01:00\",\"ms\":" + std::to_string(ms) + ",\"channel\":1," +
           rest + "}";
}
// The reader takes a request's time from this line. Its bytes are a whole HTTP request ended by an
// empty line, in base64 as a recording holds them.
std::string tx(int64_t ms) {
    return event_line(ms,
                      "\"direction\":\"tx\",\"bytes\":\"" + base64_encode("GET / HTTP/1.1\r\n\r\n") + "\"");
}
// One read of the connection, which need not be one answer: tests split a response over several of
// these lines, and the reader has to put the bytes together.
std::string rx(int64_t ms, const std::string &bytes) {
    return event_line(ms, "\"direction\":\"rx\",\"bytes\":\"" + base64_encode(bytes) + "\"");
}
std::string answer(int64_t ms, int status, bool delivered, const std::string &points = "") {
    // The answer line says what became of the response: whether it was delivered, and in "points"
    // what was written from it. The response's own content is in the rx lines before it, so a test
    // can make the two differ, such as bytes holding a card that no point was written for.
    return event_line(ms, "\"event\":\"answer\",\"status\":" + std::to_string(status) + ",\"delivered\":" +
                              (delivered ? "true" : "false") + ",\"points\":[" + points + "]");
}
// The writes of the site's mapped card k: x into appno 10 + 2k, y into 11 + 2k;
// "number" as given, or left out as in recordings made before it was kept.
std::string writes(int32_t card, int k, const std::string &number_x = "", const std::string &number_y = "") {
    // Card 101 is k 0 with appno 10 and 11, card 104 is k 1 with 12 and 13, as `site` maps them.
    // The value is 0 whatever the flags say. `number` goes in as raw JSON, so a caller can carry a
    // further member along, as in false,"member":"null".
    const auto one = [&](int appno, int axis, const std::string &number) {
        return "{\"appno\":" + std::to_string(appno) + ",\"card\":" + std::to_string(card) +
               ",\"axis\":" + std::to_string(axis) + ",\"value\":0" +
               (number.empty() ? "" : ",\"number\":" + number) + "}";
    };
    return one(10 + 2 * k, 1, number_x) + "," + one(11 + 2 * k, 2, number_y);
}
// The writes the plug-in makes of the site's mapped card k with x and y as
// JSON numbers, as a recording holds them.
std::string numbers(int32_t card, int k, const std::string &x, const std::string &y) {
    // x and y are raw JSON text too. Tests pass the same text here and in the response's body, so
    // that the written value and the sent one agree to the digit.
    return "{\"appno\":" + std::to_string(10 + 2 * k) + ",\"card\":" + std::to_string(card) +
           ",\"axis\":1,\"value\":" + x + ",\"number\":true},{\"appno\":" + std::to_string(11 + 2 * k) +
           ",\"card\":" + std::to_string(card) + ",\"axis\":2,\"value\":" + y + ",\"number\":true}";
}
// The length is counted from the body, so the response ends exactly where the body does. Tests
// that need it incomplete cut the finished text.
std::string ok_response(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// It names channel 1 and the wall clock that belongs to ms 0, from which the reader works out the
// start. 08:00 at +01:00 is 1772348400000 ms since the epoch, the number the tests below count
// from.
const std::string start_line =
    R"({"time":"2026-03-01T08:00:00.000+01:00","ms":0,"event":"start","program":"zebhost 1","channels":[{"channel":1,"server":"127.0.0.1:8080"}]})";

struct read_result {
    report_figures figures;
    // The pointer leads into this object's own figures, so it holds as long as the read_result
    // does. A card the report does not list gives null, which is not the same as a listed card
    // without updates.
    const card_figures *card(int32_t id) const {
        for (const card_figures &c : figures.cards)
            if (c.card == id) return &c;
        return nullptr;
    }
};

// Runs lines through the reader in this process, without a file or a command line. Lines go in
// without their breaks, in order, and finish() is called once after the last, since the verdict
// and the problems depend on where the recording ends.
read_result read(const std::vector<std::string> &lines, bool with_config = true) {
    std::string error;
    // The configuration is parsed on the first call and kept for the run of the program, so the
    // pointer the reader gets stays good. If parsing failed, the first call would report the error
    // text and later ones just the failure.
    static const std::optional<host_config> config = parse_config(site, "site.json", &error);
    EXPECT_TRUE(config) << error;
    report_reader reader(with_config ? &*config : nullptr);
    for (const std::string &l : lines) reader.take_line(l);
    return {reader.finish("site.ndjson")};
}

// One body sent twice, once with its length in the header and once in chunks. The figures must be
// the same, so the reader has to undo the framing before it looks for cards.
TEST(report_reader, an_answer_in_pieces_chunked_or_not_gives_its_cards) {
    const std::string body = R"({"result":[{"card_id":101,"x":1.5,"y":2},{"CARD_ID":555,"X":3,"Y":4}]})";
    const std::string plain = ok_response(body);
    // The first chunk is 10 in hexadecimal, 16 bytes, and ends inside the first card's object. A
    // reader that took the chunk sizes for content would find broken JSON there.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
                                body.substr(0, 16) + "\r\n" +
                                [&] {
                                    char size[16];
                                    std::snprintf(size, sizeof size, "%zx", body.size() - 16);
                                    return std::string(size);
                                }() +
                                "\r\n" + body.substr(16) + "\r\n0\r\n\r\n";
    for (const std::string &response : {plain, chunked}) {
        SCOPED_TRACE(response.substr(0, 60));
        // The split after 30 bytes falls inside the name of the second header line in both forms,
        // so neither the headers nor the body are complete at 130 ms.
        const read_result r =
            read({start_line, tx(100), rx(130, response.substr(0, 30)), rx(140, response.substr(30)),
                  answer(141, 200, true, numbers(101, 0, "1.5", "2"))});
        ASSERT_EQ(r.figures.channels.size(), 1u);
        const channel_figures &c = r.figures.channels[0];
        EXPECT_EQ(c.answers, 1u);
        // The request went at 100 and the last bytes came at 140. The answer line at 141 does not
        // stretch the time, and the first bytes at 130 do not end it.
        EXPECT_EQ(c.round_trips.max(), 4000u)
            << "40 ms in hundredths, from the request to the answer's last bytes";
        ASSERT_NE(r.card(101), nullptr);
        EXPECT_EQ(r.card(101)->updates, 1u);
        ASSERT_EQ(r.card(101)->trail.size(), 1u);
        EXPECT_FLOAT_EQ(r.card(101)->trail[0].x, 1.5f);
        ASSERT_NE(r.card(555), nullptr) << "names in any letter case, as the plug-in reads them";
        EXPECT_FALSE(r.card(555)->mapped);
        // A mapped card is listed from the configuration even when no answer held it, so that the
        // report can show what is lacking. Card 555 is the reverse: seen in the bytes but unknown
        // to the site.
        EXPECT_TRUE(r.card(104)->mapped);
        EXPECT_EQ(r.card(104)->updates, 0u);
        EXPECT_EQ(r.figures.start_epoch_ms, 1772348400000) << "08:00 at +01:00 is 07:00 UTC";
    }
}

// A chunked answer, its body in two chunks split at `at`.
std::string chunked_response(const std::string &body, std::size_t at) {
    // `at` has to lie inside the body, above 0 and below its size. A chunk of size 0 ends a
    // chunked body, so a split at either end would finish the response early or put a second end
    // in it.
    const auto hex = [](std::size_t n) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", n);
        return std::string(size);
    };
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(at) + "\r\n" + body.substr(0, at) +
           "\r\n" + hex(body.size() - at) + "\r\n" + body.substr(at) + "\r\n0\r\n\r\n";
}

// What the table of cards counts: the answers whose writes held a mapped
// card (what the gateway got) beside those whose body held it.
struct card_count_case {
    // In counts, first is how many answers wrote the card and second how many held it in their
    // body. Cards left out of the map are not checked.
    const char *name;
    std::string response;
    int status;
    bool delivered;
    std::string points;
    // card -> {updates, sent}
    std::map<int32_t, std::pair<uint64_t, uint64_t>> counts;
};

void PrintTo(const card_count_case &c, std::ostream *os) {
    *os << c.name;
}

const std::string sent_cards = R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":104,"x":3,"y":4}]})";

class card_counts : public ::testing::TestWithParam<card_count_case> {};

TEST_P(card_counts, say_what_the_plug_in_wrote_beside_what_the_server_sent) {
    // The whole recording is one request, one response in a single read and one answer line. The
    // two counts come from different lines: updates from the writes in the answer line, sent from
    // the bytes before it.
    const card_count_case &c = GetParam();
    const read_result r =
        read({start_line, tx(100), rx(130, c.response), answer(131, c.status, c.delivered, c.points)});
    for (const auto &[card, count] : c.counts) {
        SCOPED_TRACE(card);
        const card_figures *f = r.card(card);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->updates, count.first) << "updates";
        EXPECT_EQ(f->sent, count.second) << "sent";
        // For a mapped card the trail follows what was written, so a card that was sent but not
        // written must not look as if its position had arrived. An unmapped card has no writes to
        // go by and is left out of this check.
        if (f->mapped && f->updates == 0) {
            EXPECT_TRUE(f->trail.empty()) << "no trail of a card never written";
        }
    }
}

// The cases pull the two counts apart. With {0, 1} the server sent the card and nothing was
// written, because the answer was read in part, thrown away, or the card lacked y. With {0, 0} the
// server left it out. A card twice in one body counts as one answer that held it, not two.
INSTANTIATE_TEST_SUITE_P(
    answers, card_counts,
    ::testing::Values(
        card_count_case{"every_mapped_card_written_as_sent",
                        ok_response(sent_cards),
                        200,
                        true,
                        numbers(101, 0, "1", "2") + "," + numbers(104, 1, "3", "4"),
                        {{101, {1, 1}}, {104, {1, 1}}}},
        card_count_case{"a_chunked_answer_read_in_part_was_sent_and_never_written",
                        chunked_response(sent_cards, 16),
                        200,
                        true,
                        "",
                        {{101, {0, 1}}, {104, {0, 1}}}},
        card_count_case{"one_card_written_of_the_two_sent",
                        ok_response(sent_cards),
                        200,
                        true,
                        numbers(101, 0, "1", "2"),
                        {{101, {1, 1}}, {104, {0, 1}}}},
        card_count_case{"a_card_the_server_left_out_is_neither",
                        ok_response(R"({"result":[{"card_id":101,"x":1,"y":2}]})"),
                        200,
                        true,
                        numbers(101, 0, "1", "2"),
                        {{101, {1, 1}}, {104, {0, 0}}}},
        card_count_case{"a_card_without_y_was_sent_and_skipped",
                        ok_response(R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":104,"x":3}]})"),
                        200,
                        true,
                        numbers(101, 0, "1", "2"),
                        {{101, {1, 1}}, {104, {0, 1}}}},
        card_count_case{"an_answer_thrown_away_was_sent_and_never_written",
                        "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(sent_cards.size()) +
                            "\r\n\r\n" + sent_cards,
                        500,
                        false,
                        "",
                        {{101, {0, 1}}, {104, {0, 1}}}},
        card_count_case{
            "a_card_twice_in_one_answer_was_sent_once",
            ok_response(R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":101,"x":1,"y":2}]})"),
            200,
            true,
            numbers(101, 0, "1", "2"),
            {{101, {1, 1}}, {104, {0, 0}}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(report_reader, a_held_answer_a_cut_one_and_lines_not_understood) {
    // Card 101 stands at x 25 and y -1 on a floor of 20 m by 10 m, outside on both axes at once,
    // while 104 is well inside.
    const std::string good =
        ok_response(R"({"result":[{"card_id":101,"x":25,"y":-1},{"card_id":104,"x":5,"y":5}]})");
    // Three requests meet three fates. The first gets a 503 whose bytes come at 20 ms and whose
    // answer line follows a second later. The second gets 50 bytes before the server closes. The
    // third goes out on a new connection and is answered in 30 ms. Then come two lines that cannot
    // be read, a blank one and a refused connection.
    const read_result r = read({
        start_line,
        tx(0),
        rx(20, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"),
        answer(1020, 503, false),
        tx(1100),
        rx(1110, good.substr(0, 50)),
        event_line(1111, R"("event":"close","by":"server")"),
        event_line(1200, R"("event":"connect")"),
        tx(1200),
        rx(1230, good),
        answer(1230, 200, true, numbers(101, 0, "25", "-1") + "," + numbers(104, 1, "5", "5")),
        "not json at all",
        "",
        event_line(1300, R"("event":"connect_failed","error":"Connection refused")"),
        R"({"time":"2026-03-01T08:00:01.400+01:00","ms":1400,"channel":1,"event":"ans)",
    });
    const channel_figures &c = r.figures.channels[0];
    // Two answers from three requests: the one cut off by the close has no answer line and counts
    // as a close instead.
    EXPECT_EQ(c.answers, 2u);
    EXPECT_EQ(c.delivered, 1u);
    EXPECT_EQ(c.statuses.at(503), 1u);
    EXPECT_EQ(c.round_trips.count(), 2u) << "the cut answer has none";
    EXPECT_EQ(c.round_trips.min(), 2000u) << "the plug-in held the 503 for a second; its bytes came at 20 ms";
    EXPECT_EQ(c.round_trips.max(), 3000u) << "the cut answer's bytes are not taken into the next";
    EXPECT_EQ(c.closes.at("server"), 1u);
    EXPECT_EQ(c.connects, 1u);
    EXPECT_EQ(c.connect_failures, 1u);
    EXPECT_EQ(r.figures.bad_lines, 2u) << "the garbage and the half line; the blank one says nothing";
    // Blank lines count in the numbering even though they are not bad: the garbage is the twelfth
    // line given, the half line the fifteenth.
    EXPECT_EQ(r.figures.first_bad_line, 12u);
    ASSERT_NE(r.card(101), nullptr);
    // One position counts once, although both its x and its y are off the floor.
    EXPECT_EQ(r.card(101)->outside_floor, 1u) << "x 25 on a 20 m floor";
    EXPECT_EQ(r.card(104)->outside_floor, 0u);
    // The three kinds must be among the problems; neither their order nor further kinds beside
    // them matter here.
    std::vector<std::string> kinds;
    for (const problem &p : c.problems) kinds.push_back(p.kind);
    for (const char *kind : {"status_503", "closed_mid_answer", "refused"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
    ASSERT_EQ(r.figures.verdicts.size(), 1u);
    // The refused connection is the last thing that happened, and it is the problem the verdict
    // names, ahead of the 503 and the cut answer that came before it.
    EXPECT_NE(r.figures.verdicts[0].reason.find("problem: connection refused"), std::string::npos)
        << r.figures.verdicts[0].reason;
}

// What a member written as 0 was comes from the answer's bytes, as the live
// run reads them: a recording's own "number" and "member" are not needed.
TEST(report_reader, values_that_are_no_numbers_fail_the_verdict_and_leave_no_trail) {
    // Card 101 sends x as the string "3.5" and y as a number, and 104 is whole. A string is no
    // number even when its text reads like one, so x was written as 0.
    const std::string quoted =
        ok_response(R"({"result":[{"card_id":101,"x":"3.5","y":2},{"card_id":104,"x":1,"y":1}]})");
    const std::string quoted_writes = writes(101, 0, "false", "true") + "," + numbers(104, 1, "1", "1");
    const std::string both =
        ok_response(R"({"result":[{"card_id":101,"x":2,"y":2},{"card_id":104,"x":2,"y":2}]})");
    const std::string only_104 = ok_response(R"({"result":[{"card_id":104,"x":2,"y":2}]})");
    struct row {
        // Each row is two answers 10 ms apart. The first is the same in all rows; what varies is
        // how its writes were recorded and whether the second answer holds card 101 again.
        const char *name;
        std::string first_writes;
        std::string second, second_writes;
        std::string reason;
        std::size_t trail;  // of card 101
    };
    // The diagnosis's problem settles 10 s after the last such answer: still active at the end.
    const std::string x_string = "chan 1: card 101: x is a string, written as 0";
    const std::string problem = "problem: values not numbers";
    // With 104 alone in the second answer, the string stays the last thing heard of 101, so its
    // card is named and it has no trail. When 101 comes again as numbers, the card drops out of
    // the reason and one position is kept. The problem stays in all three, since 10 ms is far from
    // the 10 s it takes to settle.
    const row rows[] = {
        {"the string's write stays the last", quoted_writes, only_104, numbers(104, 1, "2", "2"),
         x_string + "; " + problem, 0},
        {"a recording without number flags says the same", writes(101, 0) + "," + numbers(104, 1, "1", "1"),
         only_104, numbers(104, 1, "2", "2"), x_string + "; " + problem, 0},
        {"a later number mends it", quoted_writes, both,
         numbers(101, 0, "2", "2") + "," + numbers(104, 1, "2", "2"), "chan 1: " + problem, 1},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        const read_result r = read({start_line, tx(0), rx(5, quoted), answer(5, 200, true, w.first_writes),
                                    tx(10), rx(15, w.second), answer(15, 200, true, w.second_writes)});
        // The count of answers with a value that was no number does not go down when a later
        // answer mends the card; the verdict alone looks at the last value.
        EXPECT_EQ(r.card(101)->not_numbers, 1u);
        EXPECT_EQ(r.card(101)->trail.size(), w.trail) << "the position of numbers only";
        // Card 104 is in both answers, at 5 and at 15 ms. Gaps are kept in whole ms, unlike round
        // trips, which are in hundredths.
        EXPECT_EQ(r.card(104)->gaps.max(), 10u);
        EXPECT_EQ(r.figures.verdicts[0].reason, w.reason);
    }
}

TEST(report_reader, a_card_without_x_or_y_is_named_as_the_plug_in_skips_it) {
    // The answer line has writes for card 104 alone, because a card lacking a member is skipped
    // whole. The missing member can therefore be learned from the response's bytes and not from
    // the writes.
    struct row {
        const char *name;
        std::string body, writes;
        std::string reason;
    };
    // In the second row two problems stand at once, a card without members and a null value. The
    // verdict names one and counts the other as "+1 more", while both cards are still told in
    // full. The empty reason of the last row also tells the loop below to add the answers that
    // mend it.
    const row rows[] = {
        {"y missing", R"({"result":[{"card_id":101,"x":1},{"card_id":104,"x":2,"y":2}]})",
         writes(104, 1, "true", "true"),
         "chan 1: card 101: y is missing, so the plug-in skips the card (never written); problem: cards "
         "without x or y"},
        {"both missing, the other card null",
         R"({"result":[{"card_id":101},{"card_id":104,"x":null,"y":2}]})",
         writes(104, 1, R"(false,"member":"null")", "true"),
         "chan 1: card 101: x and y are missing, so the plug-in skips the card (never written); card 104: x "
         "is "
         "null, written as 0; problem: values not numbers (+1 more)"},
        {"a card later whole mends it", R"({"result":[{"card_id":101,"y":1},{"card_id":104,"x":2,"y":2}]})",
         writes(104, 1, "true", "true"), ""},
    };
    // Both cards whole. It is added at 10 ms and again at 10,020 ms, so the last whole answer
    // comes at 10,025, which is 10,020 ms after the incomplete one at 5. A single whole answer
    // would mend the card but leave the problem active.
    const std::string whole =
        ok_response(R"({"result":[{"card_id":101,"x":3,"y":3},{"card_id":104,"x":2,"y":2}]})");
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> lines = {start_line, tx(0), rx(5, ok_response(w.body)),
                                          answer(5, 200, true, w.writes)};
        // Whole answers for longer than a problem takes to settle.
        if (w.reason.empty())
            for (const int64_t at : {10, 10020})
                for (const std::string &l :
                     {tx(at), rx(at + 5, whole),
                      answer(at + 5, 200, true,
                             writes(101, 0, "true", "true") + "," + writes(104, 1, "true", "true"))})
                    lines.push_back(l);
        const read_result r = read(lines);
        ASSERT_EQ(r.figures.verdicts.size(), 1u);
        // The mended row must come out empty: the card has its numbers and the problem has had its
        // 10 s to settle, so nothing keeps the channel from passing.
        EXPECT_EQ(r.figures.verdicts[0].reason, w.reason);
    }
}

// The recording's times are the diagnosis' clock: the report names a
// server whose cards never move as a live run of that length would.
struct frozen_recording_case {
    const char *name;
    // At least 2, since the times are spread by dividing by one less than this.
    int answers;
    int64_t span_ms;  // from the first answer to the last
    std::string reason;
    // Left empty where no such problem may be reported at all.
    std::string line;  // in the problem's text
};

void PrintTo(const frozen_recording_case &c, std::ostream *os) {
    *os << c.name;
}

class report_frozen : public ::testing::TestWithParam<frozen_recording_case> {
protected:
    // The problem's text gives a time of day. With the zone held at UTC for the life of the
    // fixture it reads 07:00:01 wherever the test runs, although the recording was made at +01:00.
    uwb_test::time_zone utc{"UTC0"};
};

TEST_P(report_frozen, names_positions_that_never_move_from_the_recorded_times) {
    const frozen_recording_case &c = GetParam();
    // The positions are the same in each answer, both cards standing still. All points are written
    // from numbers, so this problem is the one thing that can fail the verdict.
    const std::string body =
        ok_response(R"({"result":[{"card_id":101,"x":1.5,"y":2},{"card_id":104,"x":3,"y":4}]})");
    std::vector<std::string> lines = {start_line};
    for (int i = 0; i < c.answers; ++i) {
        // Spreads the answers evenly with the first at 1000 ms and the last exactly span_ms later:
        // five over 60,000 ms come at 1000, 16,000, 31,000, 46,000 and 61,000. The multiplication
        // comes before the division, so the last one is not moved by rounding.
        const int64_t at = 1000 + c.span_ms * i / (c.answers - 1);
        for (const std::string &l :
             {tx(at - 20), rx(at, body),
              answer(at, 200, true, numbers(101, 0, "1.5", "2") + "," + numbers(104, 1, "3", "4"))})
            lines.push_back(l);
    }
    const read_result r = read(lines);
    ASSERT_EQ(r.figures.verdicts.size(), 1u);
    EXPECT_EQ(r.figures.verdicts[0].reason, c.reason);
    const std::vector<problem> &problems = r.figures.channels.at(0).problems;
    // The problem is looked up by its kind, because the verdict carries the short form and the
    // long text with the count and the span stands in the problem itself.
    const auto frozen = std::find_if(problems.begin(), problems.end(),
                                     [](const problem &p) { return p.kind == "frozen_positions"; });
    if (c.line.empty()) {
        EXPECT_EQ(frozen, problems.end());
    } else {
        ASSERT_NE(frozen, problems.end());
        EXPECT_NE(frozen->text.find(c.line), std::string::npos) << frozen->text;
    }
}

// Two limits have to be met together: five answers, and 60 s from the first to the last. Five
// answers 1 ms short of it say nothing, nor do four over the full time. The last case has an
// answer every 10 s for 240 s, and the span is then told in minutes.
INSTANTIATE_TEST_SUITE_P(
    runs, report_frozen,
    ::testing::Values(
        // 08:00:01 at +01:00.
        frozen_recording_case{"five_answers_over_60_s", 5, 60000, "chan 1: problem: positions never change",
                              "sends the same positions for every card since 07:00:01 (5 answers, 60 s)"},
        frozen_recording_case{"five_answers_over_60_s_less_1_ms", 5, 59999, "", ""},
        frozen_recording_case{"four_answers_over_60_s", 4, 60000, "", ""},
        frozen_recording_case{"four_minutes_of_answers", 25, 240000,
                              "chan 1: problem: positions never change",
                              "since 07:00:01 (25 answers, 4 min)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(report_reader, without_a_configuration_the_verdict_says_what_it_lacks) {
    // The reader gets a null configuration. It still takes the channel and its server from the
    // start line, but the mapping and the floor are known from the configuration alone, so it can
    // say neither that the channel passes nor which point is missing.
    const read_result r =
        read({start_line, tx(0), rx(5, ok_response(R"({"result":[]})")), answer(5, 200, true)}, false);
    ASSERT_EQ(r.figures.verdicts.size(), 1u);
    EXPECT_EQ(r.figures.verdicts[0].reason,
              "chan 1: no --config given, so which points are mapped is unknown");
    EXPECT_FALSE(r.figures.floor);
    EXPECT_EQ(r.figures.channels[0].server, "127.0.0.1:8080") << "from the recording's start line";
}

// The figures are put inside a script element of the page, where the browser looks for the closing
// tag before anything reads the JSON. A file name holding that tag would end the element early.
TEST(report_json, is_valid_json_with_the_page_markers_escaped_in_the_page) {
    const std::string sneaky = ok_response(R"({"result":[{"card_id":101,"x":1,"y":1}]})");
    read_result r = read({start_line, tx(0), rx(5, sneaky), answer(5, 200, true)});
    // Set by hand after the reading, as a file name is free text that does not come from the
    // recording's lines.
    r.figures.file = "</script><script>alert(1)</script>.ndjson";
    const std::string json = report_json(r.figures);
    // cJSON trees have to be freed with cJSON_Delete; the pointer does it even when an assertion
    // leaves the test early.
    const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> parsed(cJSON_Parse(json.c_str()), cJSON_Delete);
    ASSERT_TRUE(parsed) << json.substr(0, 300);
    // Escaping must not change the value: a parser gives back the very name that went in.
    EXPECT_STREQ(cJSON_GetObjectItem(parsed.get(), "file")->valuestring, r.figures.file.c_str());
    const std::string page = report_page(r.figures, "");
    EXPECT_EQ(page.find("</script><script>alert"), std::string::npos)
        << "a file name cannot end the figures' script";
    // Replacing the opening angle bracket by its JSON escape is enough: no tag can begin without
    // it, and inside a JSON string the escape means the same character.
    EXPECT_NE(page.find("\\u003c/script>\\u003cscript>alert"), std::string::npos);
    // The page is made by filling markers in a template. One left over would mean that a style, a
    // script or the data did not get in, and the page would still look well formed to the checks
    // above.
    for (const char *marker : {"/*style*/", "/*chart.js*/", "/*figures*/", "/*plan*/", "/*script*/"})
        EXPECT_EQ(page.find(marker), std::string::npos) << marker << " left in the page";
}

TEST(report_page, carries_the_floor_plan_inside_as_data) {
    // A start line is enough here: the floor comes from the configuration, not from answers.
    // `site` names no image, so the test fills in the image's name and type and hands the image's
    // bytes over apart from them.
    read_result r = read({start_line});
    ASSERT_TRUE(r.figures.floor);
    r.figures.floor->image = "plan.svg";
    r.figures.floor->image_type = "image/svg+xml";
    const std::string plan = "<svg xmlns='http://www.w3.org/2000/svg'/>";
    const std::string page = report_page(r.figures, plan);
    // The quotes are part of what is looked for, since the plan stands in the page as one JSON
    // string. In base64 the svg's own angle brackets and quotes cannot disturb the script element
    // around it.
    EXPECT_NE(page.find("\"data:image/svg+xml;base64," + base64_encode(plan) + "\""), std::string::npos);
    EXPECT_NE(report_page(r.figures, "").find(R"(<script type="application/json" id="plan">null</script>)"),
              std::string::npos)
        << "no plan: null";
}

// ---- a recording file, reported as `zebhost report --json` reports it ----------------------------
//
// Each case writes a recording (and the site's configuration) into a folder
// of its own and runs the report's command on it; what it expects is counted
// from the lines it wrote, not taken from the report's own helpers.

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// cJSON gives null for a member that is missing and also for a null object, so look-ups can be
// chained without a check at each step: a missing link arrives as null at num() or text().
const cJSON *at(const cJSON *o, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(o, name);
}
// Missing or not a number gives -1, so that an expected 0 is not met by a member that is absent.
// It serves for figures that cannot be negative.
double num(const cJSON *o, const char *name) {
    const cJSON *m = at(o, name);
    return cJSON_IsNumber(m) ? m->valuedouble : -1;
}
std::string text(const cJSON *o, const char *name) {
    const cJSON *m = at(o, name);
    return cJSON_IsString(m) ? m->valuestring : "(none)";
}
const cJSON *item(const cJSON *array, int i) {
    return cJSON_GetArrayItem(array, i);
}

// The lines, each with its break.
std::string recording_of(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l + "\n";
    return out;
}

// What one run of the command left behind. The pointers from channel() and card() lead into
// `json`, so they are good as long as this object is.
struct reported {
    // Without a value when the folder for the run could not be made and the command was not
    // called; then there is no report either, and the assertions on json fail first.
    std::optional<int> status;
    json_ptr json{nullptr, cJSON_Delete};
    std::string err;  // what the command said on stderr
    bool written = false;
    // The report's first channel and the card `id`, or null.
    const cJSON *channel() const { return item(at(json.get(), "channels"), 0); }
    // cJSON's macro walks the list and leaves c null at its end. An id that is not there gives
    // null, and at() on that gives null again.
    const cJSON *card(int32_t id) const {
        const cJSON *c = nullptr;
        cJSON_ArrayForEach(c, at(json.get(), "cards")) if (num(c, "card") == id) return c;
        return nullptr;
    }
};

// A file that cannot be opened reads as empty, so a run that said nothing and one whose output is
// lost look the same. Binary mode keeps each break as it was written.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `zebhost report RECORDING [--config site.json] --json -o report.json`, in
// this process, with what it says on stderr caught.
reported report_file(const std::string &recording, bool with_config = true) {
    // mkdtemp replaces the X's in this array, so it has to be writable and of this function's own.
    // Each call gets a fresh folder, and runs side by side do not meet.
    char name[] = "/tmp/zebhost_report_file.XXXXXX";
    reported r;
    if (!::mkdtemp(name)) return r;
    const std::string dir = name, rec = dir + "/site.ndjson", cfg = dir + "/site.json", out = dir + "/r.json",
                      err = dir + "/stderr";
    // The stream is a temporary that closes at the end of the statement, so the whole recording is
    // on disk before the command opens it. Binary mode leaves CR LF and a missing last break as
    // the test made them.
    std::ofstream(rec, std::ios::binary) << recording;
    std::ofstream(cfg, std::ios::binary) << site;
    std::vector<std::string> args{"report", rec, "--json", "-o", out};
    if (with_config) args.insert(args.end(), {"--config", cfg});
    // The pointers lead into the strings of `args`, so the arguments must all be in place first:
    // adding one later could move the strings and leave these dangling. The null at the end is
    // what argv has by convention, and it is not counted in the number handed over.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Whatever is still buffered belongs to the real stderr and has to leave before the descriptor
    // is turned to the file.
    std::fflush(stderr);
    // Keeps a second descriptor on the real stderr. Descriptor 2 is then pointed at the file,
    // which also catches output that goes round stdio, and is put back from this copy after the
    // command.
    const int saved = ::dup(STDERR_FILENO);
    const int caught = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(caught, STDERR_FILENO);
    r.status = report_command(static_cast<int>(args.size()), argv.data());
    // The command's own text may still be in the buffer. Flushed after the switch back, it would
    // land on the terminal and be missing from err.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(caught);
    r.err = file_text(err);
    // Whether the report exists is kept apart from whether it parses: a refused recording must
    // leave no file, while a broken report would exist with json null.
    r.written = ::access(out.c_str(), F_OK) == 0;
    if (r.written) r.json.reset(cJSON_Parse(file_text(out).c_str()));
    std::filesystem::remove_all(dir);
    return r;
}

std::string connect_line(int64_t ms) {
    return event_line(ms, R"("event":"connect")");
}
// One exchange: the request at `ms`, its answer `took` ms later, delivered.
// A request and its answer, with the writes the plug-in made of it: the
// report counts a mapped card by what the gateway got.
std::vector<std::string> exchange(int64_t ms, int64_t took, const std::string &body = R"({"result":[]})",
                                  const std::string &writes = "") {
    // The bytes and the answer line get the same ms, so nothing is held back and the round trip is
    // `took`. Without `writes` the answer line has no points, and a mapped card in the body then
    // counts as sent but not as updated.
    return {tx(ms), rx(ms + took, ok_response(body)), answer(ms + took, 200, true, writes)};
}
void append(std::vector<std::string> &to, const std::vector<std::string> &more) {
    to.insert(to.end(), more.begin(), more.end());
}

// ---- where a card stands on the floor

enum class cell { first, middle, last, none };

struct wall_case {
    const char *name;
    // Kept as text, so the body, the writes and the expected value all start from the same digits.
    const char *x, *y;  // as the server sent them, on the 20 m by 10 m floor of `site`
    bool outside;
    // Both are none when the position is outside, as it then belongs to no cell.
    cell col, row;  // the density cell it is counted in
};

void PrintTo(const wall_case &c, std::ostream *os) {
    *os << c.name;
}

class card_on_the_floor : public ::testing::TestWithParam<wall_case> {};

// The floor includes its walls: 0 and 20 are inside, -0.01 and 20.01 are not. The finest step
// tested is the centimetre in which the report gives positions.
TEST_P(card_on_the_floor, is_inside_up_to_each_wall_and_outside_past_it) {
    const wall_case &c = GetParam();
    std::vector<std::string> lines{start_line};
    append(lines,
           exchange(0, 5, std::string(R"({"result":[{"card_id":101,"x":)") + c.x + R"(,"y":)" + c.y + "}]}",
                    numbers(101, 0, c.x, c.y)));
    const reported r = report_file(recording_of(lines));
    ASSERT_TRUE(r.json) << r.err;
    const cJSON *card = r.card(101);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(num(card, "updates"), 1);
    EXPECT_EQ(num(card, "outside_floor"), c.outside ? 1 : 0);
    // A position off the floor still goes into the trail, so the drawing shows where the card was.
    // Being outside keeps it from the density count alone.
    ASSERT_EQ(cJSON_GetArraySize(at(card, "trail")), 1) << "a position is drawn inside or out";
    const cJSON *drawn = item(at(card, "trail"), 0);
    EXPECT_EQ(item(drawn, 0)->valuedouble, std::stod(c.x)) << "to the centimetre";
    EXPECT_EQ(item(drawn, 1)->valuedouble, std::stod(c.y)) << "to the centimetre";
    const cJSON *floor = at(r.json.get(), "floor");
    // The longer side gets 60 cells and the shorter as many as keep them square: 20 m by 10 m
    // gives 60 columns and 30 rows, each cell a third of a metre wide.
    const int cols = static_cast<int>(num(floor, "density_cols")),
              rows = static_cast<int>(num(floor, "density_rows"));
    EXPECT_EQ(std::max(cols, rows), 60) << "about 60 cells across the longer side";
    EXPECT_EQ(cols, 2 * rows) << "square cells on a floor twice as wide as deep";
    const cJSON *density = at(floor, "density");
    ASSERT_EQ(cJSON_GetArraySize(density), cols * rows);
    // The middle is n / 2: x 10 of 20 is column 30 of 60, and y 5 of 10 is row 15 of 30. That is
    // the cell which begins at the centre line.
    const auto index = [](cell e, int n) { return e == cell::first ? 0 : e == cell::middle ? n / 2 : n - 1; };
    // The cells are listed row by row, so the middle one is 15 * 60 + 30 = 930 and the last 29 *
    // 60 + 59 = 1799. For a position outside, -1 matches no index, and the loop then asks for 0 in
    // all the cells.
    const int want = c.col == cell::none ? -1 : index(c.row, rows) * cols + index(c.col, cols);
    for (int i = 0; i < cols * rows; ++i)
        EXPECT_EQ(item(density, i)->valuedouble, i == want ? 1 : 0)
            << "cell " << i << " of " << cols << " x " << rows;
}

const cell first = cell::first, middle = cell::middle, last = cell::last, none = cell::none;

// The far walls are the edge to mind. By plain scaling x 20 would be column 60, one past the last,
// and y 10 row 30; both have to be drawn back into the last cell. At 19.99 and 9.99 scaling gives
// 59.97 and 29.97, the last cell without any such help.
INSTANTIATE_TEST_SUITE_P(
    walls, card_on_the_floor,
    ::testing::Values(
        wall_case{"on_the_near_corner_it_is_inside_in_the_first_cell", "0", "0", false, first, first},
        wall_case{"just_before_the_near_x_wall_it_is_outside", "-0.01", "0", true, none, none},
        wall_case{"just_before_the_near_y_wall_it_is_outside", "0", "-0.01", true, none, none},
        wall_case{"on_the_far_x_wall_it_is_inside_in_the_last_column", "20", "0", false, last, first},
        wall_case{"just_past_the_far_x_wall_it_is_outside", "20.01", "0", true, none, none},
        wall_case{"on_the_far_y_wall_it_is_inside_in_the_last_row", "0", "10", false, first, last},
        wall_case{"just_past_the_far_y_wall_it_is_outside", "0", "10.01", true, none, none},
        wall_case{"on_the_far_corner_it_is_inside_in_the_last_cell", "20", "10", false, last, last},
        wall_case{"in_the_middle_it_is_in_the_middle_cell", "10", "5", false, middle, middle},
        wall_case{"just_inside_the_far_corner_it_is_in_the_last_cell", "19.99", "9.99", false, last, last}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- round trips: the histogram's buckets and the percentiles

// The bucket a round trip falls in, by hand: 0.01 ms wide below 1310.72 ms,
// then 0.02 ms to 2621.44, 0.04 ms to 5242.88, and so on (65536 buckets per
// doubling). The answer line holds the round trip to the microsecond.
struct bucket_case {
    const char *name;
    // In microseconds, finer than the 0.01 ms of the histogram, so a case can sit just under a
    // step.
    int64_t took_us;
    // The lower bound belongs to the bucket and the upper to the next one: 0.01 ms is already in
    // the second.
    double from, to;  // ms
};

void PrintTo(const bucket_case &c, std::ostream *os) {
    *os << c.name;
}

// One answer whose line holds its round trip, as zebhost records it.
reported report_of_one_answer(int64_t took_us) {
    std::vector<std::string> lines{start_line};
    // The "ms" of the lines can give the time to the whole ms only: 1310710 us becomes 1310. The
    // exact value is carried by the member added next, and it has to win over the difference of
    // the two lines.
    append(lines, exchange(100, took_us / 1000));
    // The last line of the exchange is the answer. Its closing brace is its last character, so
    // inserting one place before the end adds the member inside the object.
    lines.back().insert(lines.back().size() - 1, ",\"round_trip_us\":" + std::to_string(took_us));
    return report_file(recording_of(lines));
}

class round_trip_bucket : public ::testing::TestWithParam<bucket_case> {};

TEST_P(round_trip_bucket, holds_the_one_answer_at_its_own_width) {
    const bucket_case &c = GetParam();
    const reported r = report_of_one_answer(c.took_us);
    ASSERT_TRUE(r.json) << r.err;
    const cJSON *rt = at(r.channel(), "round_trip_ms");
    EXPECT_EQ(num(rt, "count"), 1);
    // The first division cuts to hundredths of a ms, the second turns them into ms: 9 us shows as
    // 0 and 1310730 us as 1310.73.
    const double shown = static_cast<double>(c.took_us / 10) / 100;
    // With one answer all six figures are that answer, not the lower bound of its bucket: 1310.73
    // ms has to show although the bucket starts at 1310.72.
    for (const char *figure : {"min", "p50", "p90", "p95", "p99", "max"})
        EXPECT_DOUBLE_EQ(num(rt, figure), shown) << figure << ": one answer is every percentile, to 0.01 ms";
    const cJSON *histogram = at(rt, "histogram");
    ASSERT_EQ(cJSON_GetArraySize(histogram), 1);
    const cJSON *b = item(histogram, 0);
    EXPECT_DOUBLE_EQ(item(b, 0)->valuedouble, c.from);
    EXPECT_DOUBLE_EQ(item(b, 1)->valuedouble, c.to) << "the bucket drawn " << c.to - c.from << " ms wide";
    EXPECT_EQ(item(b, 2)->valuedouble, 1);
}

// The cases stand on both sides of each change of width. 1310.73 falls in with 1310.72 because the
// buckets there are 0.02 ms wide. 70 s is 7,000,000 hundredths, in the range from 4,194,304 to
// 8,388,608 where 64 hundredths share a bucket.
INSTANTIATE_TEST_SUITE_P(
    bounds, round_trip_bucket,
    ::testing::Values(
        bucket_case{"no_time_at_all_is_the_first_bucket", 0, 0, 0.01},
        bucket_case{"below_0_01_ms_is_the_first_bucket", 9, 0, 0.01},
        bucket_case{"0_01_ms_opens_the_second", 10, 0.01, 0.02},
        bucket_case{"a_third_of_a_ms_shows_as_its_fraction", 300, 0.3, 0.31},
        bucket_case{"one_ms", 1000, 1, 1.01},
        bucket_case{"0_01_ms_below_1310_72_is_the_last_0_01_ms_bucket", 1310710, 1310.71, 1310.72},
        bucket_case{"1310_72_ms_opens_the_first_0_02_ms_bucket", 1310720, 1310.72, 1310.74},
        bucket_case{"0_01_ms_above_1310_72_shares_its_bucket", 1310730, 1310.72, 1310.74},
        bucket_case{"1310_74_ms_opens_the_next_0_02_ms_bucket", 1310740, 1310.74, 1310.76},
        bucket_case{"0_02_ms_below_2621_44_is_the_last_0_02_ms_bucket", 2621420, 2621.42, 2621.44},
        bucket_case{"2621_44_ms_opens_the_first_0_04_ms_bucket", 2621440, 2621.44, 2621.48},
        bucket_case{"70_s_in_a_0_64_ms_bucket", 70000000, 70000, 70000.64}),
    [](const auto &info) { return std::string(info.param.name); });

// The bar of the round-trip plot an answer is drawn in: 1-2-3-5-7 steps from
// 0.01 ms, a round trip on a bar's lower bound in that bar, one just below
// it in the bar before, however wide the histogram's bucket there.
struct bar_case {
    // The bars are far coarser than the buckets and are counted on their own. The exact round trip
    // decides the bar, so an answer cannot slip into the bar below because its bucket starts
    // lower.
    const char *name;
    int64_t took_us;
    double from, to;  // ms
};

void PrintTo(const bar_case &c, std::ostream *os) {
    *os << c.name;
}

class round_trip_bar : public ::testing::TestWithParam<bar_case> {};

TEST_P(round_trip_bar, holds_the_answer_by_its_exact_round_trip) {
    const bar_case &c = GetParam();
    const reported r = report_of_one_answer(c.took_us);
    ASSERT_TRUE(r.json) << r.err;
    const cJSON *bars = at(at(r.channel(), "round_trip_ms"), "bars");
    // Bars without an answer are left out, so the one listed has to be checked by its own bounds
    // and not by a position in the list.
    ASSERT_EQ(cJSON_GetArraySize(bars), 1) << "only the bar that holds answers";
    EXPECT_DOUBLE_EQ(item(item(bars, 0), 0)->valuedouble, c.from);
    EXPECT_DOUBLE_EQ(item(item(bars, 0), 1)->valuedouble, c.to);
    EXPECT_EQ(item(item(bars, 0), 2)->valuedouble, 1);
}

// The steps repeat in each power of ten: 0.1, 0.2, 0.3, 0.5, 0.7 and then 1, 2, 3. So 299 us is in
// the bar from 0.2 to 0.3 and 300 us opens the one from 0.3 to 0.5. Below the first step there is
// one bar from 0 to 0.01.
INSTANTIATE_TEST_SUITE_P(
    bounds, round_trip_bar,
    ::testing::Values(bar_case{"no_time_at_all_is_the_first_bar", 0, 0, 0.01},
                      bar_case{"just_below_0_01_ms_is_the_first_bar", 9, 0, 0.01},
                      bar_case{"0_01_ms_opens_the_second_bar", 10, 0.01, 0.02},
                      bar_case{"just_below_0_3_ms", 299, 0.2, 0.3},
                      bar_case{"0_3_ms_opens_its_bar", 300, 0.3, 0.5},
                      bar_case{"just_below_1_ms", 999, 0.7, 1}, bar_case{"1_ms_opens_its_bar", 1000, 1, 2},
                      bar_case{"just_below_30_s", 29999999, 20000, 30000},
                      bar_case{"30_s_opens_its_bar", 30000000, 30000, 50000},
                      bar_case{"just_below_50_s", 49999999, 30000, 50000},
                      bar_case{"50_s_opens_its_bar_in_a_wide_bucket", 50000000, 50000, 70000}),
    [](const auto &info) { return std::string(info.param.name); });

// The lowest value of the bucket `v` (in hundredths of a ms) falls in, by the rule above.
uint64_t bucket_floor(uint64_t v) {
    // Below 131,072 hundredths, 1310.72 ms, a bucket holds a single value, so the value is its own
    // floor.
    if (v < 131072) return v;
    // The width doubles whenever the value does. 524,500 passes 262,144 and 524,288 but not
    // 1,048,576, so the width goes from 2 to 4 to 8; 524,500 % 8 is 4 and the floor is 524,496,
    // which is 5244.96 ms.
    uint64_t width = 2;
    while (v >= 262144 * (width / 2)) width *= 2;
    return v - v % width;
}

// The percentile a reader of the report expects: the nearest rank over
// every round trip, at its bucket's lowest value, never beyond the least
// and the most seen.
double expected_percentile(std::vector<int64_t> v, int p) {
    // This needs at least one trip, as the front and back of the sorted copy are the bounds used
    // below.
    std::sort(v.begin(), v.end());
    const std::size_t rank = std::max<std::size_t>(1, (static_cast<std::size_t>(p) * v.size() + 99) / 100);
    const uint64_t at_rank = static_cast<uint64_t>(v[rank - 1]) * 100;
    // The clamp matters when the bucket starts below the least seen. Two trips of 5243 ms share a
    // bucket that starts at 5242.96, and the report must show 5243. The division by 100 turns
    // hundredths back into ms.
    return static_cast<double>(std::clamp(bucket_floor(at_rank), static_cast<uint64_t>(v.front()) * 100,
                                          static_cast<uint64_t>(v.back()) * 100)) /
           100;
}

struct percentile_case {
    const char *name;
    std::vector<int64_t> trips;  // in the order the answers came, in ms
    // Written down and not computed, so a mistake made alike in the report and in
    // expected_percentile() would still show.
    double p50, p95;             // by hand
};

void PrintTo(const percentile_case &c, std::ostream *os) {
    *os << c.name;
}

// From n down to 1, so that the percentiles come out right only if they do not depend on the order
// of the answers.
std::vector<int64_t> one_to(int64_t n) {
    std::vector<int64_t> v;
    for (int64_t i = n; i >= 1; --i) v.push_back(i);  // out of order, as a site answers
    return v;
}

class round_trip_percentiles : public ::testing::TestWithParam<percentile_case> {};

TEST_P(round_trip_percentiles, are_the_nearest_rank_of_the_answers) {
    const percentile_case &c = GetParam();
    // An exchange every 5 s, so that each answer has a bin of the timeline to itself.
    std::vector<std::string> lines{start_line};
    // A trip of more than 5 s ends after the next request's time, and its lines still come first
    // in the file. The "ms" then steps back from 5245 to 5000, and the pairing of request and
    // answer has to follow the order of the lines.
    for (std::size_t i = 0; i < c.trips.size(); ++i)
        append(lines, exchange(static_cast<int64_t>(i) * 5000, c.trips[i]));
    const reported r = report_file(recording_of(lines));
    ASSERT_TRUE(r.json) << r.err;
    const cJSON *rt = at(r.channel(), "round_trip_ms");
    EXPECT_EQ(num(rt, "count"), static_cast<double>(c.trips.size()));
    // The two percentiles by hand are checked first; the loop below then holds all four against
    // the rule spelled out in expected_percentile().
    EXPECT_DOUBLE_EQ(num(rt, "p50"), c.p50);
    EXPECT_DOUBLE_EQ(num(rt, "p95"), c.p95);
    for (const auto &[figure, p] : {std::pair{"p50", 50}, {"p90", 90}, {"p95", 95}, {"p99", 99}})
        EXPECT_DOUBLE_EQ(num(rt, figure), expected_percentile(c.trips, p)) << figure;
    // The least and the most are kept apart from the buckets, so they are exact even where a
    // bucket is several hundredths wide.
    EXPECT_EQ(num(rt, "min"), *std::min_element(c.trips.begin(), c.trips.end())) << "to the ms";
    EXPECT_EQ(num(rt, "max"), *std::max_element(c.trips.begin(), c.trips.end())) << "to the ms";
    double in_buckets = 0;
    const cJSON *b = nullptr;
    cJSON_ArrayForEach(b, at(rt, "histogram")) in_buckets += item(b, 2)->valuedouble;
    EXPECT_EQ(in_buckets, static_cast<double>(c.trips.size()));
    // Over time: each answer's bin holds its round trip as mean and max.
    const cJSON *timeline = at(r.channel(), "timeline");
    // The bin numbers below divide by 1000, so a different width would make them point at the
    // wrong bins; the test stops here in that case.
    ASSERT_EQ(num(timeline, "bin_ms"), 1000);
    const cJSON *bins = at(timeline, "bins");
    for (std::size_t i = 0; i < c.trips.size(); ++i) {
        // An answer belongs to the bin in which it arrived, not that of its request: a request at
        // 5000 with a trip of 9001 ms is in bin 14.
        const int bin = static_cast<int>((static_cast<int64_t>(i) * 5000 + c.trips[i]) / 1000);
        const cJSON *held = item(bins, bin);
        ASSERT_NE(held, nullptr) << "bin " << bin;
        EXPECT_EQ(num(held, "answers"), 1) << "bin " << bin;
        // With one answer in the bin the mean and the most are both that trip, to the ms, without
        // the rounding of the percentiles.
        EXPECT_EQ(num(held, "round_trip_mean_ms"), c.trips[i]) << "bin " << bin;
        EXPECT_EQ(num(held, "round_trip_max_ms"), c.trips[i]) << "bin " << bin;
    }
}

// The rank is p * n / 100 rounded up. For 20 answers p95 is rank 19 exactly; for 21 it is 19.95,
// so rank 20, and the median is 10.5, so rank 11. Of two answers the median is rank 1, the lower,
// not the mean of both.
INSTANTIATE_TEST_SUITE_P(
    edges, round_trip_percentiles,
    ::testing::Values(
        percentile_case{"one_answer_is_every_percentile", {40}, 40, 40},
        percentile_case{"of_two_answers_the_median_is_the_lower", {30, 10}, 10, 30},
        percentile_case{"p95_of_20_answers_is_the_19th", one_to(20), 10, 19},
        percentile_case{"p95_of_21_answers_is_the_20th", one_to(21), 11, 20},
        percentile_case{"ties_below_the_median_hold_it", {5, 9, 5, 5}, 5, 9},
        percentile_case{"ties_above_the_median_hold_it", {9, 9, 5, 9}, 9, 9},
        percentile_case{"all_alike", {7, 7, 7}, 7, 7},
        percentile_case{"above_5242_88_ms_at_the_bucket_floor", {5245, 9001, 5243}, 5244.96, 9000.96},
        percentile_case{"above_5242_88_ms_never_below_the_least_seen", {5243, 5243}, 5243, 5243}),
    [](const auto &info) { return std::string(info.param.name); });

// Which answers have a round trip: the request to the answer's last bytes.
struct timing_case {
    const char *name;
    std::vector<std::string> lines;  // after the start line
    // Fewer than `answers` where an answer cannot be timed. Such an answer still counts, and it
    // must not enter as 0 ms, which would pull the percentiles down.
    std::vector<int64_t> timed;      // the round trips, by hand, in order
    int answers;
};

void PrintTo(const timing_case &c, std::ostream *os) {
    *os << c.name;
}

class answer_timing : public ::testing::TestWithParam<timing_case> {};

TEST_P(answer_timing, runs_from_the_request_to_the_last_bytes_of_its_answer) {
    const timing_case &c = GetParam();
    std::vector<std::string> lines{start_line};
    append(lines, c.lines);
    const reported r = report_file(recording_of(lines));
    ASSERT_TRUE(r.json) << r.err;
    EXPECT_EQ(num(r.channel(), "answers"), c.answers);
    const cJSON *rt = at(r.channel(), "round_trip_ms");
    EXPECT_EQ(num(rt, "count"), static_cast<double>(c.timed.size()));
    // The trips are read back from the histogram: the lower bound of each bucket, as often as its
    // count. That gives the exact values because the trips here are whole ms well below 1310.72,
    // where a bucket holds a single value.
    std::vector<double> got;
    const cJSON *b = nullptr;
    cJSON_ArrayForEach(b, at(rt, "histogram")) for (int n = 0; n < item(b, 2)->valuedouble; ++n)
        got.push_back(item(b, 0)->valuedouble);
    std::vector<double> want(c.timed.begin(), c.timed.end());
    // The histogram lists its buckets upwards, so the expected trips have to be in that order as
    // well.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

const std::string empty_ok = ok_response(R"({"result":[]})");
const std::string closed_by_server = R"("event":"close","by":"server")";

// An answer is timed when a request is waiting and bytes have come since. Each answer uses up its
// request, so a second answer to it has no start, and bytes taken by an earlier answer do not
// serve a later one. A close drops what was waiting. With two requests out, the answer at 130
// belongs to the one sent at 0, not at 100.
INSTANTIATE_TEST_SUITE_P(
    exchanges, answer_timing,
    ::testing::Values(
        timing_case{"bytes_in_the_same_ms_as_the_request_take_0_ms",
                    {tx(100), rx(100, empty_ok), answer(100, 200, true)},
                    {0},
                    1},
        timing_case{"bytes_from_before_the_request_time_nothing",
                    {tx(0), rx(10, empty_ok), answer(10, 200, true), tx(20), answer(25, 200, true)},
                    {10},
                    2},
        timing_case{"two_answers_to_one_request_time_the_first_only",
                    {tx(0), rx(10, empty_ok), answer(10, 200, true), rx(30, empty_ok), answer(30, 200, true)},
                    {10},
                    2},
        // HTTP answers a connection's requests in order: the first answer is
        // the first request's, however late.
        timing_case{"an_answer_times_from_the_oldest_request_waiting",
                    {tx(0), tx(100), rx(130, empty_ok), answer(130, 200, true)},
                    {130},
                    1},
        timing_case{"a_close_between_leaves_the_answer_untimed",
                    {tx(0), rx(5, empty_ok), event_line(6, closed_by_server), answer(7, 200, true)},
                    {},
                    1},
        timing_case{
            "an_answer_held_ends_at_its_last_bytes",
            {tx(0), rx(20, empty_ok.substr(0, 10)), rx(35, empty_ok.substr(10)), answer(1000, 200, true)},
            {35},
            1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(report_file_figures, answers_are_counted_by_status_and_by_delivery) {
    // Status and delivery vary apart from each other: one 200 was not delivered. The last entry,
    // with 0, stands for bytes that are no HTTP, where there is no status to read.
    const std::vector<std::pair<int, bool>> answers = {{200, true},  {503, false}, {200, true}, {200, false},
                                                       {404, false}, {503, false}, {0, false}};
    std::vector<std::string> lines{start_line};
    std::map<int, int> by_status;
    int delivered = 0, thrown_away = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto [status, taken] = answers[i];
        // 100 ms apart, so all seven fall into the first second and the first bin must hold the
        // sum of them.
        const int64_t ms = static_cast<int64_t>(i) * 100;
        // The status comes from the answer's own bytes, as the live run reads it.
        lines.push_back(tx(ms));
        lines.push_back(
            rx(ms + 5, status ? "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n"
                              : std::string("no HTTP at all")));
        // Where there was no status the line leaves the member out, as a written 0 would be a
        // different thing to read.
        lines.push_back(status ? answer(ms + 5, status, taken)
                               : event_line(ms + 5, R"("event":"answer","delivered":false,"points":[])"));
        ++by_status[status];
        delivered += taken;
        thrown_away += !taken;
    }
    const reported r = report_file(recording_of(lines));
    ASSERT_TRUE(r.json) << r.err;
    EXPECT_EQ(num(r.channel(), "answers"), static_cast<double>(answers.size()));
    EXPECT_EQ(num(r.channel(), "delivered"), delivered);
    // Collected into a map, so the order in which the report lists the statuses does not matter,
    // while a status too many or too few does.
    std::map<int, int> got;
    const cJSON *s = nullptr;
    cJSON_ArrayForEach(s, at(r.channel(), "statuses")) got[static_cast<int>(num(s, "status"))] =
        static_cast<int>(num(s, "count"));
    EXPECT_EQ(got, by_status) << "an answer without a status counts under 0";
    const cJSON *bin = item(at(at(r.channel(), "timeline"), "bins"), 0);
    EXPECT_EQ(num(bin, "answers"), static_cast<double>(answers.size()));
    EXPECT_EQ(num(bin, "not_delivered"), thrown_away);
}

TEST(report_file_figures, closes_are_counted_by_who_closed) {
    // Four names are known, one of them comes twice, and the last is not known at all.
    const std::vector<std::string> by = {"server", "reset", "server", "zebhost", "error", "nobody known"};
    std::vector<std::string> lines{start_line};
    std::map<std::string, int> want;
    std::size_t closes = 0;
    for (std::size_t i = 0; i < by.size(); ++i) {
        lines.push_back(connect_line(static_cast<int64_t>(i) * 10));
        lines.push_back(
            event_line(static_cast<int64_t>(i) * 10 + 5, R"("event":"close","by":")" + by[i] + "\""));
        // A close of nobody a recording names is no line of a recording.
        const bool named = by[i] == "server" || by[i] == "reset" || by[i] == "zebhost" || by[i] == "error";
        // The expected counts are made from the list itself, so a name added above is counted
        // without a change further down, provided it is one of the four.
        if (named) ++want[by[i]];
        closes += named;
    }
    // A refused connection is neither a connect nor a close; it has a count of its own, and the
    // closes must stay as they were.
    lines.push_back(event_line(100, R"("event":"connect_failed","error":"Connection refused")"));
    const reported r = report_file(recording_of(lines));
    ASSERT_TRUE(r.json) << r.err;
    std::map<std::string, int> got;
    const cJSON *c = nullptr;
    // Here the report gives an object with one member for each closer, so the name is the member's
    // key and not a value inside it.
    cJSON_ArrayForEach(c, at(r.channel(), "closes")) got[c->string] = static_cast<int>(c->valuedouble);
    EXPECT_EQ(got, want);
    EXPECT_EQ(num(r.channel(), "connects"), static_cast<double>(by.size()));
    EXPECT_EQ(num(r.channel(), "connect_failures"), 1);
    // All the lines lie within the first 105 ms, so the first bin of the chart has to agree with
    // the totals of the channel.
    const cJSON *links = item(at(at(r.channel(), "links"), "bins"), 0);
    EXPECT_EQ(num(links, "connects"), static_cast<double>(by.size()));
    EXPECT_EQ(num(links, "closes"), static_cast<double>(closes));
    // The close with the unknown name is the one line refused, and its connect just before it
    // still counts.
    EXPECT_EQ(num(r.json.get(), "bad_lines"), static_cast<double>(by.size() - closes));
    EXPECT_EQ(num(links, "connect_failures"), 1);
}

// ---- time: the line's "ms", the timeline's bins, the start's wall clock

struct ms_case {
    const char *name;
    // Text, so a case can put in something that is no number, quotes and all.
    std::string ms;  // as the line holds it
    bool understood;
};

void PrintTo(const ms_case &c, std::ostream *os) {
    *os << c.name;
}

class line_time : public ::testing::TestWithParam<ms_case> {};

TEST_P(line_time, is_taken_from_the_start_up_to_a_century) {
    const ms_case &c = GetParam();
    // Put together by hand, because event_line() takes the time as a number and could not write
    // the quoted one.
    const std::string line =
        R"({"time":"2026-03-01T08:00:00.000+01:00","ms":)" + c.ms + R"(,"channel":1,"event":"connect"})";
    const reported r = report_file(recording_of({start_line, line}));
    ASSERT_TRUE(r.json) << r.err;
    // A refused line counts among the lines read, which keeps the line numbers in messages true to
    // the file.
    EXPECT_EQ(num(r.json.get(), "lines"), 2);
    EXPECT_EQ(num(r.channel(), "connects"), c.understood ? 1 : 0);
    EXPECT_EQ(num(r.json.get(), "bad_lines"), c.understood ? 0 : 1);
    if (c.understood) {
        // The connect is the last line, so its time is the length of the recording. A refused line
        // must not stretch it, or one wild number would spoil the time axis.
        EXPECT_EQ(num(r.json.get(), "duration_ms"), std::stod(c.ms)) << "the last line's time is the end";
    } else {
        EXPECT_EQ(num(r.json.get(), "first_bad_line"), 2);
        EXPECT_NE(r.err.find("line 2 of the recording not understood"), std::string::npos) << r.err;
    }
}

// A century here is 36,525 days of 86,400,000 ms, which is 3,155,760,000,000. The bound itself is
// taken, and so is 0; one step beyond either end is refused.
INSTANTIATE_TEST_SUITE_P(bounds, line_time,
                         ::testing::Values(ms_case{"the_recording_s_first_ms_is_taken", "0", true},
                                           ms_case{"a_ms_before_the_start_is_refused", "-1", false},
                                           ms_case{"the_last_ms_of_a_century_is_taken", "3155760000000",
                                                   true},
                                           ms_case{"a_ms_past_a_century_is_refused", "3155760000001", false},
                                           ms_case{"a_time_as_text_is_refused", "\"5\"", false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct bin_case {
    const char *name;
    int64_t ms;  // of an answer and a connect
    uint64_t bin_ms;
    // Counted from 0: the time divided by the width of the bins.
    int bin;
};

void PrintTo(const bin_case &c, std::ostream *os) {
    *os << c.name;
}

class timeline_bin : public ::testing::TestWithParam<bin_case> {};

TEST_P(timeline_bin, of_a_second_widens_past_240_bins) {
    const bin_case &c = GetParam();
    // One connect and one answer at the same time, with nothing before them but the start line.
    // The answer has no bytes, so the timeline has to take in an answer that cannot be timed.
    const reported r =
        report_file(recording_of({start_line, connect_line(c.ms), tx(c.ms), answer(c.ms, 503, false)}));
    ASSERT_TRUE(r.json) << r.err;
    for (const char *chart : {"timeline", "links"}) {
        SCOPED_TRACE(chart);
        const cJSON *t = at(r.channel(), chart);
        EXPECT_EQ(num(t, "bin_ms"), c.bin_ms);
        const cJSON *bins = at(t, "bins");
        // The empty bins before it are listed as well, so a bin's place in the list gives its
        // time, and the list stops at the last one used.
        ASSERT_EQ(cJSON_GetArraySize(bins), c.bin + 1) << "the last bin holds the answer";
        EXPECT_EQ(num(item(bins, c.bin), std::string(chart) == "links" ? "connects" : "answers"), 1);
    }
}

// Each width is tested at its last ms and one ms later. 239,999 is bin 239 of 1 s; 240,000 would
// need a 241st, so the width goes to 5 s and the answer to bin 48. Next to 30 s come 80 bins and
// not 120, as the steps are not all doublings: the bin is 2,400,000 / 30,000.
INSTANTIATE_TEST_SUITE_P(
    widths, timeline_bin,
    ::testing::Values(bin_case{"one_ms_before_a_second_is_the_first_bin", 999, 1000, 0},
                      bin_case{"a_second_opens_the_second_bin", 1000, 1000, 1},
                      bin_case{"the_last_ms_in_240_bins_of_1_s", 239999, 1000, 239},
                      bin_case{"then_bins_of_5_s", 240000, 5000, 48},
                      bin_case{"the_last_ms_in_240_bins_of_5_s", 1199999, 5000, 239},
                      bin_case{"then_bins_of_10_s", 1200000, 10000, 120},
                      bin_case{"the_last_ms_in_240_bins_of_10_s", 2399999, 10000, 239},
                      bin_case{"then_bins_of_30_s", 2400000, 30000, 80},
                      bin_case{"the_last_ms_in_240_bins_of_30_s", 7199999, 30000, 239},
                      bin_case{"then_bins_of_1_min", 7200000, 60000, 120},
                      bin_case{"the_last_ms_in_240_bins_of_1_min", 14399999, 60000, 239},
                      bin_case{"then_bins_of_5_min", 14400000, 300000, 48},
                      bin_case{"the_last_ms_in_240_bins_of_5_min", 71999999, 300000, 239},
                      bin_case{"then_bins_of_10_min", 72000000, 600000, 120},
                      bin_case{"the_last_ms_in_240_bins_of_10_min", 143999999, 600000, 239},
                      bin_case{"then_bins_of_30_min", 144000000, 1800000, 80},
                      bin_case{"the_last_ms_in_240_bins_of_30_min", 431999999, 1800000, 239},
                      bin_case{"then_bins_of_1_h", 432000000, 3600000, 120},
                      bin_case{"the_last_ms_in_240_bins_of_1_h", 863999999, 3600000, 239},
                      bin_case{"then_bins_of_3_h", 864000000, 10800000, 80},
                      bin_case{"the_last_ms_in_240_bins_of_3_h", 2591999999, 10800000, 239},
                      bin_case{"then_bins_of_6_h", 2592000000, 21600000, 120},
                      bin_case{"the_last_ms_in_240_bins_of_6_h", 5183999999, 21600000, 239},
                      bin_case{"then_bins_of_12_h", 5184000000, 43200000, 120},
                      bin_case{"the_last_ms_in_240_bins_of_12_h", 10367999999, 43200000, 239},
                      bin_case{"then_bins_of_1_d", 10368000000, 86400000, 120},
                      bin_case{"the_last_ms_in_240_bins_of_1_d", 20735999999, 86400000, 239},
                      bin_case{"then_bins_of_2_d", 20736000000, 172800000, 120}),
    [](const auto &info) { return std::string(info.param.name); });

// A bin holds the sum of its answers; bins merged as the recording runs on
// hold the sums of both.
TEST(report_file_figures, a_timeline_bin_holds_the_mean_and_the_most_of_its_answers_merged_or_not) {
    struct row {
        const char *name;
        // Decides the width by itself: 200,000 ms still fits 240 bins of 1 s, 240,000 does not and
        // brings 5 s. All the lines before it are the same in both rows.
        int64_t last_ms;  // of a last answer, which may widen the bins
        uint64_t bin_ms;
        double mean;  // of the first bin
        double max;
        int answers, not_delivered, connects, closes, failures;
    };
    // In the first second the trips 30, 10 and 20 give a mean of 20. Merged with the next one they
    // are 30, 10, 20 and 50, so 110 / 4 = 27.5. Averaging the two bins' means would give 35, so
    // the merge has to add sums and counts.
    const row rows[] = {
        {"answers of one second", 200000, 1000, 20, 30, 4, 1, 1, 1, 0},
        {"a second's answers merged with the next's", 240000, 5000, 27.5, 50, 5, 2, 2, 1, 1},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> lines{start_line, connect_line(0)};
        // In the first second three answers (30, 10, 20 ms) and one thrown away; in the next one of 50 ms.
        for (const auto &[at, took] : {std::pair{0, 30}, {100, 10}, {200, 20}})
            append(lines, exchange(at, took));
        // No bytes come between this request and its answer, so it counts as an answer and as not
        // delivered but is left out of the mean: four answers, three trips.
        lines.push_back(tx(300));
        lines.push_back(answer(305, 503, false));
        lines.push_back(event_line(400, closed_by_server));
        lines.push_back(connect_line(1000));
        lines.push_back(event_line(1001, R"("event":"connect_failed","error":"Connection refused")"));
        lines.push_back(tx(1000));
        lines.push_back(rx(1050, ok_response(R"({"result":[]})")));
        // Not delivered but timed: its bytes came 50 ms after the request, and a trip is measured
        // whatever became of the answer.
        lines.push_back(answer(1050, 503, false));
        lines.push_back(connect_line(w.last_ms));
        lines.push_back(tx(w.last_ms));
        // Lies far from the first bin in both rows; what it does there is to widen the bins, not
        // to add to the counts checked below.
        lines.push_back(answer(w.last_ms, 503, false));
        const reported r = report_file(recording_of(lines));
        ASSERT_TRUE(r.json) << r.err;
        const cJSON *timeline = at(r.channel(), "timeline");
        EXPECT_EQ(num(timeline, "bin_ms"), w.bin_ms);
        const cJSON *bin = item(at(timeline, "bins"), 0);
        EXPECT_EQ(num(bin, "answers"), w.answers);
        EXPECT_EQ(num(bin, "not_delivered"), w.not_delivered);
        EXPECT_EQ(num(bin, "round_trip_mean_ms"), w.mean);
        EXPECT_EQ(num(bin, "round_trip_max_ms"), w.max);
        const cJSON *links = at(r.channel(), "links");
        EXPECT_EQ(num(links, "bin_ms"), w.bin_ms);
        const cJSON *link = item(at(links, "bins"), 0);
        EXPECT_EQ(num(link, "connects"), w.connects);
        EXPECT_EQ(num(link, "closes"), w.closes);
        EXPECT_EQ(num(link, "connect_failures"), w.failures);
    }
}

// "2026-03-01T07:00:00.000+00:00" as ms since the epoch, read by the test itself.
int64_t epoch_ms(const std::string &iso) {
    int y, mo, d, h, mi, s, ms, oh, om;
    char sign;
    // All ten parts must be there, or -1 comes back. That includes a numeric offset, so a time
    // ending in Z is not read. The part after the point is taken as it stands, which is right for
    // exactly three digits.
    if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &ms, &sign, &oh,
                    &om) != 10)
        return -1;
    // Days from the civil date (Howard Hinnant's algorithm).
    y -= mo <= 2;
    // The year is counted from March, so that a leap day is the last of its year and does not
    // shift the months after it. An era is 400 years, after which the calendar repeats; the detour
    // for a negative year makes the division round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The day within that year: 1 March is 0. The fraction 153 / 5 follows the run of months with
    // 31 and 30 days.
    const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // An era has 146,097 days, and 719,468 days lie between 1 March of year 0 and 1 January 1970.
    // For 2026-03-01 the era is 5 and the year in it 26: 730,485 + 9490 + 6 - 719,468 = 20,513
    // days, which with 08:00 gives the 1772352000000 used below.
    const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    // The offset is how far the local clock is ahead of UTC, so it is taken off at the end; for a
    // zone to the west it is negative and gets added.
    const int64_t offset = (sign == '-' ? -1 : 1) * (oh * 60 + om) * 60000LL;
    return ((days * 24 + h) * 60 + mi) * 60000LL + s * 1000LL + ms - offset;
}

TEST(report_file_figures, the_start_line_s_wall_clock_is_read_with_its_offset) {
    struct row {
        const char *name;
        std::string time;
        int64_t ms;     // of the start line
        // Differs from the time of the start line when that line has an "ms" above 0, since the
        // report counts from ms 0.
        int64_t epoch;  // of the recording's ms 0, by hand
    };
    const int64_t utc_8 = 1772352000000;  // 2026-03-01T08:00:00Z
    // 08:00 an hour east of UTC is 07:00 UTC, so the hour is taken off; 5 h 30 min to the west is
    // 19,800,000 ms added. In the last row the line was written at ms 1500, so ms 0 was 1.5 s
    // before the time it shows.
    const row rows[] = {
        {"an hour east of UTC", "2026-03-01T08:00:00.000+01:00", 0, utc_8 - 3600000},
        {"five and a half hours west", "2026-03-01T08:00:00.000-05:30", 0, utc_8 + 19800000},
        {"with minutes east", "2026-03-01T08:00:00.000+05:45", 0, utc_8 - 20700000},
        {"UTC by Z", "2026-03-01T08:00:00.250Z", 0, utc_8 + 250},
        {"a start line late on the clock", "2026-03-01T08:00:00.000+00:00", 1500, utc_8 - 1500},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        const std::string start =
            R"({"time":")" + w.time + R"(","ms":)" + std::to_string(w.ms) +
            R"(,"event":"start","program":"zebhost 1","channels":[{"channel":1,"server":"a:1"}]})";
        // The connect two seconds after the start line is the last line and fixes the end, counted
        // in "ms" from the start; the wall clock in the connect line itself is another one and
        // must not be used.
        const reported r = report_file(recording_of({start, connect_line(w.ms + 2000)}));
        ASSERT_TRUE(r.json) << r.err;
        // Compared as ms since the epoch, so the report may print the time at any offset it likes.
        EXPECT_EQ(epoch_ms(text(r.json.get(), "started")), w.epoch) << text(r.json.get(), "started");
        EXPECT_EQ(epoch_ms(text(r.json.get(), "ended")), w.epoch + w.ms + 2000)
            << text(r.json.get(), "ended");
    }
}

TEST(report_file_figures, a_second_start_line_changes_nothing) {
    // Differs from the first in its time, its program and its channel, so each thing that must
    // stay would show if it were taken over.
    const std::string again =
        R"({"time":"2026-03-01T09:00:00.000+01:00","ms":50,"event":"start","program":"zebhost 2","channels":[{"channel":7,"server":"b:2"}]})";
    const reported r = report_file(recording_of({start_line, connect_line(10), again}));
    ASSERT_TRUE(r.json) << r.err;
    EXPECT_EQ(text(r.json.get(), "program"), "zebhost 1");
    EXPECT_EQ(cJSON_GetArraySize(at(r.json.get(), "channels")), 1) << "its channels are not taken";
    EXPECT_EQ(epoch_ms(text(r.json.get(), "started")), 1772348400000);
    // The line is passed over and not called bad: it can be read, it just has nothing to add.
    EXPECT_EQ(num(r.json.get(), "bad_lines"), 0);
}

// ---- cards: when they came, the gaps between, the trail

struct sighting_case {
    const char *name;
    std::vector<int64_t> at;  // the answers that held the card
    // Both are 0 for a single sighting, where they are not looked at.
    uint64_t gap_median, gap_max;
};

void PrintTo(const sighting_case &c, std::ostream *os) {
    *os << c.name;
}

class card_sightings : public ::testing::TestWithParam<sighting_case> {};

TEST_P(card_sightings, give_its_first_and_last_time_and_the_gaps_between) {
    const sighting_case &c = GetParam();
    std::vector<std::string> lines{start_line};
    // The answer comes in the same ms as its request, so the card is seen at exactly the time
    // listed.
    for (const int64_t ms : c.at)
        append(lines,
               exchange(ms, 0, R"({"result":[{"card_id":101,"x":1,"y":1}]})", numbers(101, 0, "1", "1")));
    const reported r = report_file(recording_of(lines));
    ASSERT_TRUE(r.json) << r.err;
    const cJSON *card = r.card(101);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(num(card, "updates"), static_cast<double>(c.at.size()));
    EXPECT_EQ(num(card, "first_ms"), c.at.front());
    EXPECT_EQ(num(card, "last_ms"), c.at.back());
    // The same moments as wall clock: the start of the recording, 07:00 UTC, plus the ms.
    EXPECT_EQ(epoch_ms(text(card, "first_seen")), 1772348400000 + c.at.front());
    EXPECT_EQ(epoch_ms(text(card, "last_seen")), 1772348400000 + c.at.back());
    // A gap needs two sightings. The members are then absent and not 0, since a gap of 0 would say
    // that the card came twice at once.
    if (c.at.size() < 2) {
        EXPECT_EQ(at(card, "gap_median_ms"), nullptr) << "one sighting has no gap";
        EXPECT_EQ(at(card, "gap_max_ms"), nullptr);
    } else {
        EXPECT_EQ(num(card, "gap_median_ms"), c.gap_median);
        EXPECT_EQ(num(card, "gap_max_ms"), c.gap_max);
    }
}

// The median is the nearest rank here too: of the gaps 10 and 20 it is the lower. A first sighting
// at ms 0 is a sighting like others, so 0 cannot serve as the sign for "not seen yet".
INSTANTIATE_TEST_SUITE_P(sightings, card_sightings,
                         ::testing::Values(sighting_case{"once_at_the_first_ms", {0}, 0, 0},
                                           sighting_case{"from_the_first_ms_on", {0, 10, 30}, 10, 20},
                                           sighting_case{"twice_late", {500, 620}, 120, 120},
                                           sighting_case{
                                               "gaps_past_the_exact_range", {0, 100, 300, 700}, 200, 400}),
                         [](const auto &info) { return std::string(info.param.name); });

struct trail_case {
    const char *name;
    int positions;
    std::vector<int> kept;  // the x of each position kept: the first, the second and the last
};

void PrintTo(const trail_case &c, std::ostream *os) {
    *os << c.name;
}

class card_trail : public ::testing::TestWithParam<trail_case> {};

// Each position's x is its own index, so the x values in the trail tell which ones were kept.
TEST_P(card_trail, keeps_every_position_up_to_400_then_every_other) {
    const trail_case &c = GetParam();
    std::vector<std::string> lines{start_line};
    for (int i = 0; i < c.positions; ++i)
        append(lines,
               exchange(i * 10, 1, R"({"result":[{"card_id":101,"x":)" + std::to_string(i) + R"(,"y":1}]})"));
    // Run without a configuration: the card is unmapped, so its positions come from the bodies and
    // need no writes, and there is no floor for an x of 400 to be outside of.
    const reported r = report_file(recording_of(lines), false);
    ASSERT_TRUE(r.json) << r.err;
    const cJSON *trail = at(r.card(101), "trail");
    const int n = cJSON_GetArraySize(trail);
    // When the 400th comes, every other one is dropped, leaving x 0, 2 to 398, which is 200. From
    // then on every other position is taken: x 400 makes 201, x 401 is passed over and x 402 makes
    // 202. So the trail covers the whole run in bounded space.
    ASSERT_EQ(n, static_cast<int>(c.kept[3])) << "positions kept";
    EXPECT_EQ(item(item(trail, 0), 0)->valuedouble, c.kept[0]);
    EXPECT_EQ(item(item(trail, 1), 0)->valuedouble, c.kept[1]);
    EXPECT_EQ(item(item(trail, n - 1), 0)->valuedouble, c.kept[2]);
}

// {first x, second x, last x, how many}
INSTANTIATE_TEST_SUITE_P(
    lengths, card_trail,
    ::testing::Values(trail_case{"399_positions_are_all_kept", 399, {0, 1, 398, 399}},
                      trail_case{"the_400th_halves_the_trail", 400, {0, 2, 398, 200}},
                      trail_case{"the_401st_is_kept_at_the_wider_stride", 401, {0, 2, 400, 201}},
                      trail_case{"the_402nd_is_passed_over", 402, {0, 2, 400, 201}},
                      trail_case{"the_403rd_is_kept_at_the_wider_stride", 403, {0, 2, 402, 202}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(report_file_figures, mapped_cards_never_seen_and_unmapped_cards_seen_are_named) {
    std::vector<std::string> lines{start_line};
    // The unmapped card comes first in the body although its number is higher, so a list in order
    // of arrival would not pass the check of the order below.
    append(lines, exchange(0, 5, R"({"result":[{"card_id":555,"x":1,"y":1},{"card_id":101,"x":1,"y":1}]})",
                           numbers(101, 0, "1", "1")));
    const reported r = report_file(recording_of(lines));
    ASSERT_TRUE(r.json) << r.err;
    const auto cards_in = [&](const char *list) {
        std::vector<int> out;
        const cJSON *c = nullptr;
        cJSON_ArrayForEach(c, at(r.json.get(), list)) out.push_back(static_cast<int>(num(c, "card")));
        return out;
    };
    // Never seen and never written are told apart elsewhere; this list is about cards of the site
    // that no answer held.
    EXPECT_EQ(cards_in("mapped_never_seen"), std::vector<int>{104}) << "the site maps 101 and 104";
    EXPECT_EQ(cards_in("unmapped_seen"), std::vector<int>{555});
    EXPECT_EQ(cards_in("cards"), (std::vector<int>{101, 104, 555})) << "by card";
    EXPECT_TRUE(cJSON_IsTrue(at(r.card(101), "mapped")));
    EXPECT_FALSE(cJSON_IsTrue(at(r.card(555), "mapped")));
    // The members are left out and not set to 0, since 0 is a true time, the first ms of the
    // recording.
    for (const char *when : {"first_seen", "last_seen", "first_ms", "last_ms"})
        EXPECT_EQ(at(r.card(104), when), nullptr) << when << " of a card never seen";
}

// ---- how many channels and cards are followed

struct followed_case {
    // Used by the tests of both limits, of channels and of cards, so the fields say nothing of
    // which.
    const char *name;
    int count;
    int followed;
    int not_followed;
};

void PrintTo(const followed_case &c, std::ostream *os) {
    *os << c.name;
}

class channels_followed : public ::testing::TestWithParam<followed_case> {};

TEST_P(channels_followed, up_to_64_and_the_lines_of_more_are_not_understood) {
    const followed_case &c = GetParam();
    // A start line without channels, as the usual one names channel 1 and would take up one of the
    // 64 places before the first line is read.
    const std::string no_channels =
        R"({"time":"2026-03-01T08:00:00.000+01:00","ms":0,"event":"start","program":"zebhost 1","channels":[]})";
    std::vector<std::string> lines{no_channels};
    // Numbered down from the highest, so that the one left out is the lowest.
    for (int i = c.count; i >= 1; --i)
        lines.push_back(R"({"time":"2026-03-01T08:00:00.000+01:00","ms":5,"channel":)" + std::to_string(i) +
                        R"(,"event":"connect"})");
    const reported r = report_file(recording_of(lines), false);
    ASSERT_TRUE(r.json) << r.err;
    const cJSON *channels = at(r.json.get(), "channels");
    ASSERT_EQ(cJSON_GetArraySize(channels), c.followed);
    // The highest come first and fill the places, so with 65 the one left out is channel 1 and the
    // list starts at 65 - 64 + 1 = 2. The list is by number, the reverse of the order in the file.
    EXPECT_EQ(num(item(channels, 0), "channel"), c.count - c.followed + 1) << "by number";
    EXPECT_EQ(num(item(channels, c.followed - 1), "channel"), c.count);
    EXPECT_EQ(num(r.json.get(), "bad_lines"), c.not_followed);
    if (c.not_followed) {
        EXPECT_EQ(num(r.json.get(), "first_bad_line"), 1 + c.followed + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(limit, channels_followed,
                         ::testing::Values(followed_case{"64_channels_are_followed", 64, 64, 0},
                                           followed_case{"a_65th_is_not", 65, 64, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

class cards_followed : public ::testing::TestWithParam<followed_case> {};

TEST_P(cards_followed, up_to_5000_and_more_are_counted_apart) {
    const followed_case &c = GetParam();
    std::string body = R"({"result":[)";
    // All the cards come in one answer, in rising order, so which one is past the limit is decided
    // by its place within a single body.
    for (int id = 1; id <= c.count; ++id)
        body += (id > 1 ? "," : "") + std::string(R"({"card_id":)") + std::to_string(id) + R"(,"x":1,"y":1})";
    body += "]}";
    std::vector<std::string> lines{start_line};
    append(lines, exchange(0, 5, body));
    const reported r = report_file(recording_of(lines), false);
    ASSERT_TRUE(r.json) << r.err;
    const cJSON *cards = at(r.json.get(), "cards");
    ASSERT_EQ(cJSON_GetArraySize(cards), c.followed);
    EXPECT_EQ(num(item(cards, c.followed - 1), "card"), c.followed) << "the first ones that came";
    // The card past the limit is counted and not lost in silence. This is unlike a channel past
    // its limit, whose line is reported as not understood.
    EXPECT_EQ(num(r.json.get(), "cards_not_followed"), c.not_followed);
}

INSTANTIATE_TEST_SUITE_P(limit, cards_followed,
                         ::testing::Values(followed_case{"5000_cards_are_followed", 5000, 5000, 0},
                                           followed_case{"a_5001st_is_counted_as_not_followed", 5001, 5000,
                                                         1}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- reading the file: its first and last lines, its reads, its longest line

// `line` (a JSON object) with spaces before its closing brace, `length` bytes long.
std::string padded(const std::string &line, std::size_t length) {
    // The length must be at least that of the line: the difference is unsigned, and a shorter
    // length would wrap round to a huge number of spaces. JSON allows blanks before the closing
    // brace, so the line means the same at any length.
    std::string out = line.substr(0, line.size() - 1);
    out.append(length - line.size(), ' ');
    return out + "}";
}

struct reading_case {
    const char *name;
    std::string text;
    // first_bad_line is 0 where there is none, and the test then does not look for it in the
    // report.
    int lines, bad_lines, first_bad_line, connects, answers;
};

void PrintTo(const reading_case &c, std::ostream *os) {
    *os << c.name;
}

class recording_lines : public ::testing::TestWithParam<reading_case> {};

TEST_P(recording_lines, are_each_read_once_from_the_first_to_the_last) {
    const reading_case &c = GetParam();
    const reported r = report_file(c.text);
    ASSERT_TRUE(r.json) << r.err;
    EXPECT_EQ(num(r.json.get(), "lines"), c.lines);
    EXPECT_EQ(num(r.json.get(), "bad_lines"), c.bad_lines);
    if (c.bad_lines) {
        EXPECT_EQ(num(r.json.get(), "first_bad_line"), c.first_bad_line);
    }
    // What the command says has three forms: nothing when all lines were read, the line's number
    // when there is one bad line, and the count with the first number when there are more. The
    // number must be the same one the JSON holds.
    const std::string first = std::to_string(c.first_bad_line);
    const std::string said =
        c.bad_lines == 0   ? ""
        : c.bad_lines == 1 ? "line " + first + " of the recording not understood\n"
                           : std::to_string(c.bad_lines) +
                                 " lines of the recording not understood (the first is line " + first + ")\n";
    // True on both sides or false on both: with no bad line the words must not turn up in stderr
    // at all, whatever else is said there.
    EXPECT_EQ(r.err.find("not understood") == std::string::npos, said.empty()) << r.err;
    if (!said.empty()) {
        EXPECT_NE(r.err.find("zebhost report: " + said), std::string::npos) << r.err;
    }
    EXPECT_EQ(num(r.channel(), "connects"), c.connects);
    EXPECT_EQ(num(r.channel(), "answers"), c.answers);
}

const std::vector<std::string> one_exchange = {start_line, connect_line(1), tx(2), rx(5, empty_ok),
                                               answer(5, 200, true)};
const std::string whole = recording_of(one_exchange);
// Takes off one character, so the text must not be empty and has to end in its break.
std::string without_last_break(std::string text) {
    text.pop_back();
    return text;
}
std::string cr_lf(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l + "\r\n";
    return out;
}
// Sizes in the cases below are built round this number, so that a line's break falls next to the
// seam between two reads.
constexpr std::size_t read_size = 1u << 20;  // what the report reads at a time
// The start line, then a connect line whose break falls `at` bytes into the
// file, then the exchange.
std::string break_at(std::size_t at) {
    // Where the connect line starts: after the start line and its break. Padded to `at` less this,
    // it ends just before offset `at`, where its break then stands. So `at` has to leave room for
    // the connect line at its natural length.
    const std::size_t from = start_line.size() + 1;
    return start_line + "\n" + padded(connect_line(1), at - from) + "\n" +
           recording_of({tx(2), rx(5, empty_ok), answer(5, 200, true)});
}

// With a break at offset read_size - 1 the first read ends in a whole line and nothing is left
// over; at read_size the next read begins with the break alone, which must not count as a blank
// line. The cases further on need a line kept over one and over two seams.
INSTANTIATE_TEST_SUITE_P(
    files, recording_lines,
    ::testing::Values(
        reading_case{"the_last_line_with_its_break_is_read", whole, 5, 0, 0, 1, 1},
        reading_case{"the_last_line_without_its_break_is_read", without_last_break(whole), 5, 0, 0, 1, 1},
        reading_case{"a_last_line_cut_short_is_the_one_line_not_understood",
                     whole.substr(0, whole.size() - 30), 5, 1, 5, 1, 0},
        reading_case{"a_first_line_not_understood_is_line_1", "GET / HTTP/1.1\n" + whole, 6, 1, 1, 1, 1},
        reading_case{"of_three_lines_not_understood_the_first_is_named",
                     recording_of({start_line, "x", connect_line(1), "y", tx(2), "z", rx(5, empty_ok),
                                   answer(5, 200, true)}),
                     8, 3, 2, 1, 1},
        reading_case{"blank_lines_count_and_say_nothing",
                     recording_of({start_line, "", " \t", connect_line(1), tx(2), rx(5, empty_ok),
                                   answer(5, 200, true)}),
                     7, 0, 0, 1, 1},
        reading_case{"lines_ending_in_cr_lf_are_read", cr_lf(one_exchange), 5, 0, 0, 1, 1},
        reading_case{"a_break_as_the_last_byte_of_a_read", break_at(read_size - 1), 5, 0, 0, 1, 1},
        reading_case{"a_break_as_the_first_byte_of_the_next_read", break_at(read_size), 5, 0, 0, 1, 1},
        reading_case{"a_line_across_two_reads_is_read_whole", break_at(read_size + 1000), 5, 0, 0, 1, 1},
        reading_case{"a_line_across_three_reads_is_read_whole", break_at(2 * read_size + 7), 5, 0, 0, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The longest line a recording holds: 8 MiB, longer than any zebhost writes,
// for the report as for a replay.
constexpr std::size_t line_max = zebhost::recording::line_max;
// The cases and their names say 8 MiB, so a changed limit stops the build here and not in a test
// that takes long to explain.
static_assert(line_max == 8u << 20);

struct length_case {
    const char *name;
    std::size_t length;  // of the connect line, without its break
    // A last line without a break is found to be too long in another way than one whose break is
    // still to come, so both are tested at the limit and one byte past it.
    bool last;           // the file's last line, without its break
    bool read;
};

void PrintTo(const length_case &c, std::ostream *os) {
    *os << c.name;
}

class recording_line_length : public ::testing::TestWithParam<length_case> {};

TEST_P(recording_line_length, is_read_up_to_8_mib_and_skipped_past) {
    const length_case &c = GetParam();
    // The long line stands between two exchanges, or at the very end. The exchange after it shows
    // whether the reading finds its place again once a line was skipped.
    std::string text = start_line + "\n";
    if (!c.last) text += recording_of({tx(2), rx(5, empty_ok), answer(5, 200, true)});
    text += padded(connect_line(9), c.length);
    if (!c.last) text += "\n" + recording_of({tx(12), rx(15, empty_ok), answer(15, 200, true)});
    const reported r = report_file(text);
    ASSERT_TRUE(r.json) << r.err;
    // With exchanges round it the long line comes after the start line and three others, so it is
    // the fifth of 8. At the end it is the second of 2.
    const int lines = c.last ? 2 : 8, line = c.last ? 2 : 5;
    EXPECT_EQ(num(r.json.get(), "lines"), lines);
    EXPECT_EQ(num(r.channel(), "connects"), c.read ? 1 : 0);
    EXPECT_EQ(num(r.json.get(), "bad_lines"), c.read ? 0 : 1);
    if (!c.read) {
        EXPECT_EQ(num(r.json.get(), "first_bad_line"), line);
    }
    // A skipped line costs itself alone: both answers still count, the one before it and the one
    // after.
    EXPECT_EQ(num(r.channel(), "answers"), c.last ? 0 : 2) << "the lines around it are read";
}

// The limit is on the line without its break. The case a whole read longer makes sure that
// skipping goes on over a further read and does not start afresh in the middle of the line, which
// would count as a second bad line.
INSTANTIATE_TEST_SUITE_P(
    limit, recording_line_length,
    ::testing::Values(length_case{"a_line_of_8_mib_is_read", line_max, false, true},
                      length_case{"a_line_one_byte_longer_is_skipped", line_max + 1, false, false},
                      length_case{"a_line_a_read_longer_is_skipped", line_max + (1u << 20) + 1, false, false},
                      length_case{"a_last_line_of_8_mib_without_its_break_is_read", line_max, true, true},
                      length_case{"a_last_line_one_byte_longer_is_skipped", line_max + 1, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- recordings with little in them, and the exit status

struct little_case {
    const char *name;
    std::string text;
    // A recording that fails the verdict still gets its report; one that is refused gets none.
    int status;        // 0 passes, 1 fails, 2 refused
    std::string says;  // within the verdict's reasons, or within stderr when refused
};

void PrintTo(const little_case &c, std::ostream *os) {
    *os << c.name;
}

class little_recording : public ::testing::TestWithParam<little_case> {};

TEST_P(little_recording, is_reported_or_refused_as_it_is) {
    const little_case &c = GetParam();
    const reported r = report_file(c.text);
    EXPECT_EQ(r.status, c.status) << r.err;
    // There is no report to look into after this, so the test ends here with what stderr says.
    if (c.status == 2) {
        EXPECT_FALSE(r.written) << "no report of what is no recording";
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        return;
    }
    ASSERT_TRUE(r.json) << r.err;
    const cJSON *verdict = at(r.json.get(), "verdict");
    // The verdict in the JSON and the exit status have to agree, as a script may go by the one and
    // a reader by the other.
    EXPECT_EQ(cJSON_IsTrue(at(verdict, "ok")), c.status == 0);
    // Each reason on a line of its own, so the search finds a text within one of them and a
    // failure prints them all.
    std::string reasons;
    const cJSON *reason = nullptr;
    cJSON_ArrayForEach(reason, at(verdict, "reasons")) reasons += std::string(reason->valuestring) + "\n";
    if (c.says.empty()) {
        EXPECT_EQ(reasons, "");
    } else {
        EXPECT_NE(reasons.find(c.says), std::string::npos) << reasons;
    }
    EXPECT_NE(r.err.find(c.status == 0 ? "the site passes" : "the site fails"), std::string::npos) << r.err;
}

const std::string no_channel_start =
    R"({"time":"2026-03-01T08:00:00.000+01:00","ms":0,"event":"start","program":"zebhost 1","channels":[]})";
const std::string both_cards = R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":104,"x":3,"y":4}]})";
// The values are 0 while the bytes hold 1 to 4. The verdict asks whether a point came from a
// number, not which number, so these writes are enough to pass.
const std::string both_written = writes(101, 0, "true", "true") + "," + writes(104, 1, "true", "true");

// One line that is understood makes a recording. Without any, the file is refused with 2; with a
// start line alone there is a report, which fails with 1 because no answer came or no channel is
// named. The missing break at the end must change nothing in either a failing or a passing
// recording.
INSTANTIATE_TEST_SUITE_P(
    recordings, little_recording,
    ::testing::Values(
        little_case{"an_empty_recording_is_refused", "", 2, "is no recording"},
        little_case{"a_recording_of_only_lines_not_understood_is_refused",
                    "meeting at nine\nbring the ladder\n", 2, "is no recording"},
        little_case{"only_a_start_line_fails_with_no_answer", start_line + "\n", 1, "chan 1: no answer came"},
        little_case{"only_a_start_line_without_its_break_fails_the_same", start_line, 1,
                    "chan 1: no answer came"},
        little_case{"a_start_line_naming_no_channel_fails", no_channel_start + "\n", 1,
                    "the recording holds no channel"},
        little_case{"a_site_whose_every_point_came_passes",
                    recording_of({start_line, tx(0), rx(5, ok_response(both_cards)),
                                  answer(5, 200, true, both_written)}),
                    0, ""},
        little_case{"the_same_answer_as_the_last_line_without_its_break_passes",
                    without_last_break(recording_of({start_line, tx(0), rx(5, ok_response(both_cards)),
                                                     answer(5, 200, true, both_written)})),
                    0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
