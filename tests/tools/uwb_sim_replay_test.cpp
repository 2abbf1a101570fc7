// uwb-sim's replay reader: the lines it refuses, naming them; the channel
// it takes; and how a channel's events become the answers it serves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "replay.hpp"

namespace {

using uwb_sim::read_recording;
using uwb_sim::replay_end;
using uwb_sim::replay_script;

// "HTTP/1.1 200 OK\r\n\r\n" and "{}" in base64.
const std::string ok_head = "SFRUUC8xLjEgMjAwIE9LDQoNCg==";
const std::string body = "e30=";
// Has no newline of its own, so whoever puts it before other lines adds one. It names no channel,
// and a recording with only this line and a failed connect counts as holding no exchanges.
const std::string start = R"({"time":"2024-05-01T12:00:00.000+02:00","ms":0,"event":"start"})";

// `members` goes in as raw JSON without a leading comma, so a test can write a wrong or missing
// member just as well as a right one. The wall-clock time is the same on every line built here;
// the order and the delays the tests expect come from `ms` alone.
std::string line(int ms, const std::string &members) {
    return R"({"time":"2024-05-01T12:00:00.000+02:00","ms":)" + std::to_string(ms) + "," + members + "}\n";
}
// A request as the recorder writes it. Its bytes do not matter to these tests: what counts is that
// a tx line begins a new answer, and at which `ms`.
std::string tx(int ms, int channel = 1) {
    return line(ms, R"("channel":)" + std::to_string(channel) + R"(,"direction":"tx","bytes":"R0VU")");
}
// `bytes` is put in as given, not encoded here: callers pass ready base64, or on purpose something
// that is none, such as "e30" without its padding.
std::string rx(int ms, const std::string &bytes, int channel = 1) {
    return line(ms,
                R"("channel":)" + std::to_string(channel) + R"(,"direction":"rx","bytes":")" + bytes + "\"");
}
// `more` follows the name directly, so it must begin with its own comma, as in `,"by":"server"`.
std::string event(int ms, const std::string &name, const std::string &more = "", int channel = 1) {
    return line(ms, R"("channel":)" + std::to_string(channel) + R"(,"event":")" + name + "\"" + more);
}

// One recording that must be refused. The text is the whole recording, not just its bad line,
// because the message counts lines from the first one.
struct refused_case {
    const char *name;
    std::string text;
    std::string why;  // expected within the message
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// a dump of the struct's bytes instead of its name.
void PrintTo(const refused_case &c, std::ostream *os) {
    *os << c.name;
}

class refused_recording : public ::testing::TestWithParam<refused_case> {};

// Passes no channel, so the reader has to settle on one itself; that is what lets the case with
// two channels fail. Only a part of the message is compared, so each case pins down the line
// number and the reason but not the whole wording.
TEST_P(refused_recording, names_the_line_and_what_is_wrong) {
    replay_script script;
    std::string why;
    EXPECT_FALSE(read_recording(GetParam().text, std::nullopt, script, why));
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
}

const std::string good = start + "\n" + event(1, "connect") + tx(2);

INSTANTIATE_TEST_SUITE_P(
    lines, refused_recording,
    ::testing::Values(
        refused_case{"not_json", good + "GET / HTTP/1.1\n", "line 4: not a JSON object"},
        refused_case{"cut_short_before_more_lines",
                     good + R"({"time":"2024-05-01T12:00:00.000+02:00","ms":3,"chan)" + "\n" + tx(4),
                     "line 4: not a JSON object (a recording cut short? remove the line)"},
        refused_case{"a_line_longer_than_any_recording_line",
                     good + line(3, R"("channel":1,"direction":"rx","bytes":")" +
                                        std::string(uwb_sim::replay_line_max, 'A') + "\""),
                     "line 4: longer than 8 MiB"},
        refused_case{"array", good + "[1,2]\n", "line 4: not a JSON object"},
        refused_case{"no_ms",
                     good + R"({"channel":1,"direction":"rx","bytes":"e30="})"
                            "\n",
                     "line 4: no \"ms\""},
        refused_case{"ms_as_text",
                     good + R"({"ms":"5","channel":1,"event":"connect"})"
                            "\n",
                     "line 4: \"ms\" is no whole number"},
        refused_case{"ms_negative", start + "\n" + line(-1, R"("channel":1,"event":"connect")"),
                     "line 2: \"ms\" is no whole number"},
        refused_case{"ms_fraction",
                     good + R"({"ms":2.5,"channel":1,"event":"connect"})"
                            "\n",
                     "line 4: \"ms\" is no whole number"},
        refused_case{"ms_goes_back", good + rx(1, body), "line 4: \"ms\" goes back from 2 to 1"},
        refused_case{"neither", good + line(3, R"("channel":1)"),
                     "line 4: neither \"direction\" nor \"event\""},
        refused_case{"no_channel", good + line(3, R"("direction":"rx","bytes":"e30=")"),
                     "line 4: no \"channel\""},
        refused_case{"channel_as_text", good + line(3, R"("channel":"1","event":"connect")"),
                     "line 4: \"channel\" is no whole number"},
        refused_case{"channel_too_big", good + line(3, R"("channel":2147483648,"event":"connect")"),
                     "line 4: \"channel\" is no whole number"},
        refused_case{"direction_unknown", good + line(3, R"("channel":1,"direction":"up","bytes":"e30=")"),
                     "line 4: \"direction\" is \"up\""},
        refused_case{"no_bytes", good + line(3, R"("channel":1,"direction":"rx")"),
                     "line 4: \"bytes\" is no base64"},
        refused_case{"bytes_not_base64", good + rx(3, "e30"), "line 4: \"bytes\" is no base64"},
        refused_case{"close_by_nobody", good + event(3, "close"), "line 4: a close needs \"by\""},
        refused_case{"close_by_unknown", good + event(3, "close", R"(,"by":"cat")"),
                     "line 4: a close needs \"by\""},
        refused_case{"line_after_blank_lines", start + "\n\n\r\n" + tx(1) + "{}\n", "line 5: no \"ms\""},
        refused_case{"empty", "", "holds no exchanges"},
        refused_case{"only_failures", start + "\n" + event(1, "connect_failed", R"(,"error":"refused")"),
                     "holds no exchanges"},
        refused_case{"connect_alone", start + "\n" + event(1, "connect"),
                     "holds no request or answer of channel 1"},
        refused_case{"two_channels", good + tx(3, 2) + rx(4, body, 2),
                     "holds channels 1, 2: choose one with --replay-channel N"}),
    [](const auto &info) { return std::string(info.param.name); });

// A message shows what it quotes on one line, control bytes escaped.
TEST(refused_recording_message, escapes_what_it_quotes) {
    replay_script script;
    std::string why;
    ASSERT_FALSE(read_recording(good + line(3, R"("channel":1,"direction":"\u001b[2J\nup","bytes":"e30=")"),
                                std::nullopt, script, why));
    EXPECT_NE(why.find(R"("direction" is "\x1b[2J\x0aup")"), std::string::npos) << why;
    // Checks the whole message, not just the quoted part. The cast matters where char is signed: a
    // byte of 0x80 or more would otherwise be negative and fail as if it were a control byte.
    for (const char c : why) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << why;
}

// ---- a recording whose writing stopped -------------------------------------------------------

struct ending_case {
    const char *name;
    std::string tail;  // after a start, a connect and a request
    // Counts requests, answered or not: a request with nothing after it still makes an answer, one
    // without pieces.
    std::size_t answers;
    std::string note;  // expected within the note; empty: no note
};

void PrintTo(const ending_case &c, std::ostream *os) {
    *os << c.name;
}

class recording_ending : public ::testing::TestWithParam<ending_case> {};

// Unlike a bad line in the middle, a cut last line does not fail the reading: it succeeds, and the
// loss is told in `script.note`. A complete recording must leave the note empty.
TEST_P(recording_ending, a_cut_last_line_is_left_out_and_named) {
    const ending_case &c = GetParam();
    replay_script script;
    std::string why;
    ASSERT_TRUE(read_recording(good + c.tail, std::nullopt, script, why)) << why;
    EXPECT_EQ(script.answers.size(), c.answers);
    if (c.note.empty()) {
        EXPECT_EQ(script.note, "");
    } else {
        EXPECT_NE(script.note.find(c.note), std::string::npos) << script.note;
    }
}

const std::string rx_line = rx(3, ok_head);

// A last line that lacks only its newline is still a complete object, so it counts and gives no
// note. Cut to 30 bytes, the second request ends inside its time and is dropped, leaving one
// answer of two. Taking 9 bytes off the rx line removes the newline, the brace, the quote and 6
// characters of base64; the piece is lost, but the request before it still makes one answer.
INSTANTIATE_TEST_SUITE_P(
    endings, recording_ending,
    ::testing::Values(
        ending_case{"whole", rx_line + tx(5), 2, ""},
        ending_case{"whole_without_the_last_newline", rx_line + tx(5).substr(0, tx(5).size() - 1), 2, ""},
        ending_case{"cut_in_the_last_line", rx_line + tx(5).substr(0, 30), 1,
                    "line 5 is cut short (the recording stopped mid-line)"},
        ending_case{"cut_in_the_base64", rx_line.substr(0, rx_line.size() - 9), 1, "line 4 is cut short"}),
    [](const auto &info) { return std::string(info.param.name); });

// The file is read in blocks, a line at a time: a line too long is refused
// before the rest of it is read, and a cut one is named with the file.
class recording_file : public ::testing::Test {
protected:
    // mkstemp creates the file, so the name is taken from then on. The descriptor is not needed,
    // as the tests write and read the file by its name.
    void SetUp() override {
        char name[] = "/tmp/uwb_sim_replay_test.XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path = name;
    }
    void TearDown() override { ::unlink(path.c_str()); }
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // closed before a test opens the file for reading. Each call replaces what the file held.
    void write(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
    std::string path;
};

TEST_F(recording_file, a_line_too_long_is_refused_by_its_number) {
    write(good + std::string(uwb_sim::replay_line_max + 1, 'x') + "\n" + rx_line);
    replay_script script;
    std::string why;
    EXPECT_FALSE(uwb_sim::read_recording_file(path, std::nullopt, script, why));
    // `rfind(..., 0) == 0` asks whether the message begins with this text: the file reader puts
    // the path before the line number. The output is cut to 200 bytes in case a message carries
    // the long line itself.
    EXPECT_EQ(why.rfind(path + ": line 4: longer than 8 MiB", 0), 0u) << why.substr(0, 200);
}

// The peak resident memory of this process so far, in KiB.
long peak_kb() {
    // Reads the VmHWM line of Linux's /proc. The number starts after the 6 characters of the name;
    // strtol skips the blanks before it and stops at the unit. Without such a line the result is
    // -1, which the caller's check for a value above 0 catches.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

TEST_F(recording_file, a_line_eight_times_too_long_costs_no_more_than_the_longest_line) {
    {
        // The file is written in a scope of its own, so that it is closed before it is read.
        std::ofstream out(path, std::ios::binary);
        out << good;
        // Written 1 MiB at a time, because the measure is the peak of this very process: building
        // the 64 MiB line in memory here would raise the peak beforehand and hide what the reader
        // takes.
        const std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < 8 * (uwb_sim::replay_line_max >> 20); ++i) out << block;
        out << "\n";
    }
    // Taken after the writing, so that the block and the stream's buffer are already in the peak
    // and only the reading adds to the difference.
    const long before = peak_kb();
    ASSERT_GT(before, 0);
    replay_script script;
    std::string why;
    EXPECT_FALSE(uwb_sim::read_recording_file(path, std::nullopt, script, why));
    EXPECT_NE(why.find("line 4: longer than 8 MiB"), std::string::npos) << why.substr(0, 200);
    const long grown_kb = peak_kb() - before;
    // Twice the longest line, 16 MiB in KiB, leaves room for a buffer that grows by copying, yet
    // stays far below the 64 MiB that holding the whole line would cost.
    EXPECT_LT(grown_kb, 2 * static_cast<long>(uwb_sim::replay_line_max >> 10))
        << grown_kb << " KiB more at the peak";
}

TEST_F(recording_file, lines_across_blocks_are_read_whole_and_a_cut_one_named_with_the_file) {
    // Lines longer than a block, so that each spans several reads.
    std::string text = good;
    for (int i = 0; i < 3; ++i) text += rx(3 + i, std::string(100000, 'A'));
    write(text + tx(9).substr(0, 20));
    replay_script script;
    std::string why;
    ASSERT_TRUE(uwb_sim::read_recording_file(path, std::nullopt, script, why)) << why;
    // The cut request is left out, so the only answer is the one to the request in `good`. Its
    // size shows that no byte was lost or doubled where a line crosses from one block to the next.
    ASSERT_EQ(script.answers.size(), 1u);
    EXPECT_EQ(script.answers[0].bytes(), 3u * 75000);
    EXPECT_EQ(script.note.rfind(path + ": line 7 is cut short", 0), 0u) << script.note;
}

TEST(replay_channel, the_chosen_channel_is_served_and_the_others_left_out) {
    // The two channels are interleaved: channel 2 has requests at ms 2 and 5 and one piece between
    // them, channel 1 a request at 1 and a piece at 4. If the channels were mixed, the piece at 4
    // would join channel 2's first answer.
    const std::string text =
        start + "\n" + tx(1, 1) + tx(2, 2) + rx(3, ok_head, 2) + rx(4, body, 1) + tx(5, 2);
    replay_script script;
    std::string why;
    ASSERT_TRUE(read_recording(text, 2, script, why)) << why;
    EXPECT_EQ(script.channel, 2);
    ASSERT_EQ(script.answers.size(), 2u);
    EXPECT_EQ(script.answers[0].pieces.size(), 1u);
    EXPECT_EQ(script.answers[0].status, 200);
    // The request at ms 5 has nothing after it, so its answer exists but is empty.
    EXPECT_TRUE(script.answers[1].pieces.empty());

    // A channel that is not there is refused even though the recording is valid, and the message
    // lists the ones to choose from.
    EXPECT_FALSE(read_recording(text, 7, script, why));
    EXPECT_NE(why.find("no exchanges of channel 7, only of 1, 2"), std::string::npos) << why;
}

// ---- answers out of events ---------------------------------------------------------------------

// An answer as the test writes it: delays of its pieces, its end and when.
struct answer_shape {
    // True when the bytes or the close came before any request on that connection, so that the
    // answer starts with the connection and not with a request.
    bool on_accept;
    // Each delay counts from the request, or from the connect for an answer on accept, not from
    // the piece before: a request at 1 with pieces at 31 and 40 gives 30 and 39.
    std::vector<std::int64_t> delays;
    replay_end end;
    // Counted from the same moment as the delays: a request at 10, a piece at 12 and a close at 20
    // give 10, not 8. It is 0 where the connection is kept.
    std::int64_t end_after_ms;
    bool operator==(const answer_shape &) const = default;
};

// Lets GoogleTest print the two lists readably when they differ. The end is shown as its number.
std::ostream &operator<<(std::ostream &os, const answer_shape &a) {
    os << (a.on_accept ? "on accept" : "on request") << " pieces at";
    for (auto d : a.delays) os << " " << d;
    return os << " end " << static_cast<int>(a.end) << " after " << a.end_after_ms;
}

struct cutting_case {
    const char *name;
    std::string events;
    std::vector<answer_shape> answers;
};

void PrintTo(const cutting_case &c, std::ostream *os) {
    *os << c.name;
}

class answers_of_events : public ::testing::TestWithParam<cutting_case> {};

// Reduces each answer to its timing and its end before comparing. The bytes and the status are
// left out, so a case here says nothing about them.
TEST_P(answers_of_events, are_cut_where_requests_and_closes_fall) {
    replay_script script;
    std::string why;
    ASSERT_TRUE(read_recording(start + "\n" + GetParam().events, std::nullopt, script, why)) << why;
    std::vector<answer_shape> got;
    for (const auto &a : script.answers) {
        answer_shape s{a.on_accept, {}, a.end, a.end_after_ms};
        for (const auto &p : a.pieces) s.delays.push_back(p.after_ms);
        got.push_back(s);
    }
    EXPECT_EQ(got, GetParam().answers);
}

const replay_end keep = replay_end::keep, closed = replay_end::close, reset = replay_end::reset;

// Who closed decides the end: "server" gives a close, "reset" and "error" a reset, while a close
// by zebhost leaves the answer on keep, since the server did not end it. A request ends the answer
// before it even if that had no pieces. A connection that zebhost closed unused adds nothing, but
// one the server closed unused becomes an answer on accept. The events "answer", "connect_failed"
// and the unknown "later_kind" neither end an answer nor move its delays: the pieces at 2 and 4
// stay together, 1 and 3 after the request.
INSTANTIATE_TEST_SUITE_P(
    recordings, answers_of_events,
    ::testing::Values(
        cutting_case{"keep_alive",
                     event(0, "connect") + tx(1) + rx(31, ok_head) + rx(40, body) + tx(50) + rx(52, ok_head),
                     {{false, {30, 39}, keep, 0}, {false, {2}, keep, 0}}},
        cutting_case{"closed_mid_answer",
                     event(0, "connect") + tx(10) + rx(12, ok_head) +
                         event(20, "close", R"(,"by":"server")") + event(30, "connect") + tx(31) +
                         rx(32, ok_head),
                     {{false, {2}, closed, 10}, {false, {1}, keep, 0}}},
        cutting_case{"reset_and_lost",
                     event(0, "connect") + tx(1) + rx(2, ok_head) + event(3, "close", R"(,"by":"reset")") +
                         event(4, "connect") + tx(5) + event(9, "close", R"(,"by":"error","error":"x")"),
                     {{false, {1}, reset, 2}, {false, {}, reset, 4}}},
        cutting_case{"an_idle_connection_closed_by_zebhost_adds_no_answer",
                     event(0, "connect") + event(1, "close", R"(,"by":"zebhost")") + event(5, "connect") +
                         tx(6) + rx(8, ok_head),
                     {{false, {2}, keep, 0}}},
        cutting_case{"closed_by_zebhost_stays_open",
                     event(0, "connect") + tx(1) + rx(2, ok_head) + event(3, "close", R"(,"by":"zebhost")"),
                     {{false, {1}, keep, 0}}},
        cutting_case{"idle_close_after_the_answer_belongs_to_it",
                     event(0, "connect") + tx(1) + rx(2, ok_head) + event(5001, "close", R"(,"by":"server")"),
                     {{false, {1}, closed, 5000}}},
        cutting_case{"request_without_answer",
                     event(0, "connect") + tx(1) + tx(2001) + rx(2002, ok_head),
                     {{false, {}, keep, 0}, {false, {1}, keep, 0}}},
        cutting_case{
            "closed_on_accept",
            event(0, "connect") + event(1, "close", R"(,"by":"server")") + event(5, "connect") + tx(6),
            {{true, {}, closed, 1}, {false, {}, keep, 0}}},
        cutting_case{"bytes_before_any_request",
                     event(10, "connect") + rx(12, body) + tx(20) + rx(21, ok_head),
                     {{true, {2}, keep, 0}, {false, {1}, keep, 0}}},
        cutting_case{"answers_and_failures_do_not_cut",
                     event(0, "connect") + tx(1) + rx(2, ok_head) +
                         event(2, "answer", R"(,"status":200,"delivered":true,"points":[])") +
                         event(3, "connect_failed", R"(,"error":"x")") + event(3, "later_kind") + rx(4, body),
                     {{false, {1, 3}, keep, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the accepted edge of each bound ---------------------------------------------------------

// `text` (a JSON object and its newline) with spaces before its closing
// brace, so that the line is `length` bytes without its newline.
std::string padded(const std::string &text, std::size_t length) {
    // Takes off the brace and the newline, fills up, and puts both back. With a text of 101 bytes
    // and a length of 120, 99 bytes stay, 20 spaces follow, and the brace makes 120. `length` must
    // be at least the text's own length without its newline, or the unsigned subtraction wraps
    // round.
    std::string out = text.substr(0, text.size() - 2);
    out.append(length - (text.size() - 1), ' ');
    return out + "}\n";
}

struct bound_case {
    const char *name;
    std::string text;
    bool taken;
    std::string why;  // when refused, within the message
    int channel;      // when taken, the channel chosen
};

void PrintTo(const bound_case &c, std::ostream *os) {
    *os << c.name;
}

class recording_bound : public ::testing::TestWithParam<bound_case> {};

// Each text that is taken holds exactly one request, hence the one answer. The channel is compared
// too, so that a number at the edge of int must come through unchanged.
TEST_P(recording_bound, is_taken_at_its_last_value_and_refused_past_it) {
    const bound_case &c = GetParam();
    replay_script script;
    std::string why;
    const bool taken = read_recording(c.text, std::nullopt, script, why);
    EXPECT_EQ(taken, c.taken) << why;
    if (c.taken) {
        EXPECT_EQ(script.channel, c.channel);
        EXPECT_EQ(script.answers.size(), 1u);
    } else {
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// Takes the numbers as text, because several cases need values that an int, as `tx` takes, cannot
// hold.
std::string tx_at(const std::string &ms, const std::string &channel) {
    return R"({"time":"2024-05-01T12:00:00.000+02:00","ms":)" + ms + R"(,"channel":)" + channel +
           R"(,"direction":"tx","bytes":"R0VU"})"
           "\n";
}
const std::string head = start + "\n";

// The century is 36525 days of 86400000 ms, which is 3155760000000. Equal `ms` on neighbouring
// lines is allowed, as several events can fall in one millisecond; only going back is refused. The
// lowest int is written as a subtraction because 2147483648 by itself does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    edges, recording_bound,
    ::testing::Values(
        bound_case{"ms_0_is_taken", head + tx_at("0", "1"), true, "", 1},
        bound_case{"ms_below_0_is_refused", head + tx_at("-1", "1"), false,
                   "line 2: \"ms\" is no whole number", 0},
        // One time bound for every reader of a recording: a century.
        bound_case{"ms_of_a_century_is_taken", head + tx_at("3155760000000", "1"), true, "", 1},
        bound_case{"ms_past_a_century_is_refused", head + tx_at("3155760000001", "1"), false,
                   "line 2: \"ms\" is no whole number", 0},
        bound_case{"ms_as_the_line_before_is_taken", head + tx_at("7", "1") + rx(7, ok_head), true, "", 1},
        bound_case{"ms_one_before_the_line_before_is_refused", head + tx_at("7", "1") + rx(6, ok_head), false,
                   "line 3: \"ms\" goes back from 7 to 6", 0},
        bound_case{"the_highest_channel_is_taken", head + tx_at("1", "2147483647"), true, "", 2147483647},
        bound_case{"one_past_the_highest_channel_is_refused", head + tx_at("1", "2147483648"), false,
                   "line 2: \"channel\" is no whole number", 0},
        bound_case{"the_lowest_channel_is_taken", head + tx_at("1", "-2147483648"), true, "",
                   -2147483647 - 1},
        bound_case{"one_below_the_lowest_channel_is_refused", head + tx_at("1", "-2147483649"), false,
                   "line 2: \"channel\" is no whole number", 0},
        bound_case{"channel_0_is_taken", head + tx_at("1", "0"), true, "", 0},
        bound_case{"a_line_of_spaces_tabs_and_a_cr_is_passed_over", head + " \t\r\n" + tx_at("1", "1"), true,
                   "", 1},
        bound_case{"a_line_of_8_mib_is_taken", head + padded(tx_at("1", "1"), uwb_sim::replay_line_max), true,
                   "", 1},
        bound_case{"a_line_one_byte_longer_is_refused",
                   head + padded(tx_at("1", "1"), uwb_sim::replay_line_max + 1), false,
                   "line 2: longer than 8 MiB", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The file reader holds the same bound, across its blocks.
struct file_length_case {
    const char *name;
    std::size_t length;  // of the request line, without its newline
    bool last;           // the file's last line, without its newline
    bool taken;
};

void PrintTo(const file_length_case &c, std::ostream *os) {
    *os << c.name;
}

class recording_file_line : public ::testing::TestWithParam<file_length_case> {};

// Makes its own temporary file, as this fixture carries a parameter and does not derive from
// `recording_file`.
TEST_P(recording_file_line, is_taken_up_to_8_mib) {
    const file_length_case &c = GetParam();
    char name[] = "/tmp/uwb_sim_replay_test.XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string text = head + padded(tx_at("1", "1"), c.length);
    // Without its newline the long line ends with the file, which the reader has to notice by
    // another way than finding a newline. Otherwise a piece follows, to show that reading goes on
    // at the right byte after a line of full length.
    if (c.last)
        text.pop_back();
    else
        text += rx(2, ok_head);
    std::ofstream(name, std::ios::binary) << text;
    replay_script script;
    std::string why;
    // The file is removed right after the reading, before any check that could leave the test
    // early.
    const bool taken = uwb_sim::read_recording_file(name, std::nullopt, script, why);
    ::unlink(name);
    EXPECT_EQ(taken, c.taken) << why.substr(0, 200);
    if (c.taken) {
        ASSERT_EQ(script.answers.size(), 1u);
        // The piece after the long line must have arrived; where the long line is the last, the
        // answer is empty.
        EXPECT_EQ(script.answers[0].pieces.size(), c.last ? 0u : 1u);
    } else {
        EXPECT_NE(why.find("line 2: longer than 8 MiB"), std::string::npos) << why.substr(0, 200);
    }
}

// The newline does not count towards the limit, so the bound is the same with and without one.
INSTANTIATE_TEST_SUITE_P(
    limit, recording_file_line,
    ::testing::Values(file_length_case{"a_line_of_8_mib_is_taken", uwb_sim::replay_line_max, false, true},
                      file_length_case{"a_line_one_byte_longer_is_refused", uwb_sim::replay_line_max + 1,
                                       false, false},
                      file_length_case{"a_last_line_of_8_mib_without_its_newline_is_taken",
                                       uwb_sim::replay_line_max, true, true},
                      file_length_case{"a_last_line_one_byte_longer_is_refused", uwb_sim::replay_line_max + 1,
                                       true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A message quotes at most 40 bytes of what it names.
TEST(refused_recording_message, quotes_40_bytes_whole_and_cuts_a_41st) {
    for (const std::size_t length : {40, 41}) {
        const std::string direction(length, 'u');
        replay_script script;
        std::string why;
        ASSERT_FALSE(
            read_recording(head + line(1, R"("channel":1,"direction":")" + direction + R"(","bytes":"e30=")"),
                           std::nullopt, script, why));
        // The comma after the closing quote is part of what is searched for: it shows that the
        // quote ends right there. 40 bytes appear whole and without dots, 41 as the first 40 and
        // "...".
        const std::string shown =
            length == 40 ? "\"" + direction + "\"," : "\"" + direction.substr(0, 40) + "...\",";
        EXPECT_NE(why.find("\"direction\" is " + shown), std::string::npos) << why;
    }
}

// The code of the recorded status line, which uwb-sim's request log shows.
TEST(replay_status, is_read_from_the_status_line_across_its_pieces) {
    struct row {
        const char *name;
        std::vector<std::string> pieces;  // base64, the plain text beside
        // 0 where the bytes hold no HTTP status code.
        int status;
    };
    // The one-byte pieces stop at the blank after the code, so the code has to be found without a
    // reason phrase or a line end.
    const row rows[] = {
        {"in_one_piece",
         {"SFRUUC8xLjEgNTAzIFNlcnZpY2UgVW5hdmFpbGFibGUNCg0K"},
         503},  // HTTP/1.1 503 Service...
        {"split_in_its_code",
         {"SFRUUC8xLjEgMg==", "MDQgTm8gQ29udGVudA0KDQo="},
         204},                // "HTTP/1.1 2", "04 No..."
        {"one_byte_a_piece",  // "H", "T", "T", "P", "/", "1", ".", "0", " ", "4", "0", "4", " "
         {"SA==", "VA==", "VA==", "UA==", "Lw==", "MQ==", "Lg==", "MA==", "IA==", "NA==", "MA==", "NA==",
          "IA=="},
         404},
        {"no_http", {"U1NILTIuMC1PcGVuU1NIDQo="}, 0},  // SSH-2.0-OpenSSH
        {"no_code", {"SFRUUC8xLjEgT0sNCg0K"}, 0},      // HTTP/1.1 OK
    };
    for (const row &r : rows) {
        std::string text = head + event(0, "connect") + tx(1);
        // The pieces share ms 2, which is allowed, and with no request between them they form one
        // answer, whose status must be read over their joined bytes.
        for (const std::string &p : r.pieces) text += rx(2, p);
        replay_script script;
        std::string why;
        ASSERT_TRUE(read_recording(text, std::nullopt, script, why)) << r.name << ": " << why;
        ASSERT_EQ(script.answers.size(), 1u) << r.name;
        EXPECT_EQ(script.answers[0].status, r.status) << r.name;
    }
}

}  // namespace
