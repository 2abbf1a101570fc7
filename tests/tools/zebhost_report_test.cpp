// The commissioning report's rooms without a process: its bounded
// histogram and time bins, the end-of-run verdict, and the reading of
// recording lines that zebhost --record writes, faults included.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/zebhost/recorder.hpp"
#include "tools/zebhost/report.hpp"
#include "tools/zebhost/verdict.hpp"

namespace {

using namespace zebhost;

// Nearest rank, from every sample: what the histogram stands in for.
uint64_t reference_percentile(std::vector<uint64_t> v, int p) {
    std::sort(v.begin(), v.end());
    const std::size_t rank = std::max<std::size_t>(1, (static_cast<std::size_t>(p) * v.size() + 99) / 100);
    return v[rank - 1];
}

// ---- histogram -------------------------------------------------------------------------------

TEST(report_histogram, percentiles_are_exact_below_the_exact_range_and_near_above) {
    struct range {
        int bits;
        uint64_t top;         // samples from 0 to top
        double max_relative;  // 0: exact
    };
    for (const range r : {range{7, 127, 0}, range{10, 1023, 0}, range{7, 5'000'000, 1.0 / 64},
                          range{10, 90'000'000, 1.0 / 512}}) {
        SCOPED_TRACE("bits " + std::to_string(r.bits) + ", values to " + std::to_string(r.top));
        std::mt19937_64 random(r.top);
        // Spread over every order of magnitude up to top, as round trips and gaps are.
        std::uniform_real_distribution<double> exponent(0, std::log(static_cast<double>(r.top) + 1));
        ms_histogram h(r.bits);
        std::vector<uint64_t> all;
        for (int i = 0; i < 5000; ++i) {
            const auto v = static_cast<uint64_t>(std::exp(exponent(random))) - 1;
            all.push_back(std::min(v, r.top));
            h.add(static_cast<int64_t>(all.back()));
        }
        EXPECT_EQ(h.count(), all.size());
        EXPECT_EQ(h.max(), *std::max_element(all.begin(), all.end()));
        EXPECT_EQ(h.min(), *std::min_element(all.begin(), all.end()));
        for (int p : {1, 25, 50, 90, 99, 100}) {
            const uint64_t want = reference_percentile(all, p), got = h.percentile(p);
            EXPECT_LE(got, want) << "p" << p;
            EXPECT_GE(static_cast<double>(got), static_cast<double>(want) * (1 - r.max_relative)) << "p" << p;
        }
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

TEST(report_histogram, an_empty_one_and_a_single_value_and_a_negative_one) {
    ms_histogram h(10);
    EXPECT_EQ(h.percentile(50), 0u);
    EXPECT_TRUE(h.buckets().empty());
    h.add(70'000);
    for (int p : {1, 50, 100}) EXPECT_EQ(h.percentile(p), 70'000u) << "one value is every percentile";
    h.add(-5);  // a clock stepping back counts as no time
    EXPECT_EQ(h.min(), 0u);
    EXPECT_EQ(h.percentile(50), 0u);
}

struct counted {
    uint64_t n = 0;
    void merge(const counted &o) { n += o.n; }
};

TEST(report_time_bins, widen_by_merging_neighbours_and_keep_every_count) {
    time_bins<counted> bins;
    const int64_t seconds = 1000;  // four times the bins at 1 s
    for (int64_t s = 0; s < seconds; ++s) ++bins.at(s * 1000 + 500).n;
    EXPECT_EQ(bins.width_ms(), 8000u) << "the narrowest power-of-two width that holds 1000 s in 240 bins";
    ASSERT_LE(bins.bins().size(), time_bins<counted>::max_bins);
    uint64_t total = 0;
    for (std::size_t i = 0; i < bins.bins().size(); ++i) {
        total += bins.bins()[i].n;
        if (i + 1 < bins.bins().size()) {
            EXPECT_EQ(bins.bins()[i].n, 8u) << "bin " << i;
        }
    }
    EXPECT_EQ(total, static_cast<uint64_t>(seconds));
    EXPECT_EQ(bins.at(8 * 7 * 1000).n, 8u) << "the eighth bin holds 56 s to 64 s";
}

// ---- verdict ---------------------------------------------------------------------------------

TEST(report_verdict, names_what_keeps_a_channel_from_passing) {
    using v = mapped_value;
    const auto n = value_source::number, never = value_source::never, zero = value_source::not_number;
    std::vector<mapped_value> many;
    for (int32_t card = 201; card <= 212; ++card) many.push_back({card, 'x', never});
    const auto str = member_kind::string, gone = member_kind::missing, num = member_kind::number;
    const auto skip = value_source::skipped;
    std::vector<mapped_value> zeros;
    for (int32_t card = 301; card <= 312; ++card) zeros.push_back({card, 'x', zero, member_kind::list});
    struct row {
        const char *name;
        channel_end end;
        std::string reason;
    };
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
    for (const row &r : rows) EXPECT_EQ(once_reason(r.end), r.reason) << r.name;
}

// ---- reading a recording ---------------------------------------------------------------------

const char site[] = R"({"channels":[{"number":1,"server":"127.0.0.1:8080","device":1,
  "task":{"id":1,"name":"uwb1","attributes":[{"name":"SendPeriod","value":0}]},
  "telemetry":[{"no":1,"appno":10,"card":101,"axis":1},{"no":2,"appno":11,"card":101,"axis":2},
               {"no":3,"appno":12,"card":104,"axis":1},{"no":4,"appno":13,"card":104,"axis":2}],
  "status":[]}],
  "floor":{"width":20,"height":10}})";

std::string event_line(int64_t ms, const std::string &rest) {
    return "{\"time\":\"2026-03-01T08:00:00.000+01:00\",\"ms\":" + std::to_string(ms) + ",\"channel\":1," +
           rest + "}";
}
std::string tx(int64_t ms) {
    return event_line(ms,
                      "\"direction\":\"tx\",\"bytes\":\"" + base64_encode("GET / HTTP/1.1\r\n\r\n") + "\"");
}
std::string rx(int64_t ms, const std::string &bytes) {
    return event_line(ms, "\"direction\":\"rx\",\"bytes\":\"" + base64_encode(bytes) + "\"");
}
std::string answer(int64_t ms, int status, bool delivered, const std::string &points = "") {
    return event_line(ms, "\"event\":\"answer\",\"status\":" + std::to_string(status) + ",\"delivered\":" +
                              (delivered ? "true" : "false") + ",\"points\":[" + points + "]");
}
// The writes of the site's mapped card k: x into appno 10 + 2k, y into 11 + 2k;
// "number" as given, or left out as in recordings made before it was kept.
std::string writes(int32_t card, int k, const std::string &number_x = "", const std::string &number_y = "") {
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
    return "{\"appno\":" + std::to_string(10 + 2 * k) + ",\"card\":" + std::to_string(card) +
           ",\"axis\":1,\"value\":" + x + ",\"number\":true},{\"appno\":" + std::to_string(11 + 2 * k) +
           ",\"card\":" + std::to_string(card) + ",\"axis\":2,\"value\":" + y + ",\"number\":true}";
}
std::string ok_response(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string start_line =
    R"({"time":"2026-03-01T08:00:00.000+01:00","ms":0,"event":"start","program":"zebhost 1","channels":[{"channel":1,"server":"127.0.0.1:8080"}]})";

struct read_result {
    report_figures figures;
    const card_figures *card(int32_t id) const {
        for (const card_figures &c : figures.cards)
            if (c.card == id) return &c;
        return nullptr;
    }
};

read_result read(const std::vector<std::string> &lines, bool with_config = true) {
    std::string error;
    static const std::optional<host_config> config = parse_config(site, "site.json", &error);
    EXPECT_TRUE(config) << error;
    report_reader reader(with_config ? &*config : nullptr);
    for (const std::string &l : lines) reader.take_line(l);
    return {reader.finish("site.ndjson")};
}

TEST(report_reader, an_answer_in_pieces_chunked_or_not_gives_its_cards) {
    const std::string body = R"({"result":[{"card_id":101,"x":1.5,"y":2},{"CARD_ID":555,"X":3,"Y":4}]})";
    const std::string plain = ok_response(body);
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
        const read_result r =
            read({start_line, tx(100), rx(130, response.substr(0, 30)), rx(140, response.substr(30)),
                  answer(141, 200, true, numbers(101, 0, "1.5", "2"))});
        ASSERT_EQ(r.figures.channels.size(), 1u);
        const channel_figures &c = r.figures.channels[0];
        EXPECT_EQ(c.answers, 1u);
        EXPECT_EQ(c.round_trips.max(), 40u) << "from the request to the answer's last bytes";
        ASSERT_NE(r.card(101), nullptr);
        EXPECT_EQ(r.card(101)->updates, 1u);
        ASSERT_EQ(r.card(101)->trail.size(), 1u);
        EXPECT_FLOAT_EQ(r.card(101)->trail[0].x, 1.5f);
        ASSERT_NE(r.card(555), nullptr) << "names in any letter case, as the plug-in reads them";
        EXPECT_FALSE(r.card(555)->mapped);
        EXPECT_TRUE(r.card(104)->mapped);
        EXPECT_EQ(r.card(104)->updates, 0u);
        EXPECT_EQ(r.figures.start_epoch_ms, 1772348400000) << "08:00 at +01:00 is 07:00 UTC";
    }
}

TEST(report_reader, a_held_answer_a_cut_one_and_lines_not_understood) {
    const std::string good =
        ok_response(R"({"result":[{"card_id":101,"x":25,"y":-1},{"card_id":104,"x":5,"y":5}]})");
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
    EXPECT_EQ(c.answers, 2u);
    EXPECT_EQ(c.delivered, 1u);
    EXPECT_EQ(c.statuses.at(503), 1u);
    EXPECT_EQ(c.round_trips.count(), 2u) << "the cut answer has none";
    EXPECT_EQ(c.round_trips.min(), 20u) << "the plug-in held the 503 for a second; its bytes came at 20 ms";
    EXPECT_EQ(c.round_trips.max(), 30u) << "the cut answer's bytes are not taken into the next";
    EXPECT_EQ(c.closes.at("server"), 1u);
    EXPECT_EQ(c.connects, 1u);
    EXPECT_EQ(c.connect_failures, 1u);
    EXPECT_EQ(r.figures.bad_lines, 2u) << "the garbage and the half line; the blank one says nothing";
    EXPECT_EQ(r.figures.first_bad_line, 12u);
    ASSERT_NE(r.card(101), nullptr);
    EXPECT_EQ(r.card(101)->outside_floor, 1u) << "x 25 on a 20 m floor";
    EXPECT_EQ(r.card(104)->outside_floor, 0u);
    std::vector<std::string> kinds;
    for (const problem &p : c.problems) kinds.push_back(p.kind);
    for (const char *kind : {"status_503", "closed_mid_answer", "refused"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
    ASSERT_EQ(r.figures.verdicts.size(), 1u);
    EXPECT_NE(r.figures.verdicts[0].reason.find("problem: connection refused"), std::string::npos)
        << r.figures.verdicts[0].reason;
}

// What a member written as 0 was comes from the answer's bytes, as the live
// run reads them: a recording's own "number" and "member" are not needed.
TEST(report_reader, values_that_are_no_numbers_fail_the_verdict_and_leave_no_trail) {
    const std::string quoted =
        ok_response(R"({"result":[{"card_id":101,"x":"3.5","y":2},{"card_id":104,"x":1,"y":1}]})");
    const std::string quoted_writes = writes(101, 0, "false", "true") + "," + numbers(104, 1, "1", "1");
    const std::string both =
        ok_response(R"({"result":[{"card_id":101,"x":2,"y":2},{"card_id":104,"x":2,"y":2}]})");
    const std::string only_104 = ok_response(R"({"result":[{"card_id":104,"x":2,"y":2}]})");
    struct row {
        const char *name;
        std::string first_writes;
        std::string second, second_writes;
        std::string reason;
        std::size_t trail;  // of card 101
    };
    // The diagnosis's problem settles 10 s after the last such answer: still active at the end.
    const std::string x_string = "chan 1: card 101: x is a string, written as 0";
    const std::string problem = "problem: values not numbers";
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
        EXPECT_EQ(r.card(101)->not_numbers, 1u);
        EXPECT_EQ(r.card(101)->trail.size(), w.trail) << "the position of numbers only";
        EXPECT_EQ(r.card(104)->gaps.max(), 10u);
        EXPECT_EQ(r.figures.verdicts[0].reason, w.reason);
    }
}

TEST(report_reader, a_card_without_x_or_y_is_named_as_the_plug_in_skips_it) {
    struct row {
        const char *name;
        std::string body, writes;
        std::string reason;
    };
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
        EXPECT_EQ(r.figures.verdicts[0].reason, w.reason);
    }
}

TEST(report_reader, without_a_configuration_the_verdict_says_what_it_lacks) {
    const read_result r =
        read({start_line, tx(0), rx(5, ok_response(R"({"result":[]})")), answer(5, 200, true)}, false);
    ASSERT_EQ(r.figures.verdicts.size(), 1u);
    EXPECT_EQ(r.figures.verdicts[0].reason,
              "chan 1: no --config given, so which points are mapped is unknown");
    EXPECT_FALSE(r.figures.floor);
    EXPECT_EQ(r.figures.channels[0].server, "127.0.0.1:8080") << "from the recording's start line";
}

TEST(report_json, is_valid_json_with_the_page_markers_escaped_in_the_page) {
    const std::string sneaky = ok_response(R"({"result":[{"card_id":101,"x":1,"y":1}]})");
    read_result r = read({start_line, tx(0), rx(5, sneaky), answer(5, 200, true)});
    r.figures.file = "</script><script>alert(1)</script>.ndjson";
    const std::string json = report_json(r.figures);
    const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> parsed(cJSON_Parse(json.c_str()), cJSON_Delete);
    ASSERT_TRUE(parsed) << json.substr(0, 300);
    EXPECT_STREQ(cJSON_GetObjectItem(parsed.get(), "file")->valuestring, r.figures.file.c_str());
    const std::string page = report_page(r.figures, "");
    EXPECT_EQ(page.find("</script><script>alert"), std::string::npos)
        << "a file name cannot end the figures' script";
    EXPECT_NE(page.find("\\u003c/script>\\u003cscript>alert"), std::string::npos);
    for (const char *marker : {"/*style*/", "/*chart.js*/", "/*figures*/", "/*plan*/", "/*script*/"})
        EXPECT_EQ(page.find(marker), std::string::npos) << marker << " left in the page";
}

TEST(report_page, carries_the_floor_plan_inside_as_data) {
    read_result r = read({start_line});
    ASSERT_TRUE(r.figures.floor);
    r.figures.floor->image = "plan.svg";
    r.figures.floor->image_type = "image/svg+xml";
    const std::string plan = "<svg xmlns='http://www.w3.org/2000/svg'/>";
    const std::string page = report_page(r.figures, plan);
    EXPECT_NE(page.find("\"data:image/svg+xml;base64," + base64_encode(plan) + "\""), std::string::npos);
    EXPECT_NE(report_page(r.figures, "").find(R"(<script type="application/json" id="plan">null</script>)"),
              std::string::npos)
        << "no plan: null";
}

}  // namespace
