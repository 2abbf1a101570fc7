// The poll cycle on the stand-in's manual clock and scripted channel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

// One pass of a timeline: the clock moves (to a reading or by an amount),
// a whole answer may arrive, the pass runs; then the requests sent so far,
// and the flags where the step says (-1: either).
struct step {
    enum { to, by } how;
    uint32_t ms;
    bool answer;
    std::size_t requests;
    int awaiting = -1;
    int link_up = -1;
    std::optional<uint32_t> tx_msec = std::nullopt;
};

void PrintTo(const step &s, std::ostream *os) {
    *os << (s.how == step::to ? "clock at " : "clock on by ") << s.ms << (s.answer ? ", an answer" : "");
}

// The clock starts at `start_msec`. After the first pass link_up is set, as
// a response's first bytes would set it, so that the window's expiry shows.
// On every step each whole answer so far has been shown, and the log holds
// the configuration's 4 lines and one card count per answer: an expiry or a
// wait logs nothing.
struct timeline {
    const char *name;
    uint32_t start_msec;
    int send_period;
    std::vector<step> steps;
};

void PrintTo(const timeline &t, std::ostream *os) {
    *os << t.name;
}

class poll_timelines : public poll_cycle, public ::testing::WithParamInterface<timeline> {};

TEST_P(poll_timelines, send_and_expire_as_the_clock_says) {
    const timeline &t = GetParam();
    clock.set_msec(t.start_msec);
    start(t.send_period);
    std::size_t answers = 0;
    for (std::size_t i = 0; i < t.steps.size(); ++i) {
        const step &s = t.steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i << ": " << ::testing::PrintToString(s));
        if (s.how == step::to)
            clock.set_msec(s.ms);
        else
            clock.advance(s.ms);
        if (s.answer) {
            wire.push(response(200, body));
            ++answers;
        }
        pass();
        if (i == 0) handle->link_up = 1;
        EXPECT_EQ(requests(), s.requests);
        if (s.awaiting >= 0) {
            EXPECT_EQ(state().awaiting_reply, s.awaiting);
        }
        if (s.link_up >= 0) {
            EXPECT_EQ(handle->link_up, s.link_up);
        }
        if (s.tx_msec) {
            EXPECT_EQ(state().tx_msec, *s.tx_msec);
        }
        EXPECT_EQ(received(caption_data), answers);
        EXPECT_EQ(host.logs().size(), 4u + answers);
    }
}

INSTANTIATE_TEST_SUITE_P(
    clocks, poll_timelines,
    ::testing::Values(
        timeline{"window_stays_open_for_2000_ms_and_closes_after",
                 10'000,
                 0,
                 {{step::by, 0, false, 1, 1, -1, 10'000u},
                  {step::by, 2000, false, 1, 1, 1},
                  // The window expires and, without pacing, the next request goes out at once.
                  {step::by, 1, false, 2, 1, 0, 12'001u}}},
        timeline{"expiry_with_pacing_clears_flags_and_waits_for_the_period",
                 300'000,
                 300,
                 {{step::by, 0, false, 1, 1},
                  {step::by, 2001, false, 1, 0, 0},
                  {step::to, 600'000 - 1, false, 1, 0},
                  {step::to, 600'000, false, 2, 1}}},
        timeline{"first_request_waits_until_the_clock_reaches_the_period",
                 299'999,
                 300,
                 {{step::by, 0, false, 0, 0}, {step::by, 1, false, 1, 1}}},
        timeline{"window_counts_across_the_millisecond_wrap",
                 0xFFFFFFFFu - 500,
                 0,
                 {{step::by, 0, false, 1, 1}, {step::by, 2000, false, 1, 1}, {step::by, 1, false, 2, 1}}},
        // 0xFFFFFF9B - 0 >= 1000: the first request is due at once.
        timeline{"send_period_counts_across_the_millisecond_wrap",
                 0xFFFFFFFFu - 100,
                 1,
                 {{step::by, 0, false, 1, 1},
                  {step::by, 0, true, 1, 0},
                  {step::by, 999, false, 1, 0},
                  {step::by, 1, false, 2, 1}}},
        timeline{"without_pacing_the_next_request_follows_a_delivered_response",
                 0,
                 0,
                 {{step::by, 0, false, 1, 1}, {step::by, 0, true, 1, 0}, {step::by, 0, false, 2, 1}}},
        // The first window expires and a second request goes out; the late
        // answer to the first is taken and clears the second.
        timeline{"late_response_is_delivered_and_clears_a_newer_request",
                 100'000,
                 0,
                 {{step::by, 0, false, 1, 1}, {step::by, 2001, false, 2, 1}, {step::by, 0, true, 2, 0}}}),
    [](const ::testing::TestParamInfo<timeline> &info) { return std::string(info.param.name); });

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
