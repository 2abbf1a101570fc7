// Request builder: the exact request text, the size rule, the value
// limits and the refusal.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "http/request.h"
#include "support/http_fixture.hpp"

namespace uwb_test {
namespace {

// 50 bytes long; the direct post call and the length sums below rely on that number.
const std::string position_path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";

// The header text for a path, version, Content-Length value, host and user agent.
std::string request_text(const std::string &path, const std::string &version, const std::string &length,
                         const std::string &host, const std::string &agent) {
    // Spacing is part of the expected bytes: Content-Type and Accept-Encoding have no blank after
    // the colon, the other fields have one. The length comes in as text, so a case can ask for a
    // value such as -5 that no real body has.
    return "GET " + path + " " + version + "\r\n" +
           "Accept: */*\r\n"
           "Accept-Language: zh-Hans-CN, zh-Hans; q=0.8, en-US; q=0.5, en; q=0.3\r\n"
           "Connect: keep-alive\r\n"
           "Content-Length: " +
           length + "\r\n" + "Content-Type:application/json; charset=UTF-8\r\n" + "Host: " + host + "\r\n" +
           "User-Agent: " + agent + "\r\n" + "Accept-Encoding:gzip,deflate\r\n\r\n";
}

// A position request for a configured host, line by line with its byte counts.
const std::string position_request =
    std::string("GET /position_sdk/ModularNowInfo/NowInfo/getStaticList HTTP/1.1\r\n") + "Accept: */*\r\n" +
    "Accept-Language: zh-Hans-CN, zh-Hans; q=0.8, en-US; q=0.5, en; q=0.3\r\n" + "Connect: keep-alive\r\n" +
    "Content-Length: 0\r\n" + "Content-Type:application/json; charset=UTF-8\r\n" +
    "Host: 192.168.1.20:8080\r\n" + "User-Agent: crul/7.35.0\r\n" + "Accept-Encoding:gzip,deflate\r\n" +
    "\r\n";

class request_builder : public http_fixture {
protected:
    // The base SetUp has to run first, because init_default_config writes its own host and would
    // overwrite the one set here. The 17 characters of this host are part of the 316-byte total.
    void SetUp() override {
        http_fixture::SetUp();
        std::strcpy(state.http.host, "192.168.1.20:8080");
    }

    // A buffer of exactly `capacity` bytes (so that the sanitizer sees any
    // write past it), filled with a prior text and a recognisable tail.
    static std::vector<char> prior_buffer(int capacity, const std::string &prior = "old text") {
        std::vector<char> out(static_cast<std::size_t>(capacity), '#');
        // The prior text goes in only if its terminator fits too, so "old text" needs a capacity
        // of at least 9. A smaller buffer stays all '#', with no NUL in it.
        if (capacity > static_cast<int>(prior.size()))
            std::memcpy(out.data(), prior.c_str(), prior.size() + 1);
        return out;
    }

    // A refusal leaves exactly one debug line "11111 ...\n" and nothing else.
    void expect_one_refusal_line() {
        // The total is checked as well as the debug lines, so a line at another level fails the
        // test too.
        ASSERT_EQ(host.logs().size(), 1u);
        const auto debug = lines(ZEB_LOG_DEBUG);
        ASSERT_EQ(debug.size(), 1u);
        // rfind with position 0 can match only at the front, which makes this a starts-with test.
        EXPECT_EQ(debug[0].rfind("11111 ", 0), 0u) << debug[0];
        // The prefix takes 6 characters and the newline 1, so a line of exactly 7 would have an
        // empty reason.
        EXPECT_GT(debug[0].size(), 7u) << "the %s names a reason";
        EXPECT_EQ(debug[0].back(), '\n');
    }

    // The capacity passed on is the vector's size, so a case sets the limit by the size of the
    // buffer it hands in.
    int32_t post_text(const std::string &path, const char *body, int32_t body_len, std::vector<char> &out) {
        return post(&state.http, body, body_len, path.c_str(), static_cast<int32_t>(path.size()), out.data(),
                    static_cast<int32_t>(out.size()));
    }
};

TEST_F(request_builder, position_request_is_316_bytes_followed_by_nul) {
    ASSERT_EQ(position_request.size(), 316u);
    std::vector<char> out(1024, 'x');
    EXPECT_EQ(tx_request_cardinfo(&state, out.data(), 1024), 316);
    EXPECT_EQ(std::string(out.data(), 316), position_request);
    EXPECT_EQ(out[316], '\0');
    EXPECT_EQ(out[317], 'x') << "nothing written after the terminator";

    // The position query is the general builder with this path, its length of 50 and no body, so
    // both calls have to give the same text.
    std::vector<char> again(1024, 0);
    EXPECT_EQ(post(&state.http, nullptr, 0, position_path.c_str(), 50, again.data(), 1024), 316);
    EXPECT_EQ(std::string(again.data()), position_request);
    EXPECT_TRUE(host.logs().empty()) << "a built request logs nothing";
}

TEST_F(request_builder, default_host_and_every_line_byte_for_byte) {
    // Puts back the default host that SetUp replaced. It is 12 characters instead of 17, so the
    // request shrinks from 316 to 311 bytes.
    init_default_config(&state);
    std::vector<char> out(1024, 0);
    const std::string expected = request_text(position_path, "HTTP/1.1", "0", "127.0.0.1:80", "crul/7.35.0");
    EXPECT_EQ(tx_request_cardinfo(&state, out.data(), 1024), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(out.data()), expected);
}

TEST_F(request_builder, body_of_12_follows_the_blank_line_with_get) {
    std::vector<char> out(1024, 'x');
    const char body12[] = "{\"cards\":12}";
    ASSERT_EQ(std::strlen(body12), 12u);
    const std::string path = "/api";
    const std::string header = request_text(path, "HTTP/1.1", "12", "192.168.1.20:8080", "crul/7.35.0");
    // The result counts header and body together, without the terminator. The method stays GET
    // even though a body follows.
    EXPECT_EQ(post_text(path, body12, 12, out), static_cast<int32_t>(header.size() + 12));
    EXPECT_EQ(std::string(out.data()), header + body12);
    EXPECT_EQ(std::string(out.data(), 4), "GET ");
}

TEST_F(request_builder, body_with_body_len_0_is_not_written) {
    std::vector<char> out(1024, 'x');
    const std::string header = request_text("/api", "HTTP/1.1", "0", "192.168.1.20:8080", "crul/7.35.0");
    // body_len decides whether a body is written at all: with 0 the text passed in is ignored, and
    // Content-Length says 0.
    EXPECT_EQ(post_text("/api", "{\"ignored\":1}", 0, out), static_cast<int32_t>(header.size()));
    EXPECT_EQ(std::string(out.data()), header);
}

TEST_F(request_builder, no_state_gives_0_without_a_log_line) {
    std::vector<char> out = prior_buffer(1024);
    const std::vector<char> before = out;
    // The query turns a null state away by itself and stays silent, unlike post, which logs a
    // reason when its settings are null.
    EXPECT_EQ(tx_request_cardinfo(nullptr, out.data(), 1024), 0);
    EXPECT_EQ(out, before);
    EXPECT_TRUE(host.logs().empty());
}

// Settings as a case needs them, over the fixture's (host 192.168.1.20:8080).
using adjust_settings = void (*)(http_settings &);
void as_configured(http_settings &) {}
// 35 characters is the longest user agent the builder takes; the next function goes one past it
// and is used for a refusal.
void user_agent_of_35(http_settings &s) {
    std::strcpy(s.user_agent, std::string(35, 'a').c_str());
}
void user_agent_of_36(http_settings &s) {
    std::strcpy(s.user_agent, std::string(36, 'a').c_str());
}
void user_agent_unterminated(http_settings &s) {
    // Fills the whole array and leaves no NUL, so the builder has to stop at the end of the field
    // instead of searching on into its neighbours.
    std::memset(s.user_agent, 'u', sizeof s.user_agent);
}
// Against the 316-byte request the version grows by 3 (8 to 11), the host by 46 (17 to 63) and the
// user agent by 24 (11 to 35): 316 + 3 + 46 + 24 = 389.
void longest_settings(http_settings &s) {
    std::strcpy(s.http_version, "HTTP/1.1abc");
    std::strcpy(s.host, std::string(63, 'h').c_str());
    std::strcpy(s.user_agent, std::string(35, 'u').c_str());
}

// "GET " + path + " " + "HTTP/1.1" + CR LF: 15 characters besides the path.
const std::string path_for_line_of_255 = "/" + std::string(239, 'p');
// One character more than the path above, 241 + 15 = 256, and the request is refused whatever the
// capacity.
const std::string path_for_line_of_256 = "/" + std::string(240, 'p');

// A request at the edge of a limit that still fits, byte for byte, with
// nothing written behind its terminator.
struct fitting_case {
    const char *name;
    adjust_settings adjust;
    const std::string *path;  // null: the position query's
    int32_t capacity;
    // The expected result of post, which leaves out the terminator; the buffer needs one byte more
    // than this.
    int32_t length;
};

// gtest finds this overload by argument-dependent lookup. Without it, a failure would print the
// struct as raw bytes, pointer values included.
void PrintTo(const fitting_case &c, std::ostream *os) {
    *os << c.name;
}

class request_fits : public request_builder, public ::testing::WithParamInterface<fitting_case> {};

TEST_P(request_fits, byte_for_byte_and_nothing_behind_the_terminator) {
    const fitting_case &c = GetParam();
    // The settings have to be adjusted before the expected text is built, because that text is
    // read from state.http.
    c.adjust(state.http);
    const std::string &path = c.path ? *c.path : position_path;
    const std::string expected =
        request_text(path, state.http.http_version, "0", state.http.host, state.http.user_agent);
    // Checks the table's arithmetic against the expected text first, so a wrong number in a case
    // is not mistaken for a fault of the builder.
    ASSERT_EQ(static_cast<int32_t>(expected.size()), c.length);
    std::vector<char> out(static_cast<std::size_t>(c.capacity), '#');
    EXPECT_EQ(post_text(path, nullptr, 0, out), c.length);
    EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(c.length)), expected);
    EXPECT_EQ(out[static_cast<std::size_t>(c.length)], '\0');
    // At capacity 317 the terminator sits in the last byte and there is nothing behind it to look
    // at.
    if (c.capacity > c.length + 1) {
        EXPECT_EQ(out[static_cast<std::size_t>(c.length) + 1], '#');
    }
    // The query has no path argument, so only cases on its own path can be repeated through it.
    // Comparing whole buffers also covers the '#' bytes it must leave alone.
    if (!c.path) {
        std::vector<char> again(static_cast<std::size_t>(c.capacity), '#');
        EXPECT_EQ(tx_request_cardinfo(&state, again.data(), c.capacity), c.length);
        EXPECT_EQ(again, out);
    }
    EXPECT_TRUE(host.logs().empty()) << "a built request logs nothing";
}

// Each length is the 316-byte request with one part swapped: 316 - 11 + 35 = 340 for the user
// agent, and 316 - 50 + 240 = 506 for the path.
INSTANTIATE_TEST_SUITE_P(
    limits, request_fits,
    ::testing::Values(
        // The position request and its terminator, exactly.
        fitting_case{"capacity_317", as_configured, nullptr, 317, 316},
        fitting_case{"user_agent_of_35", user_agent_of_35, nullptr, 1024, 316 - 11 + 35},
        fitting_case{"request_line_of_255", as_configured, &path_for_line_of_255, 1024, 316 - 50 + 240},
        // The longest position request there can be.
        fitting_case{"version_of_11_with_the_longest_host", longest_settings, nullptr, 1024, 389}),
    [](const ::testing::TestParamInfo<fitting_case> &info) { return std::string(info.param.name); });

// A refused request: result 0, the buffer as it was, one debug line naming
// the reason. On the position query's path the query gives the length of the
// prior text instead (0 without room for any), with the same one line.
struct refusal_case {
    const char *name;
    adjust_settings adjust;
    bool no_settings;
    const std::string *path;  // null: the position query's
    bool no_path;
    bool no_out;
    const char *body;
    int32_t body_len;
    int32_t capacity_first;  // every capacity from first to last
    int32_t capacity_last;
};

void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.name;
}

class request_refusals : public request_builder, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(request_refusals, leave_the_buffer_and_log_one_reason) {
    const refusal_case &c = GetParam();
    c.adjust(state.http);
    const std::string &path = c.path ? *c.path : position_path;
    // The counter is wider than the capacity, so stepping past the last value cannot overflow,
    // even if that were INT32_MAX.
    for (int64_t capacity = c.capacity_first; capacity <= c.capacity_last; ++capacity) {
        const auto cap = static_cast<int32_t>(capacity);
        SCOPED_TRACE(cap);
        // expect_one_refusal_line counts the whole history, so lines left from the previous
        // capacity or call would fail it.
        host.clear_history();
        // At least 16 real bytes even for zero or negative capacities, so the prior text is
        // present and a stray write would show.
        std::vector<char> out = prior_buffer(cap > 16 ? cap : 16);
        const std::vector<char> before = out;
        EXPECT_EQ(post(c.no_settings ? nullptr : &state.http, c.body, c.body_len,
                       c.no_path ? nullptr : path.c_str(), static_cast<int32_t>(path.size()),
                       c.no_out ? nullptr : out.data(), cap),
                  0);
        EXPECT_EQ(out, before);
        expect_one_refusal_line();
        // The rest runs only for refusals caused by the settings or the capacity. The query takes
        // no path or body, so the other reasons cannot be brought about through it.
        if (c.path || c.no_settings || c.no_path || c.no_out || c.body_len != 0) continue;

        host.clear_history();
        // A refused query reports the length of the text already in the buffer: 8 for "old text",
        // or 0 when the capacity leaves no byte to look at.
        EXPECT_EQ(tx_request_cardinfo(&state, out.data(), cap), cap > 0 ? 8 : 0) << "the prior text's length";
        EXPECT_EQ(out, before);
        expect_one_refusal_line();
        if (cap <= 0) continue;
        host.clear_history();
        // With a zeroed buffer the prior text is empty, so the same refusal gives 0 and the buffer
        // stays zero.
        std::vector<char> zeroed(static_cast<std::size_t>(cap), 0);
        EXPECT_EQ(tx_request_cardinfo(&state, zeroed.data(), cap), 0);
        EXPECT_EQ(zeroed, std::vector<char>(static_cast<std::size_t>(cap), 0));
    }
}

// The positions after the adjuster are no_settings, path, no_path, no_out, body, body_len and the
// two capacities. At 250 the size rule refuses; from 251 to 316 it passes, but the 316-byte text
// with its terminator needs 317.
INSTANTIATE_TEST_SUITE_P(
    reasons, request_refusals,
    ::testing::Values(
        // 0 + 50 + 200 >= 250.
        refusal_case{"size_rule", as_configured, false, nullptr, false, false, nullptr, 0, 250, 250},
        // Past the size rule, up to the request's length: no room for its terminator.
        refusal_case{"no_room_for_the_text", as_configured, false, nullptr, false, false, nullptr, 0, 251,
                     316},
        refusal_case{"user_agent_of_36", user_agent_of_36, false, nullptr, false, false, nullptr, 0, 1024,
                     1024},
        refusal_case{"request_line_of_256", as_configured, false, &path_for_line_of_256, false, false,
                     nullptr, 0, 1024, 1024},
        refusal_case{"unterminated_setting", user_agent_unterminated, false, nullptr, false, false, nullptr,
                     0, 1024, 1024},
        refusal_case{"no_settings", as_configured, true, nullptr, false, false, nullptr, 0, 1024, 1024},
        refusal_case{"no_output_buffer", as_configured, false, nullptr, false, true, nullptr, 0, 1024, 1024},
        refusal_case{"no_path", as_configured, false, nullptr, true, false, nullptr, 0, 1024, 1024},
        refusal_case{"body_len_without_a_body", as_configured, false, nullptr, false, false, nullptr, 3, 1024,
                     1024},
        refusal_case{"capacity_0", as_configured, false, nullptr, false, false, nullptr, 0, 0, 0},
        refusal_case{"capacity_minus_1", as_configured, false, nullptr, false, false, nullptr, 0, -1, -1},
        refusal_case{"capacity_int32_min", as_configured, false, nullptr, false, false, nullptr, 0, INT32_MIN,
                     INT32_MIN}),
    [](const ::testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

// The size rule wraps as 32-bit arithmetic would, without undefined behaviour;
// the fit check then decides. These run under UBSan in the asan preset.
struct extreme_case {
    const char *name;
    int32_t body_len;
    // Enters the size rule only; the path written is "/a" whatever this says.
    int32_t path_len;
    const char *body;
    const char *length_text;  // the Content-Length value written, or null when refused
};

void PrintTo(const extreme_case &c, std::ostream *os) {
    *os << c.name;
}

// With body_len 1 the size rule sees 1 + 2 + 200 = 203 and passes, yet the text would take 268 +
// 800 = 1068 bytes. Only the fit check can refuse it.
const std::string long_body(800, 'b');

class request_extremes : public request_builder, public ::testing::WithParamInterface<extreme_case> {};

TEST_P(request_extremes, do_not_overflow) {
    const extreme_case &c = GetParam();
    std::vector<char> out = prior_buffer(1024);
    const std::vector<char> before = out;
    const int32_t len = post(&state.http, c.body, c.body_len, "/a", c.path_len, out.data(), 1024);
    if (!c.length_text) {
        EXPECT_EQ(len, 0);
        EXPECT_EQ(out, before);
        expect_one_refusal_line();
        return;
    }
    // The body goes in up to its NUL, whatever body_len says, while Content-Length prints body_len
    // unchanged: "abc" with -5 is written whole under a length of -5.
    const std::string expected =
        request_text("/a", "HTTP/1.1", c.length_text, "192.168.1.20:8080", "crul/7.35.0") + c.body;
    EXPECT_EQ(len, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(out.data()), expected);
}

// The rule is a signed 32-bit sum of body_len, path_len and 200. With both lengths at INT32_MAX it
// wraps round to 198, below 1024, and the short text is built. At 824 the sum is exactly 1024, and
// the request is refused though its text would have fitted.
INSTANTIATE_TEST_SUITE_P(size_rule, request_extremes,
                         ::testing::Values(
                             // INT32_MAX + 2 + 200 wraps negative: below the capacity, and the text fits.
                             extreme_case{"max_body_len", INT32_MAX, 2, "hi", "2147483647"},
                             extreme_case{"max_body_and_path_len", INT32_MAX, INT32_MAX, "hi", "2147483647"},
                             extreme_case{"min_body_len", INT32_MIN, 2, "hi", "-2147483648"},
                             extreme_case{"negative_body_len", -5, 2, "abc", "-5"},
                             extreme_case{"min_path_len", 0, INT32_MIN, "", "0"},
                             // 824 + 0 + 200 = 1024: not below the capacity.
                             extreme_case{"sum_equal_to_capacity", 824, 0, "x", nullptr},
                             // INT32_MAX - 199 + 200 wraps to INT32_MIN.
                             extreme_case{"max_path_len", 0, INT32_MAX - 199, "", "0"},
                             // A body that does not fit, whatever body_len says.
                             extreme_case{"body_too_long", 1, 2, long_body.c_str(), nullptr}),
                         [](const ::testing::TestParamInfo<extreme_case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace uwb_test
