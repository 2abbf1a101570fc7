// Request builder: the exact request text, the size rule, the value
// limits and the refusal.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "http/request.h"
#include "tests/http/http_fixture.hpp"

namespace uwb_test {
namespace {

const std::string position_path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";

// The header text for a path, version, Content-Length value, host and user agent.
std::string request_text(const std::string &path, const std::string &version, const std::string &length,
                         const std::string &host, const std::string &agent) {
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
    void SetUp() override {
        http_fixture::SetUp();
        std::strcpy(state.http.host, "192.168.1.20:8080");
    }

    // A buffer of exactly `capacity` bytes (so that the sanitizer sees any
    // write past it), filled with a prior text and a recognisable tail.
    static std::vector<char> prior_buffer(int capacity, const std::string &prior = "old text") {
        std::vector<char> out(static_cast<std::size_t>(capacity), '#');
        if (capacity > static_cast<int>(prior.size()))
            std::memcpy(out.data(), prior.c_str(), prior.size() + 1);
        return out;
    }

    // A refusal leaves exactly one debug line "11111 ...\n" and nothing else.
    void expect_one_refusal_line() {
        ASSERT_EQ(host.logs().size(), 1u);
        const auto debug = lines(ZEB_LOG_DEBUG);
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0].rfind("11111 ", 0), 0u) << debug[0];
        EXPECT_GT(debug[0].size(), 7u) << "the %s names a reason";
        EXPECT_EQ(debug[0].back(), '\n');
    }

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

    std::vector<char> again(1024, 0);
    EXPECT_EQ(post(&state.http, nullptr, 0, position_path.c_str(), 50, again.data(), 1024), 316);
    EXPECT_EQ(std::string(again.data()), position_request);
    EXPECT_TRUE(host.logs().empty()) << "a built request logs nothing";
}

TEST_F(request_builder, default_host_and_every_line_byte_for_byte) {
    init_default_config(&state);
    std::vector<char> out(1024, 0);
    const std::string expected = request_text(position_path, "HTTP/1.1", "0", "127.0.0.1:80", "crul/7.35.0");
    EXPECT_EQ(tx_request_cardinfo(&state, out.data(), 1024), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(out.data()), expected);
}

TEST_F(request_builder, capacity_250_is_refused_by_the_size_rule) {
    std::vector<char> out = prior_buffer(250);
    const std::vector<char> before = out;
    EXPECT_EQ(post(&state.http, nullptr, 0, position_path.c_str(), 50, out.data(), 250), 0);
    EXPECT_EQ(out, before);
    expect_one_refusal_line();

    host.clear_history();
    EXPECT_EQ(tx_request_cardinfo(&state, out.data(), 250), 8) << "the length of the prior text";
    EXPECT_EQ(out, before);
    expect_one_refusal_line();

    std::vector<char> zeroed(250, 0);
    EXPECT_EQ(tx_request_cardinfo(&state, zeroed.data(), 250), 0);
    EXPECT_EQ(zeroed, std::vector<char>(250, 0));
}

TEST_F(request_builder, capacity_251_up_to_the_length_is_refused_and_length_plus_1_builds) {
    for (int capacity = 251; capacity <= 316; ++capacity) {
        SCOPED_TRACE(capacity);
        host.clear_history();
        std::vector<char> out = prior_buffer(capacity);
        const std::vector<char> before = out;
        EXPECT_EQ(tx_request_cardinfo(&state, out.data(), capacity), 8);
        EXPECT_EQ(out, before);
        expect_one_refusal_line();
    }
    host.clear_history();
    std::vector<char> out = prior_buffer(317);
    EXPECT_EQ(tx_request_cardinfo(&state, out.data(), 317), 316);
    EXPECT_EQ(std::string(out.data(), 316), position_request);
    EXPECT_EQ(out[316], '\0');
    EXPECT_TRUE(host.logs().empty());
}

TEST_F(request_builder, body_of_12_follows_the_blank_line_with_get) {
    std::vector<char> out(1024, 'x');
    const char body12[] = "{\"cards\":12}";
    ASSERT_EQ(std::strlen(body12), 12u);
    const std::string path = "/api";
    const std::string header = request_text(path, "HTTP/1.1", "12", "192.168.1.20:8080", "crul/7.35.0");
    EXPECT_EQ(post_text(path, body12, 12, out), static_cast<int32_t>(header.size() + 12));
    EXPECT_EQ(std::string(out.data()), header + body12);
    EXPECT_EQ(std::string(out.data(), 4), "GET ");
}

TEST_F(request_builder, body_with_body_len_0_is_not_written) {
    std::vector<char> out(1024, 'x');
    const std::string header = request_text("/api", "HTTP/1.1", "0", "192.168.1.20:8080", "crul/7.35.0");
    EXPECT_EQ(post_text("/api", "{\"ignored\":1}", 0, out), static_cast<int32_t>(header.size()));
    EXPECT_EQ(std::string(out.data()), header);
}

TEST_F(request_builder, user_agent_of_35_fits_and_36_is_refused) {
    std::strcpy(state.http.user_agent, std::string(35, 'a').c_str());
    std::vector<char> out(1024, 0);
    const int32_t built = tx_request_cardinfo(&state, out.data(), 1024);
    EXPECT_EQ(built, 316 - 11 + 35);
    EXPECT_NE(std::string(out.data()).find("User-Agent: " + std::string(35, 'a') + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(host.logs().empty());

    std::strcpy(state.http.user_agent, std::string(36, 'a').c_str());
    std::vector<char> again = prior_buffer(1024);
    const std::vector<char> before = again;
    EXPECT_EQ(post(&state.http, nullptr, 0, position_path.c_str(), 50, again.data(), 1024), 0);
    EXPECT_EQ(again, before);
    expect_one_refusal_line();
}

TEST_F(request_builder, request_line_of_255_fits_and_256_is_refused) {
    // "GET " + path + " " + "HTTP/1.1" + CR LF: 15 characters besides the path.
    const std::string fits = "/" + std::string(239, 'p');
    std::vector<char> out(1024, 0);
    const int32_t built = post_text(fits, nullptr, 0, out);
    EXPECT_GT(built, 0);
    EXPECT_EQ(std::string(out.data()).find("\r\n"), 255u - 2);

    const std::string too_long = "/" + std::string(240, 'p');
    std::vector<char> again = prior_buffer(1024);
    const std::vector<char> before = again;
    EXPECT_EQ(post_text(too_long, nullptr, 0, again), 0);
    EXPECT_EQ(again, before);
    expect_one_refusal_line();
}

TEST_F(request_builder, version_of_11_fits_with_the_longest_host) {
    std::strcpy(state.http.http_version, "HTTP/1.1abc");
    std::strcpy(state.http.host, std::string(63, 'h').c_str());
    std::strcpy(state.http.user_agent, std::string(35, 'u').c_str());
    std::vector<char> out(1024, 0);
    EXPECT_EQ(tx_request_cardinfo(&state, out.data(), 1024), 389) << "the longest position request";
}

TEST_F(request_builder, unterminated_settings_are_refused) {
    std::vector<char> out = prior_buffer(1024);
    const std::vector<char> before = out;
    std::memset(state.http.user_agent, 'u', sizeof state.http.user_agent);
    EXPECT_EQ(tx_request_cardinfo(&state, out.data(), 1024), 8);
    EXPECT_EQ(out, before);
    expect_one_refusal_line();
}

TEST_F(request_builder, missing_settings_out_path_or_body_are_refused) {
    std::vector<char> out = prior_buffer(1024);
    const std::vector<char> before = out;
    EXPECT_EQ(post(nullptr, nullptr, 0, "/a", 2, out.data(), 1024), 0);
    expect_one_refusal_line();
    host.clear_history();
    EXPECT_EQ(post(&state.http, nullptr, 0, "/a", 2, nullptr, 1024), 0);
    expect_one_refusal_line();
    host.clear_history();
    EXPECT_EQ(post(&state.http, nullptr, 0, nullptr, 2, out.data(), 1024), 0);
    expect_one_refusal_line();
    host.clear_history();
    EXPECT_EQ(post(&state.http, nullptr, 3, "/a", 2, out.data(), 1024), 0);
    expect_one_refusal_line();
    EXPECT_EQ(out, before);
}

TEST_F(request_builder, no_state_gives_0_without_a_log_line) {
    std::vector<char> out = prior_buffer(1024);
    const std::vector<char> before = out;
    EXPECT_EQ(tx_request_cardinfo(nullptr, out.data(), 1024), 0);
    EXPECT_EQ(out, before);
    EXPECT_TRUE(host.logs().empty());
}

TEST_F(request_builder, zero_and_negative_capacities_are_refused) {
    std::vector<char> out = prior_buffer(16);
    const std::vector<char> before = out;
    for (int32_t capacity : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(capacity);
        host.clear_history();
        EXPECT_EQ(post(&state.http, nullptr, 0, "/a", 2, out.data(), capacity), 0);
        expect_one_refusal_line();
        host.clear_history();
        EXPECT_EQ(tx_request_cardinfo(&state, out.data(), capacity), 0);
        expect_one_refusal_line();
    }
    EXPECT_EQ(out, before);
}

// The size rule wraps as 32-bit arithmetic would, without undefined behaviour;
// the fit check then decides. These run under UBSan in the asan preset.
struct extreme_case {
    const char *name;
    int32_t body_len;
    int32_t path_len;
    const char *body;
    const char *length_text;  // the Content-Length value written, or null when refused
};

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
    const std::string expected =
        request_text("/a", "HTTP/1.1", c.length_text, "192.168.1.20:8080", "crul/7.35.0") + c.body;
    EXPECT_EQ(len, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(out.data()), expected);
}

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
