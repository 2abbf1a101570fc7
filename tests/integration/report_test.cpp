// zebhost report on real recordings: a session against uwb-sim with faults,
// whose figures the test reads from the recording on its own; the page in
// headless Chromium; and a recording of a million answers in bounded memory.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "headless_browser.hpp"
#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"
#include "tools/uwb-sim/replay.hpp"
#include "tools/zebhost/recording/recorder.hpp"

namespace e2e {
namespace {

using uwb_sim_test::sim_process;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

constexpr int mapped_cards = 4;  // the server sends 3: card 104 is never seen
// Narrower than uwb-sim's 60 m floor, so that some positions lie outside it.
constexpr double floor_width = 45, floor_height = 40;

// Text that is not JSON gives a null pointer, which callers test. The result owns the whole tree:
// pointers got from it through at() are good only as long as it lives.
json_ptr parse(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// Null for a missing key or a null object, so that lookups can be nested without a check between
// them.
const cJSON *at(const cJSON *o, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(o, name);
}

// -1 stands for a missing member or one that is no number, so an expected count of 0 is not met by
// a key that is absent. Fractions are cut off.
long num(const cJSON *o, const char *name) {
    const cJSON *m = at(o, name);
    return cJSON_IsNumber(m) ? static_cast<long>(m->valuedouble) : -1;
}

// An absent member and one that is no string both read as "", so the comparisons of event and
// direction below need no null checks.
std::string str(const cJSON *o, const char *name) {
    const cJSON *m = at(o, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

// ---- the test's own reading of a recording ---------------------------------------------------

struct card_seen {
    // Times are the recording's "ms" of the answer lines; -1 until the card is first seen.
    long first = -1, last = -1, updates = 0, outside = 0;
    // Times between successive updates: one fewer than the updates, and none for a card seen once.
    std::vector<long> gaps;
};

// What the test counts from the lines by itself, with none of the report's code, so that the two
// can be held against each other. It keeps one set of figures and so suits a recording of one
// channel.
struct read_back {
    long answers = 0, delivered = 0, connects = 0;
    // Answers by HTTP status.
    std::map<long, long> statuses;
    std::map<std::string, long> closes;
    // In hundredths of a ms, from the answer line's round_trip_us; the
    // answer line has one where a request waited (tx line before rx line).
    std::vector<long> round_trips;
    long untimed = 0;  // answers after a request without round_trip_us
    std::map<int, card_seen> cards;
    long cuts = 0;                       // closes by the server in the middle of an answer
    long first_503 = -1, last_503 = -1;  // when a 503's status line came
};

// Nearest rank: the smallest value with at least p % at or below it.
long percentile(std::vector<long> v, int p) {
    // The vector is taken by value, so sorting leaves the caller's order alone. It must not be
    // empty: the rank is at least 1 and the value at that rank is read unchecked.
    std::sort(v.begin(), v.end());
    // Adding 99 before the division rounds up. Of 7 values, p = 50 gives (350 + 99) / 100 = 4, the
    // fourth smallest; p = 100 gives 7, the largest; p = 0 would give 0 and is raised to 1, the
    // smallest.
    const std::size_t rank = std::max<std::size_t>(1, (static_cast<std::size_t>(p) * v.size() + 99) / 100);
    return v[rank - 1];
}

// The JSON body behind the head of a response with a Content-Length.
std::string body_after_head(const std::string &response) {
    // Everything after the blank line is returned, without a look at Content-Length: a body that
    // was cut comes back short, and then does not parse as JSON.
    const std::size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    return response.substr(end + 4);
}

// One pass over the lines, carrying the state of the exchange under way: when its request went
// out, when its last bytes came and the bytes so far. An answer line closes the exchange and a
// close line drops it, so the order of the lines matters.
read_back read_recording(const std::string &text) {
    read_back r;
    std::istringstream in(text);
    // tx is -1 while no request waits. rx is not reset, so it can still hold the time of an
    // earlier exchange.
    long tx = -1, rx = -1;
    long writing = -1;  // the first bytes sent since the last request line
    std::string answer_bytes;
    for (std::string line; std::getline(in, line);) {
        // A line that does not parse is passed over without being counted.
        const json_ptr l = parse(line);
        if (!l) continue;
        const long ms = num(l.get(), "ms");
        const std::string event = str(l.get(), "event"), direction = str(l.get(), "direction");
        // The plug-in's request line follows its bytes sent: a round trip
        // starts at the first of them, at the line when none went out.
        if (direction == "tx") {
            // A request may go out in several writes; the first of them counts, the later ones
            // leave the time alone.
            if (writing < 0) writing = ms;
        } else if (event == "request") {
            // With bytes sent at 100 and 101 and the request line at 102, the round trip starts at
            // 100. Clearing writing lets the next request find its own first write.
            tx = writing >= 0 ? writing : ms;
            writing = -1;
        } else if (direction == "rx") {
            std::string bytes;
            EXPECT_TRUE(uwb_sim::base64_decode(str(l.get(), "bytes"), bytes));
            // Only the first piece of an answer can hold the status line; the check for empty
            // bytes keeps a later piece that happens to begin alike from counting.
            if (answer_bytes.empty() && bytes.rfind("HTTP/1.1 503", 0) == 0) {
                if (r.first_503 < 0) r.first_503 = ms;
                r.last_503 = ms;
            }
            answer_bytes += bytes;
            // Overwritten by each piece, so at the answer line it holds the time of the last one.
            rx = ms;
        } else if (event == "connect") {
            ++r.connects;
        } else if (event == "close") {
            ++r.closes[str(l.get(), "by")];
            // Bytes that no answer line has claimed yet mean that the answer was under way when
            // the server closed. A close between answers finds the buffer empty and adds nothing.
            r.cuts += str(l.get(), "by") == "server" && !answer_bytes.empty();
            // What is left of a cut answer must go, or it would stand in front of the next
            // answer's head.
            answer_bytes.clear();
            // The request that was waiting dies with its connection; kept, it would pair with an
            // answer on the next one.
            tx = writing = -1;
        } else if (event == "answer") {
            ++r.answers;
            ++r.statuses[num(l.get(), "status")];
            const cJSON *took = at(l.get(), "round_trip_us");
            if (cJSON_IsNumber(took)) {
                // Microseconds to hundredths of a millisecond: 25,347 becomes 2534, that is 25.34
                // ms. The division cuts off, it does not round.
                r.round_trips.push_back(static_cast<long>(took->valuedouble) / 10);
                // Lines carry whole milliseconds, stamped as the recorder
                // writes them: after the write a tx line follows, after the
                // record maker has framed the bytes of an rx line. A loaded
                // machine sits in between for some; another exchange's round
                // trip would be 25 ms off at the least.
                EXPECT_NEAR(took->valuedouble / 1000, static_cast<double>(rx - tx), 10.0) << line;
            } else if (tx >= 0 && rx >= tx) {
                // Bytes came after a request was sent, yet the line has no round trip. The second
                // condition leaves out answers for which rx is still that of an earlier exchange.
                ++r.untimed;
            }
            // The request is answered: another answer line without a new request must not be timed
            // from it.
            tx = -1;
            const bool delivered = cJSON_IsTrue(at(l.get(), "delivered"));
            r.delivered += delivered;
            // Parsed before the buffer is emptied on the next line; the bytes of the following
            // answer start afresh.
            const json_ptr body = parse(body_after_head(answer_bytes));
            answer_bytes.clear();
            // Positions count only from answers that were delivered: a body that came with a
            // refused answer adds no update to its cards.
            if (!delivered || !body) continue;
            const cJSON *card = nullptr;
            cJSON_ArrayForEach(card, at(body.get(), "result")) {
                card_seen &c = r.cards[static_cast<int>(num(card, "card_id"))];
                // The first sighting has nothing to be measured from. A card seen at 100, 130 and
                // 190 gets the gaps 30 and 60.
                if (c.last >= 0) c.gaps.push_back(ms - c.last);
                if (c.first < 0) c.first = ms;
                c.last = ms;
                ++c.updates;
                const double x = at(card, "x")->valuedouble, y = at(card, "y")->valuedouble;
                // The edges belong to the floor: x = 45 is inside, 45.1 outside. A position
                // outside adds 1, however many of its bounds it breaks.
                c.outside += x < 0 || y < 0 || x > floor_width || y > floor_height;
            }
        }
    }
    return r;
}

// std::to_string writes six decimals, so the width reads 45.000000, which is still a JSON number.
std::string floor_json() {
    return "{\"width\":" + std::to_string(floor_width) + ",\"height\":" + std::to_string(floor_height) + "}";
}

// A session against uwb-sim with 503s, cuts and a slow server, recorded; its
// configuration beside it. Made once for the tests of this file.
struct session {
    // The folder belongs to the session, so the configuration and recording last as long as it
    // does and later tests can read them.
    temp_dir dir;
    std::string config, recording;
    std::vector<dumped_channel> live;  // zebhost's own dump at the end of the run
    // Empty when the session was made as meant. Tests assert that before they use anything else,
    // as the other members may be unset.
    std::string failure;
};

// The session is made at the first call and shared from then on, a failed one as well: it is not
// tried again. Tests only read it, so their order does not matter.
const session &faulty_session() {
    static session *made = [] {
        auto *s = new session;
        sim_process site({"--cards", "3", "--seed", "7", "--fail-status", "503:0.15", "--close-mid-body",
                          "0.1", "--delay-ms", "25"});
        if (!site.ready()) {
            s->failure = site.failure();
            return s;
        }
        // One card more is mapped than the site sends, which makes the missing_cards problem
        // certain.
        host_setup setup = setup_for_cards(site.port(), mapped_cards);
        setup.floor = floor_json();
        s->config = s->dir.file("site.json");
        s->recording = s->dir.file("site.ndjson");
        write_file(s->config, setup.json());
        // The run ends after 60 exchanges, enough for the shares of 503s and cuts to show; the 120
        // seconds are only its limit.
        child_process host(zebhost_command(s->config, {"--record", s->recording, "--exchanges", "60",
                                                       "--seconds", "120", "--dump", "json"}));
        const auto status = host.wait_exit(patience + 120s);
        std::string why;
        const auto dump = parse_dump(host.stdout_text(), &why);
        // A faulty site with a card that never comes: the live verdict fails it.
        if (status != 1 || !dump) {
            // An empty status, from a zebhost that did not end in time, differs from 1 as well and
            // lands here.
            s->failure = "zebhost: " + host.stderr_text() + why;
            return s;
        }
        s->live = *dump;
        return s;
    }();
    return *made;
}

struct report_run {
    // Empty when the report had not ended within the time allowed. The values the tests know: 0
    // when the site passes, 1 when it fails, 2 when no report could be made.
    std::optional<int> status;
    std::string out, err;
};

// The arguments are those after "zebhost report". Both outputs are collected after the wait, when
// they are complete.
report_run run_report(const std::vector<std::string> &args) {
    std::vector<std::string> argv{zebhost_path, "report"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_process p(argv);
    report_run r;
    r.status = p.wait_exit(patience + 60s);
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

// Two readings of one file, the report's and the test's own, are compared figure by figure; the
// live dump of the same run then gives the problems to expect.
TEST(report, figures_of_a_faulty_session_are_those_read_from_its_recording) {
    const session &s = faulty_session();
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    const report_run run = run_report({s.recording, "--config", s.config, "--json"});
    EXPECT_EQ(run.status, 1) << "card 104 never came: the site fails\n" << run.err;
    const json_ptr report = parse(run.out);
    ASSERT_TRUE(report) << run.out.substr(0, 400) << run.err;
    // Not const, because the lookups by [] below need maps that can be written to.
    read_back own = read_recording(read_file(s.recording));
    // These two lookups would add an entry of 0 for a key that is absent, but the ASSERT ends the
    // test in that case, so no such entry reaches the comparisons of the maps.
    ASSERT_GT(own.statuses[503], 0) << "the session holds 503 answers";
    ASSERT_GT(own.closes["server"], 0) << "and answers cut by the server";

    const cJSON *channels = at(report.get(), "channels");
    ASSERT_EQ(cJSON_GetArraySize(channels), 1);
    const cJSON *c = cJSON_GetArrayItem(channels, 0);
    EXPECT_EQ(num(c, "answers"), own.answers);
    EXPECT_EQ(num(c, "delivered"), own.delivered);
    std::map<long, long> statuses;
    const cJSON *item = nullptr;
    // Statuses come as a list of objects with a count; the closes further down are one object
    // whose keys say who closed, hence item->string there.
    cJSON_ArrayForEach(item, at(c, "statuses")) statuses[num(item, "status")] = num(item, "count");
    EXPECT_EQ(statuses, own.statuses);
    EXPECT_EQ(num(c, "connects"), own.connects);
    std::map<std::string, long> closes;
    cJSON_ArrayForEach(item, at(c, "closes")) closes[item->string] = static_cast<long>(item->valuedouble);
    EXPECT_EQ(closes, own.closes);

    // Below 1310.72 ms the histogram's buckets are 0.01 ms wide: the percentiles are exact.
    const cJSON *rt = at(c, "round_trip_ms");
    // percentile needs at least one value, so this has to stop the test before the calls below.
    ASSERT_FALSE(own.round_trips.empty());
    EXPECT_EQ(own.untimed, 0) << "every answer to a request has its round trip in its line";
    // 131072 hundredths of a millisecond are the 1310.72 ms above: the largest round trip must lie
    // below it for the exact comparisons to hold.
    ASSERT_LT(percentile(own.round_trips, 100), 131072);
    EXPECT_EQ(num(rt, "count"), static_cast<long>(own.round_trips.size()));
    // Minimum and maximum are taken as the 0th and 100th percentile, so that one loop checks all
    // six figures.
    for (const auto &[name, p] :
         {std::pair{"min", 0}, {"p50", 50}, {"p90", 90}, {"p95", 95}, {"p99", 99}, {"max", 100}})
        EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(at(rt, name)),
                         static_cast<double>(percentile(own.round_trips, p)) / 100)
            << name;
    long in_histogram = 0;
    // The third element of a bucket is its count. The sum shows that no round trip was dropped or
    // counted twice.
    cJSON_ArrayForEach(item, at(rt, "histogram")) in_histogram +=
        static_cast<long>(cJSON_GetArrayItem(item, 2)->valuedouble);
    EXPECT_EQ(in_histogram, static_cast<long>(own.round_trips.size()));

    // Per card, as the test read the answers' bodies.
    std::set<int> reported;
    cJSON_ArrayForEach(item, at(report.get(), "cards")) {
        const int id = static_cast<int>(num(item, "card"));
        reported.insert(id);
        SCOPED_TRACE("card " + std::to_string(id));
        EXPECT_TRUE(cJSON_IsTrue(at(item, "mapped")));
        const auto found = own.cards.find(id);
        // Card 104 is listed because it is mapped, though no answer held it: it has no entry in
        // the test's reading and must show 0 updates.
        if (found == own.cards.end()) {
            EXPECT_EQ(num(item, "updates"), 0);
            continue;
        }
        const card_seen &k = found->second;
        EXPECT_EQ(num(item, "updates"), k.updates);
        EXPECT_EQ(num(item, "first_ms"), k.first);
        EXPECT_EQ(num(item, "last_ms"), k.last);
        EXPECT_EQ(num(item, "outside_floor"), k.outside);
        // A card seen only once has no gap and no percentile; the session is long enough for more.
        ASSERT_FALSE(k.gaps.empty());
        EXPECT_EQ(num(item, "gap_max_ms"), percentile(k.gaps, 100));
        // Exact below 128 ms, within 1/64 above.
        const long median = percentile(k.gaps, 50);
        // The reported median may lie below the true one, never above. For a median of 640 ms the
        // range is 630 to 640; below 128 both bounds are the median itself, which makes the check
        // exact.
        EXPECT_LE(num(item, "gap_median_ms"), median);
        EXPECT_GE(num(item, "gap_median_ms"), median < 128 ? median : median - median / 64);
    }
    EXPECT_EQ(reported, (std::set<int>{101, 102, 103, 104}));
    long outside = 0;
    for (const auto &[id, k] : own.cards) outside += k.outside;
    // Shows that the comparison of outside_floor above was made with figures other than 0.
    EXPECT_GT(outside, 0) << "uwb-sim's floor is wider than the configured one";
    const cJSON *never = at(report.get(), "mapped_never_seen");
    ASSERT_EQ(cJSON_GetArraySize(never), 1);
    EXPECT_EQ(num(cJSON_GetArrayItem(never, 0), "card"), 104);
    EXPECT_EQ(cJSON_GetArraySize(at(report.get(), "unmapped_seen")), 0);

    // The problems are those zebhost's own diagnosis found while it ran;
    // each 503 and each cut counts once, when its bytes came.
    ASSERT_EQ(s.live.size(), 1u);
    // Sets, since only the kinds are compared here, not the order in which they are listed.
    std::set<std::string> live, kinds;
    for (const dumped_problem &p : s.live[0].problems) live.insert(p.kind);
    // The pointers lead into the report's tree, which lives to the end of the test.
    std::map<std::string, const cJSON *> problems;
    cJSON_ArrayForEach(item, at(c, "problems")) {
        kinds.insert(str(item, "kind"));
        problems[str(item, "kind")] = item;
        EXPECT_LE(num(item, "first_ms"), num(item, "last_ms")) << str(item, "kind");
    }
    EXPECT_EQ(kinds, live);
    // Stops here when one is absent, since the lookups by [] below would then put a null pointer
    // into the map and fail with a bare -1.
    ASSERT_TRUE(problems.count("status_503") && problems.count("closed_mid_answer") &&
                problems.count("missing_cards"))
        << run.out.substr(0, 2000);
    EXPECT_EQ(num(problems["status_503"], "count"), own.statuses[503]);
    EXPECT_EQ(num(problems["status_503"], "first_ms"), own.first_503);
    EXPECT_EQ(num(problems["status_503"], "last_ms"), own.last_503);
    EXPECT_EQ(num(problems["closed_mid_answer"], "count"), own.cuts);
    // Only a lower bound: the test's own reading does not work out how often this problem is
    // counted.
    EXPECT_GE(num(problems["missing_cards"], "count"), 1);

    const cJSON *verdict = at(report.get(), "verdict");
    EXPECT_FALSE(cJSON_IsTrue(at(verdict, "ok")));
    const std::string reasons = run.err;
    // Eight points are 4 mapped cards with an x and a y each; the two of card 104 were not
    // written.
    EXPECT_NE(reasons.find("chan 1: 2 of 8 points never written: card 104 (x, y)"), std::string::npos)
        << reasons;
}

// The counterpart of the faulty session: as many cards mapped as sent and a floor of uwb-sim's
// full width, so nothing is left to complain of and the statuses are 0.
TEST(report, a_site_that_works_passes) {
    temp_dir dir;
    sim_process site({"--cards", "3", "--seed", "3"});
    ASSERT_TRUE(site.ready()) << site.failure();
    host_setup setup = setup_for_cards(site.port(), 3);
    setup.floor = "{\"width\":60,\"height\":40}";
    const std::string config = dir.file("good.json"), recording = dir.file("good.ndjson");
    ASSERT_TRUE(write_file(config, setup.json()));
    child_process host(
        zebhost_command(config, {"--record", recording, "--exchanges", "10", "--seconds", "60"}));
    // The live run has to pass first; if it failed, the report's verdict on its recording would
    // say nothing.
    ASSERT_EQ(host.wait_exit(patience + 60s), 0) << host.stderr_text();
    const report_run run = run_report({recording, "--config", config, "-o", dir.file("good.html")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("good.html written: the site passes"), std::string::npos) << run.err;
    // The same recording is read a second time, for the figures instead of the page.
    const report_run figures = run_report({recording, "--config", config, "--json"});
    const json_ptr report = parse(figures.out);
    ASSERT_TRUE(report) << figures.err;
    EXPECT_TRUE(cJSON_IsTrue(at(at(report.get(), "verdict"), "ok")));
    EXPECT_EQ(cJSON_GetArraySize(at(report.get(), "mapped_never_seen")), 0);
}

// Status 1 still means a report was written, about a site that fails; status 2 means that none
// was, and stderr must then name the cause.
TEST(report, a_page_is_written_whole_and_refusals_name_the_file) {
    const session &s = faulty_session();
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    temp_dir dir;
    const std::string page = dir.file("site.html");
    const report_run written = run_report({s.recording, "--config", s.config, "-o", page});
    EXPECT_EQ(written.status, 1) << written.err;
    EXPECT_NE(written.err.find("site.html written: the site fails"), std::string::npos) << written.err;
    const std::string html = read_file(page);
    // rfind with position 0 looks at the start only: the page must begin with the doctype.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(::access((page + ".part").c_str(), F_OK), -1) << "no part file left behind";

    struct refusal {
        std::vector<std::string> args;
        std::string says;
    };
    // The first path is never created. It serves both as a missing recording and as a missing
    // configuration.
    const std::string missing = dir.file("nothing.ndjson"), not_recording = dir.file("notes.txt");
    ASSERT_TRUE(write_file(not_recording, "meeting at nine\nbring the ladder\n"));
    for (const refusal &r : std::vector<refusal>{
             {{missing}, "cannot read the recording " + missing + ": No such file or directory"},
             {{not_recording, "--json"}, "notes.txt is no recording"},
             {{s.recording, "--config", missing}, "nothing.ndjson"},
             {{s.recording, "-o", dir.file("no/such/folder/r.html")}, "cannot write the report"},
             {{}, "recording is required"},
         }) {
        // Each refusal is a run of its own, so one that goes wrong does not keep the rest from
        // being tried.
        const report_run run = run_report(r.args);
        EXPECT_EQ(run.status, 2) << r.says;
        EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
    }
}

// The recording is written by hand with three lines: the start, an rx line with 17 MiB of bytes,
// and an answer. The middle one must be given up without taking the answer behind it along.
TEST(report, a_line_longer_than_any_zebhost_writes_is_skipped_and_the_rest_read) {
    temp_dir dir;
    const std::string recording = dir.file("long.ndjson");
    const std::string head = R"({"time":"2026-01-01T00:00:00.000+00:00","ms":)";
    std::string text = head +
                       R"(0,"event":"start","program":"zebhost","channels":[{"channel":1,"server":"a:80"}]})"
                       "\n";
    // 17 << 20 is 17,825,792 characters on one line.
    text += head + R"(5,"channel":1,"direction":"rx","bytes":")" + std::string(17u << 20, 'A') + "\"}\n";
    text += head + R"(9,"channel":1,"event":"answer","status":503,"delivered":false,"points":[]})"
                   "\n";
    ASSERT_TRUE(write_file(recording, text));
    const report_run run = run_report({recording, "--json"});
    const json_ptr report = parse(run.out);
    ASSERT_TRUE(report) << run.err;
    EXPECT_EQ(num(report.get(), "bad_lines"), 1);
    EXPECT_EQ(num(report.get(), "first_bad_line"), 2);
    EXPECT_EQ(num(report.get(), "lines"), 3);
    EXPECT_EQ(num(cJSON_GetArrayItem(at(report.get(), "channels"), 0), "answers"), 1)
        << "the line after it counts";
    EXPECT_NE(run.err.find("zebhost report: line 2 of the recording not understood"), std::string::npos)
        << run.err;
}

// Runs zebhost report with a terminal of its own for stdin and stderr and
// stdout to /dev/null; what the terminal showed, once it ended.
std::string run_on_terminal(const std::vector<std::string> &args) {
    std::vector<std::string> argv{zebhost_path, "report"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = uwb_test::launch_command(std::move(argv));
    std::vector<char *> c_argv;
    // The pointers lead into the strings of argv, which must not change from here on. The array is
    // made before the fork, so that the child has little to do before execv.
    for (std::string &a : argv) c_argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    c_argv.push_back(nullptr);
    int terminal = -1;
    // forkpty makes the new terminal the child's stdin, stdout and stderr; the child then turns
    // stdout away by itself.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // With stdout on the terminal, a report printed there would mix with the progress shown on
        // stderr.
        const int null = ::open("/dev/null", O_WRONLY);
        // _exit leaves without running the handlers and flushing the buffers copied from the
        // test's process.
        if (null < 0 || ::dup2(null, 1) < 0) ::_exit(127);
        ::execv(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    // The text holds nothing that the caller looks for, so its check fails and prints this as the
    // reason.
    if (pid < 0) return "forkpty failed";
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + uwb_test::patient(patience + 60s);
    for (;;) {
        // Worked out anew on each turn: the limit holds for the whole run, and a child that keeps
        // writing cannot put it off.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{terminal, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(terminal, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child and its terminal are gone
        shown.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(terminal);
    // Also holds what was shown when the deadline passed and the child was killed, so that a
    // failure can print it.
    return shown;
}

TEST(report, a_terminal_shows_how_far_the_reading_got_and_a_file_does_not) {
    const session &s = faulty_session();
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    temp_dir dir;
    // Figures go to a file; the terminal then carries only what stderr says.
    const std::string shown = run_on_terminal({s.recording, "--json", "-o", dir.file("r.json")});
    // The carriage return takes each progress text back to the line's start, over the one before;
    // 100 % must be among those shown.
    const std::string reading = "\rreading " + s.recording + ": 100 %, ";
    EXPECT_NE(shown.find(reading), std::string::npos) << shown;
    // A return and then the terminal's code for clearing to the end of the line.
    EXPECT_NE(shown.find("\r\033[K"), std::string::npos)
        << "the line is cleared when the reading ends: " << shown;
    // The same run with stderr going to a pipe must show no progress at all, or logs would fill
    // with it.
    const report_run piped = run_report({s.recording, "--json", "-o", dir.file("r2.json")});
    EXPECT_EQ(piped.err.find("reading "), std::string::npos) << piped.err;
}

// ---- the page in a browser ---------------------------------------------------------------------

TEST(report, the_page_draws_every_chart_from_the_file_alone) {
    if (chromium_path().empty()) GTEST_SKIP() << "Debian's chromium is not installed";
    const session &s = faulty_session();
    ASSERT_TRUE(s.failure.empty()) << s.failure;
    temp_dir dir;
    const std::string page = dir.file("site.html");
    const report_run written = run_report({s.recording, "--config", s.config, "-o", page});
    ASSERT_EQ(written.status, 1) << written.err;

    // The browser gets a profile folder of its own under the test's folder, open to its owner
    // only.
    ASSERT_EQ(::mkdir(dir.file("profile").c_str(), 0700), 0);
    const auto started = headless_browser::start(browser_kind::chromium, dir.file("profile"), 1280, 900);
    headless_browser &browser = *started;
    ASSERT_TRUE(browser.ok()) << browser.failure();
    // Asked for before the page is opened, so that the requests and errors of its loading are
    // among the events taken at the end.
    browser.watch_events();
    std::string why;
    ASSERT_TRUE(browser.open("file://" + page, &why)) << why;
    // The page sets this mark on its body; reading the canvases before it is there could find them
    // empty.
    ASSERT_TRUE(browser.wait_until("document.body && document.body.dataset.drawn === 'yes'", patience, &why))
        << why;

    // Every canvas holds a chart, and each chart put ink on it.
    const auto charts = browser.evaluate(R"(
        [...document.querySelectorAll('canvas')].map((c) => {
          const chart = Chart.getChart(c);
          const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let ink = 0;
          for (let i = 3; i < px.length; i += 4) if (px[i]) ink++;
          return chart ? ink : -1;
        }))",
                                         &why);
    // evaluate returns the value as JSON text, so the list of counts is parsed once more here.
    ASSERT_TRUE(charts) << why;
    const json_ptr inks = parse(*charts);
    ASSERT_TRUE(cJSON_IsArray(inks.get()));
    EXPECT_EQ(cJSON_GetArraySize(inks.get()), 4) << "status, round trip, its timeline, connects and closes";
    const cJSON *ink = nullptr;
    // The count is of pixels whose fourth byte, the opacity, is not 0. A canvas without a chart
    // gives -1 and fails here too.
    cJSON_ArrayForEach(ink, inks.get()) EXPECT_GT(ink->valuedouble, 100) << *charts;
    const auto trails = browser.evaluate("document.querySelectorAll('#floor g.trail polyline').length", &why);
    // One line for each of the three cards the site sends. The result is JSON text, so a number is
    // compared as "3" and the string below with its quotes.
    EXPECT_EQ(trails, "3") << why;
    const auto never = browser.evaluate("document.querySelector('#cards p').textContent", &why);
    EXPECT_EQ(never, "\"Mapped cards never written: 104.\"")
        << why << "; the table counts what the plug-in wrote";

    // Nothing left the file, and nothing went wrong in it.
    std::vector<std::string> requests, errors;
    for (const std::string &event : browser.take_events()) {
        const json_ptr e = parse(event);
        const std::string method = str(e.get(), "method");
        const cJSON *params = at(e.get(), "params");
        if (method == "Network.requestWillBeSent") {
            // Files and inline data are the page's own; a request by any other scheme means that
            // it needs something from outside.
            const std::string url = str(at(params, "request"), "url");
            if (url.rfind("file://", 0) != 0 && url.rfind("data:", 0) != 0) requests.push_back(url);
        }
        // Errors reach the browser's events in three ways: an exception nobody caught, an entry in
        // the browser's log and a call of console.error.
        if (method == "Runtime.exceptionThrown" ||
            (method == "Log.entryAdded" && str(at(params, "entry"), "level") == "error") ||
            (method == "Runtime.consoleAPICalled" && str(params, "type") == "error"))
            errors.push_back(event.substr(0, 400));
    }
    // The message is built only when the check fails, which is when the list has a first element;
    // front() is not called on an empty one.
    EXPECT_TRUE(requests.empty()) << requests.front();
    EXPECT_TRUE(errors.empty()) << errors.front();

    // A window of a laptop's height, for the picture in README.
    ASSERT_TRUE(browser.resize(1280, 1600, &why)) << why;
    const auto png = browser.screenshot(&why);
    ASSERT_TRUE(png) << why;
    EXPECT_TRUE(write_file(std::string(REPORT_SCREENSHOT) + "/report.png", *png));
}

// The report `page` opened in chromium and drawn; null with `why` when it is not.
std::unique_ptr<headless_browser> drawn_in_chromium(const temp_dir &dir, const std::string &page,
                                                    std::string *why) {
    // mkdir fails when the folder exists, so this can be called once for each temp_dir.
    if (::mkdir(dir.file("profile").c_str(), 0700) != 0) {
        *why = "cannot make the browser's profile folder";
        return nullptr;
    }
    auto browser = headless_browser::start(browser_kind::chromium, dir.file("profile"), 1280, 900);
    // The reason is copied out here because the browser goes away with this return.
    if (!browser->ok()) {
        *why = browser->failure();
        return nullptr;
    }
    if (!browser->open("file://" + page, why) ||
        !browser->wait_until("document.body && document.body.dataset.drawn === 'yes'", patience, why))
        return nullptr;
    // The browser goes on using the profile folder in dir, so dir must outlive it; the callers
    // declare it first for that reason.
    return browser;
}

// The round-trip chart groups the answers by 1-2-3-5-7 steps from 0.01 ms: a
// round trip on a step's bound is drawn in the bar that it opens, one 1 ms
// below in the bar before, past 30 s as below.
TEST(report, a_round_trip_on_a_bar_s_bound_is_drawn_in_the_bar_it_opens) {
    if (chromium_path().empty()) GTEST_SKIP() << "Debian's chromium is not installed";
    // In milliseconds. Several bounds are tried from both sides, such as 699, 700 and 701: the
    // first belongs to the bar before 700, the other two to the bar it opens.
    const std::vector<long> trips = {0,    1,    2,     3,     4,     5,     6,     7,     9,    10,   11,
                                     699,  700,  701,   999,   1000,  1001,  1023,  1024,  1025, 1999, 2000,
                                     2001, 7000, 29999, 30000, 49999, 50000, 69999, 70000, 70001};
    const std::string head = R"({"time":"2026-01-01T00:00:00.000+00:00","ms":)";
    std::string text = head +
                       R"(0,"event":"start","program":"zebhost","channels":[{"channel":1,"server":"a:80"}]})"
                       "\n";
    const std::string request = zebhost::base64_encode("GET / HTTP/1.1\r\n\r\n");
    // The 13 is the length of the body, {"result":[]}.
    const std::string response =
        zebhost::base64_encode("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"result\":[]}");
    for (std::size_t i = 0; i < trips.size(); ++i) {
        // Exchanges start 100 s apart, further than the longest round trip of 70.001 s, so each
        // ends before the next begins.
        const long at = static_cast<long>(i) * 100000, done = at + trips[i];
        text += head + std::to_string(at) + R"(,"channel":1,"direction":"tx","bytes":")" + request + "\"}\n";
        text +=
            head + std::to_string(done) + R"(,"channel":1,"direction":"rx","bytes":")" + response + "\"}\n";
        // Without round_trip_us in the answer line, the round trip can come only from the times of
        // the tx and rx lines.
        text += head + std::to_string(done) +
                R"(,"channel":1,"event":"answer","status":200,"delivered":true,"points":[]})"
                "\n";
    }
    // The bars, by hand, in microseconds: 0, 10, 20, 30, 50, 70, then each of those steps times ten.
    std::vector<long> edges = {0, 10, 20, 30, 50, 70};
    while (edges.back() < 100000000) edges.push_back(edges[edges.size() - 5] * 10);
    // After 70, each edge is ten times the one five places back: 10 gives 100, 20 gives 200. The
    // edges end at 100,000,000, which is 100 s; the longest trip lies below it, so the last count
    // stays 0 and a bar that is drawn has an upper edge.
    std::vector<long> counts(edges.size(), 0);
    for (const long t : trips) {
        // The bar moves on while the next edge is at or below the trip: 1 ms is 1000 and lands in
        // the bar from 1000 to 2000, while 0 stays in the first.
        std::size_t bar = 0;
        while (bar + 1 < edges.size() && edges[bar + 1] <= t * 1000) ++bar;
        ++counts[bar];
    }
    // Empty bars are dropped at both ends only; one between filled bars is expected in the chart
    // with a count of 0.
    std::size_t first = 0, last = counts.size() - 1;
    while (counts[last] == 0) --last;
    while (counts[first] == 0) ++first;
    // %.15g leaves out trailing zeros, as the page's labels do: 10 becomes "0.01", 700 "0.7" and
    // 1000 "1".
    const auto ms = [](long us) {
        char text[32];
        std::snprintf(text, sizeof text, "%.15g", static_cast<double>(us) / 1000);
        return std::string(text);
    };
    // Spelled as the browser's JSON text, without spaces, so that labels and counts are compared
    // in one go. The first bar reads ["0–0.01 ms",1], for the single trip of 0.
    std::string want = "[";
    for (std::size_t bar = first; bar <= last; ++bar)
        want += (bar > first ? ",[\"" : "[\"") + ms(edges[bar]) + "–" + ms(edges[bar + 1]) + " ms\"," +
                std::to_string(counts[bar]) + "]";
    want += "]";

    temp_dir dir;
    const std::string recording = dir.file("edges.ndjson"), page = dir.file("edges.html");
    ASSERT_TRUE(write_file(recording, text));
    const report_run written = run_report({recording, "-o", page});
    ASSERT_EQ(written.status, 1) << "made without --config\n" << written.err;
    std::string why;
    const auto started = drawn_in_chromium(dir, page, &why);
    ASSERT_TRUE(started) << why;
    headless_browser &browser = *started;
    // The chart is picked by the beginning of its label, so its place on the page does not matter.
    const auto bars = browser.evaluate(R"((() => {
        const chart = Chart.getChart(document.querySelector('canvas[aria-label^="Round trip, request sent"]'));
        return chart.data.labels.map((label, i) => [label, chart.data.datasets[0].data[i]]);
      })())",
                                       &why);
    ASSERT_TRUE(bars) << why;
    EXPECT_EQ(*bars, want);
}

// Cards standing in the floor's corners: each label stays inside the plan,
// beside its dot, however near the edge the card stands.
TEST(report, a_card_label_at_the_plan_s_edge_stays_inside_it) {
    if (chromium_path().empty()) GTEST_SKIP() << "Debian's chromium is not installed";
    const std::string head = R"({"time":"2026-01-01T00:00:00.000+00:00","ms":)";
    // Four cards at the corners of the 20 by 10 floor configured below, and a fifth in the middle
    // as a label with room on all sides.
    const std::string body = R"({"result":[{"card_id":90001,"x":20,"y":10},{"card_id":90002,"x":20,"y":0},)"
                             R"({"card_id":90003,"x":0,"y":10},{"card_id":90004,"x":0,"y":0},)"
                             R"({"card_id":90005,"x":10,"y":5}]})";
    // The length is taken from the body itself, so the cards can be changed without counting
    // characters.
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string text =
        head +
        R"(0,"event":"start","program":"zebhost","channels":[{"channel":1,"server":"a:80"}]})"
        "\n" +
        head + R"(10,"channel":1,"direction":"tx","bytes":")" +
        zebhost::base64_encode("GET / HTTP/1.1\r\n\r\n") + "\"}\n" + head +
        R"(20,"channel":1,"direction":"rx","bytes":")" + zebhost::base64_encode(response) + "\"}\n" + head +
        R"(20,"channel":1,"event":"answer","status":200,"delivered":true,"points":[]})"
        "\n";
    temp_dir dir;
    const std::string recording = dir.file("corners.ndjson"), config = dir.file("corners.json"),
                      page = dir.file("corners.html");
    ASSERT_TRUE(write_file(recording, text));
    ASSERT_TRUE(write_file(config, R"({"channels":[{"number":1,"server":"a:80","device":1,
        "task":{"id":1,"name":"uwb1"},"telemetry":[],"status":[]}],"floor":{"width":20,"height":10}})"));
    const report_run written = run_report({recording, "--config", config, "-o", page});
    // The verdict is of no interest here; only a refusal, which leaves no page, has to stop the
    // test.
    ASSERT_NE(written.status, 2) << written.err;
    std::string why;
    const auto started = drawn_in_chromium(dir, page, &why);
    ASSERT_TRUE(started) << why;
    headless_browser &browser = *started;
    // Each label's box against the plan's, in the plan's own units.
    const auto outside = browser.evaluate(R"((() => {
        const svg = document.querySelector('#floor svg'), v = svg.viewBox.baseVal;
        return [...svg.querySelectorAll('g.trail text')].filter((t) => {
          const b = t.getBBox();
          return b.x < v.x || b.y < v.y || b.x + b.width > v.x + v.width || b.y + b.height > v.y + v.height;
        }).map((t) => t.textContent).join(' ');
      })())",
                                          &why);
    ASSERT_TRUE(outside) << why;
    // The names of labels that stick out, joined; none gives the JSON text of an empty string, two
    // quotes.
    EXPECT_EQ(*outside, "\"\"") << "labels cut at the plan's edge";
    // Makes the check above count: with no labels drawn, none would lie outside either.
    const auto labels = browser.evaluate("document.querySelectorAll('#floor g.trail text').length", &why);
    EXPECT_EQ(labels, "5") << why;
    // scrollIntoView returns nothing, so the ", 0" gives the expression a value to send back.
    ASSERT_TRUE(browser.evaluate("document.getElementById('floor').scrollIntoView(), 0", &why)) << why;
    const auto png = browser.screenshot(&why);
    ASSERT_TRUE(png) << why;
    EXPECT_TRUE(write_file(std::string(REPORT_SCREENSHOT) + "/report-corners.png", *png));
}

// ---- a recording of days -----------------------------------------------------------------------

// A million answers of two channels, 100 ms apart (28 hours), with 1500
// cards coming and going, a 503 in every 50 and a reconnect every 5000:
// written into a pipe while zebhost reads it, so that the file never exists.
void write_days(int fd, long answers) {
    const std::string tx = zebhost::base64_encode("GET /position HTTP/1.1\r\n\r\n");
    const std::string failed = zebhost::base64_encode("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
    std::string out;
    for (long i = 0; i < answers; ++i) {
        // Even answers go to channel 1 and odd ones to channel 2, so each channel gets one every
        // 200 ms.
        const int channel = 1 + static_cast<int>(i % 2);
        const long ms = i * 100;
        // The time text stays the same on all lines; only "ms" moves on.
        const std::string head = "{\"time\":\"2026-01-01T00:00:00.000+00:00\",\"ms\":" + std::to_string(ms) +
                                 ",\"channel\":" + std::to_string(channel);
        // Two answers in a row, one on each channel, so both reconnect. It holds for 0 and 1 as
        // well: each channel starts with a close and a connect.
        if (i % 5000 < 2) {
            out += head + ",\"event\":\"close\",\"by\":\"server\"}\n";
            out += head + ",\"event\":\"connect\"}\n";
        }
        out += head + ",\"direction\":\"tx\",\"bytes\":\"" + tx + "\"}\n";
        // 7, 57, 107 and so on are all odd, so the 20,000 failures fall on channel 2.
        if (i % 50 == 7) {
            out += head + ",\"direction\":\"rx\",\"bytes\":\"" + failed + "\"}\n";
            out += head + ",\"event\":\"answer\",\"status\":503,\"delivered\":false,\"points\":[]}\n";
        } else {
            std::string body = "{\"result\":[";
            for (int k = 0; k < 4; ++k) {
                // Ids run from 1000 to 2499. The division by 7 keeps the same four cards for seven
                // answers, enough to reach both channels; the steps of 389 keep the four apart. At
                // i = 700 they are 1100, 1489, 1878 and 2267.
                const long card = 1000 + (i / 7 + k * 389) % 1500;
                body += std::string(k ? "," : "") + "{\"card_id\":" + std::to_string(card) +
                        ",\"x\":" + std::to_string((i + k) % 60) +
                        ".5,\"y\":" + std::to_string((i * 3 + k) % 40) + ".25}";
            }
            body += "]}";
            const std::string response =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            out += head + ",\"direction\":\"rx\",\"bytes\":\"" + zebhost::base64_encode(response) + "\"}\n";
            out += head + ",\"event\":\"answer\",\"status\":200,\"delivered\":true,\"points\":[]}\n";
        }
        // Written in pieces of about 1 MiB, to save calls without holding much; the second
        // condition sends what is left after the last answer.
        if (out.size() > (1u << 20) || i + 1 == answers) {
            for (std::size_t sent = 0; sent < out.size();) {
                // A pipe may take only part of the data, so writing goes on from where it stopped.
                const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
                // The reader is gone when it ended early. The caller has SIGPIPE ignored, so this
                // is an error return and not the end of the test program; the count of answers
                // then shows the loss.
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
            out.clear();
        }
    }
}

// The report reads from a named pipe while the test writes into it. Its largest resident size is
// checked once it has ended, and then its figures show that it got there by reading everything.
TEST(report, a_million_answers_are_reported_in_bounded_memory) {
    // Far below the recording's 600 MB: zebhost report needs some 60 MB for it.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long bound_kb = 192 * 1024;  // the sanitizer's shadow and its own books double it
#else
    constexpr long bound_kb = 96 * 1024;
#endif
    constexpr long answers = 1'000'000;
    give_freed_memory_back_at_once();
    temp_dir dir;
    const std::string fifo = dir.file("days.ndjson");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string start =
        "{\"time\":\"2026-01-01T00:00:00.000+00:00\",\"ms\":0,\"event\":\"start\",\"program\":"
        "\"zebhost\",\"channels\":[{\"channel\":1,\"server\":\"a:80\"},{\"channel\":2,\"server\":\"b:80\"}]}"
        "\n";
    const std::string json = dir.file("days.json");
    {
        // Started before the pipe is opened for writing, because that open waits until a reader
        // has opened the other end.
        child_process report({zebhost_path, "report", fifo, "--json", "-o", json});
        ASSERT_TRUE(report.started()) << report.failure();
        ::signal(SIGPIPE, SIG_IGN);
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The start line is short enough for a pipe to take in one write, so no loop is needed
        // here.
        ASSERT_EQ(::write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
        // Returns once the last answer is in the pipe; closing the descriptor after it gives the
        // reader its end of file.
        write_days(fd, answers);
        ::close(fd);
        EXPECT_EQ(report.wait_exit(600s), 1) << "made without --config: the verdict cannot pass\n"
                                             << report.stderr_text();
        // A size of 0 would mean that it was not measured, and would pass the bound below.
        ASSERT_GT(report.max_rss_kb(), 0);
        EXPECT_LT(report.max_rss_kb(), bound_kb) << "the most zebhost report held resident, in kB";
        std::printf("zebhost report of %ld answers: at most %ld kB resident (bound %ld kB)\n", answers,
                    report.max_rss_kb(), bound_kb);
    }

    const json_ptr report = parse(read_file(json));
    ASSERT_TRUE(report);
    long total = 0, cards = 0;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, at(report.get(), "channels")) total += num(c, "answers");
    EXPECT_EQ(total, answers) << "every answer was read";
    cJSON_ArrayForEach(c, at(report.get(), "cards")) {
        ++cards;
        // The limit on a card's trail keeps it from growing with the length of the recording.
        EXPECT_LE(cJSON_GetArraySize(at(c, "trail")), 400);
    }
    // Cards are listed for each channel separately, so the 1500 ids count twice.
    EXPECT_EQ(cards, 2 * 1500) << "each channel saw every card";
}

}  // namespace
}  // namespace e2e
