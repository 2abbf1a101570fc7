// zebhost's diagnosis driven by byte streams and events at times the test
// sets: which problem each fault raises, what its line tells, that it is
// logged once when it starts and once when it clears.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>

#include "host/zebsys.h"
#include "tools/zebhost/answer_framing.hpp"
#include "tools/zebhost/diagnosis.hpp"

namespace {

using zebhost::diagnosis;

// ---- responses ------------------------------------------------------------------------------

std::string with_length(const std::string &status_line, const std::string &body,
                        const std::string &fields = "") {
    return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n" +
           body;
}
std::string ok(const std::string &body) {
    return with_length("HTTP/1.1 200 OK", body);
}
std::string chunked(const std::string &body, const std::string &fields = "") {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + fields + "\r\n" + size + "\r\n" + body +
           "\r\n0\r\n\r\n";
}
std::string cards(std::initializer_list<int> ids) {
    std::string out = "{\"result\":[";
    for (int id : ids)
        out += (out.back() == '[' ? "" : ",") + std::string("{\"card_id\":") + std::to_string(id) +
               ",\"x\":1.5,\"y\":2.5}";
    return out + "]}";
}
const std::string good_body = cards({101, 102});
// The first bytes of a gzip member: NUL bytes early, as nginx sends them.
const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56", 12);

// ---- scripts of events ----------------------------------------------------------------------

struct step {
    enum what { request, bytes, deliver, discard, plugin_line, connect_failed, connected, closed, tick } what;
    int64_t at;
    std::string data;
    int number = 0;
};
using script = std::vector<step>;

script operator+(script a, const script &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A request at `t` whose answer the plug-in frames and delivers 50 ms later.
script answered(int64_t t, const std::string &response) {
    return {{step::request, t, ""}, {step::bytes, t + 50, response}, {step::deliver, t + 50, response}};
}
// An answer the plug-in holds for its wait time, then throws away.
script thrown_away(int64_t t, const std::string &response) {
    return {{step::request, t, ""}, {step::bytes, t + 50, response}, {step::discard, t + 1050, response}};
}
// An answer the plug-in never frames.
script unframed(int64_t t, const std::string &response) {
    return {{step::request, t, ""}, {step::bytes, t + 50, response}, {step::tick, t + 1000, ""}};
}
script repeated(int times, script (*make)(int64_t, const std::string &), const std::string &response) {
    script out;
    for (int i = 0; i < times; ++i) out = out + make(1000 + 1000 * i, response);
    return out;
}

zebhost::channel_entry channel_with_cards(std::initializer_list<int> ids) {
    zebhost::channel_entry c;
    c.number = 1;
    c.server = "127.0.0.1:8080";
    int no = 1;
    for (int id : ids) {
        for (int axis : {1, 2}) {
            zebhost::yc_entry p;
            p.no = no;
            p.appno = static_cast<int16_t>(10 + no);
            p.card = id;
            p.axis = axis;
            c.telemetry.push_back(p);
            ++no;
        }
    }
    return c;
}

// The record of an answer as far as the diagnosis reads it: the head the
// framing of the channel's bytes found at its start, as the runner takes it.
zebhost::answer_record record_of(zebhost::answer_framing &framing, const std::string &response) {
    zebhost::answer_record r;
    r.head = framing.head_of(response);
    return r;
}

// A diagnosis with the framing of the channel's bytes that feeds it, as in the runner.
struct judged_channel {
    explicit judged_channel(const zebhost::channel_entry &c) : d(c) {}
    diagnosis d;
    zebhost::answer_framing framing;
    void play(const script &steps);
};

void judged_channel::play(const script &steps) {
    for (const step &s : steps) {
        switch (s.what) {
            case step::request:
                d.request_sent(s.at);
                break;
            case step::bytes:
                d.bytes_framed(framing.received(s.data), s.at);
                break;
            case step::deliver: {
                const zebhost::answer_record r = record_of(framing, s.data);
                std::string joined;
                d.answer_delivered(r, zebhost::body_of(s.data, r.head, &joined), s.at);
                break;
            }
            case step::discard:
                d.answer_discarded(record_of(framing, s.data), s.at);
                break;
            case step::plugin_line:
                d.plugin_line(ZEB_LOG_ERROR, s.data, s.at);
                break;
            case step::connect_failed:
                d.connect_failed(s.number, s.at);
                break;
            case step::connected:
                d.connected(s.at);
                break;
            case step::closed:
                d.closed(s.number, framing.closed(), s.at);
                break;
            case step::tick:
                d.tick(s.at);
                break;
        }
    }
}

std::set<std::string> active_kinds(const diagnosis &d) {
    std::set<std::string> out;
    for (const zebhost::problem &p : d.problems())
        if (p.active) out.insert(p.kind);
    return out;
}

// ---- which fault raises which problem -------------------------------------------------------

struct fault_case {
    const char *name;
    script steps;
    std::set<std::string> kinds;     // active at the end
    std::vector<std::string> words;  // in the line that started the first of them
    std::string current;             // the table's text
};

class diagnosis_faults : public ::testing::TestWithParam<fault_case> {};

TEST_P(diagnosis_faults, names_the_cause_in_one_warn_line) {
    const fault_case &c = GetParam();
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    d.connected(0);
    ch.play(c.steps);
    EXPECT_EQ(active_kinds(d), c.kinds);
    const std::vector<zebhost::diagnosis_line> lines = d.take_lines();
    ASSERT_EQ(lines.size(), c.kinds.size()) << "one line per problem that started";
    for (const auto &line : lines) {
        EXPECT_EQ(line.level, ZEB_LOG_WARN);
        EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
    }
    if (!lines.empty()) {
        for (const std::string &w : c.words)
            EXPECT_NE(lines[0].text.find(w), std::string::npos) << w << " in\n" << lines[0].text;
    }
    EXPECT_EQ(d.current(), c.current);
}

const std::string path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";
// A refused answer whose head and body come apart.
const std::string not_found_body = "<html><body><h1>No such path</h1> on thi...server</body></html>";
const std::string not_found_head =
    "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(not_found_body.size()) + "\r\n\r\n";
const std::string https_page =
    "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title></head>\r\n</html>\r\n";
const std::string https_head =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(https_page.size()) + "\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    cases, diagnosis_faults,
    ::testing::Values(
        fault_case{"good_answers", repeated(4, answered, ok(good_body)), {}, {}, "ok"},
        fault_case{"good_chunked_answers", repeated(4, answered, chunked(good_body)), {}, {}, "ok"},
        fault_case{"gzip_with_length",
                   answered(1000, with_length("HTTP/1.1 200 OK", gzip_bytes, "Content-Encoding: gzip\r\n")) +
                       script{{step::plugin_line, 1050, "uwb1,chanNo=1,httpclient_UWB_m,son解析失败"}},
                   {"compressed"},
                   {"Content-Encoding: gzip", "does not decode", "gzip off;", path},
                   "compressed answers"},
        fault_case{
            "gzip_chunked_never_framed",
            unframed(1000, chunked(gzip_bytes, "Content-Encoding: gzip\r\n")) +
                unframed(3100, chunked(gzip_bytes, "Content-Encoding: gzip\r\n")) +
                script{{step::plugin_line, 9000, "uwb1,chanNo=1,httpclient_UWB_m,rxBuf is full,clear buf"}},
            {"compressed"},
            {"chunked", "never even finds the end", "does not decode", "gzip off;"},
            "compressed answers"},
        fault_case{"http_1_0",
                   thrown_away(1000, with_length("HTTP/1.0 200 OK", good_body)),
                   {"http_1_0"},
                   {"HTTP/1.0", "HTTP/1.1 only", "400"},
                   "HTTP/1.0 server"},
        fault_case{"status_404",
                   thrown_away(1000, with_length("HTTP/1.1 404 Not Found", "{}")),
                   {"status_404"},
                   {"404", path, "parse_request error =404"},
                   "HTTP 404"},
        fault_case{"status_401",
                   thrown_away(1000, with_length("HTTP/1.1 401 Unauthorized", "")),
                   {"status_401"},
                   {"login", "its body is empty"},
                   "HTTP 401"},
        fault_case{"status_404_body_in_later_reads",
                   script{{step::request, 1000, ""},
                          {step::bytes, 1050, not_found_head},
                          {step::bytes, 1060, not_found_body.substr(0, 10)},
                          {step::bytes, 1070, not_found_body.substr(10)},
                          {step::discard, 2050, not_found_head + not_found_body}},
                   {"status_404"},
                   {"404", "its body begins \"<html><body><h1>No such path</h1> on thi...\""},
                   "HTTP 404"},
        fault_case{"status_404_closed_before_its_body",
                   script{{step::request, 1000, ""},
                          {step::bytes, 1050, not_found_head},
                          {step::closed, 1100, "", 0},
                          {step::discard, 1100, not_found_head}},
                   {"status_404", "closed_mid_answer"},
                   {"404", "the connection closed before its body came"},
                   "HTTP 404 (+1 more)"},
        fault_case{"https_page_in_a_later_read",
                   script{{step::request, 1000, ""},
                          {step::bytes, 1050, https_head},
                          {step::bytes, 1060, https_page},
                          {step::discard, 2050, https_head + https_page}},
                   {"https"},
                   {"speaks HTTPS on this port", "use the server's HTTP port"},
                   "HTTPS port"},
        fault_case{"status_403",
                   thrown_away(1000, with_length("HTTP/1.1 403 Forbidden", "")),
                   {"status_403"},
                   {"login", path},
                   "HTTP 403"},
        fault_case{"status_503",
                   thrown_away(1000, with_length("HTTP/1.1 503 Busy", "{}")),
                   {"status_503"},
                   {"fault of its own"},
                   "HTTP 503"},
        fault_case{"no_answer_after_the_window",
                   script{{step::request, 1000, ""}, {step::tick, 3000, ""}, {step::tick, 3001, ""}},
                   {"no_answer"},
                   {"2000 ms", path},
                   "no answer in 2 s"},
        fault_case{"no_problem_at_the_window_edge",
                   script{{step::request, 1000, ""}, {step::tick, 3000, ""}},
                   {},
                   {},
                   "ok"},
        fault_case{"late_answer",
                   answered(1000, ok(good_body)) + script{{step::request, 3000, ""},
                                                          {step::bytes, 5500, ok(good_body)},
                                                          {step::deliver, 5500, ok(good_body)}},
                   {"no_answer"},
                   {"2.5 s", "2000 ms"},
                   "answers too slow"},
        fault_case{"refused",
                   script{{step::connect_failed, 1000, "", ECONNREFUSED},
                          {step::connect_failed, 2000, "", ECONNREFUSED}},
                   {"refused"},
                   {"127.0.0.1:8080", "refused", "\"server\""},
                   "connection refused"},
        fault_case{"unreachable",
                   script{{step::connect_failed, 1000, "", EHOSTUNREACH}},
                   {"unreachable"},
                   {"127.0.0.1:8080"},
                   "host unreachable"},
        fault_case{"connect_timed_out",
                   script{{step::connect_failed, 1000, "", ETIMEDOUT}},
                   {"connect_timeout"},
                   {"firewall"},
                   "connect timed out"},
        fault_case{"closed_mid_answer",
                   script{{step::request, 1000, ""},
                          {step::bytes, 1050, ok(good_body).substr(0, ok(good_body).size() - 10)},
                          {step::closed, 1060, "", 0}},
                   {"closed_mid_answer"},
                   {"middle of an answer", "lost", "next"},
                   "closed mid-answer"},
        fault_case{"reset_mid_answer",
                   script{{step::request, 1000, ""},
                          {step::bytes, 1050, "HTTP/1.1 200 OK\r\nContent-"},
                          {step::closed, 1060, "", ECONNRESET}},
                   {"reset"},
                   {"reset", "middle of an answer", "next"},
                   "connection reset"},
        fault_case{"closed_without_answer",
                   script{{step::request, 1000, ""}, {step::closed, 1060, "", 0}},
                   {"closed_no_answer"},
                   {"without answering", path},
                   "closed, no answer"},
        fault_case{"close_announced_by_the_last_answer",
                   answered(1000, with_length("HTTP/1.1 200 OK", good_body, "Connection: close\r\n")) +
                       script{{step::request, 1100, ""}, {step::closed, 1110, "", 0}},
                   {},
                   {},
                   "ok"},
        fault_case{"idle_close_after_an_answer",
                   answered(1000, ok(good_body)) + script{{step::closed, 9000, "", 0}},
                   {},
                   {},
                   "ok"},
        fault_case{"http_1_0_body_to_the_close",
                   script{{step::request, 1000, ""},
                          {step::bytes, 1050, "HTTP/1.0 200 OK\r\n\r\n" + good_body},
                          {step::closed, 1060, "", 0},
                          {step::discard, 1060, "HTTP/1.0 200 OK\r\n\r\n" + good_body}},
                   {"http_1_0"},
                   {"HTTP/1.0"},
                   "HTTP/1.0 server"},
        fault_case{"unmapped_card",
                   answered(1000, ok(cards({101, 102, 999, 998}))),
                   {"unmapped_cards"},
                   {"2 cards", "999, 998"},
                   "unmapped cards"},
        fault_case{"mapped_card_missing_three_times",
                   repeated(3, answered, ok(cards({101}))),
                   {"missing_cards"},
                   {"102 (points 3, 4)", "last 3 answers", "server sends 101"},
                   "mapped cards missing"},
        fault_case{"mapped_card_missing_twice", repeated(2, answered, ok(cards({101}))), {}, {}, "ok"},
        fault_case{
            "mapped_cards_without_a_coordinate_are_skipped_not_missing",
            repeated(3, answered,
                     ok(R"({"result":[{"card_id":101,"x":1},{"card_id":102,"Y":2},{"card_id":999}]})")),
            {"skipped_cards"},
            {"card 101 has no y; card 102 has no x", "plug-in skips", "send x and y"},
            "cards without x or y"},
        fault_case{
            "coordinate_as_string",
            answered(1000, ok(R"({"result":[{"card_id":101,"x":"1.5","y":2},{"card_id":102,"x":1,"y":2}]})")),
            {"not_numbers"},
            {"card 101: x \"1.5\" is a string", "writes 0"},
            "values not numbers"},
        fault_case{
            "card_id_as_string",
            answered(1000, ok(R"({"result":[{"card_id":"101","x":1,"y":2},{"card_id":102,"x":1,"y":2}]})")),
            {"not_numbers", "unmapped_cards"},
            {"card_id \"101\" is a string", "takes card 0"},
            "values not numbers (+1 more)"},
        fault_case{"html_page",
                   answered(1000, ok("<html><body>\r\nHello</body></html>")) +
                       script{{step::plugin_line, 1050, "uwb1,chanNo=1,httpclient_UWB_m,son解析失败"}},
                   {"not_json"},
                   {"not JSON", "<html><body>\\r\\nHello", path},
                   "answer not JSON"},
        fault_case{"no_result",
                   answered(1000, ok(R"({"code":1,"data":[]})")),
                   {"no_result"},
                   {"\"result\"", "members code, data"},
                   "no \"result\""},
        fault_case{"too_large_with_length",
                   unframed(1000, "HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n{\"result\":["),
                   {"too_large"},
                   {"150043 bytes", "102400"},
                   "answer too large"},
        fault_case{"too_large_chunked",
                   unframed(1000, chunked(std::string(110000, ' ') + good_body)),
                   {"too_large"},
                   {"over 102400 bytes"},
                   "answer too large"},
        fault_case{
            "receive_buffer_full",
            script{{step::plugin_line, 1000, "uwb1,chanNo=1,httpclient_UWB_m,rxBuf is full,clear buf"}},
            {"too_large"},
            {"102400"},
            "receive buffer full"},
        fault_case{"not_http",
                   unframed(1000, "SSH-2.0-OpenSSH_9.2\r\n"),
                   {"not_http"},
                   {"SSH-2.0-OpenSSH_9.2\\r\\n"},
                   "not HTTP"},
        fault_case{"content_length_in_lower_case",
                   unframed(1000, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"),
                   {"length_spelling"},
                   {"Content-Length:"},
                   "Content-Length spelling"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- one line when a problem starts and one when it clears ----------------------------------

struct clearing_case {
    const char *name;
    script fault;
    script remedy;
    std::string kind;
};

class diagnosis_clearing : public ::testing::TestWithParam<clearing_case> {};

TEST_P(diagnosis_clearing, logs_the_start_and_the_end_once) {
    const clearing_case &c = GetParam();
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    ch.play(c.fault);
    std::vector<zebhost::diagnosis_line> lines = d.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(d.problems().size(), 1u);
    const zebhost::problem p = d.problems()[0];
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_TRUE(p.active);
    EXPECT_GE(p.count, 2u) << "the fault comes more than once";
    // The line names the problem it starts, for the events handed on with it.
    EXPECT_EQ(lines[0].kind, c.kind);
    EXPECT_TRUE(lines[0].start);

    ch.play(c.remedy);
    // Clearing waits until the problem has stayed away a while.
    const int64_t fixed_at = c.remedy.back().at;
    if (c.kind != "refused") {
        d.tick(fixed_at + diagnosis::settle_ms - 1);
        EXPECT_TRUE(d.take_lines().empty());
        EXPECT_TRUE(d.problems()[0].active);
    }
    d.tick(fixed_at + diagnosis::settle_ms + 100);
    lines = d.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ZEB_LOG_WARN);
    EXPECT_EQ(lines[0].text, "cleared: " + p.brief + " (seen " + std::to_string(p.count) + " times)");
    EXPECT_EQ(lines[0].kind, c.kind);
    EXPECT_FALSE(lines[0].start);
    EXPECT_FALSE(d.problems()[0].active);
    EXPECT_EQ(d.problems()[0].count, p.count) << "the problem stays listed with its count";
    EXPECT_EQ(d.current(), "ok");
}

const std::string gzip_answer = with_length("HTTP/1.1 200 OK", gzip_bytes, "Content-Encoding: gzip\r\n");

INSTANTIATE_TEST_SUITE_P(
    cases, diagnosis_clearing,
    ::testing::Values(
        clearing_case{"compressed", repeated(5, answered, gzip_answer), answered(9000, ok(good_body)),
                      "compressed"},
        clearing_case{"status", repeated(3, thrown_away, with_length("HTTP/1.1 503 Busy", "")),
                      answered(9000, ok(good_body)), "status_503"},
        clearing_case{"refused",
                      script{{step::connect_failed, 1000, "", ECONNREFUSED},
                             {step::connect_failed, 2000, "", ECONNREFUSED}},
                      script{{step::connected, 3000, ""}}, "refused"},
        clearing_case{"closed_mid_answer",
                      script{{step::request, 1000, ""},
                             {step::bytes, 1050, "HTTP/1.1 200 OK\r\nContent-Len"},
                             {step::closed, 1060, "", 0},
                             {step::connected, 1100, ""},
                             {step::request, 1200, ""},
                             {step::bytes, 1250, "HTTP/1.1 200 OK\r\n"},
                             {step::closed, 1260, "", 0}},
                      answered(9000, ok(good_body)), "closed_mid_answer"},
        clearing_case{
            "not_numbers",
            repeated(2, answered,
                     ok(R"({"result":[{"card_id":101,"x":1,"y":"2"},{"card_id":102,"x":1,"y":2}]})")),
            answered(9000, ok(good_body)), "not_numbers"},
        clearing_case{"unmapped", repeated(2, answered, ok(cards({101, 102, 7}))),
                      answered(9000, ok(good_body)), "unmapped_cards"},
        clearing_case{"missing", repeated(4, answered, ok(cards({101}))), answered(9000, ok(good_body)),
                      "missing_cards"},
        clearing_case{"no_answer",
                      script{{step::request, 1000, ""},
                             {step::tick, 3500, ""},
                             {step::bytes, 3600, ok(good_body)},
                             {step::deliver, 3600, ok(good_body)},
                             {step::request, 4000, ""},
                             {step::tick, 6500, ""},
                             {step::bytes, 6600, ok(good_body)},
                             {step::deliver, 6600, ok(good_body)}},
                      answered(9000, ok(good_body)), "no_answer"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(diagnosis, a_problem_that_comes_back_after_it_cleared_starts_again) {
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    ch.play(answered(1000, gzip_answer) + answered(2000, ok(good_body)) +
            script{{step::tick, 2100 + diagnosis::settle_ms, ""}} + answered(20000, gzip_answer));
    const auto lines = d.take_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, lines[2].text);
    EXPECT_EQ(lines[1].text.rfind("cleared: ", 0), 0u);
    EXPECT_EQ(d.problems()[0].count, 2u);
    EXPECT_EQ(d.problems()[0].first_ms, 1050);
    EXPECT_EQ(d.problems()[0].last_ms, 20050);
}

TEST(diagnosis, a_refused_answer_dates_from_its_status_line_though_its_body_comes_later) {
    judged_channel ch(channel_with_cards({101, 102}));
    ch.play(script{{step::request, 1000, ""},
                   {step::bytes, 1050, not_found_head},
                   {step::bytes, 1900, not_found_body},
                   {step::discard, 1900, not_found_head + not_found_body},
                   {step::request, 3000, ""},
                   {step::bytes, 3050, not_found_head},
                   {step::bytes, 3700, not_found_body},
                   {step::discard, 3700, not_found_head + not_found_body}});
    ASSERT_EQ(ch.d.problems().size(), 1u);
    EXPECT_EQ(ch.d.problems()[0].first_ms, 1050);
    EXPECT_EQ(ch.d.problems()[0].last_ms, 3050);
}

TEST(diagnosis, a_server_that_fails_every_other_answer_gives_one_start_line_and_one_clear_line) {
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    script flapping;
    for (int64_t at = 1000; at < 9000; at += 2000)
        flapping = flapping + answered(at, gzip_answer) + answered(at + 1000, ok(good_body)) +
                   script{{step::tick, at + 1500, ""}};
    ch.play(flapping);
    ASSERT_EQ(d.take_lines().size(), 1u);
    EXPECT_EQ(d.problems()[0].count, 4u);
    EXPECT_TRUE(d.problems()[0].active);
    d.tick(8050 + diagnosis::settle_ms);
    const auto lines = d.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind("cleared: ", 0), 0u);
}

// A clearing that each good answer started afresh would never end here.
TEST(diagnosis, a_problem_clears_while_good_answers_keep_coming_every_second) {
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    script steady_good = answered(1000, gzip_answer);
    for (int64_t at = 2000; at <= 16000; at += 1000)
        steady_good = steady_good + answered(at, ok(good_body)) + script{{step::tick, at + 100, ""}};
    ch.play(steady_good);
    const auto lines = d.take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text.rfind("cleared: ", 0), 0u);
    EXPECT_FALSE(d.problems()[0].active);
}

// ---- the status point says normal while no mapped value comes -------------------------------

struct no_values_case {
    const char *name;
    bool status_normal;
    std::vector<std::string> answers;  // "unmapped", "good", "404", one a second from 1 s on
    int64_t until_ms;                  // the last pass
    std::string words;                 // in the problem's line; empty: no problem
};

void PrintTo(const no_values_case &c, std::ostream *os) {
    *os << c.name;
}

class diagnosis_no_values : public ::testing::TestWithParam<no_values_case> {};

TEST_P(diagnosis_no_values, is_a_problem_after_three_answers_or_30_s) {
    const no_values_case &c = GetParam();
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    d.status_shown(c.status_normal, 0);
    int64_t at = 1000;
    for (const std::string &a : c.answers) {
        zebhost::answer_record r;
        r.taken = a != "404";
        r.head.status = a == "404" ? 404 : 200;
        r.cards = a == "404" ? 0 : 2;
        if (a == "good") r.points.push_back({1, 11, 101, 1, 1.5f, true});
        d.answer_finished(r, at);
        d.status_shown(c.status_normal, at);
        at += 1000;
    }
    d.status_shown(c.status_normal, c.until_ms);
    std::string line;
    for (const zebhost::diagnosis_line &l : d.take_lines())
        if (l.kind == "no_values") line = l.text;
    if (c.words.empty()) {
        EXPECT_EQ(line, "");
        EXPECT_FALSE(d.values_missing());
    } else {
        EXPECT_NE(line.find(c.words), std::string::npos) << line;
        EXPECT_TRUE(d.values_missing());
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, diagnosis_no_values,
    ::testing::Values(
        no_values_case{
            "three_answers_of_unmapped_cards",
            true,
            {"good", "unmapped", "404", "unmapped"},
            4000,
            "in 3 answers (2.0 s): the last 3 answers were: 2 cards, none mapped; status 404, thrown away; 2 "
            "cards, none mapped"},
        no_values_case{"two_are_not_enough", true, {"unmapped", "unmapped"}, 2000, ""},
        no_values_case{"a_good_answer_starts_the_count_again",
                       true,
                       {"unmapped", "unmapped", "good", "unmapped"},
                       4000,
                       ""},
        no_values_case{"30_s_without_an_answer", true, {}, 30000, "no answer was taken in 30.0 s"},
        no_values_case{
            "not_while_the_status_says_abnormal", false, {"unmapped", "unmapped", "unmapped"}, 40000, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(diagnosis, the_table_names_the_problem_that_stops_every_answer_first) {
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    ch.play(answered(1000, ok(cards({101, 102, 5}))) +
            script{{step::closed, 1500, "", 0}, {step::connect_failed, 2000, "", ECONNREFUSED}});
    EXPECT_EQ(d.current(), "connection refused (+1 more)");
    d.connected(3000);
    EXPECT_EQ(d.current(), "unmapped cards");
}

TEST(diagnosis, server_text_in_a_line_is_escaped) {
    zebhost::channel_entry c = channel_with_cards({101});
    c.server = "bad\nhost\x1b:80";
    judged_channel ch(c);
    diagnosis &d = ch.d;
    d.connect_failed(ECONNREFUSED, 1000);
    const auto lines = d.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("bad\\nhost\\x1b:80"), std::string::npos) << lines[0].text;
}

TEST(diagnosis, a_point_without_appno_maps_no_card) {
    zebhost::channel_entry c = channel_with_cards({101});
    zebhost::yc_entry idle;
    idle.no = 9;
    idle.card = 555;
    c.telemetry.push_back(idle);  // appno -1: the plug-in leaves it out of its map
    judged_channel ch(c);
    diagnosis &d = ch.d;
    ch.play(repeated(3, answered, ok(cards({101}))));
    EXPECT_EQ(active_kinds(d), std::set<std::string>{});
}

// ---- times ----------------------------------------------------------------------------------

struct zone_case {
    const char *tz;
    int64_t ms;
    const char *text;
};

class diagnosis_time : public ::testing::TestWithParam<zone_case> {};

TEST_P(diagnosis_time, is_iso_8601_with_the_offset) {
    const char *old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", GetParam().tz, 1);
    tzset();
    EXPECT_EQ(zebhost::iso_time(GetParam().ms), GetParam().text);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

INSTANTIATE_TEST_SUITE_P(cases, diagnosis_time,
                         ::testing::Values(zone_case{"UTC0", 1250, "1970-01-01T00:00:01.250+00:00"},
                                           zone_case{"CST-8", 1714564800007, "2024-05-01T20:00:00.007+08:00"},
                                           zone_case{"NST+3:30", 0, "1969-12-31T20:30:00.000-03:30"}));

}  // namespace
