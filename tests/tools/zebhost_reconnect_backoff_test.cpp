// zebhost's reconnect back-off: the wait it sets after each kind of failed
// connect or connection, on a clock the test moves, and the channel that
// holds the plug-in's connects back by it, on loopback sockets.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/loopback_address.hpp"
#include "tools/zebhost/judge/diagnosis.hpp"
#include "tools/zebhost/observe/reconnect_backoff.hpp"
#include "tools/zebhost/observe/watched_channel.hpp"

namespace {

using namespace std::chrono_literals;
using zebhost::reconnect_backoff;

class backoff_test : public ::testing::Test {
protected:
    reconnect_backoff backoff;
    reconnect_backoff::clock::time_point now{std::chrono::hours(1)};

    // The wait from now until a connect may start again: none may start a
    // millisecond before it. Leaves the clock there.
    std::chrono::milliseconds wait_before_next_connect() {
        std::chrono::milliseconds waited{0};
        while (!backoff.may_connect(now)) {
            if (waited > 60s) return -1ms;
            now += 1ms;
            waited += 1ms;
        }
        return waited;
    }
};

TEST_F(backoff_test, failed_connects_wait_1_s_doubling_to_30_s) {
    for (int want : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
        backoff.connect_failed(now);
        EXPECT_EQ(wait_before_next_connect(), std::chrono::milliseconds(want));
    }
}

// How one connection goes, as the channel's user sees it.
struct connection_step {
    bool write_request;
    bool answer;              // noted while the connection is open
    bool answer_after_close;  // noted after the close was seen, before the next connect
    int open_ms;              // before the server closes
    int expected_wait_ms;     // before the next connect
};

struct backoff_case {
    const char *name;
    std::vector<connection_step> steps;
};

constexpr connection_step closed_on_accept(int wait) {
    return {false, false, false, 0, wait};
}
constexpr connection_step closed_after_request(int wait) {
    return {true, false, false, 5, wait};
}
constexpr connection_step answered_then_closed() {
    return {true, true, false, 5, 0};
}

const backoff_case backoff_cases[] = {
    {"closed_on_accept_backs_off",
     {closed_on_accept(1000), closed_on_accept(2000), closed_on_accept(4000), closed_on_accept(8000)}},
    {"closed_after_the_request_without_an_answer_backs_off",
     {closed_after_request(1000), closed_after_request(2000), closed_after_request(4000)}},
    // Keep-alive off: every connection carried an answer.
    {"closed_after_each_answer_reconnects_at_once",
     {answered_then_closed(), answered_then_closed(), answered_then_closed(), answered_then_closed()}},
    // The last bytes of the answer were read in the pass that saw the close.
    {"an_answer_noted_after_the_close_counts", {{true, false, true, 5, 0}, {true, false, true, 5, 0}}},
    {"an_answer_starts_the_delay_again_at_1_s",
     {closed_on_accept(1000), closed_on_accept(2000), closed_on_accept(4000), answered_then_closed(),
      closed_on_accept(1000), closed_on_accept(2000)}},
    // A keep-alive connection dropped by the server between distant
    // requests: the request due later must not wait out a grown delay.
    {"idle_connections_dropped_after_a_while_reconnect_at_once",
     {{false, false, false, 1000, 0}, {false, false, false, 5000, 0}, {false, false, false, 1000, 0}}},
    // What the last connection wrote does not count against the next.
    {"an_idle_connection_after_one_that_carried_a_request_reconnects_at_once",
     {closed_after_request(1000), {false, false, false, 1000, 0}}},
    {"idle_but_dropped_within_a_second_backs_off",
     {{false, false, false, 999, 1000}, {false, false, false, 999, 2000}}},
};

void PrintTo(const backoff_case &c, std::ostream *os) {
    *os << c.name;
}

class backoff_cases_test : public backoff_test, public ::testing::WithParamInterface<backoff_case> {};

TEST_P(backoff_cases_test, waits_as_the_connections_went) {
    int step = 0;
    for (const connection_step &s : GetParam().steps) {
        SCOPED_TRACE("connection " + std::to_string(step++));
        backoff.connected(now);
        if (s.write_request) backoff.wrote();
        if (s.answer) backoff.answered();
        now += std::chrono::milliseconds(s.open_ms);
        backoff.closed(now);
        if (s.answer_after_close) backoff.answered();
        EXPECT_EQ(wait_before_next_connect(), std::chrono::milliseconds(s.expected_wait_ms));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, backoff_cases_test, ::testing::ValuesIn(backoff_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the watched channel, holding the plug-in's connects back ----------------

class fd_holder {
public:
    explicit fd_holder(int fd = -1) : fd_(fd) {}
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A socket bound to a loopback port of the system's choice; listening or not.
struct loopback_port {
    fd_holder fd{::socket(AF_INET, SOCK_STREAM, 0)};
    uint16_t port = 0;

    explicit loopback_port(bool listen) {
        sockaddr_storage ss{};
        const socklen_t len = uwb_test::loopback_address(AF_INET, 0, &ss);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len), 0);
        if (listen) {
            EXPECT_EQ(::listen(fd.get(), 8), 0);
        }
        port = uwb_test::bound_port(fd.get());
    }
    int accept_within(std::chrono::milliseconds wait) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
        return ::accept(fd.get(), nullptr, nullptr);
    }
};

class watched_backoff : public ::testing::Test {
protected:
    // A first delay no test run reaches: a connect that starts was not held.
    static constexpr reconnect_backoff::options an_hour{3600 * 1000, 3600 * 1000};

    zeb::tcp_channel *tcp = nullptr;
    std::unique_ptr<zebhost::watched_channel> chan;

    void make(uint16_t port) {
        auto t = std::make_unique<zeb::tcp_channel>("127.0.0.1", port);
        tcp = t.get();
        chan = std::make_unique<zebhost::watched_channel>(std::move(t), zebhost::observation_sink{}, an_hour);
    }
    // Polls as the host's passes would, with a deadline.
    static bool eventually(const std::function<bool()> &cond) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            if (cond()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return cond();
    }
};

TEST_F(watched_backoff, a_refused_connect_holds_the_next_back) {
    const uint16_t port = loopback_port(false).port;  // bound, never listening: refused
    make(port);
    chan->open();
    ASSERT_TRUE(eventually([&] { return (chan->is_open(), tcp->connect_failures() == 1); }));
    chan->open();
    EXPECT_EQ(tcp->connect_attempts(), 1);
    EXPECT_EQ(chan->backoff().next_delay_ms(), an_hour.max_delay_ms);
}

// A connection the server closes: after an answer the next connect starts
// at once, without one it waits.
TEST_F(watched_backoff, a_closed_connection_reconnects_at_once_only_when_it_carried_an_answer) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "not answered");
        loopback_port server(true);
        make(server.port);
        chan->open();
        ASSERT_TRUE(eventually([&] { return chan->is_open(); }));
        fd_holder peer(server.accept_within(2000ms));
        ASSERT_GE(peer.get(), 0);
        if (answered) chan->note_answer();
        peer.reset();
        char buf[64];
        ASSERT_TRUE(eventually([&] { return (chan->read(buf, sizeof buf), !chan->is_open()); }));
        chan->open();
        EXPECT_EQ(tcp->connect_attempts(), answered ? 2 : 1);
    }
}

}  // namespace
