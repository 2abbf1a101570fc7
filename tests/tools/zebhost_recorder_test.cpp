// zebhost's recorder: the NDJSON lines it writes (base64, escaping, the
// clock members), read back by uwb-sim's replay reader; when it writes;
// how it opens its file; and a write error that stops it once.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "replay.hpp"
#include "tools/zebhost/recording/recorder.hpp"

namespace {

using zebhost::base64_encode;
using zebhost::recorder;

// A record of an answer on `channel` with status 200 that wrote `points`.
zebhost::answer_record answer_on(int channel, std::vector<zebhost::point_write> points) {
    // The members not set here keep their defaults. A test that needs another one, such as
    // round_trip, sets it on the returned record before handing it to the recorder.
    zebhost::answer_record r;
    r.channel = channel;
    r.head.status = 200;
    r.points = std::move(points);
    return r;
}

// ---- base64 ----------------------------------------------------------------------------------

TEST(recording_base64, encodes_the_standard_vectors) {
    // Lengths 0 to 6 meet each remainder of a division by 3 at least twice, and the remainder
    // decides the padding. "foob" is one full group, "Zm9v", and one byte left over, which takes
    // two characters and two pads: "Yg==".
    const std::pair<const char *, const char *> vectors[] = {{"", ""},
                                                             {"f", "Zg=="},
                                                             {"fo", "Zm8="},
                                                             {"foo", "Zm9v"},
                                                             {"foob", "Zm9vYg=="},
                                                             {"fooba", "Zm9vYmE="},
                                                             {"foobar", "Zm9vYmFy"}};
    for (const auto &[plain, coded] : vectors) EXPECT_EQ(base64_encode(plain), coded) << plain;
}

TEST(recording_base64, every_byte_value_at_every_length_reads_back_as_written) {
    std::string all;
    // Counting down puts the zero byte last, so each non-empty suffix taken below ends in it. Code
    // that treated the bytes as a C string would lose at least that byte.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
    for (std::size_t len = 0; len <= all.size(); ++len) {
        // The suffix of length len holds the values len - 1 down to 0: length 3 gives 2, 1, 0, and
        // length 256 gives every byte value. Length 0 is part of the run, so the reader has to
        // accept empty text as a valid encoding of no bytes.
        const std::string bytes = all.substr(all.size() - len);
        std::string back;
        ASSERT_TRUE(uwb_sim::base64_decode(base64_encode(bytes), back)) << len;
        EXPECT_EQ(back, bytes) << len;
    }
}

TEST(recording_base64, the_reader_refuses_what_is_no_padded_base64) {
    // In "Zh==" the h stands for 33, binary 100001, and a single byte uses just its top two bits;
    // the g of "Zg==" is 100000, so both would decode to "f". In "Zm9=" the 9 is 111101, whose
    // last two bits are spare and not zero. The last row holds white space and the two characters
    // of the URL-safe alphabet, which the reader does not take either.
    const char *bad[] = {"Zg",        // no padding
                         "Zg=",       // short padding
                         "Z===",      // three pad characters
                         "Zg=a",      // a character after the padding
                         "Zh==",      // pad bits not zero: a second meaning of "f"
                         "Zm9=",      // the same with one pad character
                         "Zg==Zm9v",  // padding in the middle
                         "Zm9v YmFy", "Zm9v\nYmFy", "Zm9-", "Zm9_"};
    for (const char *text : bad) {
        std::string out;
        EXPECT_FALSE(uwb_sim::base64_decode(text, out)) << text;
    }
}

// ---- lines -----------------------------------------------------------------------------------

// A recorder on a temporary file with clocks the test moves.
class recorder_fixture : public ::testing::Test {
protected:
    // The recorder writes to a duplicate descriptor, so the fixture can close its own whatever
    // becomes of the recorder's. Both clocks and the report callback reach the fixture through
    // this: a test moves time by assigning mono_ms, and finds the reports in a vector.
    void SetUp() override {
        // A writable array, not a pointer to a literal, because mkstemp puts the chosen name in
        // place of the X characters.
        char name[] = "/tmp/zebhost_recorder_test.XXXXXX";
        fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        path = name;
        rec = std::make_unique<recorder>(
            ::dup(fd), path, [this](const std::string &text) { reports.push_back(text); },
            recorder::clocks{[this] { return mono_ms; }, [this] { return wall; }});
    }
    // The recorder goes first, as its destruction can still write lines that were waiting. gtest
    // runs TearDown even after a fatal failure in SetUp, hence the check on fd.
    void TearDown() override {
        rec.reset();
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    // Reads the file afresh by its path at each call. Lines the recorder still holds in memory do
    // not show here, which is how the tests tell a waiting line from a written one.
    std::string written() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Splits at newlines: "a\nb\n" gives two entries, with no empty one for the end of the text. A
    // last line without its newline is still returned; eol is then npos, and substr cuts the
    // oversized count down to what is left.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = written();
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t eol = text.find('\n', at);
            out.push_back(text.substr(at, eol - at));
            at = eol == std::string::npos ? text.size() : eol + 1;
        }
        return out;
    }

    int fd = -1;
    std::string path;
    // Starts away from 0, so that a line giving the raw clock in place of the time elapsed would
    // show: the tests expect ms 0 while the clock stands at 5000.
    int64_t mono_ms = 5000;
    // The nanoseconds make exactly 250 ms, the ".250" that the time pattern looks for. No test
    // moves this clock, so the time text has the same length in each line.
    timespec wall{1734876543, 250'000'000};
    std::vector<std::string> reports;
    // Declared last and so destroyed first, while the clocks and the reports vector its callbacks
    // use still exist.
    std::unique_ptr<recorder> rec;
};

using json_ptr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// Null when the line is no JSON, which callers assert before they look inside. The result owns the
// whole tree: items fetched from it are borrowed pointers and are valid just as long as it lives.
json_ptr parsed(const std::string &line) {
    return json_ptr(cJSON_Parse(line.c_str()), cJSON_Delete);
}

// A missing member and one that is not a string both give "(none)", so a test can expect that word
// to prove a member was left out.
std::string text_of(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "(none)";
}

// Gives -1 for a missing member or one that is no number. It therefore cannot prove a value of -1;
// the test on channel numbers, which has a channel -1, looks at the item itself.
double number_of(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

TEST_F(recorder_fixture, each_event_is_one_json_line_with_its_time_and_clock) {
    const std::string server = "gateway \"east\"\t\x01 \xe4\xb8\x9c";  // quote, tab, control, UTF-8
    // The zero byte is appended on its own because a literal holding it would end there when
    // turned into a string. The two bytes after it are not valid UTF-8, so these bytes could not
    // stand in a JSON string as they are.
    std::string bytes = "HTTP/1.1 200 OK\r\n\r\n\"\\";
    bytes += '\0';
    bytes += "\xff\xfe";
    rec->start("zebhost 1.2", {{1, server}});
    // The lines count from 5000, where the clock stood at the start: 5012 gives the connect line
    // ms 12, and 3 more give the received line ms 15.
    mono_ms += 12;
    rec->connected(1);
    rec->sent(1, "GET / HTTP/1.1\r\n\r\n");
    mono_ms += 3;
    rec->received(1, bytes);
    rec->answer(answer_on(1, {{1, 10, 101, 1, 37.64f, true}, {2, 11, 101, 2, 0, false}}));
    rec->closed(1, ECONNRESET);
    rec->connect_failed(1, ECONNREFUSED);
    // Without the flush just the start line would be in the file, since the others wait in memory
    // for their second.
    ASSERT_TRUE(rec->flush());

    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 7u) << written();
    std::vector<json_ptr> objects;
    for (const std::string &line : got) {
        objects.push_back(parsed(line));
        ASSERT_TRUE(objects.back()) << "not JSON: " << line;
        // The milliseconds are fixed by the test's clock, but the date, the hour and the offset
        // are matched by shape alone, because they depend on the time zone of the machine running
        // the test.
        EXPECT_TRUE(std::regex_match(text_of(objects.back().get(), "time"),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.250[+-]\d\d:\d\d)")))
            << line;
    }
    const cJSON *start = objects[0].get();
    EXPECT_EQ(text_of(start, "event"), "start");
    EXPECT_EQ(number_of(start, "ms"), 0);
    EXPECT_EQ(text_of(start, "program"), "zebhost 1.2");
    const cJSON *channel = cJSON_GetArrayItem(cJSON_GetObjectItem(start, "channels"), 0);
    EXPECT_EQ(text_of(channel, "server"), server) << "escaped so that it reads back as it was";

    EXPECT_EQ(text_of(objects[1].get(), "event"), "connect");
    EXPECT_EQ(number_of(objects[1].get(), "ms"), 12);
    EXPECT_EQ(number_of(objects[1].get(), "channel"), 1);
    EXPECT_EQ(text_of(objects[2].get(), "direction"), "tx");
    EXPECT_EQ(text_of(objects[3].get(), "direction"), "rx");
    EXPECT_EQ(number_of(objects[3].get(), "ms"), 15);
    std::string back;
    ASSERT_TRUE(uwb_sim::base64_decode(text_of(objects[3].get(), "bytes"), back));
    EXPECT_EQ(back, bytes);

    const cJSON *answer = objects[4].get();
    EXPECT_EQ(text_of(answer, "event"), "answer");
    EXPECT_EQ(number_of(answer, "status"), 200);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(answer, "delivered")));
    const cJSON *points = cJSON_GetObjectItem(answer, "points");
    ASSERT_EQ(cJSON_GetArraySize(points), 2);
    // From {2, 11, 101, 2, 0, false} the 11 is the appno, 101 the card and the 2 after it the
    // axis. The last two show that a value of 0 is written along with a "number" of false, which
    // tells it from a real 0.
    const cJSON *y = cJSON_GetArrayItem(points, 1);
    EXPECT_EQ(number_of(y, "appno"), 11);
    EXPECT_EQ(number_of(y, "card"), 101);
    EXPECT_EQ(number_of(y, "axis"), 2);
    EXPECT_EQ(number_of(y, "value"), 0);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(y, "number"))) << "a 0 that stands for no number";
    const cJSON *x = cJSON_GetArrayItem(points, 0);
    // Compared as float: 37.64f is not exactly 37.64 as a double, so the text in the line need
    // only be precise enough to give the same float back.
    EXPECT_EQ(static_cast<float>(number_of(x, "value")), 37.64f);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(x, "number")));

    EXPECT_EQ(text_of(objects[5].get(), "by"), "reset");
    EXPECT_NE(text_of(objects[5].get(), "error"), "(none)");
    EXPECT_EQ(text_of(objects[6].get(), "event"), "connect_failed");
}

// An answer's round trip goes into its line to the microsecond, as the
// line's whole ms cannot hold a LAN's, and reads back as it went in.
struct round_trip_case {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters, digits and underscores.
    const char *name;
    std::optional<std::chrono::microseconds> took;
};

// gtest finds this by argument-dependent lookup and prints the name for a failing case instead of
// the raw bytes of the struct.
void PrintTo(const round_trip_case &c, std::ostream *os) {
    *os << c.name;
}

class recorded_round_trip : public recorder_fixture, public ::testing::WithParamInterface<round_trip_case> {};

TEST_P(recorded_round_trip, is_kept_to_the_microsecond_or_left_out) {
    rec->start("zebhost 1.2", {{1, "a:80"}});
    zebhost::answer_record r = answer_on(1, {});
    r.round_trip = GetParam().took;
    rec->answer(r);
    ASSERT_TRUE(rec->flush());
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u) << written();
    zebhost::recording::recorded_line line;
    std::string why;
    ASSERT_TRUE(zebhost::recording::read_line(got[1], line, why)) << why << ": " << got[1];
    // Asks whether a time is present, not whether it is above zero. The case of 0 microseconds
    // takes this branch and must read back as a 0, distinct from no time at all.
    if (GetParam().took) {
        EXPECT_EQ(line.round_trip_us, GetParam().took->count()) << got[1];
    } else {
        EXPECT_FALSE(line.round_trip_us) << got[1];
        // The raw text is searched as well, because a member written as null could also read back
        // as absent.
        EXPECT_EQ(got[1].find("round_trip"), std::string::npos) << got[1];
    }
}

// 312 microseconds would vanish in whole milliseconds. 60000001 is a minute and one microsecond,
// eight digits, and would lose its final 1 if the number were written with six or seven
// significant digits.
INSTANTIATE_TEST_SUITE_P(answers, recorded_round_trip,
                         ::testing::Values(round_trip_case{"a_third_of_a_ms", std::chrono::microseconds(312)},
                                           round_trip_case{"none_at_all", std::chrono::microseconds(0)},
                                           round_trip_case{"a_minute", std::chrono::microseconds(60000001)},
                                           round_trip_case{"no_request_waited", std::nullopt}),
                         [](const auto &info) { return std::string(info.param.name); });

// Beside a false "number", what the member was, so that a report names it;
// left out where it adds nothing, so that recordings stay small.
TEST_F(recorder_fixture, a_write_from_no_number_says_what_the_member_was) {
    using zebhost::member_kind;
    struct row {
        member_kind member;
        bool from_number;
        const char *word;  // "(none)": no "member"
    };
    // The first and last rows share a member kind and differ in from_number, yet both expect no
    // word: after a true "number" it says nothing new, and beside a false one the word "number"
    // would contradict it.
    const row rows[] = {
        {member_kind::number, true, "(none)"},    {member_kind::string, false, "string"},
        {member_kind::boolean, false, "boolean"}, {member_kind::null, false, "null"},
        {member_kind::list, false, "list"},       {member_kind::object, false, "object"},
        {member_kind::number, false, "(none)"},  // the record could not tell
    };
    std::vector<zebhost::point_write> points;
    for (const row &r : rows) {
        zebhost::point_write w{1, 10, 101, 1, r.from_number ? 1.5f : 0.0f, r.from_number};
        w.member = r.member;
        points.push_back(w);
    }
    // All rows go into one answer, so one line is expected, and its points must keep the order of
    // the rows for the loop below to compare them by index.
    rec->answer(answer_on(1, points));
    ASSERT_TRUE(rec->flush());
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u) << written();
    const json_ptr line = parsed(got[0]);
    ASSERT_TRUE(line) << got[0];
    const cJSON *written_points = cJSON_GetObjectItem(line.get(), "points");
    ASSERT_EQ(cJSON_GetArraySize(written_points), static_cast<int>(std::size(rows)));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const cJSON *p = cJSON_GetArrayItem(written_points, static_cast<int>(i));
        EXPECT_EQ(text_of(p, "member"), rows[i].word) << i;
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(p, "number")), rows[i].from_number) << i;
        // Starts as number, a kind that no row with a word has, so a lookup that returned true
        // without setting its result would fail the comparison.
        zebhost::member_kind back = member_kind::number;
        if (rows[i].word != std::string("(none)")) {
            EXPECT_TRUE(zebhost::member_kind_of_word(rows[i].word, &back));
            EXPECT_EQ(back, rows[i].member) << "reads back as written: " << rows[i].word;
        }
    }
}

// What a recording holds is what the replay serves: the answers come back
// out of the recorder's own lines with their bytes, pace and ends.
TEST_F(recorder_fixture, the_replay_reader_takes_the_answers_back_out_of_the_lines) {
    rec->start("zebhost", {{3, "127.0.0.1:1"}});
    rec->connected(3);
    rec->sent(3, "GET /a HTTP/1.1\r\n\r\n");
    // The reader's after_ms counts from the request, not from the piece before: the pieces come 40
    // ms and then 10 ms later and read back as 40 and 50.
    mono_ms += 40;
    rec->received(3, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{\"r");
    mono_ms += 10;
    rec->received(3, "\":1}");
    zebhost::point_write quoted{1, 10, 101, 1, 0, false};  // with its "member", which the replay passes over
    quoted.member = zebhost::member_kind::string;
    rec->answer(answer_on(3, {quoted, {2, 11, 101, 2, 2.5f, true}}));
    mono_ms += 5;
    // A second request on the same connection, with no close between, is what makes the first
    // answer end with keep.
    rec->sent(3, "GET /a HTTP/1.1\r\n\r\n");
    mono_ms += 7;
    // Three bytes of a promised nine, then the close. No answer line follows for this one, so its
    // status of 503 has to come from the recorded bytes.
    rec->received(3, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 9\r\n\r\nhal");
    rec->closed(3, 0);
    ASSERT_TRUE(rec->flush());

    uwb_sim::replay_script script;
    std::string why;
    // With nullopt no channel is asked for, and the reader settles on 3, the one this recording
    // holds.
    ASSERT_TRUE(uwb_sim::read_recording(written(), std::nullopt, script, why)) << why;
    EXPECT_EQ(script.channel, 3);
    ASSERT_EQ(script.answers.size(), 2u);
    const uwb_sim::replay_answer &first = script.answers[0];
    ASSERT_EQ(first.pieces.size(), 2u);
    EXPECT_EQ(first.pieces[0].after_ms, 40);
    EXPECT_EQ(first.pieces[1].after_ms, 50);
    EXPECT_EQ(first.pieces[0].bytes + first.pieces[1].bytes,
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{\"r\":1}");
    EXPECT_EQ(first.end, uwb_sim::replay_end::keep);
    EXPECT_EQ(first.status, 200);
    const uwb_sim::replay_answer &second = script.answers[1];
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.end, uwb_sim::replay_end::close) << "cut where the server cut it";
    EXPECT_EQ(second.end_after_ms, 7);
}

// A close names who closed, and beside a loss its error, so that a report
// and a replay end the connection as it ended.
TEST_F(recorder_fixture, a_close_says_who_closed_and_the_error_of_a_loss) {
    struct row {
        const char *name;
        int reason;  // as tcp_channel gives it
        const char *by;
        bool error;
    };
    // 0 and ECANCELED are orderly closes and carry no error text. ECONNRESET has a word of its
    // own, while the other two errors share "error" and are told apart by their text.
    const row rows[] = {
        {"the server closed", 0, "server", false},       {"zebhost closed", ECANCELED, "zebhost", false},
        {"the server reset", ECONNRESET, "reset", true}, {"lost on another error", ETIMEDOUT, "error", true},
        {"lost on a broken pipe", EPIPE, "error", true},
    };
    for (const row &r : rows) rec->closed(1, r.reason);
    ASSERT_TRUE(rec->flush());
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), std::size(rows)) << written();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const json_ptr line = parsed(got[i]);
        ASSERT_TRUE(line) << got[i];
        EXPECT_EQ(text_of(line.get(), "event"), "close");
        EXPECT_EQ(text_of(line.get(), "by"), rows[i].by);
        // The expected text comes from strerror in the same process, so it matches in whatever
        // language the system gives its messages.
        EXPECT_EQ(text_of(line.get(), "error"), rows[i].error ? std::strerror(rows[i].reason) : "(none)");
    }
}

TEST_F(recorder_fixture, bytes_are_a_line_from_one_byte_on_and_none_are_no_line) {
    rec->sent(1, "");
    rec->received(1, "");
    rec->sent(1, "G");
    rec->received(1, "H");
    ASSERT_TRUE(rec->flush());
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u) << written();
    const std::pair<const char *, const char *> want[] = {{"tx", "G"}, {"rx", "H"}};
    for (std::size_t i = 0; i < 2; ++i) {
        const json_ptr line = parsed(got[i]);
        ASSERT_TRUE(line) << got[i];
        EXPECT_EQ(text_of(line.get(), "direction"), want[i].first);
        std::string back;
        ASSERT_TRUE(uwb_sim::base64_decode(text_of(line.get(), "bytes"), back));
        EXPECT_EQ(back, want[i].second);
    }
}

// A pass never waits on the disk for more than a MiB of lines at a time.
TEST_F(recorder_fixture, lines_go_out_at_once_when_a_mib_has_collected) {
    rec->sent(1, "abc");  // its line at ms 0, with 4 characters of base64
    ASSERT_TRUE(rec->flush());
    // The base64 of "abc" is 4 characters, so what remains is the length of a line with a
    // one-digit ms, no bytes, and its newline. This holds for later lines because their channel,
    // direction and time text are the same length.
    const std::size_t base = written().size() - 4;
    // A request line of `length` bytes with its newline: its ms (1 to 4 digits) and bytes.
    const auto line_of = [&](std::size_t length) {
        // Base64 grows in steps of 4, so the digits of ms make up the difference. With a base of
        // 100, a line of 1048575 leaves 1048475, which 4 does not divide; 4 digits leave 1048472,
        // so ms is 1000 and the payload 786354 bytes. Payloads are multiples of 3 and need no
        // padding.
        for (int digits = 1; digits <= 4; ++digits) {
            const std::size_t base64 = length - base - static_cast<std::size_t>(digits - 1);
            if (base64 % 4 == 0)
                return std::pair{static_cast<int64_t>(std::pow(10, digits - 1)),
                                 std::string(base64 / 4 * 3, 'x')};
        }
        // Not reached: the four digit counts try four consecutive lengths, and one of them is a
        // multiple of 4.
        return std::pair{int64_t{0}, std::string()};
    };
    struct row {
        const char *name;
        std::size_t length;  // with its newline
        bool at_once;
    };
    const row rows[] = {
        {"a line one byte short of a MiB waits for its second", (1u << 20) - 1, false},
        {"a line of a MiB goes out at once", 1u << 20, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::size_t before = written().size();
        const auto [ms, bytes] = line_of(r.length);
        // Set outright rather than advanced, since the line's ms needs exactly the chosen number
        // of digits; the clock may therefore step back between rows. No tick is called, so a line
        // that goes out before the flush does so on its size alone.
        mono_ms = 5000 + ms;
        rec->sent(1, bytes);
        EXPECT_EQ(written().size(), before + (r.at_once ? r.length : 0));
        ASSERT_TRUE(rec->flush());
        // Guards the arithmetic of line_of: had the line come out a byte off, the check above
        // would be testing the wrong side of the limit.
        EXPECT_EQ(written().size(), before + r.length) << "the line is as long as the row says";
    }
}

// Every channel number the configuration takes names its lines, 0 and
// negative ones too.
TEST_F(recorder_fixture, each_line_names_its_channel_whatever_its_number) {
    const int numbers[] = {0, -1, INT32_MIN, INT32_MAX, 7};
    for (const int channel : numbers) {
        rec->connected(channel);
        rec->sent(channel, "GET");
        rec->answer(answer_on(channel, {}));
    }
    ASSERT_TRUE(rec->flush());
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3 * std::size(numbers)) << written();
    for (std::size_t i = 0; i < got.size(); ++i) {
        const json_ptr line = parsed(got[i]);
        ASSERT_TRUE(line) << got[i];
        // Looks at the item directly because number_of returns -1 for a missing member, which
        // would pass for channel -1. A double holds each of these 32-bit numbers exactly.
        const cJSON *channel = cJSON_GetObjectItemCaseSensitive(line.get(), "channel");
        ASSERT_TRUE(cJSON_IsNumber(channel)) << got[i];
        EXPECT_EQ(channel->valuedouble, numbers[i / 3]) << got[i];
    }
}

TEST_F(recorder_fixture, lines_wait_in_memory_for_a_second_then_go_out_together) {
    rec->connected(1);
    rec->sent(1, "GET");
    // Both sides of the limit: a tick 999 ms after the lines were noted leaves them in memory, and
    // one at 1000 ms writes both.
    mono_ms += 999;
    rec->tick();
    EXPECT_EQ(written(), "") << "nothing written within the second";
    mono_ms += 1;
    rec->tick();
    EXPECT_EQ(lines().size(), 2u) << written();
    rec->received(1, "HTTP");
    // No tick or flush comes before this, so the third line can reach the file just through the
    // recorder's destruction. TearDown then resets a pointer that is already empty.
    rec.reset();
    EXPECT_EQ(lines().size(), 3u) << "the rest goes out at the end";
}

// A recording stopped at once (kill -9, a power cut) still says what it is.
TEST_F(recorder_fixture, the_start_line_is_on_disk_before_any_other_line) {
    rec->start("zebhost 1.0", {{1, "127.0.0.1:8080"}});
    // Read with no flush or tick in between: start has to write its line by itself.
    ASSERT_EQ(lines().size(), 1u) << written();
    EXPECT_NE(lines()[0].find("\"event\":\"start\""), std::string::npos) << written();
    EXPECT_EQ(written().back(), '\n');
    rec->connected(1);
    EXPECT_EQ(lines().size(), 1u) << "the lines after it wait for their second";
}

TEST(recorder_errors, a_write_error_is_reported_once_and_ends_the_recording) {
    // Linux's /dev/full opens normally and fails each write with ENOSPC, a full disk without
    // having to fill one.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    std::vector<std::string> reports;
    int64_t now = 0;
    recorder rec(
        full, "/site/rec.ndjson", [&](const std::string &text) { reports.push_back(text); },
        recorder::clocks{[&] { return now; },
                         [] {
                             return timespec{0, 0};
                         }});
    rec.connected(1);
    // Noting the connection just queues a line, so the flush is the first write and the first
    // place the error can show.
    EXPECT_FALSE(rec.flush());
    EXPECT_FALSE(rec.recording());
    for (int i = 0; i < 3; ++i) {
        rec.sent(1, "GET");
        // Two seconds, more than lines wait, so each tick would be due to write if the recording
        // were still on. The explicit flush tries the other way out, and neither may add a report.
        now += 2000;
        rec.tick();
        rec.flush();
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("/site/rec.ndjson"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find(std::strerror(ENOSPC)), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("goes on"), std::string::npos) << reports[0];
}

// ---- the file --------------------------------------------------------------------------------

class recording_file : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/zebhost_recording_file.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
        // A fixed mask keeps the mode test independent of the caller's. 022 takes away write for
        // group and others but not read, so a file asked for with 0666 would come out as 0644 and
        // fail the test for 0640. The mask belongs to the whole process, so the old one is kept
        // for TearDown.
        old_mask = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_mask);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::unique_ptr<recorder> create(const std::string &path, std::string *error) {
        // Reports on a running recording are dropped; these tests look at the reason for a refused
        // file, which comes back through error.
        return recorder::create(
            path, [](const std::string &) {}, error);
    }
    std::string dir;
    mode_t old_mask = 0;
};

TEST_F(recording_file, is_made_new_for_owner_and_group_only) {
    std::string error;
    auto rec = create(dir + "/site.ndjson", &error);
    ASSERT_TRUE(rec) << error;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/site.ndjson").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(recording_file, an_existing_file_or_a_symlink_is_refused_and_left_as_it_was) {
    const std::string existing = dir + "/yesterday.ndjson";
    std::ofstream(existing) << "yesterday's traffic\n";
    const std::string target = dir + "/target";
    std::ofstream(target) << "not to be touched\n";
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
    // The dangling link is a case of its own: a plain open with O_CREAT would follow it and make
    // the missing target, although nothing existed there to overwrite.
    ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);

    for (const std::string name : {"/yesterday.ndjson", "/link", "/dangling"}) {
        std::string error;
        EXPECT_FALSE(create(dir + name, &error)) << name;
        EXPECT_NE(error.find(dir + name), std::string::npos) << error;
        EXPECT_NE(error.find("new file"), std::string::npos) << error;
    }
    // Read after all three attempts, so a file that was truncated or appended to before the
    // refusal would show here.
    std::ifstream y(existing), t(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(y), {}), "yesterday's traffic\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(t), {}), "not to be touched\n");
    EXPECT_NE(::access((dir + "/nowhere").c_str(), F_OK), 0) << "nothing made through the dangling link";
}

TEST_F(recording_file, a_directory_that_is_not_there_is_named_in_the_error) {
    std::string error;
    // The parent directories are missing too, so this also shows that create does not make them.
    // The system's own reason must reach the caller in the error text.
    EXPECT_FALSE(create(dir + "/no/such/dir.ndjson", &error));
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
}

}  // namespace
