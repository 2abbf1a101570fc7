// zebhost's diagnosis driven by byte streams and events at times the test
// sets: which problem each fault raises, what its line tells, that it is
// logged once when it starts and once when it clears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "host/zebsys.h"
#include "support/time_zone.hpp"
#include "tools/zebhost/judge/diagnosis.hpp"
#include "tools/zebhost/records/answer_framing.hpp"

namespace {

using zebhost::diagnosis;

// ---- responses ------------------------------------------------------------------------------

std::string with_length(const std::string &status_line, const std::string &body,
                        const std::string &fields = "") {
    // The length is counted from the body itself, so an empty body or one with NUL bytes gets a
    // true Content-Length; good_body gives "Content-Length: 76". `fields` goes in unchanged in
    // front of the blank line that ends the head. Each field passed must therefore bring its own
    // "\r\n"; without it the blank line would be lost and the head would run on into the body.
    return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n" +
           body;
}
// Takes a body, not a response. Scripts that need another status, a further field or a broken
// length go through with_length or spell the head out.
std::string ok(const std::string &body) {
    return with_length("HTTP/1.1 200 OK", body);
}
// Builds one chunk that holds the whole body, then the last chunk of size 0. The size line is
// hexadecimal, as chunked coding wants it: the 76 bytes of good_body are announced as "4c". An
// empty body does not work here, because its own size line "0" would already end the answer and
// leave a second "0" chunk behind it. That is why empty_chunked further down is written out by
// hand.
std::string chunked(const std::string &body, const std::string &fields = "") {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + fields + "\r\n" + size + "\r\n" + body +
           "\r\n0\r\n\r\n";
}
std::string cards(std::initializer_list<int> ids) {
    std::string out = "{\"result\":[";
    // A comma is set before each card but the first, told by whether the text still ends in '['.
    // An empty list therefore gives {"result":[]}, which is valid JSON with no cards. The
    // positions are the same for each card and each call, so answers built here differ only in
    // which cards they hold.
    for (int id : ids)
        out += (out.back() == '[' ? "" : ",") + std::string("{\"card_id\":") + std::to_string(id) +
               ",\"x\":1.5,\"y\":2.5}";
    return out + "]}";
}
// Holds exactly the two cards that the default channel of these tests maps, both with numeric x
// and y. An answer with this body raises no problem of its own, so scripts use it both as the
// healthy case and as the remedy that lets an earlier problem clear. Changing the ids here would
// turn it into an answer with unmapped and missing cards.
const std::string good_body = cards({101, 102});
// The first bytes of a gzip member: NUL bytes early, as nginx sends them.
const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56", 12);

// gzip_bytes is built with its length of 12 because a plain C string would end at the first NUL,
// after three bytes. The Content-Length made from it is therefore true: the answer can be framed
// without trouble, and what is wrong with it is the coding of its body alone.
const std::string gzip_answer = with_length("HTTP/1.1 200 OK", gzip_bytes, "Content-Encoding: gzip\r\n");

// ---- scripts of events ----------------------------------------------------------------------

struct step {
    // Names the call that judged_channel::play makes for a step. A new kind needs a case in that
    // switch too, and a note on which of the fields below it reads, because the fields are shared
    // by kinds that use them differently.
    enum what {
        request,
        bytes,
        deliver,
        discard,
        plugin_line,
        connect_failed,
        resolve_failed,
        connected,
        closed,
        tick,
        status,    // number: 1 when the status point shows comm normal
        finished,  // data: "good" when the answer wrote a mapped value from a number
        wrote,     // an answer whose pass made `points`
    } what;
    // Milliseconds on the test's own clock. Nothing sorts the steps or waits: play hands them on
    // in the order of the vector with the time written here, so a script has to be written in the
    // order in which it is meant to happen.
    int64_t at;
    // What this holds depends on the kind: raw bytes for `bytes`, the whole response for `deliver`
    // and `discard`, the text of the plug-in's log line for `plugin_line`, and the resolver's
    // message for `resolve_failed`. Kinds such as `request`, `tick` and `connected` leave it
    // empty, and play ignores it for them.
    std::string data;
    // An errno value for `connect_failed` and `closed`, where 0 on a close stands for an orderly
    // end of the connection. For `status` it is a flag. The default lets scripts leave it off for
    // the other kinds.
    int number = 0;
    // Read by `wrote` alone. It comes last and has a default, so that the short form {kind, time,
    // data} goes on compiling for the other steps.
    std::vector<zebhost::point_write> points = {};
};
using script = std::vector<step>;

// Scripts are joined in playing order, with no change to their times: the right one does not start
// after the left one by itself. `a` is taken by value and grown, so both scripts handed in stay as
// they were and the shared constants can be used again in other cases.
script operator+(script a, const script &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A request at `t` whose answer the plug-in frames and delivers 50 ms later.
script answered(int64_t t, const std::string &response) {
    // The bytes and the delivery carry the same time, 50 ms after the request and so far inside
    // the response window. The order of the two matters, because the delivery asks the framing for
    // a head that it can only know from the bytes before it. A fault seen in the answer to a
    // request at 1000 is thus dated 1050.
    return {{step::request, t, ""}, {step::bytes, t + 50, response}, {step::deliver, t + 50, response}};
}
// An answer the plug-in holds for its wait time, then throws away.
script thrown_away(int64_t t, const std::string &response) {
    // The discard comes 1000 ms after the bytes. A problem that is raised from the status line is
    // therefore dated t + 50, while one that needed the discard to be seen would be dated t +
    // 1050; the tests that check times rely on this difference.
    return {{step::request, t, ""}, {step::bytes, t + 50, response}, {step::discard, t + 1050, response}};
}
// An answer the plug-in never frames.
script unframed(int64_t t, const std::string &response) {
    // Neither a delivery nor a discard follows, so the diagnosis has just the framed bytes to
    // judge by. The tick falls 1000 ms after the request, still within the 2000 ms window, so a
    // case that fails here does so for its bytes and not for lateness.
    return {{step::request, t, ""}, {step::bytes, t + 50, response}, {step::tick, t + 1000, ""}};
}
// `make` is one of the builders above, such as answered or unframed. The answers start at 1000,
// 2000, 3000 and so on. That spacing is wide enough for each of them to be read: once a channel
// runs well, the diagnosis reads an answer again only a full second after the last one it read.
script repeated(int times, script (*make)(int64_t, const std::string &), const std::string &response) {
    script out;
    for (int i = 0; i < times; ++i) out = out + make(1000 + 1000 * i, response);
    return out;
}

// Each card takes two points in a row, x first and then y, numbered from 1: card 101 gets points 1
// and 2, card 102 gets 3 and 4, and a sixth card gets 11 and 12. The expected texts quote these
// numbers, for example "102 (points 3, 4)", so a change in the numbering breaks them.
zebhost::channel_entry channel_with_cards(const std::vector<int> &ids) {
    zebhost::channel_entry c;
    c.number = 1;
    c.server = "127.0.0.1:8080";
    int no = 1;
    for (int id : ids) {
        for (int axis : {1, 2}) {
            zebhost::yc_entry p;
            p.no = no;
            // Gives the point an application number well away from its own number, so the two
            // cannot be mistaken for each other without a test noticing. It also has to be set at
            // all: a point left at the default of -1 counts as not mapped, as a test near the end
            // shows.
            p.appno = static_cast<int16_t>(10 + no);
            p.card = id;
            p.axis = axis;
            c.telemetry.push_back(p);
            ++no;
        }
    }
    return c;
}

// A card's position in an answer, as the plug-in writes it.
struct card_at {
    int card;
    float x, y;
};
// An answer's writes on a channel_with_cards(mapped), in the cards' order:
// the k-th mapped card's x into point 2k+1, its y into 2k+2.
script wrote(int64_t t, const std::vector<card_at> &cards, const std::vector<int> &mapped = {101, 102}) {
    std::vector<zebhost::point_write> points;
    for (const card_at &c : cards) {
        // The card's place in `mapped` decides which points it writes, so a card listed twice
        // writes the same two points twice. That is how the repeated card cases are made. A card
        // that is not in `mapped` gets the place after the last one: with the default map, card
        // 103 lands at k = 2, on points 5 and 6, which are the points it has in a channel that
        // maps 101, 102 and 103. A second such card would land on those points as well.
        const auto k = static_cast<int32_t>(std::find(mapped.begin(), mapped.end(), c.card) - mapped.begin());
        // Follows the numbering of channel_with_cards, with the application number ten above the
        // point number. For card 102, k is 1, so x goes to point 3 with 13 and y to point 4 with
        // 14. The final `true` marks a value that came from a real number, as opposed to a 0
        // written in place of something else.
        points.push_back({2 * k + 1, static_cast<int32_t>(11 + 2 * k), c.card, 1, c.x, true});
        points.push_back({2 * k + 2, static_cast<int32_t>(12 + 2 * k), c.card, 2, c.y, true});
    }
    return {{step::wrote, t, "", 0, points}};
}
// `answers` answers with the same positions, the first at `from`, the last `span` ms after it.
script unchanged(int answers, int64_t from, int64_t span, const std::vector<card_at> &cards) {
    script out;
    // Spreads the answers evenly with the first and last exactly on the ends of the span. Five
    // answers over 60000 ms come at 0, 15000, 30000, 45000 and 60000; over 59999 ms the inner ones
    // are rounded down, yet the last still falls on 59999. The std::max keeps a single answer from
    // dividing by zero.
    for (int i = 0; i < answers; ++i) out = out + wrote(from + span * i / std::max(1, answers - 1), cards);
    return out;
}

// The record of an answer as far as the diagnosis reads it: the head the
// framing of the channel's bytes found at its start, as the runner takes it.
zebhost::answer_record record_of(zebhost::answer_framing &framing, const std::string &response) {
    zebhost::answer_record r;
    // The head is asked of the same framing object that received the bytes, so those bytes have to
    // be played first. Other fields of the record keep their defaults. A response that does not
    // begin with a head the framing found gives a record without one, which one of the edge cases
    // uses on purpose.
    r.head = framing.head_of(response);
    return r;
}

// A diagnosis with the framing of the channel's bytes that feeds it, as in the runner.
struct judged_channel {
    // The diagnosis is made for this one channel alone. Tests that need the other channels of the
    // site use the constructor with two arguments instead and feed the diagnosis themselves.
    explicit judged_channel(const zebhost::channel_entry &c) : d(c) {}
    diagnosis d;
    // Carries the state of the byte stream from step to step, so that a head in one read and its
    // body in the next are joined. It must be the same object for all the steps of a script; a
    // fresh one for each step would lose half answers and with them the cases about closes in the
    // middle of an answer.
    zebhost::answer_framing framing;
    void play(const script &steps);
};

// Turns each step into the matching call on the diagnosis. State stays in the object between
// calls, so a test may play a fault, look at the result and then play its remedy. No case adds a
// tick or a connect of its own: if a script needs time to pass or a connection to open, it has to
// say so.
void judged_channel::play(const script &steps) {
    for (const step &s : steps) {
        switch (s.what) {
            case step::request:
                d.request_sent(s.at);
                break;
            case step::bytes:
                // The bytes go through the framing first, and the diagnosis is given what the
                // framing made of them together with the time of this read. It does not see the
                // raw bytes on this path, so a fault of framing shows up here exactly as it would
                // for a running channel.
                d.bytes_framed(framing.received(s.data), s.at);
                break;
            case step::deliver: {
                const zebhost::answer_record r = record_of(framing, s.data);
                // Declared ahead of the call so that it outlives it: if body_of puts the joined
                // body here, the body must still be there while answer_delivered reads it.
                std::string joined;
                d.answer_delivered(r, zebhost::body_of(s.data, r.head, &joined), s.at);
                break;
            }
            case step::discard:
                // No body is passed on here, unlike for a delivery. Whatever a line says about the
                // body of a refused answer must therefore come from the bytes that were framed
                // before, which is why scripts play the bytes of an answer ahead of its discard.
                d.answer_discarded(record_of(framing, s.data), s.at);
                break;
            case step::plugin_line:
                // Each plug-in line is played at error level. No test here varies the level; what
                // tells the lines apart is their text.
                d.plugin_line(ZEB_LOG_ERROR, s.data, s.at);
                break;
            case step::connect_failed:
                d.connect_failed(s.number, s.at);
                break;
            case step::resolve_failed:
                d.resolve_failed(s.data, s.at);
                break;
            case step::connected:
                d.connected(s.at);
                break;
            case step::closed:
                // The framing is closed along with the connection and what it returns goes to the
                // diagnosis in the same call. The diagnosis needs both: the error number says how
                // the connection ended, and the framing says whether an answer was cut short by
                // it.
                d.closed(s.number, framing.closed(), s.at);
                break;
            case step::tick:
                d.tick(s.at);
                break;
            case step::status:
                d.status_shown(s.number != 0, s.at);
                break;
            case step::finished: {
                zebhost::answer_record r;
                // The record claims two cards whatever the data says, and gets a written point
                // only for "good". Other words, such as "unmapped" or an empty string, all mean
                // the same: cards came, and none of them led to a value.
                r.cards = 2;
                if (s.data == "good") r.points.push_back({1, 11, 101, 1, 1.5f, true});
                d.answer_finished(r, s.at);
                break;
            }
            case step::wrote: {
                zebhost::answer_record r;
                r.points = s.points;
                // Each card makes two writes in wrote(), one for x and one for y, so half the
                // number of points is the number of cards. A card that comes twice is counted
                // twice. A script that built an odd number of points would be rounded down.
                r.cards = static_cast<uint32_t>(s.points.size() / 2);
                d.answer_finished(r, s.at);
                break;
            }
        }
    }
}

// Problems that have cleared stay in the diagnosis's list with their count, so they have to be
// filtered out by `active`. A set is returned so that the cases need not care about the order in
// which the problems arose, and an empty set means that the channel is healthy.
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

// GoogleTest finds this by the type of the parameter and prints the name when a case fails.
// Without it the report would show the bytes of the struct, which say nothing about the case. The
// other case types of this file have one for the same reason.
void PrintTo(const fault_case &c, std::ostream *os) {
    *os << c.name;
}

class diagnosis_faults : public ::testing::TestWithParam<fault_case> {};

// Plays a case and compares four things: the set of active problems, the number of log lines, the
// form of the lines, and the table's text. As the number of lines has to equal the number of
// active problems, a fault that repeats may not log again, and a problem may not start and clear
// on the way without being noticed.
TEST_P(diagnosis_faults, names_the_cause_in_one_warn_line) {
    const fault_case &c = GetParam();
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    // Opens the connection at 0, ahead of the first step at 1000, so that the requests in the
    // scripts go out on a connection the diagnosis knows to be open.
    d.connected(0);
    ch.play(c.steps);
    EXPECT_EQ(active_kinds(d), c.kinds);
    const std::vector<zebhost::diagnosis_line> lines = d.take_lines();
    // An ASSERT, so that the test stops here when the counts differ and the checks below do not
    // read a line that belongs to another problem.
    ASSERT_EQ(lines.size(), c.kinds.size()) << "one line per problem that started";
    for (const auto &line : lines) {
        EXPECT_EQ(line.level, ZEB_LOG_WARN);
        // A problem must stay one line in the log even when it quotes text of the server. The
        // html_page case has a line break within the bytes it quotes, and expects it written out
        // as the characters \r\n instead.
        EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
    }
    // Healthy cases leave no line at all, so lines[0] is read only when there is one.
    if (!lines.empty()) {
        for (const std::string &w : c.words)
            EXPECT_NE(lines[0].text.find(w), std::string::npos) << w << " in\n" << lines[0].text;
    }
    EXPECT_EQ(d.current(), c.current);
}

// The request path that the lines are expected to name. channel_with_cards sets none, so the cases
// check the path that is used when a channel gives none of its own.
const std::string path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";
// A refused answer whose head and body come apart.
const std::string not_found_body = "<html><body><h1>No such path</h1> on thi...server</body></html>";
// Kept apart from the body so that a script can play them as two reads, or close the connection
// between them. The Content-Length is true for the whole body. Of that body a line quotes 40
// bytes: 12 for the two opening tags, 4 for the heading tag, 12 for "No such path", 5 for its end
// tag and 7 for " on thi".
const std::string not_found_head =
    "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(not_found_body.size()) + "\r\n\r\n";
const std::string https_page =
    "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title></head>\r\n</html>\r\n";
// A 400 alone does not name an HTTPS port; the text in the page does. That text ends 70 bytes into
// the page, within the 120 bytes that are searched. With the head and the page in separate reads,
// the diagnosis has to wait for the body before it can say which of the two problems this is.
const std::string https_head =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(https_page.size()) + "\r\n\r\n";

// Covers the faults one by one, each with its line and its table text. Some numbers come from the
// scripts: a request at 1000 is still in time at a tick of 3000 and late at 3001, a request at
// 3000 answered at 5500 took 2.5 s, and a head of 43 bytes with a length of 150000 makes the
// 150043 bytes in the text. The last argument turns `name` into the test's name, so names must be
// unique within the suite and hold only letters, digits and underscores.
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
        // cJSON counts an object's members as cards too; only one without cards loses them.
        fault_case{"result_an_empty_object",
                   answered(1000, ok(R"({"result":{}})")),
                   {"result_not_list"},
                   {"the \"result\" of answers from 127.0.0.1:8080 is an empty object, not a list: the "
                    "plug-in reads cards only from a list"},
                   "\"result\" not a list"},
        fault_case{"result_null",
                   answered(1000, ok(R"({"result":null})")),
                   {"result_not_list"},
                   {"is null, not a list"},
                   "\"result\" not a list"},
        fault_case{"result_an_object_that_holds_the_list",
                   answered(1000, ok(R"({"result":{"list":[],"total":0}})")),
                   {"result_not_list"},
                   {"is an object (members list, total), not a list"},
                   "\"result\" not a list"},
        fault_case{"result_a_string",
                   answered(1000, ok(R"({"result":"none"})")),
                   {"result_not_list"},
                   {"is a string (\"none\"), not a list"},
                   "\"result\" not a list"},
        fault_case{
            "result_an_object_of_cards_is_read_as_the_plug_in_reads_it",
            repeated(3, answered,
                     ok(R"({"result":{"a":{"card_id":101,"x":1,"y":2},"b":{"card_id":102,"x":1,"y":2}}})")),
            {},
            {},
            "ok"},
        fault_case{"result_an_empty_list_is_no_shape_fault",
                   repeated(2, answered, ok(R"({"result":[]})")),
                   {},
                   {},
                   "ok"},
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
        fault_case{"content_length_with_a_blank_before_the_colon",
                   unframed(1000, "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\n{}"),
                   {"length_misread"},
                   {"a length of 2 bytes", "finds no length", "send \"Content-Length: 2\""},
                   "Content-Length misread"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- each rule at its edge: the last value taken beside the first refused ------------------

struct edge_case {
    const char *name;
    script steps;
    std::set<std::string> kinds;  // active at the end
    // When this is empty the test stops after comparing the kinds, and words, not_words and count
    // are not looked at. A row that fills any of those must therefore name its problem here.
    std::string about = {};       // the problem whose text and count are read
    std::vector<std::string> words = {};
    // Texts that must be missing, used for the item just past a limit. When a sixth card is to be
    // counted and not named, its id stands here; without that, a line that named it as well would
    // still pass the check for the wanted words.
    std::vector<std::string> not_words = {};
    uint64_t count = 0;  // of `about`; 0: not looked at
    // The cards of the channel, for rows that need more than two or need a special id. A script
    // that uses wrote() with other cards must be given the same list, or its points will not agree
    // with this channel's.
    std::vector<int> mapped = {101, 102};
};

void PrintTo(const edge_case &c, std::ostream *os) {
    *os << c.name;
}

class diagnosis_edges : public ::testing::TestWithParam<edge_case> {};

// Differs from the fault test in what it reads: the text in the list of problems, which can change
// with later answers, and not the log line that was written at the start. The lines are not taken
// or counted here.
TEST_P(diagnosis_edges, start_a_problem_at_the_edge_and_not_before) {
    const edge_case &c = GetParam();
    judged_channel ch(channel_with_cards(c.mapped));
    ch.d.connected(0);
    ch.play(c.steps);
    EXPECT_EQ(active_kinds(ch.d), c.kinds);
    if (c.about.empty()) return;
    const auto &all = ch.d.problems();
    // The search goes through the whole list and does not ask whether the problem is active. That
    // is no gap, since the kinds that are active have been compared above, and it lets a row look
    // at the count or the text of the problem by name alone.
    const auto p =
        std::find_if(all.begin(), all.end(), [&](const zebhost::problem &q) { return q.kind == c.about; });
    // Stops the test if the problem was never raised; the checks below would otherwise read
    // through an end iterator.
    ASSERT_NE(p, all.end()) << c.about;
    for (const std::string &w : c.words)
        EXPECT_NE(p->text.find(w), std::string::npos) << w << " in\n" << p->text;
    for (const std::string &w : c.not_words)
        EXPECT_EQ(p->text.find(w), std::string::npos) << w << " in\n" << p->text;
    // A count of 0 cannot be demanded with this field, as 0 switches the check off. A row that
    // wants a problem not to occur leaves it out of `kinds`.
    if (c.count) {
        EXPECT_EQ(p->count, c.count);
    }
}

// A head whose size and Content-Length add up to `total` bytes.
std::string head_for_total(std::size_t total) {
    const std::string before = "HTTP/1.1 200 OK\r\nContent-Length: ", after = "\r\n\r\n";
    // Tries one digit, then two, and so on, until the length left over has just that many digits.
    // There are totals for which none fits: for 48, one digit leaves 10 and two digits leave 9.
    // The callers pass 102400 and 102401, which both work out at six digits; check any new total
    // before using it.
    for (std::size_t digits = 1;; ++digits) {
        const std::string length = std::to_string(total - before.size() - after.size() - digits);
        if (length.size() == digits) return before + length + after;
    }
}
// A response of `total` bytes without a length: its body runs to the close.
std::string to_the_close(std::size_t total) {
    // With neither a length nor chunks, nothing but the number of bytes received can show that an
    // answer is too large, so here the bytes are really built. The head takes 19 of them. `total`
    // must not be smaller than that, or the unsigned subtraction would wrap and ask for an
    // enormous string.
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    return head + std::string(total - head.size(), ' ');
}
// `requests` requests that no answer follows, and a tick once each is late.
script unanswered(int requests) {
    script out;
    // The requests lie 1 ms apart, so the first is not yet late when the last goes out, and all of
    // them are waiting at the same time. This is what makes the limit of 64 visible: with 65
    // requests the first one is dropped from the queue before it could be counted.
    for (int i = 0; i < requests; ++i) out.push_back({step::request, 1000 + i, ""});
    // One millisecond past the window of the last request. For a single request that is 1000 +
    // 2000 + 1 = 3001, and for 64 it is 1063 + 2001 = 3064. A tick at this time finds each request
    // that still waits to be late, so the count equals the number that was kept.
    out.push_back({step::tick, 1000 + requests - 1 + diagnosis::response_window_ms + 1, ""});
    return out;
}
// The nginx HTTPS page text placed to end at byte `end` of a 400's body.
std::string https_text_ending_at(std::size_t end) {
    const std::string text = "The plain HTTP request was sent to HTTPS port";
    // The text is 45 bytes long, so for 120 it stands behind 75 spaces and its last byte is byte
    // 120; for 121 the last letter falls outside what is searched. `end` must be at least 45. The
    // line end after the text makes the body longer than `end`, so that the body does not simply
    // stop at the limit.
    return with_length("HTTP/1.1 400 Bad Request", std::string(end - text.size(), ' ') + text + "\r\n");
}
script bytes_alone(const std::string &bytes) {
    // No tick, delivery or close comes after the bytes, so a problem in these rows must have been
    // found from the bytes at the moment they arrived.
    return {{step::request, 1000, ""}, {step::bytes, 1050, bytes}};
}
// A refused status with an empty body, thrown away.
script refused_with(int status) {
    // The empty body leaves the diagnosis nothing but the number to go by. The reason phrase is a
    // made-up word for each status, so the meaning a line gives to a status cannot have been taken
    // from it.
    return thrown_away(1000, with_length("HTTP/1.1 " + std::to_string(status) + " Whatever", ""));
}
script connect_failed_with(int error) {
    // A single failure without a request before it, which is enough to start a problem. The error
    // decides which one it becomes.
    return {{step::connect_failed, 1000, "", error}};
}
script closed_with(int error, const std::string &bytes_before = "") {
    // Without `bytes_before` the connection ends while the request still waits and no answer has
    // begun; with it, the end falls into the middle of an answer. The same error leads to
    // different texts in the two cases: an answer is said to be lost only in the second.
    script out{{step::request, 1000, ""}};
    if (!bytes_before.empty()) out.push_back({step::bytes, 1050, bytes_before});
    out.push_back({step::closed, 1060, "", error});
    return out;
}
script times(int n, const std::string &response) {
    // The argument is a body, in spite of its name: ok() puts the head around it. The rows for
    // missing cards use it with n = 3, the number of answers in a row that a mapped card has to be
    // absent from before it is reported.
    return repeated(n, answered, ok(response));
}
// Cards 101 and 102 and a third card of this id, as the server wrote it.
std::string with_card(int64_t id) {
    // The id is 64 bits wide so that values on both sides of the 32-bit range can be written.
    // Cards 101 and 102 come along in order that the third card is the only thing to report;
    // without them other problems could join in.
    return R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":102,"x":1,"y":2},{"card_id":)" +
           std::to_string(id) + R"(,"x":1,"y":2}]})";
}
// Handed to both wrote() and the channel in the repeated card rows, so that the points in the
// writes are those of the channel. Six is one more than the number of cards a line names.
const std::vector<int> six_cards = {101, 102, 103, 104, 105, 106};
// Each card twice, x 1 and then 2.
std::vector<card_at> twice_each(const std::vector<int> &ids) {
    std::vector<card_at> out;
    // All the cards go through with x 1 before any comes again with x 2, so the two writes of a
    // card are never neighbours when there are several cards. Finding the repeats here takes more
    // than comparing each write with the one before it.
    for (float x : {1.0f, 2.0f})
        for (int id : ids) out.push_back({id, x, 0});
    return out;
}
// Ten digits, 26 small letters and four capitals make exactly the 40 bytes that a quote may hold.
// All the characters differ, so a quote that is cut a byte early or late, or that starts in the
// wrong place, cannot match.
const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
// Six bytes of tag, 33 dashes and an exclamation mark make 40. The mark is the last byte that may
// be quoted, and rows that add a "?" behind it check that byte 41 is left out.
const std::string not_json_40 = "<html>" + std::string(33, '-') + "!";
// Member names on either side of the limit for listing names. After 59 bytes there is still room
// to begin the next name, so "b" is listed; after 60 there is none and it is dropped. A single
// name of 60 bytes is itself written whole.
const std::string a59(59, 'a'), a60(60, 'a');
// What the plug-in puts in front of its message. The rows add the message itself, so that lines
// reach the diagnosis in full form and it has to find the message behind the prefix.
const std::string plugin_prefix = "uwb1,chanNo=1,httpclient_UWB_m,";

// Rows stand in groups by rule, mostly the last value that passes beside the first that does not.
// The time of clearing counts from the answer that no longer shows the fault: a good answer
// delivered at 2050 leaves the problem active at 12049 and ends it at 12050, and a fault that
// returns at 9050 makes the wait start over. A new limit should be added in the same way, on both
// sides, since a row on one side alone would also pass with the limit moved.
INSTANTIATE_TEST_SUITE_P(
    cases, diagnosis_edges,
    ::testing::Values(
        // A problem clears once it has stayed away for 10 s: here since 2050.
        edge_case{
            "a_problem_away_for_9999_ms_goes_on",
            answered(1000, gzip_answer) + answered(2000, ok(good_body)) + script{{step::tick, 12049, ""}},
            {"compressed"}},
        edge_case{
            "a_problem_away_for_10_s_clears",
            answered(1000, gzip_answer) + answered(2000, ok(good_body)) + script{{step::tick, 12050, ""}},
            {}},
        edge_case{"a_problem_back_before_it_settled_goes_on",
                  answered(1000, gzip_answer) + answered(2000, ok(good_body)) + answered(9000, gzip_answer) +
                      script{{step::tick, 12050, ""}},
                  {"compressed"}},
        edge_case{"json_without_a_result_ends_a_body_not_json",
                  answered(1000, ok("<html>")) + answered(2000, ok(R"({"code":1})")) +
                      script{{step::tick, 12050, ""}},
                  {"no_result"}},
        // The plug-in framed bytes where HTTP found no head: they are not judged as a body.
        edge_case{"an_answer_that_starts_with_no_head_is_not_judged",
                  script{{step::request, 1000, ""},
                         {step::bytes, 1050, ok(good_body)},
                         {step::deliver, 1050, "<html>"}},
                  {}},
        // The plug-in's response window: 2000 ms in time, 2001 ms late.
        edge_case{"an_answer_2000_ms_after_its_request_is_in_time",
                  script{{step::request, 1000, ""},
                         {step::bytes, 3000, ok(good_body)},
                         {step::deliver, 3000, ok(good_body)}},
                  {}},
        edge_case{"an_answer_2001_ms_after_its_request_is_too_slow",
                  script{{step::request, 1000, ""},
                         {step::bytes, 3001, ok(good_body)},
                         {step::deliver, 3001, ok(good_body)}},
                  {"no_answer"},
                  "no_answer",
                  {"came 2.0 s after its request", "2000 ms response window"},
                  {},
                  1},
        edge_case{"a_request_counted_late_by_the_window_is_not_counted_again_when_its_answer_comes",
                  script{{step::request, 1000, ""},
                         {step::tick, 3001, ""},
                         {step::bytes, 3500, ok(good_body)},
                         {step::deliver, 3500, ok(good_body)}},
                  {"no_answer"},
                  "no_answer",
                  {"came 2.5 s after its request"},
                  {},
                  1},
        edge_case{"one_answer_answers_one_of_two_requests",
                  script{{step::request, 1000, ""},
                         {step::request, 1100, ""},
                         {step::bytes, 1150, ok(good_body)},
                         {step::tick, 3101, ""}},
                  {"no_answer"}},
        edge_case{
            "a_close_after_an_answer_leaves_the_next_request_unanswered",
            answered(1000, ok(good_body)) + script{{step::request, 2000, ""}, {step::closed, 2100, "", 0}},
            {"closed_no_answer"}},
        // At most 64 requests wait for their answers; the oldest goes first.
        edge_case{"64_unanswered_requests_are_each_counted_late",
                  unanswered(64),
                  {"no_answer"},
                  "no_answer",
                  {},
                  {},
                  64},
        edge_case{"of_65_unanswered_requests_the_newest_64_are_counted_late",
                  unanswered(65),
                  {"no_answer"},
                  "no_answer",
                  {},
                  {},
                  64},
        // The receive buffer: 102400 bytes fit, 102401 do not.
        edge_case{"an_answer_of_102400_bytes_by_its_length_fits_the_buffer",
                  bytes_alone(head_for_total(102400)),
                  {}},
        edge_case{"an_answer_of_102401_bytes_by_its_length_is_too_large",
                  bytes_alone(head_for_total(102401)),
                  {"too_large"},
                  "too_large",
                  {"is 102401 bytes", "receive buffer of 102400"}},
        edge_case{
            "an_answer_of_102400_bytes_to_the_close_fits_the_buffer", bytes_alone(to_the_close(102400)), {}},
        edge_case{"an_answer_of_102401_bytes_to_the_close_is_too_large",
                  bytes_alone(to_the_close(102401)),
                  {"too_large"},
                  "too_large",
                  {"over 102400 bytes"}},
        // nginx's HTTPS page is looked for in the first 120 bytes of a 400's body.
        edge_case{"the_https_page_text_ending_at_byte_120_names_the_https_port",
                  thrown_away(1000, https_text_ending_at(120)),
                  {"https"}},
        edge_case{"the_https_page_text_ending_at_byte_121_is_a_plain_400",
                  thrown_away(1000, https_text_ending_at(121)),
                  {"status_400"},
                  "status_400",
                  {"answers status 400", "the plug-in takes only status 200"}},
        // A TLS record's header: content type 20 to 23, version 3.0 to 3.4.
        edge_case{"a_tls_record_of_type_20_version_3_0_names_the_https_port",
                  bytes_alone(std::string("\x14\x03\x00\x00\x01", 5)),
                  {"https"}},
        edge_case{"bytes_of_type_19_are_no_http",
                  bytes_alone(std::string("\x13\x03\x01\x00\x01", 5)),
                  {"not_http"}},
        edge_case{"a_tls_record_of_type_23_version_3_4_names_the_https_port",
                  bytes_alone(std::string("\x17\x03\x04\x00\x01", 5)),
                  {"https"}},
        edge_case{"bytes_of_type_24_are_no_http",
                  bytes_alone(std::string("\x18\x03\x01\x00\x01", 5)),
                  {"not_http"}},
        edge_case{"bytes_of_version_3_5_are_no_http",
                  bytes_alone(std::string("\x16\x03\x05\x00\x01", 5)),
                  {"not_http"}},
        edge_case{"bytes_of_version_2_1_are_no_http",
                  bytes_alone(std::string("\x16\x02\x01\x00\x01", 5)),
                  {"not_http"}},
        edge_case{
            "two_bytes_of_a_tls_header_are_no_http", bytes_alone(std::string("\x16\x03", 2)), {"not_http"}},
        edge_case{"bytes_of_version_4_1_are_no_http",
                  bytes_alone(std::string("\x16\x04\x01\x00\x01", 5)),
                  {"not_http"}},
        edge_case{"the_https_page_text_in_a_404_is_a_404",
                  thrown_away(1000, with_length("HTTP/1.1 404 Not Found", https_page)),
                  {"status_404"}},
        // What a refused status means: 500 to 599 is the server's own fault.
        edge_case{"status_402_is_refused_as_not_200",
                  refused_with(402),
                  {"status_402"},
                  "status_402",
                  {"takes only status 200"},
                  {"login"}},
        edge_case{"status_400_without_the_https_page_is_refused_as_not_200",
                  refused_with(400),
                  {"status_400"},
                  "status_400",
                  {"takes only status 200"}},
        edge_case{"status_499_is_refused_as_not_200",
                  refused_with(499),
                  {"status_499"},
                  "status_499",
                  {"takes only status 200"},
                  {"fault of its own"}},
        edge_case{"status_500_is_a_fault_of_the_server",
                  refused_with(500),
                  {"status_500"},
                  "status_500",
                  {"fault of its own"}},
        edge_case{"status_599_is_a_fault_of_the_server",
                  refused_with(599),
                  {"status_599"},
                  "status_599",
                  {"fault of its own"}},
        edge_case{"status_600_is_refused_as_not_200",
                  refused_with(600),
                  {"status_600"},
                  "status_600",
                  {"takes only status 200"},
                  {"fault of its own"}},
        // A refused answer's body is quoted to 40 bytes.
        edge_case{"a_refused_body_of_40_bytes_is_quoted_whole",
                  thrown_away(1000, with_length("HTTP/1.1 404 Not Found", forty)),
                  {"status_404"},
                  "status_404",
                  {"its body begins \"" + forty + "\""},
                  {"...\""}},
        edge_case{"a_refused_body_of_41_bytes_is_quoted_to_40_and_marked_cut",
                  thrown_away(1000, with_length("HTTP/1.1 404 Not Found", forty + "E")),
                  {"status_404"},
                  "status_404",
                  {"its body begins \"" + forty + "...\""},
                  {forty + "E"}},
        edge_case{"a_body_not_json_of_40_bytes_is_quoted_whole",
                  answered(1000, ok(not_json_40)),
                  {"not_json"},
                  "not_json",
                  {"it begins \"" + not_json_40 + "\")"}},
        edge_case{"a_body_not_json_of_41_bytes_is_quoted_to_40",
                  answered(1000, ok(not_json_40 + "?")),
                  {"not_json"},
                  "not_json",
                  {"it begins \"" + not_json_40 + "\")"},
                  {not_json_40 + "?"}},
        edge_case{"a_body_is_read_to_its_first_nul_as_the_plug_in_reads_it",
                  answered(1000, ok(std::string("<html>\0{\"result\":[]}", 20))),
                  {"not_json"},
                  "not_json",
                  {"it begins \"<html>\")"}},
        edge_case{
            "json_after_a_nul_is_not_read", answered(1000, ok(good_body + std::string("\0<html>", 7))), {}},
        // The members of JSON without "result" are named while they fit in 60 bytes.
        edge_case{"a_member_after_59_bytes_of_names_is_named",
                  answered(1000, ok("{\"" + a59 + "\":1,\"b\":2}")),
                  {"no_result"},
                  "no_result",
                  {"it holds members " + a59 + ", b)"}},
        edge_case{"a_member_after_60_bytes_of_names_is_left_out",
                  answered(1000, ok("{\"" + a60 + "\":1,\"b\":2}")),
                  {"no_result"},
                  "no_result",
                  {"it holds members " + a60 + ")"}},
        edge_case{"json_that_is_a_list_is_named_a_list",
                  answered(1000, ok("[1,2]")),
                  {"no_result"},
                  "no_result",
                  {"it holds a list"}},
        edge_case{"json_that_is_an_empty_object_is_named_so",
                  answered(1000, ok("{}")),
                  {"no_result"},
                  "no_result",
                  {"it holds an empty object"}},
        edge_case{"json_that_is_a_number_is_named_a_number",
                  answered(1000, ok("5")),
                  {"no_result"},
                  "no_result",
                  {"it holds a number)"}},
        edge_case{"json_that_is_a_string_is_named_a_string",
                  answered(1000, ok("\"x\"")),
                  {"no_result"},
                  "no_result",
                  {"it holds a string"}},
        // Once a channel runs well, an answer is read again only a second after the last read.
        edge_case{"the_first_three_answers_are_read_however_close_together",
                  answered(1000, ok(good_body)) + answered(1001, ok(good_body)) +
                      answered(1002, ok(cards({101, 102, 999}))),
                  {"unmapped_cards"}},
        edge_case{"a_fourth_answer_999_ms_after_the_last_read_is_not_read",
                  answered(1000, ok(good_body)) + answered(1001, ok(good_body)) +
                      answered(1002, ok(good_body)) + answered(2001, ok(cards({101, 102, 999}))),
                  {}},
        edge_case{"a_fourth_answer_1000_ms_after_the_last_read_is_read",
                  answered(1000, ok(good_body)) + answered(1001, ok(good_body)) +
                      answered(1002, ok(good_body)) + answered(2002, ok(cards({101, 102, 999}))),
                  {"unmapped_cards"}},
        edge_case{"while_answers_are_not_json_every_answer_is_read",
                  answered(1000, ok(good_body)) + answered(1001, ok(good_body)) +
                      answered(1002, ok(good_body)) + answered(2002, ok("<html>")) +
                      answered(2003, ok(cards({101, 102, 999}))),
                  {"not_json", "unmapped_cards"}},
        // Values that are not numbers: three named, the others counted.
        edge_case{
            "three_values_not_numbers_are_all_named",
            answered(1000,
                     ok(R"({"result":[{"card_id":101,"x":"a","y":"b"},{"card_id":102,"x":"c","y":1}]})")),
            {"not_numbers"},
            "not_numbers",
            {"card 101: x \"a\" is a string (the plug-in writes 0); card 101: y \"b\" is a string (the "
             "plug-in writes 0); card 102: x \"c\" is a string (the plug-in writes 0); make the server"}},
        edge_case{
            "a_fourth_value_not_a_number_is_counted",
            answered(1000,
                     ok(R"({"result":[{"card_id":101,"x":"a","y":"b"},{"card_id":102,"x":"c","y":"d"}]})")),
            {"not_numbers"},
            "not_numbers",
            {"card 102: x \"c\" is a string (the plug-in writes 0); and 1 more; make the server"},
            {"\"d\""}},
        edge_case{"a_value_of_20_bytes_is_quoted_whole",
                  answered(1000, ok(R"({"result":[{"card_id":101,"x":")" + std::string(18, 'v') +
                                    R"(","y":1},{"card_id":102,"x":1,"y":2}]})")),
                  {"not_numbers"},
                  "not_numbers",
                  {"x \"" + std::string(18, 'v') + "\" is a string"}},
        edge_case{"a_value_of_21_bytes_is_quoted_to_20",
                  answered(1000, ok(R"({"result":[{"card_id":101,"x":")" + std::string(19, 'v') +
                                    R"(","y":1},{"card_id":102,"x":1,"y":2}]})")),
                  {"not_numbers"},
                  "not_numbers",
                  {"x \"" + std::string(19, 'v') + "... is a string"}},
        edge_case{
            "values_of_each_kind_are_named_by_their_kind",
            answered(1000,
                     ok(R"({"result":[{"card_id":101,"x":true,"y":null},{"card_id":102,"x":[1],"y":1}]})")),
            {"not_numbers"},
            "not_numbers",
            {"card 101: x true is a boolean", "card 101: y null is null", "card 102: x [1] is a list"}},
        edge_case{
            "an_object_in_place_of_a_value_is_named_an_object",
            answered(1000, ok(R"({"result":[{"card_id":101,"x":1,"y":{}},{"card_id":102,"x":1,"y":2}]})")),
            {"not_numbers"},
            "not_numbers",
            {"card 101: y {} is an object"}},
        edge_case{"a_value_of_a_card_whose_id_is_no_number_is_of_a_card",
                  answered(1000, ok(R"({"result":[{"card_id":"7","x":"s","y":1},{"card_id":101,"x":1,"y":2},)"
                                    R"({"card_id":102,"x":1,"y":2}]})")),
                  {"not_numbers", "unmapped_cards"},
                  "not_numbers",
                  {"card_id \"7\" is a string", "a card: x \"s\" is a string"}},
        // Mapped cards without x or y: three named, the others counted.
        edge_case{"three_mapped_cards_without_a_coordinate_are_all_named",
                  answered(1000, ok(R"({"result":[{"card_id":101,"x":1},{"card_id":102,"y":1},)"
                                    R"({"card_id":103},{"card_id":104,"x":1,"y":2}]})")),
                  {"skipped_cards"},
                  "skipped_cards",
                  {"card 101 has no y; card 102 has no x; card 103 has no x and no y; make"},
                  {},
                  0,
                  {101, 102, 103, 104}},
        edge_case{"a_fourth_mapped_card_without_a_coordinate_is_counted",
                  answered(1000, ok(R"({"result":[{"card_id":101,"x":1},{"card_id":102,"y":1},)"
                                    R"({"card_id":103},{"card_id":104,"x":1}]})")),
                  {"skipped_cards"},
                  "skipped_cards",
                  {"card 103 has no x and no y; and 1 more; make"},
                  {"card 104"},
                  0,
                  {101, 102, 103, 104}},
        edge_case{"an_unmapped_card_without_a_coordinate_is_not_named",
                  answered(1000, ok(R"({"result":[{"card_id":999,"x":1},{"card_id":101,"y":1},)"
                                    R"({"card_id":102,"x":1,"y":2}]})")),
                  {"skipped_cards"},
                  "skipped_cards",
                  {"card 101 has no x; make"},
                  {"999"}},
        // Unmapped cards: five named, the others counted; each card once.
        edge_case{"an_unmapped_card_sent_twice_is_one_card",
                  answered(1000, ok(cards({101, 102, 7, 7}))),
                  {"unmapped_cards"},
                  "unmapped_cards",
                  {"hold 1 card that no telemetry point maps: 7;"}},
        edge_case{"five_unmapped_cards_are_all_named",
                  answered(1000, ok(cards({101, 102, 1, 2, 3, 4, 5}))),
                  {"unmapped_cards"},
                  "unmapped_cards",
                  {"hold 5 cards that no telemetry point maps: 1, 2, 3, 4, 5;"}},
        edge_case{"a_sixth_unmapped_card_is_counted",
                  answered(1000, ok(cards({101, 102, 1, 2, 3, 4, 5, 6}))),
                  {"unmapped_cards"},
                  "unmapped_cards",
                  {"hold 6 cards that no telemetry point maps: 1, 2, 3, 4, 5 and 1 more;"}},
        // Missing mapped cards: five named with their points, the others counted.
        edge_case{
            "one_missing_card_is_one_card",
            times(3, cards({101})),
            {"missing_cards"},
            "missing_cards",
            {"1 mapped card is in none of the last 3 answers", "102 (points 3, 4); the server sends 101:"}},
        edge_case{"five_missing_cards_are_all_named",
                  times(3, cards({101})),
                  {"missing_cards"},
                  "missing_cards",
                  {"5 mapped cards are in none", "102 (points 3, 4); ",
                   "106 (points 11, 12); the server sends 101:"},
                  {},
                  0,
                  {101, 102, 103, 104, 105, 106}},
        edge_case{"a_sixth_missing_card_is_counted",
                  times(3, cards({101})),
                  {"missing_cards"},
                  "missing_cards",
                  {"6 mapped cards are in none", "106 (points 11, 12); and 1 more; the server sends 101:"},
                  {"107 (points"},
                  0,
                  {101, 102, 103, 104, 105, 106, 107}},
        edge_case{"three_cards_the_server_sends_are_all_named",
                  times(3, cards({1, 2, 3})),
                  {"missing_cards", "unmapped_cards"},
                  "missing_cards",
                  {"the server sends 1, 2, 3: check"}},
        edge_case{"a_fourth_card_the_server_sends_is_counted",
                  times(3, cards({1, 2, 3, 4})),
                  {"missing_cards", "unmapped_cards"},
                  "missing_cards",
                  {"the server sends 1, 2, 3 and 1 more: check"}},
        edge_case{"a_server_that_sends_no_cards_is_told",
                  times(3, R"({"result":[]})"),
                  {"missing_cards"},
                  "missing_cards",
                  {"the server sends no cards"}},
        edge_case{"a_card_that_comes_starts_its_count_again",
                  answered(1000, ok(cards({101}))) + answered(2000, ok(cards({101}))) +
                      answered(3000, ok(good_body)) + answered(4000, ok(cards({101}))) +
                      answered(5000, ok(cards({101}))),
                  {}},
        // HTTP versions and lengths.
        edge_case{"a_version_other_than_1_0_and_1_1_is_named",
                  thrown_away(1000, with_length("HTTP/2 200 OK", good_body)),
                  {"http_version"},
                  "http_version",
                  {"answers with version \"HTTP/2\"", "HTTP/1.1 only"}},
        edge_case{"a_version_in_lower_case_is_the_same_version",
                  answered(1000, with_length("http/1.1 200 OK", good_body)),
                  {}},
        edge_case{"a_chunked_answer_alone_is_no_length_problem", bytes_alone(chunked(good_body)), {}},
        edge_case{"a_chunked_answer_beside_a_length_in_lower_case_is_lost_to_the_length",
                  bytes_alone(chunked(good_body, "content-length: 5\r\n")),
                  {"length_misread"},
                  "length_misread",
                  {"chunked and carry a length field too", "drop the length field"}},
        // The plug-in's own lines back up what the bytes show.
        edge_case{"a_full_buffer_behind_a_length_the_plugin_misreads_names_the_length",
                  bytes_alone(
                      "HTTP/1.1 200 OK\r\nX-Original-Content-Length: 90000\r\nContent-Length: 2\r\n\r\n{}") +
                      script{{step::plugin_line, 2000, plugin_prefix + "rxBuf is full,clear buf"}},
                  {"length_misread"},
                  "length_misread",
                  {"reads 90000", "waits for bytes that never come"}},
        edge_case{"a_length_in_lower_case_is_read",
                  answered(1000, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(good_body.size()) +
                                     "\r\n\r\n" + good_body),
                  {}},
        edge_case{"a_length_with_one_blank_after_the_colon_is_read",
                  answered(1000, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"result\":[]}"),
                  {}},
        edge_case{"a_length_without_a_blank_after_the_colon_is_misread",
                  answered(1000, "HTTP/1.1 200 OK\r\nContent-Length:13\r\n\r\n{\"result\":[]}"),
                  {"length_misread"},
                  "length_misread",
                  {"a length of 13 bytes", "reads 3", "parsed cut short"}},
        edge_case{"a_length_with_two_blanks_after_the_colon_is_misread",
                  answered(1000, "HTTP/1.1 200 OK\r\nContent-Length:  13\r\n\r\n{\"result\":[]}"),
                  {"length_misread"},
                  "length_misread",
                  {"reads 0"}},
        edge_case{"a_full_buffer_behind_bytes_that_are_no_http_names_them",
                  bytes_alone("SSH-2.0-OpenSSH_9.2\r\n") +
                      script{{step::plugin_line, 2000, plugin_prefix + "rxBuf is full,clear buf"}},
                  {"not_http"}},
        edge_case{"the_plug_ins_no_result_line_names_the_missing_result",
                  script{{step::plugin_line, 1000, plugin_prefix + "没有找到result"}},
                  {"no_result"},
                  "no_result",
                  {"没有找到result"}},
        edge_case{
            "the_plug_ins_no_result_line_behind_compressed_answers_names_the_compression",
            answered(1000, gzip_answer) + script{{step::plugin_line, 1100, plugin_prefix + "没有找到result"}},
            {"compressed"}},
        edge_case{
            "the_plug_ins_parse_line_behind_a_body_not_json_counts_no_second_time",
            answered(1000, ok("<html>")) + script{{step::plugin_line, 1100, plugin_prefix + "son解析失败"}},
            {"not_json"},
            "not_json",
            {"it begins \"<html>\""},
            {},
            1},
        // Connects.
        edge_case{"a_network_unreachable_is_an_unreachable_host",
                  connect_failed_with(ENETUNREACH),
                  {"unreachable"},
                  "unreachable",
                  {"check the address, the cable"}},
        edge_case{"another_connect_error_is_named_as_it_is",
                  connect_failed_with(ECONNABORTED),
                  {"connect_failed"},
                  "connect_failed",
                  {"cannot connect to 127.0.0.1:8080: " + std::string(std::strerror(ECONNABORTED))}},
        edge_case{
            "a_name_that_does_not_resolve_is_named",
            script{{step::resolve_failed, 1000, "Name or service not known"}},
            {"unresolved"},
            "unresolved",
            {"cannot resolve the host name of 127.0.0.1:8080: Name or service not known", "/etc/hosts"}},
        edge_case{"a_connect_ends_an_unreachable_host_at_once",
                  connect_failed_with(EHOSTUNREACH) + script{{step::connected, 1100, ""}},
                  {}},
        edge_case{"a_connect_ends_a_connect_timeout_at_once",
                  connect_failed_with(ETIMEDOUT) + script{{step::connected, 1100, ""}},
                  {}},
        edge_case{"a_connect_ends_another_connect_error_at_once",
                  connect_failed_with(ECONNABORTED) + script{{step::connected, 1100, ""}},
                  {}},
        edge_case{"a_connect_ends_a_name_that_did_not_resolve_at_once",
                  script{{step::resolve_failed, 1000, "no"}, {step::connected, 1100, ""}},
                  {}},
        edge_case{"a_connect_does_not_end_a_problem_of_the_answers",
                  answered(1000, ok("<html>")) + script{{step::connected, 1100, ""}},
                  {"not_json"}},
        // Closes.
        edge_case{"a_broken_pipe_is_a_reset",
                  closed_with(EPIPE),
                  {"reset"},
                  "reset",
                  {"reset the connection; look"},
                  {"middle of an answer"}},
        edge_case{"a_reset_mid_answer_says_how_many_bytes_came",
                  closed_with(ECONNRESET, "HTTP/1.1 200 OK\r\nContent-"),
                  {"reset"},
                  "reset",
                  {"in the middle of an answer (25 bytes came)"}},
        edge_case{"another_close_error_mid_answer_loses_it",
                  closed_with(ETIMEDOUT, "HTTP/1.1 200 OK\r\nContent-"),
                  {"connection_error"},
                  "connection_error",
                  {"broke: " + std::string(std::strerror(ETIMEDOUT)) + "; this answer is lost"}},
        edge_case{"another_close_error_between_answers_loses_none",
                  closed_with(ETIMEDOUT),
                  {"connection_error"},
                  "connection_error",
                  {"broke: " + std::string(std::strerror(ETIMEDOUT))},
                  {"lost"}},
        edge_case{"a_close_after_a_tls_record_is_the_https_port_alone",
                  closed_with(0, std::string("\x16\x03\x01\x00\x02\x02\x46", 7)),
                  {"https"}},
        edge_case{"a_close_announced_on_an_earlier_connection_excuses_no_close_on_the_next",
                  answered(1000, with_length("HTTP/1.1 200 OK", good_body, "Connection: close\r\n")) +
                      script{{step::closed, 1100, "", 0},
                             {step::connected, 1200, ""},
                             {step::request, 1300, ""},
                             {step::closed, 1400, "", 0}},
                  {"closed_no_answer"}},
        edge_case{"a_close_with_no_request_waiting_is_no_problem", script{{step::closed, 1000, "", 0}}, {}},
        edge_case{"a_list_after_a_result_not_a_list_ends_it",
                  answered(1000, ok(R"({"result":{}})")) + answered(2000, ok(good_body)) +
                      script{{step::tick, 12050, ""}},
                  {}},
        // card_id as cJSON's valueint holds it: 32 bits, the rest held at the ends.
        edge_case{"card_id_2147483647_is_named_as_it_is",
                  answered(1000, ok(with_card(2147483647))),
                  {"unmapped_cards"},
                  "unmapped_cards",
                  {"maps: 2147483647;"},
                  {"reads it as"}},
        edge_case{"card_id_2147483648_is_named_as_sent_with_the_plug_in_s_reading",
                  answered(1000, ok(with_card(2147483648))),
                  {"unmapped_cards"},
                  "unmapped_cards",
                  {"maps: 2147483648 (the plug-in reads it as 2147483647); their positions are not written: "
                   "no point can map a card id beyond 32 bits: make the server send card ids from "
                   "-2147483648 to 2147483647"}},
        edge_case{"card_id_minus_2147483648_is_named_as_it_is",
                  answered(1000, ok(with_card(-2147483648))),
                  {"unmapped_cards"},
                  "unmapped_cards",
                  {"maps: -2147483648;"},
                  {"reads it as"}},
        edge_case{"card_id_minus_2147483649_is_named_as_sent_with_the_plug_in_s_reading",
                  answered(1000, ok(with_card(-2147483649))),
                  {"unmapped_cards"},
                  "unmapped_cards",
                  {"maps: -2147483649 (the plug-in reads it as -2147483648);"}},
        edge_case{
            "an_unmapped_card_beside_an_id_beyond_is_told_both_fixes",
            answered(1000, ok(R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":102,"x":1,"y":2},)"
                              R"({"card_id":999,"x":1,"y":2},{"card_id":4294967397,"x":1,"y":2}]})")),
            {"unmapped_cards"},
            "unmapped_cards",
            {"hold 2 cards that no telemetry point maps: 999, 4294967397 (the plug-in reads it as "
             "2147483647); their positions are not written: add points with these card ids if they belong "
             "here; no point can map a card id beyond 32 bits"}},
        edge_case{
            "card_id_4294967397_overwrites_a_mapped_2147483647",
            answered(1000,
                     ok(R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":4294967397,"x":5,"y":6}]})")),
            {"card_id_beyond"},
            "card_id_beyond",
            {"answers from 127.0.0.1:8080 hold card_id 4294967397, beyond the plug-in's 32-bit card ids: "
             "the plug-in reads it as 2147483647 and writes its x and y into the points of card 2147483647 "
             "(points 3, 4); make the server send card ids from -2147483648 to 2147483647"},
            {},
            0,
            {101, 2147483647}},
        edge_case{
            "two_ids_beyond_read_as_one_mapped_card_are_both_named",
            answered(1000, ok(R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":4294967397,"x":5,"y":6},)"
                              R"({"card_id":2147483648,"x":7,"y":8}]})")) +
                wrote(1060, {{101, 1, 2}, {2147483647, 5, 6}, {2147483647, 7, 8}}, {101, 2147483647}),
            {"card_id_beyond"},
            "card_id_beyond",
            {"4294967397 as 2147483647 (points 3, 4), 2147483648 as 2147483647 (points 3, 4)"},
            {},
            0,
            {101, 2147483647}},
        edge_case{
            "an_answer_without_an_id_beyond_ends_it",
            answered(1000,
                     ok(R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":4294967397,"x":5,"y":6}]})")) +
                answered(
                    2000,
                    ok(R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":2147483647,"x":5,"y":6}]})")) +
                script{{step::tick, 12050, ""}},
            {},
            "",
            {},
            {},
            0,
            {101, 2147483647}},
        // A card's points written twice in one answer: the card came twice.
        edge_case{
            "a_card_twice_in_one_answer_names_both_values",
            wrote(1000, {{101, 59, 2}, {102, 5, 5}, {101, 1, 2}}),
            {"repeated_cards"},
            "repeated_cards",
            {"card 101 comes twice in one answer from 127.0.0.1:8080 (x 59 and 1): the plug-in writes both "
             "and keeps the last; make the server send each card once per answer"}},
        edge_case{"a_card_twice_in_a_row",
                  wrote(1000, {{101, 59, 2}, {101, 1, 2}, {102, 5, 5}}),
                  {"repeated_cards"},
                  "repeated_cards",
                  {"card 101 comes twice in one answer from 127.0.0.1:8080 (x 59 and 1)"}},
        edge_case{"a_card_twice_with_the_same_x_names_its_y",
                  wrote(1000, {{101, 5, 2}, {102, 5, 5}, {101, 5, 3.5}}),
                  {"repeated_cards"},
                  "repeated_cards",
                  {"(y 2 and 3.5)"}},
        edge_case{"a_card_three_times",
                  wrote(1000, {{101, 1, 0}, {101, 2, 0}, {102, 5, 5}, {101, 3, 0}}),
                  {"repeated_cards"},
                  "repeated_cards",
                  {"card 101 comes 3 times in one answer",
                   "(x 1, 2 and 3): the plug-in writes each and keeps the last"}},
        edge_case{
            "cards_in_another_order_than_the_map_come_once", wrote(1000, {{102, 5, 5}, {101, 1, 2}}), {}},
        edge_case{
            "five_cards_twice_are_all_named",
            wrote(1000, twice_each({101, 102, 103, 104, 105}), six_cards),
            {"repeated_cards"},
            "repeated_cards",
            {"cards come more than once in one answer from 127.0.0.1:8080: card 101 twice (x 1 and 2); ",
             "card 105 twice (x 1 and 2): the plug-in writes each and keeps the last"},
            {"; and "},
            0,
            six_cards},
        edge_case{"six_cards_twice_name_five_and_count_one",
                  wrote(1000, twice_each(six_cards), six_cards),
                  {"repeated_cards"},
                  "repeated_cards",
                  {"card 105 twice (x 1 and 2); and 1 more: the plug-in writes each"},
                  {"card 106"},
                  0,
                  six_cards},
        edge_case{"an_answer_with_each_card_once_ends_it",
                  wrote(1000, {{101, 59, 2}, {101, 1, 2}}) + wrote(2000, {{101, 1, 2}}) +
                      script{{step::tick, 12000, ""}},
                  {}},
        edge_case{"a_thrown_away_answer_does_not_end_it",
                  wrote(1000, {{101, 59, 2}, {101, 1, 2}}) + script{{step::finished, 2000, ""}} +
                      script{{step::tick, 12500, ""}},
                  {"repeated_cards"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The clearing suite insists on faults seen at least twice and so expects "times"; the singular is
// checked here. It also shows that a refused connection clears at the connect itself, at 1100,
// with no tick and no waiting time in between.
TEST(diagnosis, a_problem_seen_once_clears_with_one_time_in_its_line) {
    judged_channel ch(channel_with_cards({101, 102}));
    ch.play(connect_failed_with(ECONNREFUSED) + script{{step::connected, 1100, ""}});
    const auto lines = ch.d.take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, "cleared: connection refused (seen 1 time)");
}

// ---- one line when a problem starts and one when it clears ----------------------------------

// `answers` answers that bring no mapped value, the status point saying normal after each.
script valueless_while_normal(int answers) {
    // The status is told as normal before the first answer and again after each one, at that
    // answer's own time. Answers without a value are only a contradiction while the status claims
    // that all is well, so the order of answer and status in each round is what lets the problem
    // be seen.
    script out{{step::status, 0, "", 1}};
    for (int i = 0; i < answers; ++i)
        out = out +
              script{{step::finished, 1000 + 1000 * i, "unmapped"}, {step::status, 1000 + 1000 * i, "", 1}};
    return out;
}

// `fault` has to raise one problem alone and raise it at least twice, and `remedy` has to end with
// the step from which the waiting time is counted, because the test takes the time of its last
// step.
struct clearing_case {
    const char *name;
    script fault;
    script remedy;
    std::string kind;
};

void PrintTo(const clearing_case &c, std::ostream *os) {
    *os << c.name;
}

class diagnosis_clearing : public ::testing::TestWithParam<clearing_case> {};

// Follows a problem through its whole life: one start line however often the fault comes, silence
// until the waiting time is over, then one clear line. The lines are taken after each part, and
// since taking them empties the list, each check sees only what was logged since the one before.
TEST_P(diagnosis_clearing, logs_the_start_and_the_end_once) {
    const clearing_case &c = GetParam();
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    ch.play(c.fault);
    std::vector<zebhost::diagnosis_line> lines = d.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(d.problems().size(), 1u);
    // A copy and not a reference, for the remedy and the ticks change the entry in the diagnosis.
    // The copy keeps the brief text and the count as they stood at the end of the fault, and the
    // clear line is compared with these.
    const zebhost::problem p = d.problems()[0];
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_TRUE(p.active);
    // Needed for two reasons: a fault that came once could not show that repeats are not logged
    // again, and the clear line expected below says "times".
    EXPECT_GE(p.count, 2u) << "the fault comes more than once";
    // The line names the problem it starts, for the events handed on with it.
    EXPECT_EQ(lines[0].kind, c.kind);
    EXPECT_TRUE(lines[0].start);

    ch.play(c.remedy);
    // Clearing waits until the problem has stayed away a while.
    const int64_t fixed_at = c.remedy.back().at;
    // A refused connection is left out because a successful connect ends it at once. Its clear
    // line is there before any tick, so checking for silence at this point would fail.
    if (c.kind != "refused") {
        d.tick(fixed_at + diagnosis::settle_ms - 1);
        EXPECT_TRUE(d.take_lines().empty());
        EXPECT_TRUE(d.problems()[0].active);
    }
    // For the refused case this tick changes nothing, as the problem has already cleared; it then
    // shows that no second clear line is written.
    d.tick(fixed_at + diagnosis::settle_ms);
    lines = d.take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ZEB_LOG_WARN);
    EXPECT_EQ(lines[0].text, "cleared: " + p.brief + " (seen " + std::to_string(p.count) + " times)");
    EXPECT_EQ(lines[0].kind, c.kind);
    EXPECT_FALSE(lines[0].start);
    EXPECT_FALSE(d.problems()[0].active);
    // Clearing switches `active` off and leaves the rest of the entry. The index 0 is good
    // throughout since there was one problem at the start and clearing does not remove it.
    EXPECT_EQ(d.problems()[0].count, p.count) << "the problem stays listed with its count";
    EXPECT_EQ(d.current(), "ok");
}

// The faults are repeated with the builders where that is enough. Closes and resets are written
// out, because each needs a new connect and a new request before it can happen again. For
// no_answer the requests at 1000 and 4000 are both late at their ticks, 2500 ms on, and their
// answers at 3600 and 6600 must not count them a second time.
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
                      answered(9000, ok(good_body)), "no_answer"},
        // Each loss of a single answer ends with a good answer.
        clearing_case{"reset",
                      closed_with(ECONNRESET) + script{{step::connected, 1100, ""}} +
                          script{{step::request, 1200, ""}, {step::closed, 1210, "", ECONNRESET}},
                      answered(9000, ok(good_body)), "reset"},
        clearing_case{"connection_error",
                      closed_with(ETIMEDOUT) + script{{step::connected, 1100, ""}} +
                          script{{step::request, 1200, ""}, {step::closed, 1210, "", ETIMEDOUT}},
                      answered(9000, ok(good_body)), "connection_error"},
        clearing_case{"closed_no_answer",
                      closed_with(0) + script{{step::connected, 1100, ""}} +
                          script{{step::request, 1200, ""}, {step::closed, 1210, "", 0}},
                      answered(9000, ok(good_body)), "closed_no_answer"},
        clearing_case{"too_large", repeated(2, unframed, ok(std::string(150000, ' ') + good_body)),
                      answered(9000, ok(good_body)), "too_large"},
        clearing_case{"not_json", repeated(2, answered, ok("<html>")), answered(9000, ok(good_body)),
                      "not_json"},
        clearing_case{"no_result", repeated(2, answered, ok(R"({"code":1})")), answered(9000, ok(good_body)),
                      "no_result"},
        clearing_case{"https", repeated(2, thrown_away, https_text_ending_at(120)),
                      answered(9000, ok(good_body)), "https"},
        clearing_case{"http_1_0", repeated(2, thrown_away, with_length("HTTP/1.0 200 OK", good_body)),
                      answered(9000, ok(good_body)), "http_1_0"},
        clearing_case{"length_misread",
                      repeated(2, unframed, "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\n{}"),
                      answered(9000, ok(good_body)), "length_misread"},
        clearing_case{
            "skipped_cards",
            repeated(2, answered, ok(R"({"result":[{"card_id":101,"x":1},{"card_id":102,"x":1,"y":2}]})")),
            answered(9000, ok(good_body)), "skipped_cards"},
        // The status point says normal while four answers bring no value: counted twice.
        clearing_case{"no_values_by_a_value", valueless_while_normal(4),
                      script{{step::finished, 9000, "good"}}, "no_values"},
        clearing_case{"no_values_by_the_status", valueless_while_normal(4),
                      script{{step::status, 9000, "", 0}}, "no_values"}),
    [](const auto &info) { return std::string(info.param.name); });

// The fault comes at 1050, the good answer at 2050 and the tick at 12100, so the problem has
// cleared well before it returns at 20050. The diagnosis goes on with the old entry: the count
// rises to 2 and first_ms stays at the first time of all, while the log gets a second start line
// with the same text.
TEST(diagnosis, a_problem_that_comes_back_after_it_cleared_starts_again) {
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    ch.play(answered(1000, gzip_answer) + answered(2000, ok(good_body)) +
            script{{step::tick, 2100 + diagnosis::settle_ms, ""}} + answered(20000, gzip_answer));
    const auto lines = d.take_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, lines[2].text);
    // rfind with position 0 looks only at the very start of the string, so this asks whether the
    // line begins with "cleared: ".
    EXPECT_EQ(lines[1].text.rfind("cleared: ", 0), 0u);
    EXPECT_EQ(d.problems()[0].count, 2u);
    EXPECT_EQ(d.problems()[0].first_ms, 1050);
    EXPECT_EQ(d.problems()[0].last_ms, 20050);
}

// Both rounds deliver the body much later than the head, 850 ms and 650 ms, and discard the answer
// when the body is complete. The times kept must be 1050 and 3050, when the status lines came,
// although the text of the problem may wait for the body it quotes.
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
    // Four rounds start at 1000, 3000, 5000 and 7000, each with a compressed answer and a good one
    // a second later. The fault is away for about a second at a time and never for the ten that
    // clear it, so ticking in between must not log anything.
    for (int64_t at = 1000; at < 9000; at += 2000)
        flapping = flapping + answered(at, gzip_answer) + answered(at + 1000, ok(good_body)) +
                   script{{step::tick, at + 1500, ""}};
    ch.play(flapping);
    // Takes the one start line out of the list, so that the clear line is the only one left to
    // find after the last tick.
    ASSERT_EQ(d.take_lines().size(), 1u);
    EXPECT_EQ(d.problems()[0].count, 4u);
    EXPECT_TRUE(d.problems()[0].active);
    // The last good answer is delivered at 8050, the last bad one at 7050. Waiting from the good
    // one gives 18050, when the problem has been away long enough.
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
    // The fault is last seen at 1050 and first absent at 2050, so it may clear from 12050 on. The
    // tick at 12100 is the first one after that. Good answers go on until 16050, past the
    // clearing, so a wait that began again with each of them would not be over by the end of this
    // loop.
    for (int64_t at = 2000; at <= 16000; at += 1000)
        steady_good = steady_good + answered(at, ok(good_body)) + script{{step::tick, at + 100, ""}};
    ch.play(steady_good);
    const auto lines = d.take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text.rfind("cleared: ", 0), 0u);
    EXPECT_FALSE(d.problems()[0].active);
}

// ---- what confirms a problem for a run's verdict --------------------------------------------

struct confirm_case {
    const char *name;
    script steps;
    std::string confirmed;  // the problem a run fails on; empty: none yet
    std::string unsettled;  // what keeps its verdict open; empty: nothing
};

void PrintTo(const confirm_case &c, std::ostream *os) {
    *os << c.name;
}

class diagnosis_confirmation : public ::testing::TestWithParam<confirm_case> {};

// Checks two answers the diagnosis gives to whoever has to judge a run: what the run fails on for
// certain, and what is still undecided. Both are read once at the end of the script, so the time
// of the last step decides how long a problem has lasted.
TEST_P(diagnosis_confirmation, fails_a_run_only_on_what_has_lasted_what_confirms_it) {
    const confirm_case &c = GetParam();
    judged_channel ch(channel_with_cards({101, 102}));
    ch.d.connected(0);
    ch.play(c.steps);
    EXPECT_EQ(ch.d.confirmed_failure(), c.confirmed);
    EXPECT_EQ(ch.d.unsettled_failure(), c.unsettled);
}

// A body that is not empty, so that this answer is an ordinary refusal with text to quote.
const std::string busy = with_length("HTTP/1.1 503 Busy", "busy");
// Only card 101 has strings, and the members x and y are otherwise there. The answer therefore
// shows values that are no numbers and neither a missing card nor a missing coordinate.
const std::string strings_body =
    R"({"result":[{"card_id":101,"x":"1","y":"2"},{"card_id":102,"x":3,"y":4}]})";
// A refused answer whose status line comes at `t`.
script refused_at(int64_t t, const std::string &response) {
    // `t` is the moment of the bytes here, not of the request as in the builders above; the cases
    // can then give the length of a problem as the difference of two such times. Neither a
    // delivery nor a discard follows, which leaves the answer in the plug-in's hands.
    return {{step::request, t - 50, ""}, {step::bytes, t, response}};
}
script tick_at(int64_t t) {
    return {{step::tick, t, ""}};
}
// The cases calculate with the constant of the diagnosis, so their times move with it. The
// expected texts do not: they spell out 2.0 s and have to be changed by hand if the window
// changes.
constexpr int64_t window = diagnosis::response_window_ms;

// A refusal needs two things to be confirmed, a second sighting and a full window since the first.
// At 1999 ms it is still open and told as 1.9 s, so the time is cut and not rounded up to 2.0. Two
// sightings 100 ms apart wait for the window, and one sighting is not enough even after five
// windows. A 503 whose good answer came at 3150 keeps the verdict open until 13150; if it returns
// at 5200, it is confirmed at once.
INSTANTIATE_TEST_SUITE_P(
    cases, diagnosis_confirmation,
    ::testing::Values(
        // A refusal: a response window long, and seen again.
        confirm_case{"a_404_seen_again_a_ms_before_the_window_is_not_yet_confirmed",
                     refused_at(1000, not_found_head + not_found_body) +
                         refused_at(1000 + window - 1, not_found_head + not_found_body),
                     "", "HTTP 404, for 1.9 s of the 2.0 s that confirm it"},
        confirm_case{"a_404_seen_again_at_the_window_is_confirmed",
                     refused_at(1000, not_found_head + not_found_body) +
                         refused_at(1000 + window, not_found_head + not_found_body),
                     "HTTP 404", ""},
        confirm_case{"a_404_seen_twice_at_once_waits_for_the_window",
                     refused_at(1000, not_found_head + not_found_body) +
                         refused_at(1100, not_found_head + not_found_body) + tick_at(1000 + window - 1),
                     "", "HTTP 404, for 1.9 s of the 2.0 s that confirm it"},
        confirm_case{"a_404_seen_twice_is_confirmed_once_the_window_has_passed",
                     refused_at(1000, not_found_head + not_found_body) +
                         refused_at(1100, not_found_head + not_found_body) + tick_at(1000 + window),
                     "HTTP 404", ""},
        confirm_case{"a_404_seen_once_is_not_confirmed_however_long_ago",
                     refused_at(1000, not_found_head + not_found_body) + tick_at(1000 + 5 * window), "",
                     "HTTP 404, seen 1 of the 2 times that confirm it"},
        confirm_case{"connects_refused_twice_over_a_window",
                     script{{step::connect_failed, 1000, "", ECONNREFUSED},
                            {step::connect_failed, 2000, "", ECONNREFUSED}} +
                         tick_at(1000 + window),
                     "connection refused", ""},
        // What the plug-in wrote of an answer's cards: at once.
        confirm_case{"strings_in_one_answer_are_confirmed", answered(1000, ok(strings_body)),
                     "values not numbers", ""},
        confirm_case{"a_card_without_y_in_one_answer_is_confirmed",
                     answered(1000, ok(R"({"result":[{"card_id":101,"x":1},{"card_id":102,"x":3,"y":4}]})")),
                     "cards without x or y", ""},
        // A card is told missing after the answers it needs.
        confirm_case{"a_card_absent_from_two_answers_is_no_problem_yet",
                     repeated(2, answered, ok(cards({101}))), "", ""},
        confirm_case{"a_card_absent_from_three_answers_is_confirmed_as_named",
                     repeated(3, answered, ok(cards({101}))), "mapped cards missing", ""},
        // A problem that went away confirms nothing while it clears.
        confirm_case{
            "a_503_then_good_answers_is_open_while_it_clears",
            refused_at(1000, busy) + answered(3100, ok(good_body)) + tick_at(3150 + diagnosis::settle_ms - 1),
            "", "HTTP 503, away for 9.9 s of the 10.0 s that clear it"},
        confirm_case{
            "a_503_then_good_answers_settles_once_it_cleared",
            refused_at(1000, busy) + answered(3100, ok(good_body)) + tick_at(3150 + diagnosis::settle_ms), "",
            ""},
        confirm_case{"a_503_that_comes_back_before_it_cleared_is_confirmed",
                     refused_at(1000, busy) + answered(3100, ok(good_body)) + refused_at(5200, busy),
                     "HTTP 503", ""},
        // Cards that no point maps lose no mapped value.
        confirm_case{"unmapped_cards_are_never_a_failure", repeated(3, answered, ok(cards({101, 102, 7}))),
                     "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A failing run waits for the answer the plug-in still holds, so that its
// counts and the problem's agree; at most a window.
struct in_hand_case {
    const char *name;
    script steps;
    // True while an answer has begun to arrive and the plug-in has neither taken it nor thrown it
    // away, and the time to wait for that has not run out.
    bool in_hand;
};

void PrintTo(const in_hand_case &c, std::ostream *os) {
    *os << c.name;
}

class diagnosis_answer_in_hand : public ::testing::TestWithParam<in_hand_case> {};

// Asks for the state after the last step of the script. The cases go through the ways in which an
// answer can end: taken, thrown away, closed with its connection, or given up after a window.
TEST_P(diagnosis_answer_in_hand, is_told_until_the_plug_in_ends_the_answer) {
    judged_channel ch(channel_with_cards({101, 102}));
    ch.d.connected(0);
    ch.play(GetParam().steps);
    EXPECT_EQ(ch.d.answer_in_hand(), GetParam().in_hand);
}

// The window counts from the bytes and not from the request: with the status line at 1050 the
// answer is in hand at 3049 and no longer at 3050. That limit is what keeps a run from waiting for
// good on an answer the plug-in never frames.
INSTANTIATE_TEST_SUITE_P(
    cases, diagnosis_answer_in_hand,
    ::testing::Values(in_hand_case{"a_refused_answer_the_plug_in_holds", refused_at(1050, busy), true},
                      in_hand_case{"a_refused_answer_thrown_away", thrown_away(1000, busy), false},
                      in_hand_case{"an_answer_taken", answered(1000, ok(good_body)), false},
                      in_hand_case{"an_answer_never_framed_a_ms_before_the_window_ends",
                                   refused_at(1050, busy) + tick_at(1050 + window - 1), true},
                      in_hand_case{"an_answer_never_framed_once_the_window_has_passed",
                                   refused_at(1050, busy) + tick_at(1050 + window), false},
                      in_hand_case{"a_response_the_close_ended",
                                   refused_at(1050, busy) + script{{step::closed, 1100, "", 0}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the status point says normal while no mapped value comes -------------------------------

struct no_values_case {
    const char *name;
    // The same status is told at 0, after each answer and at the last pass. It does not change
    // within a case, so a case is wholly normal or wholly abnormal.
    bool status_normal;
    // One a second from 1 s on: "good" (a value from a number), "zeros" (written as 0
    // from no number), "unmapped" (2 cards), "one" (1 card), "empty" (no card), "404".
    std::vector<std::string> answers;
    // May be the time of the last answer, when the case is about the number of answers, or much
    // later, when it is about the 30 s.
    int64_t until_ms;    // the last pass
    std::string words;   // in the problem's line; empty: no problem
    uint64_t count = 0;  // times the problem was counted; 0: not looked at
};

void PrintTo(const no_values_case &c, std::ostream *os) {
    *os << c.name;
}

class diagnosis_no_values : public ::testing::TestWithParam<no_values_case> {};

// Builds the records by hand instead of using play, because the words in `answers` need fields
// that the script steps do not set, such as `taken` and the status. The status is told at 0 first,
// which is where the 30 s begin for a channel that has had no value yet.
TEST_P(diagnosis_no_values, is_a_problem_after_three_answers_or_30_s) {
    const no_values_case &c = GetParam();
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    d.status_shown(c.status_normal, 0);
    int64_t at = 1000;
    for (const std::string &a : c.answers) {
        zebhost::answer_record r;
        // A 404 is the one word here for an answer the plug-in threw away. It has no cards and no
        // points, and still counts as an answer that brought no value, with its status told in the
        // line.
        r.taken = a != "404";
        r.head.status = a == "404" ? 404 : 200;
        // Words other than the three tested here, thus "good", "zeros" and "unmapped", stand for
        // two cards. A misspelt word in a case would silently be taken for "unmapped".
        r.cards = a == "404" || a == "empty" ? 0 : a == "one" ? 1 : 2;
        if (a == "good") r.points.push_back({1, 11, 101, 1, 1.5f, true});
        // The 0 with `false` is what is written when a value was no number. A point was written,
        // but it must not pass for a mapped value, or a channel full of false zeros would look
        // healthy.
        if (a == "zeros") r.points.push_back({1, 11, 101, 1, 0.0f, false});
        d.answer_finished(r, at);
        // Told at the same time as the answer, as a pass would. A problem that needs a third
        // answer can therefore start at this call in the third round.
        d.status_shown(c.status_normal, at);
        at += 1000;
    }
    // For cases that end with their last answer this repeats a status that was already told, and
    // it must not count the problem again. For the 30 s cases it is the call that reaches the
    // limit.
    d.status_shown(c.status_normal, c.until_ms);
    std::string line;
    // Other problems may log too, so the lines are searched for the kind wanted. If no such line
    // came, `line` stays empty, which is what the healthy cases check.
    for (const zebhost::diagnosis_line &l : d.take_lines())
        if (l.kind == "no_values") line = l.text;
    if (c.words.empty()) {
        EXPECT_EQ(line, "");
        EXPECT_FALSE(d.values_missing());
    } else {
        // The line that started it; the problem's text tells the latest answer.
        EXPECT_NE(line, "");
        ASSERT_FALSE(d.problems().empty());
        // The text is read from the list since it follows the latest answer; the log line keeps
        // what was known when the problem began. With four answers the line says three and the
        // list says four.
        EXPECT_NE(d.problems()[0].text.find(c.words), std::string::npos) << d.problems()[0].text;
        EXPECT_TRUE(d.values_missing());
    }
    if (c.count) {
        ASSERT_FALSE(d.problems().empty());
        EXPECT_EQ(d.problems()[0].count, c.count);
    }
}

// Answers come at 1000, 2000 and so on. After a good one at 1000, three without a value at 2000,
// 3000 and 4000 make "3 answers (2.0 s)", counted from the first of them to the last pass. One
// answer at 1000 with the last pass at 30000 gives 29.0 s, although the limit of 30 s itself
// counts from the start at 0. After a value at 1000 the limit moves to 31000. Four answers count
// the problem twice, at the third and at the fourth.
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
        no_values_case{"29_999_ms_without_an_answer_are_not_enough", true, {}, 29999, ""},
        no_values_case{"30_s_without_an_answer", true, {}, 30000, "no answer was taken in 30.0 s"},
        no_values_case{"30_s_count_from_the_last_value_less_a_millisecond", true, {"good"}, 30999, ""},
        no_values_case{
            "30_s_count_from_the_last_value", true, {"good"}, 31000, "no answer was taken in 30.0 s"},
        no_values_case{"one_answer_in_30_s",
                       true,
                       {"unmapped"},
                       30000,
                       "in 1 answer (29.0 s): the last 1 answer was: 2 cards, none mapped;"},
        no_values_case{"each_kind_of_answer_without_a_value_is_told",
                       true,
                       {"zeros", "empty", "one"},
                       3000,
                       "the last 3 answers were: values not numbers; no cards; 1 card, none mapped;"},
        no_values_case{"the_last_three_answers_are_told",
                       true,
                       {"empty", "unmapped", "unmapped", "404"},
                       4000,
                       "in 4 answers (3.0 s): the last 3 answers were: 2 cards, none mapped; 2 cards, none "
                       "mapped; status 404, thrown away;"},
        no_values_case{"counted_once_per_answer_not_once_per_pass",
                       true,
                       {"unmapped", "unmapped", "unmapped", "unmapped"},
                       4000,
                       "in 4 answers",
                       2},
        no_values_case{
            "not_while_the_status_says_abnormal", false, {"unmapped", "unmapped", "unmapped"}, 40000, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// However far apart the map's point numbers lie, and whatever the order of
// the writes, a point written twice is found and one written once is not.
TEST(diagnosis, a_card_twice_is_found_whatever_the_points_numbers) {
    struct row {
        const char *name;
        // The distance between the two points of the card is what the rows vary. Up to 65536 and
        // above it the repeats are found in different ways, as the row names tell, so both sides
        // of that number are tried along with one very large number.
        int32_t y_point;  // card 101's x is point 1
        bool twice;
        // Writes y ahead of x, so that the points come in falling order. A single falling pair
        // must not be taken for a sign that the card came again.
        bool y_first;
    };
    const row rows[] = {
        {"points_side_by_side", 2, true, false},
        {"points_65536_numbers_apart_the_widest_stamped", 65536, true, false},
        {"points_65537_numbers_apart_are_sorted", 65537, true, false},
        {"points_far_apart", 2000000000, true, false},
        {"once_y_first_side_by_side", 2, false, true},
        {"once_y_first_far_apart", 2000000000, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Made by hand, as channel_with_cards can only number points one after the other. The
        // entries give point, application number, card and axis in this order.
        zebhost::channel_entry c;
        c.number = 1;
        c.server = "127.0.0.1:8080";
        c.telemetry = {{1, 11, 101, 1}, {r.y_point, 12, 101, 2}};
        judged_channel ch(c);
        // Two writes to the same x point with different values, and one to y that is used for both
        // rounds. The application numbers, card and axis match the telemetry entries above, so
        // these are writes the channel could really have made.
        const zebhost::point_write x59{1, 11, 101, 1, 59, true}, x1{1, 11, 101, 1, 1, true},
            y{r.y_point, 12, 101, 2, 2, true};
        std::vector<zebhost::point_write> points;
        points.push_back(r.y_first ? y : x59);
        points.push_back(r.y_first ? x59 : y);
        // Adds the second appearance of the card in the same answer. Rows that leave this out have
        // each point written once and must raise nothing.
        if (r.twice) {
            points.push_back(x1);
            points.push_back(y);
        }
        ch.play({{step::wrote, 1000, "", 0, points}});
        // The same answer once more, a second later. Points written once in each of two answers
        // are no repeat, so anything remembered from the first must not carry over into the
        // judgement of the second.
        ch.play({{step::wrote, 2000, "", 0, points}});
        EXPECT_EQ(active_kinds(ch.d),
                  r.twice ? std::set<std::string>{"repeated_cards"} : std::set<std::string>{});
    }
}

// ---- positions that never move ---------------------------------------------------------------

// 2024-05-01 10:42:13 UTC.
constexpr int64_t at_10_42_13 = 1714560133000;
// Both cards are mapped by the default channel. Two are used because a single card that stands
// still is not held to be a fault, as one of the cases shows.
const std::vector<card_at> two_cards = {{101, 1.5f, 2.5f}, {102, 3, 4}};
// Differs from two_cards in the y of card 102 alone, by a quarter. Even one axis of one card has
// to count as a move.
const std::vector<card_at> two_cards_moved = {{101, 1.5f, 2.5f}, {102, 3, 4.25f}};

// `started` and `active` are separate because a problem may have begun and cleared within the
// script: the cases that end a standstill expect the first and not the second. `words` are looked
// for in the start line, so they are of use only where `started` is true.
struct frozen_case {
    const char *name;
    script steps;
    bool started;  // a start line came
    bool active;   // at the end
    std::vector<std::string> words = {};
    std::vector<int> mapped = {101, 102};
};

void PrintTo(const frozen_case &c, std::ostream *os) {
    *os << c.name;
}

// Times of day in the lines read in UTC.
class diagnosis_frozen : public ::testing::TestWithParam<frozen_case> {
protected:
    // Lives as long as the test does, so the time zone is set before the body runs and is still in
    // force when the lines are written. Without it the time of day in the expected texts would
    // depend on the machine.
    uwb_test::time_zone utc{"UTC0"};
};

// Picks out the start lines of this one kind and ignores others, as a script may raise more than
// the one problem: an answer that leaves out a card can lead to lines of its own.
TEST_P(diagnosis_frozen, names_a_server_whose_cards_never_move) {
    const frozen_case &c = GetParam();
    judged_channel ch(channel_with_cards(c.mapped));
    ch.play(c.steps);
    std::vector<std::string> started;
    for (const zebhost::diagnosis_line &l : ch.d.take_lines())
        if (l.kind == "frozen_positions" && l.start) started.push_back(l.text);
    // Also checks that the start is logged once, however many more answers repeat the positions.
    // The count is asserted, so the look at started.at(0) below is not reached when the line is
    // missing.
    ASSERT_EQ(started.size(), c.started ? 1u : 0u);
    const auto &all = ch.d.problems();
    EXPECT_EQ(std::any_of(all.begin(), all.end(),
                          [](const zebhost::problem &p) { return p.kind == "frozen_positions" && p.active; }),
              c.active);
    for (const std::string &w : c.words)
        EXPECT_NE(started.at(0).find(w), std::string::npos) << w << " in\n" << started.at(0);
}

// Five answers spread over 60000 ms start it; 59999 ms or four answers do not. The time told is
// that of the first answer with the present positions: a run that begins 50001 ms after 10:42:13
// is told as since 10:43:03, and one 40 s after it as since 10:42:53. A card left out of an answer
// is no move, and that answer counts, which gives 6 answers in that case. A clearing needs ten
// more seconds, hence the ticks at 71000 after a move at 61000.
INSTANTIATE_TEST_SUITE_P(
    cases, diagnosis_frozen,
    ::testing::Values(
        // A minute and five answers, both.
        frozen_case{"every_card_the_same_for_60_s_over_5_answers",
                    unchanged(5, at_10_42_13, 60000, two_cards),
                    true,
                    true,
                    {"the server at 127.0.0.1:8080 sends the same positions for every card since 10:42:13 (5 "
                     "answers, 60 s): is its positioning engine running?"}},
        frozen_case{"the_same_for_a_ms_less_than_60_s_is_no_problem",
                    unchanged(5, at_10_42_13, 59999, two_cards), false, false},
        frozen_case{"four_answers_over_60_s_are_no_problem", unchanged(4, at_10_42_13, 60000, two_cards),
                    false, false},
        frozen_case{"a_card_that_moves_while_another_is_away_starts_the_run",
                    unchanged(3, at_10_42_13, 20000, two_cards) + wrote(at_10_42_13 + 30000, {{101, 9, 9}}) +
                        unchanged(5, at_10_42_13 + 40000, 60000, {{101, 9, 9}, {102, 3, 4}}),
                    true,
                    true,
                    {"since 10:42:53 (5 answers, 60 s)"}},
        frozen_case{"a_move_seen_with_a_card_away_starts_the_run_at_that_answer",
                    unchanged(3, at_10_42_13, 20000, {{101, 1, 1}, {102, 3, 4}, {103, 5, 5}}) +
                        unchanged(5, at_10_42_13 + 30000, 60000, {{101, 9, 9}, {102, 3, 4}}),
                    true,
                    true,
                    {"since 10:42:43 (5 answers, 60 s)"},
                    {101, 102, 103}},
        frozen_case{"cards_in_another_order_than_the_map_stay_the_same",
                    unchanged(5, at_10_42_13, 60000, {{102, 3, 4}, {101, 1.5f, 2.5f}}),
                    true,
                    true,
                    {"since 10:42:13 (5 answers, 60 s)"}},
        frozen_case{"a_fifth_answer_after_the_minute_starts_it",
                    unchanged(4, at_10_42_13, 60000, two_cards) + wrote(at_10_42_13 + 61000, two_cards),
                    true,
                    true,
                    {"since 10:42:13 (5 answers, "}},
        // What moves, and what is no move.
        frozen_case{"a_move_starts_the_minute_again",
                    unchanged(5, at_10_42_13, 50000, two_cards) +
                        unchanged(5, at_10_42_13 + 50001, 59999, two_cards_moved),
                    false, false},
        frozen_case{"and_names_the_first_answer_after_the_move",
                    unchanged(5, at_10_42_13, 50000, two_cards) +
                        unchanged(5, at_10_42_13 + 50001, 60000, two_cards_moved),
                    true,
                    true,
                    {"since 10:43:03 (5 answers, "}},
        frozen_case{"one_card_standing_beside_one_that_moves_is_no_problem",
                    wrote(at_10_42_13, {{101, 1, 1}, {102, 3, 4}}) +
                        wrote(at_10_42_13 + 20000, {{101, 1, 1}, {102, 3, 5}}) +
                        wrote(at_10_42_13 + 40000, {{101, 1, 1}, {102, 3, 4}}) +
                        wrote(at_10_42_13 + 60000, {{101, 1, 1}, {102, 3, 5}}) +
                        wrote(at_10_42_13 + 80000, {{101, 1, 1}, {102, 3, 4}}),
                    false, false},
        frozen_case{"one_card_standing_alone_is_no_problem",
                    unchanged(10, at_10_42_13, 120000, {{101, 1.5f, 2.5f}}), false, false},
        frozen_case{"a_card_away_from_an_answer_is_no_move",
                    unchanged(3, at_10_42_13, 20000, two_cards) +
                        wrote(at_10_42_13 + 30000, {{101, 1.5f, 2.5f}}) +
                        unchanged(2, at_10_42_13 + 40000, 20000, two_cards),
                    true,
                    true,
                    {"since 10:42:13 (6 answers, 60 s)"}},
        frozen_case{"a_card_that_comes_for_the_first_time_is_a_move",
                    unchanged(5, at_10_42_13, 60000, {{101, 1.5f, 2.5f}, {102, 3, 4}}) +
                        wrote(at_10_42_13 + 61000, {{101, 1.5f, 2.5f}, {102, 3, 4}, {103, 0.5f, 0.5f}},
                              {101, 102, 103}) +
                        script{{step::tick, at_10_42_13 + 71000, ""}},
                    true,
                    false,
                    {},
                    {101, 102, 103}},
        frozen_case{"a_card_that_moves_ends_it",
                    unchanged(5, at_10_42_13, 60000, two_cards) +
                        wrote(at_10_42_13 + 61000, two_cards_moved) +
                        script{{step::tick, at_10_42_13 + 71000, ""}},
                    true, false},
        frozen_case{
            "answers_that_write_nothing_neither_move_nor_count",
            unchanged(4, at_10_42_13, 30000, two_cards) +
                script{{step::finished, at_10_42_13 + 40000, ""}, {step::finished, at_10_42_13 + 50000, ""}} +
                wrote(at_10_42_13 + 59999, two_cards),
            false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(diagnosis, the_table_names_the_problem_that_stops_every_answer_first) {
    judged_channel ch(channel_with_cards({101, 102}));
    diagnosis &d = ch.d;
    // The close at 1500 comes when no request waits, so it adds no problem; what remains are the
    // unmapped card and the refused connection. The later and graver one is named first, with the
    // other counted behind it.
    ch.play(answered(1000, ok(cards({101, 102, 5}))) +
            script{{step::closed, 1500, "", 0}, {step::connect_failed, 2000, "", ECONNREFUSED}});
    EXPECT_EQ(d.current(), "connection refused (+1 more)");
    // The connect ends the refusal at once, without any tick, and the unmapped card is left alone
    // in the table. A new connection does not touch what is wrong inside the answers.
    d.connected(3000);
    EXPECT_EQ(d.current(), "unmapped cards");
}

// Cards that no point maps may be another channel's on a shared server: they fail no site.
TEST(diagnosis, unmapped_cards_are_no_failure_of_the_channel) {
    judged_channel ch(channel_with_cards({101, 102}));
    ch.play(answered(1000, ok(cards({101, 102, 5}))));
    EXPECT_EQ(ch.d.current(), "unmapped cards");
    // Two questions with different replies: current() is for the reader of the table and names
    // whatever is active, while current_failure() leaves out cards that no point maps and so still
    // says "ok".
    EXPECT_EQ(ch.d.current_failure(), "ok");
    ch.play(answered(2000, ok("<html>")));
    EXPECT_EQ(ch.d.current(), "answer not JSON (+1 more)");
    // With a real fault beside the unmapped card both name the fault. The failure text has no "(+1
    // more)", since the unmapped card is not counted there either.
    EXPECT_EQ(ch.d.current_failure(), "answer not JSON");
}

TEST(diagnosis, of_two_problems_alike_the_table_names_the_first) {
    judged_channel ch(channel_with_cards({101, 102}));
    // Both are refusals by status and so equally grave. The 503 comes first and stays in front,
    // although the 404 is the more recent one; otherwise the table would change its text with each
    // new answer.
    ch.play(refused_with(503) + thrown_away(3000, with_length("HTTP/1.1 404 Not Found", "")));
    EXPECT_EQ(ch.d.current(), "HTTP 503 (+1 more)");
}

// ---- which problem the table names first ----------------------------------------------------

struct ranked_kind {
    // Compared as the beginning of a problem's kind. "status_" thus stands for the whole family,
    // whatever number the script uses.
    const char *kind;  // or its start, for the status kinds
    script steps;
    // For the one script whose fault needs a further card in the map: an id beyond 32 bits can
    // only overwrite a point if the id it is read as is mapped.
    std::vector<int> also_mapped = {};  // besides cards 101 and 102
};

// In the order the table names them: what stops every answer, then what
// loses some, then what is wrong inside the answers.
const std::vector<ranked_kind> &ranked_kinds() {
    // The order of this list is itself what is tested, so a kind may not be moved or added without
    // thought for its rank. The list is built on the first call, which means that it is complete
    // whenever the test cases are made from it, whatever has been set up before.
    static const std::vector<ranked_kind> kinds = {
        {"unresolved", script{{step::resolve_failed, 1000, "no such name"}}},
        {"refused", connect_failed_with(ECONNREFUSED)},
        {"unreachable", connect_failed_with(EHOSTUNREACH)},
        {"connect_timeout", connect_failed_with(ETIMEDOUT)},
        {"connect_failed", connect_failed_with(ECONNABORTED)},
        {"https", thrown_away(1000, https_text_ending_at(120))},
        {"not_http", script{{step::bytes, 1000, "SSH-2.0\r\n"}, {step::closed, 1010, "", 0}}},
        {"http_1_0", thrown_away(1000, with_length("HTTP/1.0 200 OK", good_body))},
        {"http_version", thrown_away(1000, with_length("HTTP/2 200 OK", good_body))},
        {"compressed", answered(1000, gzip_answer)},
        {"length_misread", unframed(1000, "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\n{}")},
        {"status_", refused_with(503)},
        {"too_large", script{{step::plugin_line, 1000, plugin_prefix + "rxBuf is full,clear buf"}}},
        {"reset", closed_with(ECONNRESET)},
        {"connection_error", closed_with(ETIMEDOUT)},
        {"closed_mid_answer", closed_with(0, "HTTP/1.1 200 OK\r\nContent-")},
        {"closed_no_answer", closed_with(0)},
        {"no_answer", unanswered(1)},
        {"not_json", script{{step::plugin_line, 1000, plugin_prefix + "son解析失败"}}},
        {"no_result", script{{step::plugin_line, 1000, plugin_prefix + "没有找到result"}}},
        {"result_not_list", answered(1000, ok(R"({"result":{}})"))},
        {"not_numbers",
         answered(1000, ok(R"({"result":[{"card_id":101,"x":"1","y":2},{"card_id":102,"x":1,"y":2}]})"))},
        {"card_id_beyond",
         answered(5000, ok(R"({"result":[{"card_id":4294967397,"x":1,"y":2}]})")),
         {2147483647}},
        {"repeated_cards", wrote(5000, {{101, 1, 2}, {101, 3, 4}})},
        {"skipped_cards",
         answered(5000, ok(R"({"result":[{"card_id":101,"x":1},{"card_id":102,"x":1,"y":2}]})"))},
        {"missing_cards", times(3, cards({101}))},
        {"frozen_positions", unchanged(5, 100000, 60000, two_cards)},
        {"no_values", valueless_while_normal(3)},
        {"unmapped_cards", answered(1000, ok(cards({101, 102, 7})))},
    };
    return kinds;
}

struct rank_case {
    std::string name;
    // An index and not a pointer, so that the neighbour that follows it in the list can be found
    // with + 1.
    std::size_t graver;  // index of the kind named first; the next one is named after it
};

void PrintTo(const rank_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<rank_case> rank_cases() {
    std::vector<rank_case> out;
    // One case for each pair of neighbours; if each is ahead of the next, the whole order holds.
    // The condition is written as i + 1 < size so that the last kind, which has no follower, is
    // left out without subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < ranked_kinds().size(); ++i)
        out.push_back({std::string(ranked_kinds()[i].kind) + "_before_" + ranked_kinds()[i + 1].kind, i});
    return out;
}

const zebhost::problem *active_problem_of(const diagnosis &d, const std::string &kind) {
    // Cleared problems are skipped, and the first one whose kind begins with the text wanted is
    // returned. The pointer leads into the diagnosis's own list, so use it before playing further
    // steps, which may change that list. Null means that the script did not raise what it
    // promised.
    for (const zebhost::problem &p : d.problems())
        if (p.active && p.kind.rfind(kind, 0) == 0) return &p;
    return nullptr;
}

class diagnosis_rank : public ::testing::TestWithParam<rank_case> {};

// The lighter one comes first, so that a tie would name it; the graver
// one's answers come late enough to be read.
TEST_P(diagnosis_rank, the_table_names_the_graver_of_two_problems) {
    const ranked_kind &graver = ranked_kinds()[GetParam().graver],
                      &lighter = ranked_kinds()[GetParam().graver + 1];
    // The extra cards of both kinds are mapped from the start, since the channel is fixed once the
    // diagnosis has been made. Scripts that do not mention such a card are not disturbed by it.
    std::vector<int> mapped = {101, 102};
    for (const ranked_kind *k : {&graver, &lighter})
        mapped.insert(mapped.end(), k->also_mapped.begin(), k->also_mapped.end());
    judged_channel ch(channel_with_cards(mapped));
    // The two scripts run one after the other on the same channel, and the second does not reset
    // anything. The checks that follow make sure that both problems are active together; if one
    // had ended the other, the comparison would prove nothing.
    ch.play(lighter.steps);
    ch.play(graver.steps);
    ASSERT_NE(active_problem_of(ch.d, lighter.kind), nullptr) << lighter.kind;
    const zebhost::problem *named = active_problem_of(ch.d, graver.kind);
    ASSERT_NE(named, nullptr) << graver.kind;
    // Only the beginning is compared, up to "(+", because a script can raise a further problem
    // beside the one it is listed for, and the number behind the sign would then differ.
    EXPECT_EQ(ch.d.current().rfind(named->brief + " (+", 0), 0u) << ch.d.current();
}

INSTANTIATE_TEST_SUITE_P(pairs, diagnosis_rank, ::testing::ValuesIn(rank_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(diagnosis, server_text_in_a_line_is_escaped) {
    zebhost::channel_entry c = channel_with_cards({101});
    // Put straight into the entry and not through set_server, so that the raw bytes get there
    // whatever that function thinks of them. The line break would split the log line and the
    // escape byte could act on a terminal; both must come out as visible text. The hex escape in
    // this literal ends at the colon, which is no hex digit.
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
    // Has a number and a card but keeps the default for the application number. If it counted as
    // mapped, card 555 would be missing from three answers in a row and be reported.
    zebhost::yc_entry idle;
    idle.no = 9;
    idle.card = 555;
    c.telemetry.push_back(idle);  // appno -1: the plug-in leaves it out of its map
    judged_channel ch(c);
    diagnosis &d = ch.d;
    // Three answers, as that is the number that makes a missing card a problem; two would pass
    // even if the idle point were counted.
    ch.play(repeated(3, answered, ok(cards({101}))));
    EXPECT_EQ(active_kinds(d), std::set<std::string>{});
}

// ---- answers the plug-in cannot read, and redirects ------------------------------------------

const std::string parse_failed_line = "uwb1,chanNo=1,httpclient_UWB_m,son解析失败";
// A 200 whose chunked body is its last chunk alone.
const std::string empty_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
std::string redirect(int status, const std::string &location) {
    // With an empty `location` the field is left out altogether, which is different from a
    // Location without a value. The body is empty, so there is nothing to quote and the line has
    // to be built on the status and the Location.
    return with_length("HTTP/1.1 " + std::to_string(status) + " Moved", "",
                       location.empty() ? "" : "Location: " + location + "\r\n");
}
// Another host with the very path that the plug-in asks for, so that changing the channel's server
// is the right advice. It is longer than 40 bytes, so a quote of it is cut: 20 bytes of scheme,
// host and port, and the first 20 of the path.
const std::string elsewhere = "http://10.0.0.9:8080" + path;

// Adds cases to diagnosis_faults under a prefix of their own, so they run through the same test.
// The body of spaces and line ends has 5 bytes, as its line says. A comment is blamed only where
// taking it out leaves JSON; one that never ends, or one within a web page, is plain "not JSON".
// The redirects differ in where they lead, and the advice with them: a new server, the same
// address again, another path, or HTTPS.
INSTANTIATE_TEST_SUITE_P(
    unreadable_answers, diagnosis_faults,
    ::testing::Values(
        fault_case{
            "content_length_0",
            answered(1000, ok("")) + script{{step::plugin_line, 1050, parse_failed_line}},
            {"empty_body"},
            {"127.0.0.1:8080 answers 200 with an empty body", "writes nothing", "positioning server's log"},
            "empty answers"},
        fault_case{"a_chunked_body_of_its_last_chunk_alone",
                   answered(1000, empty_chunked) + script{{step::plugin_line, 1050, parse_failed_line}},
                   {"empty_body"},
                   {"answers 200 with an empty body"},
                   "empty answers"},
        fault_case{"a_body_of_spaces_and_line_ends",
                   answered(1000, ok(" \r\n\t\n")),
                   {"empty_body"},
                   {"answers 200 with a body of only spaces or line ends (5 bytes)"},
                   "empty answers"},
        fault_case{"json_behind_a_line_comment",
                   answered(1000, ok("// cards on floor 2\n" + good_body)) +
                       script{{step::plugin_line, 1050, parse_failed_line}},
                   {"json_comments"},
                   {"holds comments (// or /* */), which are not JSON", "cannot read it", "plain JSON"},
                   "comments in answers"},
        fault_case{"json_with_a_block_comment_inside",
                   answered(1000, ok(R"({"result":[/* tag 101 */{"card_id":101,"x":1,"y":2}]})")),
                   {"json_comments"},
                   {"holds comments (// or /* */)"},
                   "comments in answers"},
        fault_case{"a_comment_that_never_ends_is_no_json",
                   answered(1000, ok("/* cards " + good_body)),
                   {"not_json"},
                   {"is not JSON (it begins \"/* cards "},
                   "answer not JSON"},
        fault_case{"a_page_with_a_comment_is_no_json",
                   answered(1000, ok("<html><!-- x --><a href=\"//host/\">//</a></html>")),
                   {"not_json"},
                   {"is not JSON", "a web page"},
                   "answer not JSON"},
        fault_case{"a_301_to_the_same_path_elsewhere",
                   thrown_away(1000, redirect(301, elsewhere)),
                   {"status_301"},
                   {"answers status 301", "redirects to \"" + elsewhere.substr(0, 40) + "...\"",
                    "follows no redirect", "set the channel's \"server\" to 10.0.0.9:8080, where it points"},
                   "HTTP 301 redirect"},
        fault_case{"a_302_back_to_the_same_address",
                   thrown_away(1000, redirect(302, "http://127.0.0.1:8080" + path + "?sid=1")),
                   {"status_302"},
                   {"points back at the same server and path", "a login, a cookie",
                    "turn the redirect off for " + path},
                   "HTTP 302 redirect"},
        fault_case{"a_302_to_a_login_page",
                   thrown_away(1000, redirect(302, "/login?next=%2F")),
                   {"status_302"},
                   {"redirects to \"/login?next=%2F\"", "follows no redirect and asks only for " + path,
                    "turn the redirect off"},
                   "HTTP 302 redirect"},
        fault_case{"a_307_to_https",
                   thrown_away(1000, redirect(307, "https://uwb.site.local" + path)),
                   {"status_307"},
                   {"redirects to \"" + ("https://uwb.site.local" + path).substr(0, 40) + "...\"",
                    "speaks no HTTPS"},
                   "HTTP 307 redirect"},
        fault_case{"a_303_without_a_location",
                   thrown_away(1000, redirect(303, "")),
                   {"status_303"},
                   {"answers status 303", "names no Location", "follows no redirect"},
                   "HTTP 303 redirect"}),
    [](const auto &info) { return std::string(info.param.name); });

// A refusal of `status` that names a Location: told as a redirect, or as a status the plug-in refuses.
edge_case status_edge(const char *name, int status, bool redirects) {
    // The kind carries the number of the status, so the row can be made from the number alone and
    // stays right for each code.
    const std::string kind = "status_" + std::to_string(status);
    // Both sides send the same answer with a Location in it, and only the status differs. The row
    // for no redirect also asks that "redirects to" be missing: a Location by itself must not turn
    // another status into a redirect.
    return redirects ? edge_case{name,
                                 thrown_away(1000, redirect(status, elsewhere)),
                                 {kind},
                                 kind,
                                 {"redirects to"}}
                     : edge_case{name, thrown_away(1000, redirect(status, elsewhere)), {kind},
                                 kind, {"the plug-in takes only status 200"},          {"redirects to"}};
}

// The scheme, host, port and slash take 21 bytes and the 19 letters bring it to 40, the most that
// is quoted. A letter added behind it has to be cut off and marked with dots.
const std::string location_40 = "http://10.0.0.9:8080/" + std::string(19, 'p');

// Goes on with the limits for empty bodies, comments and redirects. The codes tried are 300, 301,
// 304, 308 and 309, around and inside the range. The Location with a control byte is written as
// two literals, since "b" is a hex digit and would otherwise be read as part of the escape. Two
// answers in a row show that one reading of an answer replaces another: after a page delivered at
// 2050, the empty body before it has cleared at 12050.
INSTANTIATE_TEST_SUITE_P(
    unreadable_answers, diagnosis_edges,
    ::testing::Values(
        // Which statuses are redirects: 301 to 308, the codes between them and 300 not.
        status_edge("status_300_is_no_redirect", 300, false),
        status_edge("status_301_is_a_redirect", 301, true),
        status_edge("status_304_is_no_redirect", 304, false),
        status_edge("status_308_is_a_redirect", 308, true),
        status_edge("status_309_is_no_redirect", 309, false),
        // Where it points is quoted as far as a body is.
        edge_case{"a_location_of_40_bytes_is_quoted_whole",
                  thrown_away(1000, redirect(302, location_40)),
                  {"status_302"},
                  "status_302",
                  {"redirects to \"" + location_40 + "\";"}},
        edge_case{"a_location_of_41_bytes_is_quoted_to_40",
                  thrown_away(1000, redirect(302, location_40 + "q")),
                  {"status_302"},
                  "status_302",
                  {"redirects to \"" + location_40 + "...\";"},
                  {location_40 + "q"}},
        edge_case{"a_location_of_control_bytes_is_escaped",
                  thrown_away(1000, redirect(302,
                                             "/a\x01"
                                             "b")),
                  {"status_302"},
                  "status_302",
                  {"redirects to \"/a\\x01b\""}},
        // A body is empty while it holds nothing but spaces and line ends.
        edge_case{"a_body_of_one_space_is_empty",
                  answered(1000, ok(" ")),
                  {"empty_body"},
                  "empty_body",
                  {"only spaces or line ends (1 byte)"}},
        edge_case{"a_space_and_a_letter_is_no_json",
                  answered(1000, ok(" x")),
                  {"not_json"},
                  "not_json",
                  {"it begins \" x\""}},
        edge_case{"a_nul_is_no_empty_body", answered(1000, ok(std::string("\0", 1))), {"not_json"}},
        // A comment marker inside a JSON string is text, not a comment.
        edge_case{"a_url_in_a_string_beside_a_comment_is_kept",
                  answered(1000, ok(R"({"home":"http://a/*b*/", /* none yet */ "result":[]})")),
                  {"json_comments"}},
        edge_case{"an_escaped_quote_keeps_the_string_open",
                  answered(1000, ok("{\"a\":\"\\\"//\", // the floor\n\"result\":[]}")),
                  {"json_comments"}},
        // The plug-in reads the first JSON value and leaves what follows it.
        edge_case{"a_comment_after_the_json_is_left_unread", answered(1000, ok(good_body + " // end")), {}},
        // An answer is one of them: the others settle away behind it.
        edge_case{"an_empty_answer_then_a_page_leaves_the_page",
                  answered(1000, ok("")) + answered(2000, ok("<html>")) + script{{step::tick, 12050, ""}},
                  {"not_json"}},
        edge_case{"a_page_then_comments_leave_the_comments",
                  answered(1000, ok("<html>")) + answered(2000, ok("//\n" + good_body)) +
                      script{{step::tick, 12050, ""}},
                  {"json_comments"}},
        // The plug-in's own parse line says no more than the answer's reading did.
        edge_case{"the_parse_line_behind_an_empty_body_adds_no_problem",
                  answered(1000, ok("")) + script{{step::plugin_line, 1050, parse_failed_line}},
                  {"empty_body"},
                  "empty_body",
                  {},
                  {},
                  1}),
    [](const auto &info) { return std::string(info.param.name); });

// Each fault is repeated twice and followed by a good answer, whose delivery at 9050 starts the
// waiting time. Without these rows nothing would show that a good answer ends the kinds that were
// added for unreadable answers and redirects.
INSTANTIATE_TEST_SUITE_P(
    unreadable_answers, diagnosis_clearing,
    ::testing::Values(clearing_case{"empty_body", repeated(2, answered, ok("")),
                                    answered(9000, ok(good_body)), "empty_body"},
                      clearing_case{"json_comments", repeated(2, answered, ok("//\n" + good_body)),
                                    answered(9000, ok(good_body)), "json_comments"},
                      clearing_case{"redirect", repeated(2, thrown_away, redirect(302, elsewhere)),
                                    answered(9000, ok(good_body)), "status_302"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- cards another channel of the same server maps -------------------------------------------

struct site_channel {
    int32_t number;
    std::string server;
    std::vector<int> cards;
    std::string host_line = {};  // the host attribute; empty: none
};

zebhost::channel_entry entry_of(const site_channel &s) {
    zebhost::channel_entry c = channel_with_cards(s.cards);
    c.number = s.number;
    // set_server gives back an empty text when it took the address, so a mistake in a case shows
    // up here. It is an EXPECT because ASSERT can only be used in functions that return nothing.
    EXPECT_EQ(zebhost::set_server(&c, s.server), "");
    if (!s.host_line.empty()) {
        zebhost::attr_entry host;
        host.name = "host";
        host.is_text = true;
        // The attribute has its text twice, once as it is and once as GBK. The names used in these
        // cases are plain ASCII, which is the same in both, so one value serves for the two.
        host.text = host.text_gbk = s.host_line;
        c.task.attributes.push_back(host);
    }
    return c;
}

std::vector<int> from_to(int first, int last) {
    std::vector<int> out;
    // Both ends are included: from_to(104, 108) gives five ids.
    for (int id = first; id <= last; ++id) out.push_back(id);
    return out;
}

std::string sending(const std::vector<int> &ids) {
    std::string out = "{\"result\":[";
    // The same answer as ok(cards(...)) would give, but for a vector: cards() takes an initializer
    // list and cannot be called with ids that are worked out at run time.
    for (int id : ids)
        out += (out.back() == '[' ? "" : ",") + std::string("{\"card_id\":") + std::to_string(id) +
               ",\"x\":1.5,\"y\":2.5}";
    return ok(out + "]}");
}

struct shared_case {
    const char *name;
    // Several channels may be given, and their cards may overlap with those of channel 1 and with
    // each other. Cards that channel 1 maps itself are no matter for the line, even if another
    // channel maps them too.
    std::vector<site_channel> others;  // besides channel 1 on 127.0.0.1:8080 with cards 101-105
    std::vector<int> sent;
    std::vector<std::string> words;  // in the unmapped cards' line
    std::vector<std::string> not_words = {};
    std::string host_line = {};  // channel 1's
};

void PrintTo(const shared_case &c, std::ostream *os) {
    *os << c.name;
}

class diagnosis_shared_server : public ::testing::TestWithParam<shared_case> {};

// Feeds the diagnosis by hand because it has to know the whole site, which judged_channel does not
// offer. One good answer is enough: unmapped cards are told from the first, and a missing card
// would need three.
TEST_P(diagnosis_shared_server, tells_which_unmapped_cards_another_channel_writes) {
    const shared_case &c = GetParam();
    std::vector<zebhost::channel_entry> site{entry_of({1, "127.0.0.1:8080", from_to(101, 105), c.host_line})};
    for (const site_channel &o : c.others) site.push_back(entry_of(o));
    // Made only once the site is complete. Adding another entry to the vector later could move the
    // ones in it, and both arguments refer to entries of this vector. Channel 1 is part of the
    // site as well and must not be named as another channel.
    diagnosis d(site[0], site);
    zebhost::answer_framing framing;
    const std::string answer = sending(c.sent);
    d.request_sent(1000);
    // The bytes go before the head is asked for, as in play: head_of can only answer for what the
    // framing has received.
    d.bytes_framed(framing.received(answer), 1050);
    zebhost::answer_record r;
    r.head = framing.head_of(answer);
    std::string joined;
    d.answer_delivered(r, zebhost::body_of(answer, r.head, &joined), 1050);
    const auto &all = d.problems();
    const auto p = std::find_if(all.begin(), all.end(),
                                [](const zebhost::problem &q) { return q.kind == "unmapped_cards"; });
    ASSERT_NE(p, all.end());
    for (const std::string &w : c.words)
        EXPECT_NE(p->text.find(w), std::string::npos) << w << " in\n" << p->text;
    for (const std::string &w : c.not_words)
        EXPECT_EQ(p->text.find(w), std::string::npos) << w << " in\n" << p->text;
    // Holds for each case, whether or not another channel maps the cards, so the advice may differ
    // while the run's verdict does not.
    EXPECT_EQ(d.current_failure(), "ok") << "cards of another channel lose no value of this one";
}

// Channel 1 maps 101 to 105. With 101 to 110 sent and channel 2 mapping 104 to 108, five are
// unmapped here: 106 to 108 belong to channel 2 and need nothing, and 109 and 110 belong to nobody
// and want points. Neighbouring ids are drawn together as 106-108. A different port, address or
// host line makes another server, so its channels may not be offered as an explanation, and the
// line falls back to its plain form.
INSTANTIATE_TEST_SUITE_P(
    cases, diagnosis_shared_server,
    ::testing::Values(
        shared_case{
            "the_other_channels_cards_need_nothing_here",
            {{2, "127.0.0.1:8080", from_to(104, 108)}},
            from_to(101, 108),
            {"hold 3 cards that no telemetry point of this channel maps: 106, 107, 108; cards 106-108 "
             "are mapped in channel 2: nothing to add"},
            {"add points"}},
        shared_case{"cards_mapped_nowhere_still_want_points",
                    {{2, "127.0.0.1:8080", from_to(104, 108)}},
                    from_to(101, 110),
                    {"cards 106-108 are mapped in channel 2: nothing to add; cards 109-110 are mapped in no "
                     "channel: add points with these card ids"}},
        shared_case{"one_card_mapped_nowhere_is_one",
                    {{2, "127.0.0.1:8080", {106}}},
                    from_to(101, 107),
                    {"card 106 is mapped in channel 2: nothing to add; card 107 is mapped in no channel: add "
                     "points with its card id"}},
        shared_case{
            "a_card_of_two_other_channels_names_both",
            {{2, "127.0.0.1:8080", {106}}, {3, "127.0.0.1:8080", {106, 107}}},
            from_to(101, 107),
            {"card 106 is mapped in channels 2 and 3: nothing to add; card 107 is mapped in channel 3"}},
        shared_case{"a_channel_on_another_port_is_another_server",
                    {{2, "127.0.0.1:8081", from_to(104, 108)}},
                    from_to(101, 108),
                    {"no telemetry point maps: 106, 107, 108; their positions are not written: add points"},
                    {"channel 2"}},
        shared_case{"a_channel_on_another_host_is_another_server",
                    {{2, "127.0.0.2:8080", from_to(104, 108)}},
                    from_to(101, 108),
                    {"add points"},
                    {"channel 2"}},
        shared_case{"another_host_line_picks_another_site",
                    {{2, "127.0.0.1:8080", from_to(104, 108), "floor2.site"}},
                    from_to(101, 108),
                    {"add points"},
                    {"channel 2"}},
        shared_case{"the_same_host_line_is_the_same_site",
                    {{2, "127.0.0.1:8080", from_to(104, 108), "floor2.site"}},
                    from_to(101, 108),
                    {"cards 106-108 are mapped in channel 2"},
                    {},
                    "floor2.site"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- times ----------------------------------------------------------------------------------

struct zone_case {
    const char *name;
    // In the POSIX form the sign is the other way round from the usual one: it says what to add to
    // local time to reach UTC. "CST-8" therefore lies eight hours ahead of UTC and is written
    // +08:00.
    const char *tz;
    int64_t ms;
    const char *text;
};

void PrintTo(const zone_case &c, std::ostream *os) {
    *os << c.name;
}

class diagnosis_time : public ::testing::TestWithParam<zone_case> {};

TEST_P(diagnosis_time, is_iso_8601_with_the_offset) {
    const char *old = std::getenv("TZ");
    // Copied into a string, since the pointer from getenv may no longer hold the old value after
    // setenv. An unset TZ and an empty one are not the same, so `old` is still used below to tell
    // them apart.
    const std::string saved = old ? old : "";
    setenv("TZ", GetParam().tz, 1);
    // Makes the C library read the changed TZ now, and must follow setenv before any time is
    // formatted.
    tzset();
    // An EXPECT, so that a failure does not leave the test here; the lines below must run in any
    // case, or the tests after this one would go on in the wrong time zone.
    EXPECT_EQ(zebhost::iso_time(GetParam().ms), GetParam().text);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The restored value takes effect with this call just as the changed one did above.
    tzset();
}

// Covers no offset, an offset to the east and one to the west with half an hour. In the last, time
// 0 falls on the evening of the day before, 20:30 on 31 December 1969, so the date has to follow
// the offset too. The milliseconds are padded to three digits: 7 is written as .007 and 0 as .000.
INSTANTIATE_TEST_SUITE_P(cases, diagnosis_time,
                         ::testing::Values(zone_case{"utc_says_plus_00_00", "UTC0", 1250,
                                                     "1970-01-01T00:00:01.250+00:00"},
                                           zone_case{"east_of_utc_says_plus", "CST-8", 1714564800007,
                                                     "2024-05-01T20:00:00.007+08:00"},
                                           zone_case{"a_half_hour_west_says_minus_03_30", "NST+3:30", 0,
                                                     "1969-12-31T20:30:00.000-03:30"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
