// The TCP channel backend against a loopback listener made here: connects,
// traffic both ways, the outbound queue, closes and failed connects. Every
// call into the channel is timed, since a backend that blocks would stall
// the host's one driving thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_channel.hpp"
#include "support/etc_hosts.hpp"
#include "support/loopback_address.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none, and closes it on destruction. It can be moved but not
// copied, so two owners never close the same number. A temporary, as in accept_within(...).get(),
// closes its socket at the end of the statement, which is enough where a test just asks whether a
// connection came.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept {
        // The source gives up its descriptor before reset() closes the one held here. A move onto
        // itself therefore survives: fd_ is already -1 when reset() runs, and the descriptor is
        // put back.
        reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A listening socket on 127.0.0.1 with a port of the system's choice.
class loopback_listener {
public:
    // rcvbuf > 0: a small receive buffer on accepted sockets, so that a
    // large write cannot all fit into the kernel's buffers. AF_INET6
    // listens on ::1, where the machine has it (see bound()).
    explicit loopback_listener(int backlog = 8, int rcvbuf = 0, int family = AF_INET)
        : fd_(::socket(family, SOCK_STREAM, 0)) {
        // Set before listen(), because accepted sockets inherit the size and the window is
        // negotiated during the handshake, before accept() returns.
        if (rcvbuf > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_storage ss{};
        const socklen_t len = uwb_test::loopback_address(family, 0, &ss);
        bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&ss), len) == 0;
        // A machine without ::1 is no failure, so an IPv6 bind is reported through bound() alone
        // and the test can skip itself.
        if (family == AF_INET) {
            EXPECT_TRUE(bound_);
        }
        EXPECT_EQ(::listen(fd_.get(), backlog), 0);
        // The bind asked for port 0, so the number is known only after the system has picked one.
        port_ = uwb_test::bound_port(fd_.get());
    }
    uint16_t port() const { return port_; }
    bool bound() const { return bound_; }
    // The next connection, or an invalid fd when none came within the time.
    unique_fd accept_within(std::chrono::milliseconds wait) {
        pollfd p{fd_.get(), POLLIN, 0};
        // poll() returns 1 only when something is pending, so the accept() below does not sit
        // waiting; a timeout (0) and an error (-1) both give the invalid fd.
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return unique_fd{};
        return unique_fd{::accept(fd_.get(), nullptr, nullptr)};
    }

private:
    unique_fd fd_;
    uint16_t port_ = 0;
    bool bound_ = false;
};

// A loopback port that nothing listens on.
uint16_t closed_port() {
    // The probe's socket closes as the function returns, which leaves a port that was free a
    // moment ago and now refuses connects.
    loopback_listener probe;
    return probe.port();
}

// Whatever arrives on `fd` within `wait`, until `want` bytes are in.
std::string receive(int fd, std::size_t want, std::chrono::milliseconds wait) {
    std::string got;
    const auto until = steady::now() + wait;
    char buf[65536];
    while (got.size() < want && steady::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Short waits of 10 ms let the loop look at its deadline again. A close or an error ends
        // it early with what has come so far, and one recv() may bring more than want, so callers
        // compare the whole string.
        if (::poll(&p, 1, 10) != 1) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

class tcp_channel_test : public ::testing::Test {
protected:
    std::unique_ptr<zeb::tcp_channel> chan;
    // The longest call so far in the test, raised by timed() and judged once in TearDown.
    std::chrono::nanoseconds slowest_call{0};

    // Makes a channel without opening it. A second call destroys the earlier channel, and its
    // counters with it.
    void make(uint16_t port, zeb::tcp_channel::options opts = {}, std::string host = "127.0.0.1") {
        chan = std::make_unique<zeb::tcp_channel>(std::move(host), port, opts);
    }

    // A call that blocks waits for a connect timeout or for ever; a second
    // is far beyond what a busy machine adds to a call that does not.
    void TearDown() override { EXPECT_LT(slowest_call, 1s) << "a channel call blocked"; }

    template <class F>
    auto timed(F &&call) {
        const auto start = steady::now();
        auto result = call();
        // The result is held in a variable so that the clock is read after the call has ended and
        // before the result is returned.
        slowest_call = std::max(slowest_call, steady::now() - start);
        return result;
    }
    void open() {
        // timed() stores what the call returns, and a void result cannot be stored, so the lambda
        // returns a dummy 0.
        timed([&] {
            chan->open();
            return 0;
        });
    }
    bool is_open() {
        return timed([&] { return chan->is_open(); });
    }
    // Gives the number of bytes the channel took, whether sent or queued: 0 when the queue has no
    // room, -1 when the channel is not open.
    int write(const std::string &bytes) {
        return timed([&] { return chan->write(bytes.data(), static_cast<int>(bytes.size())); });
    }
    // An empty string stands both for nothing arrived and for a closed channel; a caller that must
    // tell them apart asks is_open() too.
    std::string read_some() {
        char buf[4096];
        int n = timed([&] { return chan->read(buf, sizeof buf); });
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    // Polls the condition, as the host's passes would, for a bounded time.
    bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds wait = 2000ms) {
        const auto until = steady::now() + wait;
        while (steady::now() < until) {
            if (cond()) return true;
            std::this_thread::sleep_for(1ms);
        }
        // One last look after the deadline, so a condition that came true during the final sleep
        // still counts.
        return cond();
    }
    // open() only starts the connect; the repeated is_open() calls are what carry it to its end.
    bool opens() {
        open();
        return eventually([&] { return is_open(); });
    }
    // A channel on the listener, open, and the server's end of it.
    unique_fd connect(loopback_listener &server, zeb::tcp_channel::options opts = {}) {
        make(server.port(), opts);
        // An invalid fd stands for both a connect that failed and one that was not accepted, so
        // each caller checks the peer before using it.
        if (!opens()) return unique_fd{};
        return server.accept_within(1000ms);
    }
    // Reads, as the passes would, until the channel finds itself closed.
    bool closes() {
        // The read is needed: the end of the stream lies behind any bytes still waiting, and the
        // channel meets it by reading.
        return eventually([&] {
            read_some();
            return !is_open();
        });
    }
    static zeb::tcp_channel::options queue_limit(std::size_t bytes) {
        zeb::tcp_channel::options opts;
        opts.max_queued = bytes;
        return opts;
    }
    // Reads until `want` bytes came or the channel closed.
    std::string read_until(std::size_t want) {
        std::string got;
        eventually([&] {
            got += read_some();
            // Stopping on a close returns the short string at once instead of waiting out the
            // time.
            return got.size() >= want || !chan->is_open();
        });
        return got;
    }
};

TEST_F(tcp_channel_test, connect_completes_and_is_accepted) {
    loopback_listener server;
    make(server.port());
    EXPECT_FALSE(is_open());
    ASSERT_TRUE(opens());
    unique_fd peer = server.accept_within(1000ms);
    EXPECT_GE(peer.get(), 0);
    EXPECT_EQ(chan->connects(), 1);
    EXPECT_EQ(chan->connect_failures(), 0);
    EXPECT_FALSE(chan->take_closed_event());
}

TEST_F(tcp_channel_test, localhost_names_the_loopback_address) {
    loopback_listener server;
    make(server.port(), {}, "localhost");
    ASSERT_TRUE(opens());
    EXPECT_GE(server.accept_within(1000ms).get(), 0);
}

TEST_F(tcp_channel_test, open_while_connecting_or_open_starts_no_second_connect) {
    loopback_listener server;
    make(server.port());
    open();
    open();
    ASSERT_TRUE(eventually([&] { return is_open(); }));
    open();
    EXPECT_EQ(chan->connect_attempts(), 1);
    EXPECT_GE(server.accept_within(1000ms).get(), 0);
    // A second connection would already be waiting in the listener's backlog, so 50 ms is enough
    // to show that there is none.
    EXPECT_LT(server.accept_within(50ms).get(), 0);
}

TEST_F(tcp_channel_test, bytes_travel_both_ways) {
    loopback_listener server;
    unique_fd peer = connect(server);
    ASSERT_GE(peer.get(), 0);

    EXPECT_EQ(read_some(), "") << "nothing arrived yet";
    const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    EXPECT_EQ(write(request), static_cast<int>(request.size()));
    EXPECT_EQ(receive(peer.get(), request.size(), 2000ms), request);

    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(::send(peer.get(), answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(read_until(answer.size()), answer);
    EXPECT_TRUE(is_open());
}

TEST_F(tcp_channel_test, a_write_the_socket_cannot_take_is_queued_and_completed_in_order) {
    loopback_listener server(8, 4096);
    // The peer's small receive buffer cannot hold the 16 MiB written below, while the 64 MiB limit
    // leaves room to queue all that the kernel refuses. The write is therefore taken whole.
    unique_fd peer = connect(server, queue_limit(64u << 20));
    ASSERT_GE(peer.get(), 0);

    std::string big(16u << 20, '\0');
    // The pattern repeats every 23 bytes, which divides no power of two, so a lost or swapped
    // block of such a size shows. Losing 65536 bytes, for example, shifts the letters by 9, as
    // 65536 = 23 * 2849 + 9.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    EXPECT_EQ(write(big), static_cast<int>(big.size()));
    EXPECT_GT(chan->queued(), 0u) << "the socket took all of it; the queue was not exercised";
    EXPECT_EQ(write("tail"), 4) << "a write behind a queue is queued too";

    // The peer drains while the host's calls flush the queue.
    std::string got;
    char buf[65536];
    const auto until = steady::now() + 20s;
    while (got.size() < big.size() + 4 && steady::now() < until) {
        // Called for its effect: each pass moves more of the queue into the socket.
        is_open();
        // One thread plays both ends here. A blocking recv() would wait for bytes that only the
        // next is_open() can send.
        ssize_t n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(got.size(), big.size() + 4);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a failure.
    EXPECT_TRUE(got == big + "tail") << "bytes arrived altered or out of order";
    EXPECT_EQ(chan->queued(), 0u);
}

TEST_F(tcp_channel_test, a_full_queue_takes_only_what_fits) {
    loopback_listener server(8, 4096);
    unique_fd peer = connect(server, queue_limit(1000));
    ASSERT_GE(peer.get(), 0);

    const std::string big(16u << 20, 'x');
    const int taken = write(big);
    EXPECT_GT(taken, 1000);
    EXPECT_LT(taken, static_cast<int>(big.size()));
    EXPECT_EQ(chan->queued(), 1000u);
    // The kernel may free room in the socket between two writes (a late ACK),
    // so a write can find the queue drained a little; the peer reads nothing,
    // so the room soon runs out for good, and the queue never grows past it.
    std::string sent(static_cast<std::size_t>(std::max(taken, 0)), 'x');
    int more = -1;
    for (int i = 0; i < 1000 && more != 0; ++i) {
        more = write("more");
        EXPECT_TRUE(more == 0 || more == 4) << more;
        EXPECT_LE(chan->queued(), 1000u) << "the queue grew past its limit";
        if (more == 4) sent += "more";
    }
    EXPECT_EQ(more, 0) << "a full queue kept taking bytes";

    // Every byte taken arrives, none beside them.
    std::string got;
    char buf[65536];
    const auto until = steady::now() + 20s;
    while (got.size() < sent.size() && steady::now() < until) {
        is_open();
        const ssize_t n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes arrived altered or out of order";
}

TEST_F(tcp_channel_test, peer_close_is_seen_after_the_bytes_before_it_and_a_new_open_reconnects) {
    loopback_listener server;
    unique_fd peer = connect(server);
    ASSERT_GE(peer.get(), 0);

    ASSERT_EQ(::send(peer.get(), "bye", 3, 0), 3);
    // The close follows the three bytes in the stream, so the channel has to deliver "bye" before
    // it reports itself closed.
    peer.reset();
    EXPECT_EQ(read_until(3), "bye");
    ASSERT_TRUE(closes());
    EXPECT_TRUE(chan->take_closed_event());
    EXPECT_FALSE(chan->take_closed_event()) << "one close, one event";
    EXPECT_EQ(write("x"), -1);

    // The same channel object is opened again, and its counters run on: connects() goes from 1 to
    // 2.
    ASSERT_TRUE(opens());
    unique_fd second = server.accept_within(1000ms);
    EXPECT_GE(second.get(), 0);
    EXPECT_EQ(chan->connects(), 2);
    EXPECT_EQ(write("again"), 5);
    EXPECT_EQ(receive(second.get(), 5, 2000ms), "again");
}

// A host that waits on fd() with wanted_events() wakes for what a pass can
// use, and a close it has read leaves nothing to wake it again.
TEST_F(tcp_channel_test, the_socket_to_wait_on_asks_for_bytes_room_for_the_queue_and_goes_with_the_close) {
    // A channel that was never opened offers nothing to wait on: no descriptor and no events.
    make(closed_port());
    EXPECT_EQ(chan->fd(), -1);
    EXPECT_EQ(chan->wanted_events(), 0);

    loopback_listener server(8, 4096);
    unique_fd peer = connect(server, queue_limit(64u << 20));
    ASSERT_GE(peer.get(), 0);
    EXPECT_EQ(chan->wanted_events(), POLLIN);
    ASSERT_EQ(write(std::string(16u << 20, 'q')), 16 << 20);
    ASSERT_GT(chan->queued(), 0u);
    // POLLOUT is asked for only while bytes are queued. A socket with room is writable nearly all
    // the time, so asking for it with an empty queue would wake the host for nothing.
    EXPECT_EQ(chan->wanted_events(), POLLIN | POLLOUT);
    chan->close();

    // connect() makes a new channel, so received() starts from 0 and the five bytes of "hello" are
    // its whole count.
    peer = connect(server);
    ASSERT_GE(peer.get(), 0);
    ASSERT_EQ(::send(peer.get(), "hello", 5, 0), 5);
    EXPECT_EQ(read_until(5), "hello");
    EXPECT_EQ(chan->received(), 5u);
    peer.reset();
    // A close by the peer shows as readable, so the POLLIN wanted for bytes also wakes the host
    // for the end of the stream.
    pollfd p{chan->fd(), chan->wanted_events(), 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the close did not show as readable";
    // This one read meets the end of the stream and closes the channel within the same call; fd()
    // is -1 straight after, with no further pass.
    EXPECT_EQ(read_some(), "");
    EXPECT_EQ(chan->fd(), -1) << "a host waiting on the socket would wake at once forever";
    EXPECT_EQ(chan->wanted_events(), 0);
    EXPECT_EQ(chan->received(), 5u);
}

TEST_F(tcp_channel_test, a_close_drops_the_queue_and_the_next_connection_carries_none_of_it) {
    loopback_listener server(8, 4096);
    unique_fd peer = connect(server, queue_limit(64u << 20));
    ASSERT_GE(peer.get(), 0);
    ASSERT_EQ(write(std::string(16u << 20, 'q')), 16 << 20);
    ASSERT_GT(chan->queued(), 0u);

    peer.reset();  // unread bytes: the peer resets the connection
    ASSERT_TRUE(closes());
    EXPECT_EQ(chan->queued(), 0u);
    EXPECT_TRUE(chan->take_closed_event());

    ASSERT_TRUE(opens());
    unique_fd second = server.accept_within(1000ms);
    ASSERT_GE(second.get(), 0);
    EXPECT_EQ(write("fresh"), 5);
    // Six bytes are asked for though five are expected, so receive() waits out its 300 ms and a
    // 'q' left over from the dropped queue would show up.
    EXPECT_EQ(receive(second.get(), 6, 300ms), "fresh");
}

TEST_F(tcp_channel_test, an_explicit_close_counts_as_a_close_of_an_open_channel) {
    loopback_listener server;
    make(server.port());
    // Nothing accepts here, yet the channel opens: the kernel completes the handshake for a
    // connection waiting in the backlog.
    ASSERT_TRUE(opens());
    chan->close();
    EXPECT_FALSE(is_open());
    EXPECT_TRUE(chan->take_closed_event());
}

TEST_F(tcp_channel_test, refused_connect_ends_closed_without_a_close_event) {
    make(closed_port());
    open();
    // is_open() is called to move the connect on and its result is ignored; it is false both
    // during the connect and after a refusal, so connecting() decides.
    ASSERT_TRUE(eventually([&] {
        is_open();
        return !chan->connecting();
    }));
    EXPECT_FALSE(is_open());
    EXPECT_EQ(chan->connect_failures(), 1);
    EXPECT_EQ(chan->last_error(), ECONNREFUSED);
    EXPECT_FALSE(chan->take_closed_event()) << "the channel was never open";
    EXPECT_EQ(write("x"), -1);
    EXPECT_EQ(read_some(), "");
}

// When to try again is the host's: the channel itself holds no connect back.
TEST_F(tcp_channel_test, after_a_failed_connect_the_next_open_connects_at_once) {
    make(closed_port());
    open();
    // The comma runs a pass first and then makes the failure count the condition.
    ASSERT_TRUE(eventually([&] { return (is_open(), chan->connect_failures() == 1); }));
    open();
    // The attempt is counted as soon as open() is called, so no waiting is needed to see that it
    // was not held back.
    EXPECT_EQ(chan->connect_attempts(), 2);
}

TEST_F(tcp_channel_test, a_connect_that_hangs_is_given_up_after_its_timeout) {
    // Backlog 0 and nobody accepting: the first connection fills the queue,
    // the SYN of the next is dropped and its connect stays in progress.
    loopback_listener server(0);
    // This connection has to stay open to the end of the test, since it is what keeps the accept
    // queue full.
    zeb::tcp_channel filler("127.0.0.1", server.port());
    filler.open();
    ASSERT_TRUE(eventually([&] { return filler.is_open(); }));

    zeb::tcp_channel::options opts;
    // Far below the 2000 ms waited further down, so the channel's own timeout ends the connect and
    // not the test's patience.
    opts.connect_timeout_ms = 200;
    make(server.port(), opts);
    open();
    // Looked at once: a wait here could outlast the timeout on a busy machine.
    // That the connect hangs shows in how it ends, ETIMEDOUT.
    EXPECT_FALSE(is_open());
    ASSERT_TRUE(chan->connecting()) << "the connect did not hang; the test proves nothing";
    EXPECT_GE(chan->fd(), 0);
    EXPECT_EQ(chan->wanted_events(), POLLOUT) << "the end of a connect shows as writable";
    ASSERT_TRUE(eventually([&] { return (is_open(), !chan->connecting()); }, 2000ms));
    EXPECT_EQ(chan->last_error(), ETIMEDOUT);
    EXPECT_EQ(chan->connect_failures(), 1);
}

// Which host texts each parser takes as an address: numeric IPv4 and
// localhost for the one, numeric IPv6 without brackets for the other.
struct host_case {
    const char *text;
    bool ipv4;
    bool ipv6;
};

// GoogleTest finds this overload by the argument's type and uses it to print a case; without it
// the struct would be shown as raw bytes.
void PrintTo(const host_case &c, std::ostream *os) {
    *os << '"' << c.text << '"';
}

class host_address_test : public ::testing::TestWithParam<host_case> {};

TEST_P(host_address_test, is_taken_by_the_parser_of_its_family_only) {
    const host_case &c = GetParam();
    in_addr addr{};
    EXPECT_EQ(zeb::parse_ipv4_host(c.text, &addr), c.ipv4);
    // The null pointer asks for the verdict alone, without the parsed address.
    EXPECT_EQ(zeb::parse_ipv6_host(c.text, nullptr), c.ipv6);
}

// The cases mark the edges: localhost is matched by case, a trailing space or an octet above 255
// is refused, an IPv4-mapped address counts as IPv6 only, and brackets or an empty text suit
// neither parser.
INSTANTIATE_TEST_SUITE_P(
    hosts, host_address_test,
    ::testing::Values(host_case{"127.0.0.1", true, false}, host_case{"10.1.2.3", true, false},
                      host_case{"localhost", true, false}, host_case{"LOCALHOST", false, false},
                      host_case{"example.com", false, false}, host_case{"256.0.0.1", false, false},
                      host_case{"127.0.0.1 ", false, false}, host_case{"", false, false},
                      host_case{"::1", false, true}, host_case{"fe80::1:2", false, true},
                      host_case{"::ffff:127.0.0.1", false, true}, host_case{"[::1]", false, false}));

TEST_F(tcp_channel_test, ipv6_loopback_connects) {
    loopback_listener server(8, 0, AF_INET6);
    if (!server.bound()) GTEST_SKIP() << "this machine has no ::1 to listen on";
    make(server.port(), {}, "::1");
    EXPECT_FALSE(chan->host_is_name());
    ASSERT_TRUE(opens());
    unique_fd peer = server.accept_within(1000ms);
    ASSERT_GE(peer.get(), 0);
    EXPECT_EQ(write("ping"), 4);
    EXPECT_EQ(receive(peer.get(), 4, 1000ms), "ping");
    EXPECT_EQ(chan->resolutions(), 0) << "a numeric address is never looked up";
}

// A resolver the test holds: each lookup waits until the test lets it
// answer, and answers what the test set for it.
class held_resolver {
public:
    // The lambda shares ownership of the state and does not capture this. The channel belongs to
    // the fixture and outlives a test's local resolver, so a lookup may still be using the mutex
    // when the resolver is gone.
    zeb::name_resolver function() {
        auto self = state_;
        return [self](const std::string &host, uint16_t) {
            std::unique_lock<std::mutex> lock(self->mutex);
            // Recorded before the wait, so lookups() counts a lookup that has started and is still
            // held.
            self->hosts.push_back(host);
            // The wait gives up the mutex, which lets answer_next() and lookups() run meanwhile.
            // As it tests a count, an answer given before the lookup starts is not lost: the
            // lookup then passes straight through.
            self->changed.wait(lock, [&] { return self->released > 0; });
            --self->released;
            zeb::resolved_name answer = self->answers.empty() ? zeb::resolved_name{} : self->answers.front();
            if (!self->answers.empty()) self->answers.erase(self->answers.begin());
            return answer;
        };
    }
    // Queues one answer and lets one lookup go. All waiters wake, but the first to run takes
    // released from 1 to 0 and the others wait on. Answers leave in the order they were given.
    void answer_next(zeb::resolved_name answer) {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->answers.push_back(std::move(answer));
        ++state_->released;
        state_->changed.notify_all();
    }
    std::size_t lookups() const {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->hosts.size();
    }
    // Lets every lookup still waiting end, so that no thread outlives the test.
    ~held_resolver() { answer_next({{}, "the test ended"}); }

private:
    struct state {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> hosts;
        std::vector<zeb::resolved_name> answers;
        int released = 0;
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
};

// Fills the generic storage as an IPv4 address. Port and address go in network byte order, and
// length is the size of sockaddr_in, not of the larger storage.
zeb::socket_address loopback_address(uint16_t port) {
    zeb::socket_address a;
    auto &sa = reinterpret_cast<sockaddr_in &>(a.storage);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof sa;
    return a;
}

TEST_F(tcp_channel_test, a_name_is_looked_up_off_the_pass_while_the_channel_stays_resolving) {
    loopback_listener server;
    held_resolver resolver;
    zeb::tcp_channel::options opts;
    opts.resolve = resolver.function();
    make(server.port(), opts, "uwb-server.site");
    EXPECT_TRUE(chan->host_is_name());
    open();
    EXPECT_TRUE(chan->resolving());
    // The lookup runs on another thread, so it may reach the resolver some time after open() has
    // returned.
    ASSERT_TRUE(eventually([&] { return resolver.lookups() == 1; }));
    // The passes go on while the lookup hangs: every call returns at once.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(is_open());
        open();
        EXPECT_EQ(read_some(), "");
        EXPECT_EQ(write("x"), -1);
    }
    EXPECT_TRUE(chan->resolving());
    EXPECT_EQ(chan->resolutions(), 1) << "open() while resolving started another lookup";

    // The lookup ends only here, and the connect that follows needs further passes, which the
    // is_open() calls below provide.
    resolver.answer_next({{loopback_address(server.port())}, ""});
    ASSERT_TRUE(eventually([&] { return is_open(); }));
    EXPECT_GE(server.accept_within(1000ms).get(), 0);
    EXPECT_EQ(chan->connects(), 1);
    EXPECT_EQ(chan->resolve_error(), "");
}

TEST_F(tcp_channel_test, a_failed_connect_looks_the_name_up_again_and_tries_the_next_address) {
    loopback_listener server;
    held_resolver resolver;
    zeb::tcp_channel::options opts;
    opts.resolve = resolver.function();
    make(server.port(), opts, "uwb-server.site");
    // The dead port comes first and the live one second. The listener already holds its own port,
    // so closed_port() cannot return the same one.
    const zeb::resolved_name both{{loopback_address(closed_port()), loopback_address(server.port())}, ""};
    resolver.answer_next(both);
    open();
    ASSERT_TRUE(eventually([&] { return (open(), chan->connect_failures() == 1); }));
    EXPECT_EQ(chan->last_error(), ECONNREFUSED);
    EXPECT_EQ(chan->resolve_error(), "") << "the name did resolve";

    // Until this answer is given, a second lookup started by open() stays held, so the checks of
    // the first failure above cannot be overtaken by a new connect.
    resolver.answer_next(both);
    ASSERT_TRUE(eventually([&] { return (open(), is_open()); }));
    EXPECT_EQ(resolver.lookups(), 2u);
    EXPECT_EQ(chan->resolutions(), 2);
    EXPECT_GE(server.accept_within(1000ms).get(), 0);
}

TEST_F(tcp_channel_test, a_name_that_does_not_resolve_fails_with_the_resolvers_words_and_is_tried_again) {
    loopback_listener server;
    held_resolver resolver;
    zeb::tcp_channel::options opts;
    opts.resolve = resolver.function();
    make(server.port(), opts, "no-such-server.site");
    resolver.answer_next({{}, "Name or service not known"});
    open();
    // The passes use is_open() and not open(), so no new lookup begins before the failure has been
    // checked.
    ASSERT_TRUE(eventually([&] { return (is_open(), chan->connect_failures() == 1); }));
    EXPECT_FALSE(chan->resolving());
    EXPECT_EQ(chan->resolve_error(), "Name or service not known");
    // A failed lookup counts as a failed connect and carries EHOSTUNREACH as its error number; the
    // resolver's text is kept apart in resolve_error().
    EXPECT_EQ(chan->last_error(), EHOSTUNREACH);

    resolver.answer_next({{loopback_address(server.port())}, ""});
    ASSERT_TRUE(eventually([&] { return (open(), is_open()); }));
    EXPECT_EQ(chan->resolve_error(), "") << "a later connect still shows the old lookup's failure";
}

TEST_F(tcp_channel_test, a_name_from_etc_hosts_resolves_and_connects) {
    const std::string name = uwb_test::loopback_name_in_etc_hosts();
    if (name.empty()) GTEST_SKIP() << "/etc/hosts names no host on 127.0.0.1 but localhost";
    loopback_listener server;
    // No resolver is set in the options, so the channel's own default lookup is exercised.
    make(server.port(), {}, name);
    ASSERT_TRUE(chan->host_is_name()) << name;
    ASSERT_TRUE(opens()) << name << ": " << chan->resolve_error() << " " << chan->last_error();
    EXPECT_GE(server.accept_within(1000ms).get(), 0);
    EXPECT_EQ(chan->resolutions(), 1);
}

TEST(getaddrinfo_resolver, localhost_gives_a_loopback_address_with_the_port) {
    const zeb::resolved_name r = zeb::resolve_with_getaddrinfo("localhost", 8080);
    ASSERT_FALSE(r.addresses.empty()) << r.error;
    bool loopback = false;
    for (const zeb::socket_address &a : r.addresses) {
        if (a.storage.ss_family == AF_INET) {
            const auto &sa = reinterpret_cast<const sockaddr_in &>(a.storage);
            EXPECT_EQ(ntohs(sa.sin_port), 8080);
            loopback = loopback || ntohl(sa.sin_addr.s_addr) == INADDR_LOOPBACK;
        } else if (a.storage.ss_family == AF_INET6) {
            const auto &sa = reinterpret_cast<const sockaddr_in6 &>(a.storage);
            EXPECT_EQ(ntohs(sa.sin6_port), 8080);
            loopback = loopback || IN6_IS_ADDR_LOOPBACK(&sa.sin6_addr);
        }
    }
    EXPECT_TRUE(loopback);
}

TEST_F(tcp_channel_test, an_explicit_close_and_a_lost_connection_say_why) {
    loopback_listener server;
    make(server.port());
    ASSERT_TRUE(opens());
    // Takes the first connection off the listener's queue. Left there, it would be the one the
    // next accept returns, and the reset below would hit the wrong connection.
    unique_fd first = server.accept_within(1000ms);
    chan->close();
    EXPECT_EQ(chan->close_reason(), ECANCELED);

    ASSERT_TRUE(opens());
    unique_fd peer = server.accept_within(1000ms);
    ASSERT_GE(peer.get(), 0);
    // A close without lingering resets the connection.
    linger hard{1, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    peer.reset();
    ASSERT_TRUE(closes());
    // The reason belongs to the latest close: ECONNRESET has replaced the ECANCELED of the
    // explicit close before it.
    EXPECT_EQ(chan->close_reason(), ECONNRESET);
}

}  // namespace
