// A response cut short by a lost connection costs that response only: the
// next answer on the new connection reaches the points.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/plugin_fixture.hpp"

namespace {

using uwb_test::plugin_fixture;

const std::string json = R"({"result":[{"card_id":101,"x":1.5,"y":2.5},{"card_id":102,"x":3,"y":4}]})";

std::string with_length(const std::string &body, std::size_t announced) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(announced) + "\r\n\r\n" + body;
}

std::string chunked(const std::string &body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
           "\r\n0\r\n\r\n";
}

struct cut_case {
    const char *name;
    std::string bytes;  // what arrived before the connection went
};

void PrintTo(const cut_case &c, std::ostream *os) {
    *os << c.name;
}

const cut_case cuts[] = {
    {"content_length_body_cut_in_the_middle", with_length(json, json.size()).substr(0, 90)},
    {"chunked_body_cut_in_the_middle", chunked(json).substr(0, 80)},
    {"header_cut_before_its_blank_line", with_length(json, json.size()).substr(0, 40)},
    {"over_announced_content_length", with_length(json, 999999)},
};

// How the host learns that the connection is gone: it resets the instance
// with reason 0 (as zebhost and the gateway do), or the next pass just finds
// the channel closed.
enum class loss { reset_then_closed_pass, closed_pass_only };

const char *loss_name(loss how) {
    return how == loss::reset_then_closed_pass ? "reset" : "closed_pass";
}

void PrintTo(loss how, std::ostream *os) {
    *os << loss_name(how);
}

class cut_answer : public plugin_fixture, public ::testing::WithParamInterface<std::tuple<cut_case, loss>> {
protected:
    void SetUp() override {
        host.add_yc(device, 1, 10, 101, 1);
        host.add_yc(device, 2, 11, 101, 2);
        task.set_attr(0, "SendPeriod", 0);
        wire.set_open(true);
        ASSERT_NE(create(), nullptr);
    }

    void lose_connection(loss how) {
        wire.set_open(false);
        if (how == loss::reset_then_closed_pass) zeb_protocol_reset(handle, 0);
        EXPECT_EQ(pass(), 1);  // finds it closed and has it opened again
    }

    bool buffer_all_zero() {
        for (char c : state().rx_buf)
            if (c != '\0') return false;
        return true;
    }
};

TEST_P(cut_answer, next_answer_after_the_reconnect_reaches_the_points) {
    const auto &[cut, how] = GetParam();
    pass();  // request out
    wire.push(cut.bytes);
    pass();
    ASSERT_GT(state().rx_len, 0);  // held, waiting for the rest
    host.clear_history();

    lose_connection(how);
    EXPECT_EQ(state().rx_len, 0);
    EXPECT_TRUE(buffer_all_zero());
    EXPECT_TRUE(host.monitor().empty());  // a cut 200 response is dropped, not shown

    host.clock().advance(10);
    pass();  // a new request on the new connection
    wire.push(with_length(json, json.size()));
    pass();
    ASSERT_EQ(host.yc_writes().size(), 2u);
    EXPECT_EQ(host.yc_writes()[0].value, 1.5f);
    EXPECT_EQ(host.yc_writes()[1].value, 2.5f);
    EXPECT_EQ(state().rx_len, 0);
}

INSTANTIATE_TEST_SUITE_P(cuts, cut_answer,
                         ::testing::Combine(::testing::ValuesIn(cuts),
                                            ::testing::Values(loss::reset_then_closed_pass,
                                                              loss::closed_pass_only)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    loss_name(std::get<1>(info.param));
                         });

class cut_answer_reports : public cut_answer {};

// A server that answers with another status and closes at once (an HTTP/1.0
// server, a 503 page): the wait for that answer can never run out on the
// gone connection, so it is reported when the connection goes.
TEST_F(cut_answer_reports, response_of_another_status_is_shown_and_logged_when_the_connection_goes) {
    pass();
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    wire.push(answer);
    pass();
    ASSERT_EQ(state().rx_len, static_cast<int32_t>(answer.size()));
    host.clear_history();

    wire.set_opens_on_request(false);  // the server stays away
    lose_connection(loss::reset_then_closed_pass);
    ASSERT_EQ(host.monitor().size(), 1u);
    EXPECT_EQ(host.monitor()[0].caption,
              "\xbd\xd3\xca\xd5\xb4\xed\xce\xf3\xc7\xeb\xc7\xf3" /* 接收错误请求 */);
    EXPECT_EQ(host.monitor()[0].payload, answer);
    const auto errors = lines(ZEB_LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], prefix() + ",httpclient_UWB_m,parse_request error =400\n");
    EXPECT_EQ(state().rx_len, 0);
    EXPECT_TRUE(buffer_all_zero());

    // The closed pass that follows finds nothing more to report.
    host.clear_history();
    EXPECT_EQ(pass(), 1);
    EXPECT_TRUE(host.monitor().empty());
    EXPECT_TRUE(lines(ZEB_LOG_ERROR).empty());
}

TEST_F(cut_answer_reports, slow_response_on_a_live_connection_is_still_waited_for) {
    pass();
    const std::string answer = with_length(json, json.size());
    wire.push(answer.substr(0, 70));
    pass();
    host.clock().advance(1900);
    pass();
    wire.push(answer.substr(70));
    pass();
    EXPECT_EQ(host.yc_writes().size(), 2u);
}

}  // namespace
