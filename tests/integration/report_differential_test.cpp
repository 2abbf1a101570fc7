// A live run and the report of its recording say the same of a site: the
// same problems (kind, count, when first and last seen), the same answers
// taken and refused, the same verdict. zebhost runs against uwb-sim with a
// fault, recording and dumping; `zebhost report --json` then reads the
// recording through the same record maker, diagnosis and verdict.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using uwb_sim_test::sim_process;

// A missing key, or a null object, gives null, so calls can be nested: where there is no
// "verdict", asking it for "reasons" is null again instead of a crash.
const cJSON *at(const cJSON *o, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

// One row of the tables below. Rows are filled in field order and may stop early: "clean" gives a
// name and options, and takes 4 mapped cards and 24 exchanges from the defaults. A new field
// therefore belongs at the end, with a default.
struct differential_case {
    const char *name;
    std::vector<std::string> sim;  // uwb-sim's options
    int mapped_cards = 4;          // cards 101.. mapped, against uwb-sim's 4
    std::string answer_file = {};  // served instead of moving cards, when given
    // Text, since it goes onto zebhost's command line as it stands. The slow server lowers it to
    // 3: at 2100 ms an answer, 24 would take over 50 s, past the 30 s the live run is given.
    std::string exchanges = "24";
    std::string kind = {};  // a problem both must name, when given
};

// GoogleTest finds this by the parameter's type and prints the case's name in a failure, in place
// of the struct's bytes.
void PrintTo(const differential_case &c, std::ostream *os) {
    *os << c.name;
}

// Cases with an answer file map 2 cards, 101 and 102. 1e39 is past a float's largest value, about
// 3.4e38. 4294967397 is 2^32 + 101: cut to 32 bits it would pass for card 101, so the case names
// unmapped_cards as the problem that must show. In a_mapped_card_missing, 5 cards are mapped
// against 4 sent.
const differential_case cases[] = {
    {"clean", {"--cards", "4"}},
    {"refused_answers", {"--cards", "4", "--fail-status", "503:0.3", "--seed", "3"}},
    {"bodies_cut", {"--cards", "4", "--close-mid-body", "0.3", "--seed", "4"}},
    {"chunked_halves", {"--cards", "4", "--chunked-half", "0.3", "--seed", "5"}},
    {"coordinates_as_strings", {"--cards", "4", "--quoted-coords", "1"}},
    {"numbers_and_strings_in_turn", {"--cards", "4", "--quoted-coords", "0.5", "--seed", "6"}},
    {"a_mapped_card_missing", {"--cards", "4"}, 5},
    {"html_instead_of_json", {"--cards", "4", "--garbage", "0.4", "--seed", "7"}},
    {"a_slow_server", {"--cards", "4", "--delay-ms", "2100"}, 4, {}, "3"},
    {"a_value_beyond_a_float",
     {},
     2,
     R"({"result":[{"card_id":101,"x":1e39,"y":2},{"card_id":102,"x":3,"y":4}]})"},
    {"a_card_twice_in_an_answer",
     {},
     2,
     R"({"result":[{"card_id":101,"x":59,"y":2},{"card_id":102,"x":3,"y":4},{"card_id":101,"x":1,"y":2}]})",
     "24",
     "repeated_cards"},
    {"a_card_id_beyond_32_bits",
     {},
     2,
     R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":102,"x":3,"y":4},{"card_id":4294967397,"x":5,"y":6}]})",
     "24",
     "unmapped_cards"},
    {"result_an_empty_object", {}, 2, R"({"result":{}})", "24", "result_not_list"},
};

// What is compared of one problem between the two runs; the kind is the key of the map that holds
// it.
struct problem_seen {
    uint64_t count = 0;
    int64_t first_ms = 0, last_ms = 0;  // since the Unix epoch
    bool active = false;
};

// "2026-12-23T12:04:05.120+08:00" as milliseconds since the Unix epoch.
int64_t epoch_ms(const char *iso) {
    // A time that is not there becomes 0, as does one that does not parse below.
    if (!iso) return 0;
    int y, mo, d, h, mi, s, ms = 0, oh = 0, om = 0;
    char sign = '+';
    // All ten fields must be read, the zone with its sign included; a time ending in "Z" counts as
    // unreadable.
    if (std::sscanf(iso, "%d-%d-%dT%d:%d:%d.%3d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &ms, &sign, &oh, &om) < 10)
        return 0;
    // struct tm counts years from 1900 and months from 0: 2026-12 is stored as 126 and 11.
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    const int64_t offset = (int64_t{oh} * 60 + om) * 60000;
    // timegm takes the fields as UTC whatever the machine's own zone, so the zone is taken off by
    // hand. In the example above, +08:00 is an offset of 28,800,000 ms, and 12:04:05.120 becomes
    // 04:04:05.120 UTC.
    return static_cast<int64_t>(timegm(&t)) * 1000 + ms + (sign == '+' ? -offset : offset);
}

// Keyed by kind, so that the order in which either program lists its problems does not matter. A
// null list gives an empty map.
std::map<std::string, problem_seen> problems_of(const cJSON *list) {
    std::map<std::string, problem_seen> out;
    const cJSON *p = nullptr;
    cJSON_ArrayForEach(p, list) {
        problem_seen &s = out[cJSON_GetStringValue(at(p, "kind"))];
        s.count = static_cast<uint64_t>(cJSON_GetNumberValue(at(p, "count")));
        s.first_ms = epoch_ms(cJSON_GetStringValue(at(p, "first")));
        s.last_ms = epoch_ms(cJSON_GetStringValue(at(p, "last")));
        s.active = cJSON_IsTrue(at(p, "active"));
    }
    return out;
}

// The verdict's reason line of channel 1 on stderr, without its time and level.
std::string reason_line(const std::string &err) {
    // The 6 skipped characters are "ERROR ": the text returned starts at "chan 1: ", the form in
    // which the report gives its reasons. Only the first such line is taken, and a run without one
    // gives an empty string.
    const std::size_t at = err.find("ERROR chan 1: ");
    if (at == std::string::npos) return {};
    const std::size_t from = at + 6;
    return err.substr(from, err.find('\n', from) - from);
}

// Carries no state of its own; both tables below run the one test through it.
class report_differential : public ::testing::TestWithParam<differential_case> {};

// The live run comes first and leaves the recording; the report then reads that file with the same
// configuration. All comparisons after that are between the two JSON outputs, the exit statuses
// and the first reason.
TEST_P(report_differential, the_report_of_a_recording_says_what_the_live_run_said) {
    const differential_case &c = GetParam();
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<std::string> sim_args = c.sim;
    if (!c.answer_file.empty()) {
        ASSERT_TRUE(write_file(dir.file("answer.json"), c.answer_file));
        // The case's own options are replaced, not added to: with an answer file, uwb-sim is
        // started with nothing else.
        sim_args = {"--answer-file", dir.file("answer.json")};
    }
    sim_process sim(sim_args);
    ASSERT_TRUE(sim.ready()) << sim.failure();
    const std::string config = dir.file("site.json");
    ASSERT_TRUE(write_file(config, setup_for_cards(sim.port(), c.mapped_cards).json()));
    const std::string recording = dir.file("site.ndjson");
    child_process live(zebhost_command(
        config, {"--record", recording, "--dump", "json", "--exchanges", c.exchanges, "--seconds", "30"}));
    ASSERT_TRUE(live.started()) << live.failure();
    // Twice the 30 s the run is given, so that an empty status means a zebhost that hangs, not a
    // slow one.
    const std::optional<int> live_status = live.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(live_status) << live.stderr_text();
    const json_ptr dump(cJSON_Parse(live.stdout_text().c_str()), cJSON_Delete);
    ASSERT_TRUE(dump) << live.stdout_text();
    const cJSON *live_channel = cJSON_GetArrayItem(at(dump.get(), "channels"), 0);

    child_process report({zebhost_path, "report", recording, "--config", config, "--json"});
    ASSERT_TRUE(report.started()) << report.failure();
    const std::optional<int> report_status = report.wait_exit(patience);
    const json_ptr figures(cJSON_Parse(report.stdout_text().c_str()), cJSON_Delete);
    ASSERT_TRUE(figures) << report.stdout_text() << report.stderr_text();
    const cJSON *report_channel = cJSON_GetArrayItem(at(figures.get(), "channels"), 0);

    // live_status is known to hold a value here, so a report that did not end in time, with an
    // empty status, fails this too.
    EXPECT_EQ(report_status, live_status) << report.stderr_text() << live.stderr_text();
    // cJSON gives NaN for a number that is not there, and NaN equals nothing: a key absent on both
    // sides fails instead of matching.
    EXPECT_EQ(cJSON_GetNumberValue(at(report_channel, "answers")),
              cJSON_GetNumberValue(at(live_channel, "answers")));
    // The same figure goes by two names: "delivered" in the report, "taken" in the live dump.
    EXPECT_EQ(cJSON_GetNumberValue(at(report_channel, "delivered")),
              cJSON_GetNumberValue(at(live_channel, "taken")))
        << "answers taken";
    const std::map<std::string, problem_seen> seen_live = problems_of(at(live_channel, "problems"));
    const std::map<std::string, problem_seen> seen_report = problems_of(at(report_channel, "problems"));
    // The maps are sorted by kind, so equal sets give equal strings, and a failure shows both
    // lists in full.
    std::string kinds_live, kinds_report;
    for (const auto &[kind, p] : seen_live) kinds_live += kind + " ";
    for (const auto &[kind, p] : seen_report) kinds_report += kind + " ";
    EXPECT_EQ(kinds_report, kinds_live);
    // Without this a case would pass when both runs overlooked the problem it is there to provoke.
    if (!c.kind.empty()) {
        EXPECT_EQ(seen_live.count(c.kind), 1u) << kinds_live;
    }
    for (const auto &[kind, p] : seen_live) {
        const auto r = seen_report.find(kind);
        // A kind absent from the report has already failed the comparison of the lists above.
        if (r == seen_report.end()) continue;
        SCOPED_TRACE(kind);
        EXPECT_EQ(r->second.count, p.count);
        EXPECT_EQ(r->second.active, p.active);
        // The recording's clock is read beside the live one, and a problem
        // judged by time is judged at the next pass live and the next line
        // in the report: within a second of each other.
        EXPECT_NEAR(static_cast<double>(r->second.first_ms), static_cast<double>(p.first_ms), 1000);
        EXPECT_NEAR(static_cast<double>(r->second.last_ms), static_cast<double>(p.last_ms), 1000);
    }
    // A verdict without reasons leaves this null, which is compared as an empty string, just what
    // reason_line gives for a live run that logged none.
    const char *report_reason =
        cJSON_GetStringValue(cJSON_GetArrayItem(at(at(figures.get(), "verdict"), "reasons"), 0));
    EXPECT_EQ(std::string(report_reason ? report_reason : ""), reason_line(live.stderr_text()))
        << live.stderr_text();
}

// The case's name becomes part of the test's name, so it may hold only letters, digits and
// underscores, and must be unique in its table.
INSTANTIATE_TEST_SUITE_P(runs, report_differential, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Answers the plug-in cannot read, and refusals that redirect.
const differential_case unreadable_cases[] = {
    {"a_body_of_line_ends", {}, 2, "\r\n\r\n", "24", "empty_body"},
    {"json_with_comments",
     {},
     2,
     "// floor 2\n{\"result\":[{\"card_id\":101,\"x\":1,\"y\":2}]}",
     "24",
     "json_comments"},
    {"redirects_in_turn_with_answers",
     {"--cards", "4", "--fail-status", "302:0.3", "--seed", "8"},
     4,
     {},
     "24",
     "status_302"},
};

// A second table for the same test; its prefix must differ from "runs", or the two sets of test
// names would clash.
INSTANTIATE_TEST_SUITE_P(unreadable_answers, report_differential, ::testing::ValuesIn(unreadable_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
