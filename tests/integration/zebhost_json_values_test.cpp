// Every JSON zebhost writes stays JSON whatever a point holds: a number
// beyond a 32-bit float (the plug-in writes inf), one below its smallest
// (0), -0 and the largest float. Each output is read by cJSON, which takes
// no inf or NaN, and the verdicts fail a point that holds inf.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>

#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using uwb_sim_test::round_trip;
using uwb_sim_test::sim_process;

// One row drives both tests. An empty x_text or once_reason is a meaningful value, and the tests
// check for it by looking at the first character.
struct value_case {
    const char *name;
    const char *x;            // card 101's x as the server writes it
    const char *x_text;       // "inf", "-inf": null beside this text; empty: a number
    double x_held;            // the number the outputs give, where it is one
    const char *once_reason;  // the --once line that fails the site; empty: it passes
};

void PrintTo(const value_case &c, std::ostream *os) {
    *os << c.name;
}

// The largest float is about 3.4e38, so 1e39 becomes inf, while 3.4028235e38 rounds to that
// largest float. 1e-320 is still a double but far below the smallest float and becomes 0; -0
// compares equal to 0.
const value_case value_cases[] = {
    {"beyond_a_float", "1e39", "inf", 0,
     "ERROR chan 1: card 101: x is 1e+39, beyond a 32-bit float; the point holds inf"},
    {"beyond_a_float_below", "-1e39", "-inf", 0,
     "ERROR chan 1: card 101: x is -1e+39, beyond a 32-bit float; the point holds -inf"},
    {"the_largest_float", "3.4028235e38", "", 3.4028234663852886e38, ""},
    {"below_the_smallest_float", "1e-320", "", 0, ""},
    {"minus_zero", "-0", "", 0, ""},
};

// A strict reading: the whole text one JSON value, nothing after it.
json_ptr strict(const std::string &text) {
    const char *end = nullptr;
    // The last argument makes cJSON refuse anything but white space after the value, so two
    // objects in one text fail. On failure the pointer is null and tests as false.
    return json_ptr(cJSON_ParseWithOpts(text.c_str(), &end, true), cJSON_Delete);
}

const cJSON *at(const cJSON *o, const char *key) {
    // cJSON returns null for a null object, so lookups can be chained through missing parts and
    // checked once at the end. The plain cJSON_GetObjectItem would ignore letter case and let a
    // misspelled key pass.
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

// The point of card 101's x in a list of points with "card" and "axis".
const cJSON *x_of_101(const cJSON *points) {
    const cJSON *p = nullptr;
    // A null list makes no rounds and gives null, which expect_value reports. A missing "card" or
    // "axis" reads as NaN, equals nothing and is passed over.
    cJSON_ArrayForEach(p, points) {
        if (cJSON_GetNumberValue(at(p, "card")) == 101 && cJSON_GetNumberValue(at(p, "axis")) == 1) return p;
    }
    return nullptr;
}

// `key` of `o` reads as the row says: a number, or null beside key_text.
void expect_value(const cJSON *o, const char *key, const value_case &c, const std::string &where) {
    // A fatal failure leaves this helper alone; the calling test goes on with its next line or
    // output.
    ASSERT_TRUE(o) << where;
    const cJSON *v = at(o, key);
    const std::string text_key = std::string(key) + "_text";
    if (*c.x_text) {
        // False for a missing key too, so the output has to write null explicitly, with
        // "value_text" or "x_text" beside it saying "inf" or "-inf".
        EXPECT_TRUE(cJSON_IsNull(v)) << where;
        EXPECT_STREQ(cJSON_GetStringValue(at(o, text_key.c_str())), c.x_text) << where;
    } else {
        ASSERT_TRUE(cJSON_IsNumber(v)) << where;
        // Compared in single precision, so an output may print fewer digits: 3.4028235e38 and
        // 3.4028234663852886e38 are the same float.
        EXPECT_EQ(static_cast<float>(v->valuedouble), static_cast<float>(c.x_held)) << where;
        EXPECT_FALSE(at(o, text_key.c_str())) << where;
    }
}

// The first event's data on /events, within `patience`.
std::string first_event(int port) {
    // Any failure here ends in an empty string, which strict() refuses, so the caller reports it
    // as text that is not JSON.
    const int fd = uwb_sim_test::connect_loopback(port);
    if (fd < 0) return {};
    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string text;
    // Asks for the blank line that closes an event, so data received by halves does not match and
    // the loop reads on.
    static const std::regex event(R"(\ndata: ([^\n]*)\n\n)");
    std::smatch m;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // MSG_NOSIGNAL turns a connection closed by the other side into a failed send; SIGPIPE would
    // end the whole test program. A short send skips the reading.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()))
        while (!std::regex_search(text, m, event) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waits in steps of 100 ms so that the deadline is looked at even when the server
            // sends nothing.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    ::close(fd);
    // Searched once more because the loop can also end by the deadline or a closed connection, and
    // then there may be no match to return.
    return std::regex_search(text, m, event) ? m[1].str() : std::string();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t nl = text.find('\n', from);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        // Drops empty lines and keeps a last line without a line break: "a\n\nb" gives "a" and
        // "b".
        if (end > from) lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

class json_values : public ::testing::TestWithParam<value_case> {
protected:
    // The order matters: the server needs the answer file before it starts, and the configuration
    // needs the port the server got.
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // The row's x goes in as text, so "-0" or "1e39" reaches the plug-in just as written; a
        // number formatted here could change its spelling.
        const std::string answer = std::string(R"({"result":[{"card_id":101,"x":)") + GetParam().x +
                                   R"(,"y":1.5},{"card_id":102,"x":2,"y":3}]})";
        ASSERT_TRUE(write_file(dir.file("answer.json"), answer));
        sim =
            std::make_unique<sim_process>(std::vector<std::string>{"--answer-file", dir.file("answer.json")});
        ASSERT_TRUE(sim->ready()) << sim->failure();
        ASSERT_TRUE(write_file(dir.file("zebhost.json"), setup_for_cards(sim->port(), 2).json()));
    }

    std::unique_ptr<child_process> zebhost(const std::vector<std::string> &args) {
        auto host = std::make_unique<child_process>(zebhost_command(dir.file("zebhost.json"), args));
        EXPECT_TRUE(host->started()) << host->failure();
        return host;
    }

    temp_dir dir;
    // Declared after `dir` and so destroyed before it: the server ends before its answer file is
    // removed.
    std::unique_ptr<sim_process> sim;
};

TEST_P(json_values, stay_json_in_ndjson_the_recording_the_state_and_the_events) {
    const value_case &c = GetParam();
    const std::string recording = dir.file("run.ndjson");
    // Port 0 lets the system pick a free one, which is then read from the log. The 60 seconds are
    // a limit; SIGINT ends the run.
    auto host =
        zebhost({"--output", "ndjson", "--record", recording, "--web", "127.0.0.1:0", "--seconds", "60"});
    const int port = wait_logged_port(*host, R"(web view on http://127\.0\.0\.1:(\d+)/)");
    ASSERT_GT(port, 0) << host->stderr_text();
    // Two answers: the state and the events then hold the value.
    ASSERT_TRUE(host->wait_for_stdout(
        [](const std::string &out) {
            std::size_t n = 0;
            for (std::size_t at = 0; (at = out.find("\"type\":\"answer\"", at)) != std::string::npos; ++at)
                ++n;
            return n >= 2;
        },
        patience))
        << host->stderr_text();

    // The state and the event have to be fetched while zebhost runs; stdout and the recording are
    // read after it has ended, when their last lines are complete.
    const auto state =
        round_trip(port, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string event = first_event(port);
    // Status 0 in the rows with inf as well: a run ended by a signal does not fail for them,
    // unlike the runs with --exchanges and --once in the other test.
    ASSERT_EQ(host->signal_and_wait(SIGINT, patience), 0) << host->stderr_text();

    for (const std::string &line : lines_of(host->stdout_text())) {
        const json_ptr o = strict(line);
        ASSERT_TRUE(o) << "ndjson: " << line;
        if (std::string(cJSON_GetStringValue(at(o.get(), "type"))) == "answer")
            expect_value(x_of_101(at(o.get(), "points")), "value", c, "ndjson: " + line);
    }
    std::size_t answers = 0;
    for (const std::string &line : lines_of(read_file(recording))) {
        const json_ptr o = strict(line);
        ASSERT_TRUE(o) << "recording: " << line;
        const char *what = cJSON_GetStringValue(at(o.get(), "event"));
        // An answer's points are in the line its pass ends with.
        if (what && std::string(what) == "written") {
            ++answers;
            expect_value(x_of_101(at(o.get(), "points")), "value", c, "recording: " + line);
        }
    }
    // Without this, a recording that lacks "written" lines would pass, since the loop would have
    // checked no value at all.
    EXPECT_GE(answers, 2u);
    // uwb-sim replays it, every line read.
    sim_process replay({"--replay", recording, "--replay-speed", "0"});
    EXPECT_TRUE(replay.ready()) << replay.failure();
    for (const auto &[what, text] : {std::pair{"/api/state", state.body}, std::pair{"/events", event}}) {
        const json_ptr o = strict(text);
        ASSERT_TRUE(o) << what << ": " << text;
        // Both texts have the same shape, and a card carries x under its own key, not in a list of
        // points, so expect_value looks for "x" and "x_text".
        const cJSON *cards = at(cJSON_GetArrayItem(at(o.get(), "channels"), 0), "cards");
        const cJSON *card = cJSON_GetArrayItem(cards, 0);
        ASSERT_EQ(cJSON_GetNumberValue(at(card, "card")), 101) << text;
        expect_value(card, "x", c, std::string(what) + ": " + text);
        const cJSON *pair = nullptr;
        cJSON_ArrayForEach(pair, at(card, "trail")) {
            // A position with inf would show up here as null. An empty trail passes, which fits a
            // card that never had a place to draw.
            EXPECT_TRUE(cJSON_IsNumber(cJSON_GetArrayItem(pair, 0)) &&
                        cJSON_IsNumber(cJSON_GetArrayItem(pair, 1)))
                << what << ": a trail holds places on the plan only: " << text;
        }
    }

    // The report of that recording, as JSON and in its page, and its verdict.
    const std::vector<std::string> report = {zebhost_path, "report", recording, "--config",
                                             dir.file("zebhost.json")};
    std::vector<std::string> as_json = report;
    as_json.push_back("--json");
    child_process json_run(as_json);
    ASSERT_TRUE(json_run.started()) << json_run.failure();
    // Kept without a fixed expectation: the page made from the same recording has to end with the
    // same status.
    const std::optional<int> report_status = json_run.wait_exit(patience);
    const json_ptr figures = strict(json_run.stdout_text());
    ASSERT_TRUE(figures) << json_run.stdout_text() << json_run.stderr_text();
    std::vector<std::string> as_page = report;
    as_page.insert(as_page.end(), {"-o", dir.file("report.html")});
    child_process page_run(as_page);
    ASSERT_TRUE(page_run.started()) << page_run.failure();
    EXPECT_EQ(page_run.wait_exit(patience), report_status);
    const std::string page = read_file(dir.file("report.html"));
    // [^<]* matches only if the figures hold no bare "<", which in a page could end the script
    // element early.
    static const std::regex embedded(R"re(<script type="application/json" id="figures">([^<]*)</script>)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, embedded)) << "no figures in the page";
    EXPECT_TRUE(strict(m[1].str())) << m[1].str();
    // cJSON allocates the text and leaves it to the caller, hence std::free. A missing verdict
    // prints as null and is caught by the check below.
    const std::unique_ptr<char, decltype(&std::free)> printed(
        cJSON_PrintUnformatted(at(figures.get(), "verdict")), std::free);
    ASSERT_TRUE(printed) << json_run.stdout_text();
    const std::string verdict = printed.get();
    // Skips the 6 characters of "ERROR " and searches from "chan 1: card 101" on, because the
    // verdict is not expected to carry the level word in front of the text.
    if (*c.once_reason)
        EXPECT_NE(verdict.find(c.once_reason + std::string("ERROR ").size()), std::string::npos) << verdict;
    else
        EXPECT_EQ(verdict.find("beyond a 32-bit float"), std::string::npos) << verdict;
}

// Runs zebhost twice on the same server, once with a dump and once with --once; both must give the
// same status, 1 for a point that holds inf and 0 otherwise.
TEST_P(json_values, stay_json_in_the_dump_and_the_once_verdict_says_what_the_point_holds) {
    const value_case &c = GetParam();
    auto dumped = zebhost({"--exchanges", "2", "--seconds", "20", "--dump", "json"});
    const std::optional<int> status = dumped->wait_exit(patience);
    const json_ptr dump = strict(dumped->stdout_text());
    ASSERT_TRUE(dump) << dumped->stdout_text();
    // Checked before the statuses, as the dump has to be valid JSON even from a run whose verdict
    // fails.
    expect_value(x_of_101(at(cJSON_GetArrayItem(at(dump.get(), "channels"), 0), "points")), "value", c,
                 dumped->stdout_text());

    auto once = zebhost({"--once", "--seconds", "20"});
    EXPECT_EQ(once->wait_exit(patience), *c.once_reason ? 1 : 0) << once->stderr_text();
    EXPECT_EQ(status, std::optional<int>(*c.once_reason ? 1 : 0)) << dumped->stderr_text();
    if (*c.once_reason) {
        EXPECT_NE(once->stderr_text().find(c.once_reason), std::string::npos) << once->stderr_text();
        EXPECT_NE(dumped->stderr_text().find(c.once_reason), std::string::npos) << dumped->stderr_text();
    }
}

INSTANTIATE_TEST_SUITE_P(values, json_values, ::testing::ValuesIn(value_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
