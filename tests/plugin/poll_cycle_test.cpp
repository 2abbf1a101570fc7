// The poll cycle on the stand-in's manual clock and scripted channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/plugin_fixture.hpp"

namespace {

using uwb_test::plugin_fixture;

const std::string caption_request =
    "\xc7\xeb\xc7\xf3\xca\xb5\xca\xb1\xb6\xa8\xce\xbb\xd0\xc5\xcf\xa2";  // 请求实时定位信息
const std::string caption_data = "\xbd\xd3\xca\xd5\xca\xfd\xbe\xdd";     // 接收数据
const std::string caption_error = "\xbd\xd3\xca\xd5\xb4\xed\xce\xf3\xc7\xeb\xc7\xf3";  // 接收错误请求

const std::string body = R"({"result":[{"card_id":101,"x":1.5,"y":2.5}]})";

std::string response(int status, const std::string &payload) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(payload.size()) +
           "\r\n\r\n" + payload;
}

class poll_cycle : public plugin_fixture {
protected:
    zeb::manual_clock &clock = host.clock();

    // An instance on an open channel with the given send period.
    void start(int send_period, int wait_ms = 1000) {
        task.set_attr(0, "SendPeriod", send_period);
        task.set_attr(1, "MsgWaitTimeout", wait_ms);
        wire.set_open(true);
        create();
    }
    std::size_t requests() const { return wire.writes().size(); }
    std::size_t received(const std::string &caption) const {
        std::size_t n = 0;
        for (const auto &m : host.monitor()) n += m.dir == zeb::direction::rx && m.caption == caption;
        return n;
    }
};

TEST_F(poll_cycle, request_goes_out_with_its_caption_and_opens_the_window) {
    clock.set_msec(5000);
    start(0);
    pass();
    ASSERT_EQ(requests(), 1u);
    const std::string &sent = wire.writes()[0];
    EXPECT_EQ(sent.rfind("GET /position_sdk/ModularNowInfo/NowInfo/getStaticList HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(sent.find('\0'), std::string::npos);  // the terminator is not sent
    ASSERT_EQ(host.monitor().size(), 1u);
    EXPECT_EQ(host.monitor()[0].dir, zeb::direction::tx);
    EXPECT_EQ(host.monitor()[0].caption, caption_request);
    EXPECT_EQ(host.monitor()[0].payload, sent);
    EXPECT_EQ(host.monitor()[0].channel_no, uwb_test::chan_no);
    EXPECT_EQ(state().awaiting_reply, 1);
    EXPECT_EQ(state().tx_msec, 5000u);
}

TEST_F(poll_cycle, window_stays_open_for_2000_ms_and_closes_after) {
    clock.set_msec(10'000);
    start(0);
    pass();
    handle->link_up = 1;
    clock.advance(2000);
    pass();
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(state().awaiting_reply, 1);
    EXPECT_EQ(handle->link_up, 1);

    clock.advance(1);
    pass();  // the window expires and, without pacing, the next request goes out at once
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(state().tx_msec, 12'001u);
    EXPECT_EQ(host.logs().size(), 4u);  // only the configuration lines: expiry logs nothing
}

TEST_F(poll_cycle, expiry_with_pacing_clears_flags_and_waits_for_the_period) {
    clock.set_msec(300'000);
    start(300);
    pass();
    ASSERT_EQ(requests(), 1u);
    handle->link_up = 1;
    clock.advance(2001);
    pass();
    EXPECT_EQ(state().awaiting_reply, 0);
    EXPECT_EQ(handle->link_up, 0);
    EXPECT_EQ(requests(), 1u);
    clock.set_msec(600'000 - 1);
    pass();
    EXPECT_EQ(requests(), 1u);
    clock.set_msec(600'000);
    pass();
    EXPECT_EQ(requests(), 2u);
}

TEST_F(poll_cycle, first_request_waits_until_the_clock_reaches_the_period) {
    clock.set_msec(299'999);
    start(300);
    pass();
    EXPECT_EQ(requests(), 0u);
    clock.advance(1);
    pass();
    EXPECT_EQ(requests(), 1u);
}

TEST_F(poll_cycle, window_counts_across_the_millisecond_wrap) {
    clock.set_msec(0xFFFFFFFFu - 500);
    start(0);
    pass();
    ASSERT_EQ(requests(), 1u);
    clock.advance(2000);  // now past the wrap
    pass();
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(state().awaiting_reply, 1);
    clock.advance(1);
    pass();
    EXPECT_EQ(requests(), 2u);
}

TEST_F(poll_cycle, send_period_counts_across_the_millisecond_wrap) {
    clock.set_msec(0xFFFFFFFFu - 100);
    start(1);
    pass();  // 0xFFFFFF9B - 0 >= 1000: due
    ASSERT_EQ(requests(), 1u);
    wire.push(response(200, body));
    pass();
    clock.advance(999);
    pass();
    EXPECT_EQ(requests(), 1u);
    clock.advance(1);
    pass();
    EXPECT_EQ(requests(), 2u);
}

TEST_F(poll_cycle, without_pacing_the_next_request_follows_a_delivered_response) {
    start(0);
    pass();
    wire.push(response(200, body));
    pass();
    EXPECT_EQ(received(caption_data), 1u);
    EXPECT_EQ(state().awaiting_reply, 0);
    pass();
    EXPECT_EQ(requests(), 2u);
}

TEST_F(poll_cycle, fewer_than_12_bytes_are_only_held) {
    start(300, 0);
    wire.push("HTTP/1.1 20");  // 11 bytes
    pass();
    clock.advance(60'000);
    pass();
    EXPECT_EQ(state().rx_len, 11);
    EXPECT_EQ(handle->link_up, 0);
    EXPECT_TRUE(host.monitor().empty());
    EXPECT_EQ(lines(ZEB_LOG_ERROR).size(), 0u);

    clock.set_sec(777);
    wire.push("0");
    pass();
    EXPECT_EQ(handle->link_up, 1);
    EXPECT_EQ(handle->last_rx_sec, 777u);
}

TEST_F(poll_cycle, response_split_over_many_reads_is_delivered_whole_once_complete) {
    start(300);
    const std::string whole = response(200, body);
    clock.set_msec(1000);
    for (std::size_t at = 0; at < whole.size(); at += 7) {
        wire.push(whole.substr(at, 7));
        pass();
        clock.advance(3);
        if (at + 7 < whole.size()) {
            EXPECT_EQ(received(caption_data), 0u) << at;
        }
    }
    ASSERT_EQ(received(caption_data), 1u);
    EXPECT_EQ(host.monitor().back().payload, whole);
    EXPECT_EQ(state().rx_start_msec, 1000u);  // stamped by the first read only
    EXPECT_EQ(state().rx_len, 0);
    EXPECT_EQ(state().rx_buf[0], '\0');
}

TEST_F(poll_cycle, bytes_behind_a_complete_response_go_with_it_and_are_dropped) {
    start(300);
    const std::string whole = response(200, body) + "HTTP/1.1 200 OK\r\n";
    wire.push(whole);
    pass();
    ASSERT_EQ(received(caption_data), 1u);
    EXPECT_EQ(host.monitor().back().payload, whole);
    EXPECT_EQ(state().rx_len, 0);
}

TEST_F(poll_cycle, late_response_is_delivered_and_clears_a_newer_request) {
    clock.set_msec(100'000);
    start(0);
    pass();
    clock.advance(2001);
    pass();  // the first window expired; a second request is outstanding
    ASSERT_EQ(requests(), 2u);
    wire.push(response(200, body));
    pass();
    EXPECT_EQ(received(caption_data), 1u);
    EXPECT_EQ(state().awaiting_reply, 0);
}

class other_status : public poll_cycle, public ::testing::WithParamInterface<const char *> {};

TEST_P(other_status, is_held_until_the_wait_has_elapsed_then_thrown_away) {
    clock.set_msec(50'000);
    start(300, 1500);
    clock.set_msec(300'000);
    pass();
    ASSERT_EQ(state().awaiting_reply, 1);
    const std::string raw = GetParam();
    wire.push(raw);
    pass();
    clock.advance(1499);
    pass();
    EXPECT_EQ(state().rx_len, static_cast<int32_t>(raw.size()));
    EXPECT_TRUE(lines(ZEB_LOG_ERROR).empty());

    clock.advance(1);
    pass();
    EXPECT_EQ(state().rx_len, 0);
    EXPECT_EQ(received(caption_data), 0u);
    ASSERT_EQ(received(caption_error), 1u);
    EXPECT_EQ(host.monitor().back().payload, raw);
    auto errors = lines(ZEB_LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    const int status = raw.rfind("HTTP/1.0", 0) == 0 ? 400 : std::stoi(raw.substr(9, 3));
    EXPECT_EQ(errors[0],
              prefix() + ",httpclient_UWB_m,parse_request error =" + std::to_string(status) + "\n");
    EXPECT_EQ(state().awaiting_reply, 1);  // only the window's expiry drops it
}

INSTANTIATE_TEST_SUITE_P(
    statuses, other_status,
    ::testing::Values("HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n",
                      "HTTP/1.1 404 Not Found\r\n\r\n", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}",
                      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"),
    [](const auto &info) {
        const std::string raw = info.param;
        return raw.substr(5, 3) == "1.0" ? std::string("http10") : "status_" + raw.substr(9, 3);
    });

TEST_F(poll_cycle, buffer_filled_to_the_brim_is_framed_then_dropped) {
    start(300, 60'000);
    // A 200 whose announced body never arrives in full.
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
    raw.resize(UWB_RX_BUF_SIZE, 'a');
    wire.push(raw);
    wire.push("more");
    pass();
    EXPECT_EQ(state().rx_len, UWB_RX_BUF_SIZE);
    EXPECT_EQ(state().rx_buf[UWB_RX_BUF_SIZE], '\0');  // the terminator went into the spare byte
    EXPECT_EQ(handle->link_up, 1);

    pass();
    auto warnings = lines(ZEB_LOG_WARN);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], prefix() + ",httpclient_UWB_m,rxBuf is full,clear buf\n");
    EXPECT_EQ(state().rx_len, 0);
    EXPECT_EQ(wire.pending(), 4u);      // nothing was read on that pass
    EXPECT_EQ(state().rx_buf[0], 'H');  // the bytes are not erased

    pass();
    EXPECT_EQ(state().rx_len, 4);  // what arrived after is framed as a new response
    EXPECT_EQ(std::string(state().rx_buf, 4), "more");
}

TEST_F(poll_cycle, read_never_asks_for_more_than_the_free_room) {
    start(300, 60'000);
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
    raw.resize(UWB_RX_BUF_SIZE - 10, 'a');
    wire.push(raw);
    pass();
    wire.push(std::string(50, 'b'));
    pass();
    EXPECT_EQ(state().rx_len, UWB_RX_BUF_SIZE);
    EXPECT_EQ(wire.pending(), 40u);
}

TEST_F(poll_cycle, moves_keep_to_the_buffer) {
    start(300);
    struct move_case {
        int32_t held, n, left;
        char first;
    };
    const move_case cases[] = {
        {10, 4, 6, '4'},   {10, 10, 0, '0'},  {10, 0, 10, '0'},
        {10, 11, 10, '0'}, {10, -1, 10, '0'}, {10, UWB_RX_BUF_SIZE, 10, '0'},
    };
    for (const auto &c : cases) {
        std::memcpy(state().rx_buf, "0123456789", 10);
        state().rx_len = c.held;
        moveCode(&state(), c.n);
        EXPECT_EQ(state().rx_len, c.left) << "n=" << c.n;
        EXPECT_EQ(state().rx_buf[0], c.first) << "n=" << c.n;
    }
    moveCode(nullptr, 1);
}

}  // namespace
