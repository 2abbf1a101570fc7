// zebhost against servers that misbehave on purpose, one table of cases: for
// each, a server of this test's own on a loopback port of its own. While it
// misbehaves zebhost keeps running with flat memory and descriptors; once
// uwb-sim takes the same port, the values of its answers reach the points.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using steady = std::chrono::steady_clock;

// The forged answer, zebhost's setup and uwb-sim's command line all use this count, so the forged
// cards are as many as the configured ones and the final comparison covers the same set.
constexpr int cards = 8;
// The line the plug-in logs at debug level for each answer it parses.
constexpr std::string_view parsed_line = "UWB卡数量：";

// Where a kind takes effect differs: close_right_after_accept and the 100 KB header act in
// take_connection(), the three broken answers are built in read_from(), and the endless and
// dripped bytes come from write_to(). accept_and_never_answer has no branch anywhere: requests are
// read and counted, and nothing is queued.
enum class behaviour {
    endless_bytes,
    one_byte_every_100_ms,
    accept_and_never_answer,
    reset_in_mid_answer,
    over_announced_content_length,
    overflowing_content_length,
    header_of_100_kb_without_its_blank_line,
    close_right_after_accept,
};

// An 8-card answer with coordinates no uwb-sim answer has.
std::string hostile_body() {
    std::string body = R"({"result":[)";
    // Ids run from 101 to 108, with a comma before each card but the first. A card takes 33 bytes,
    // so the whole body is 11 + 8 * 33 + 7 + 2 = 284 bytes.
    for (int i = 0; i < cards; ++i)
        body += (i ? "," : "") + std::string(R"({"card_id":)") + std::to_string(101 + i) +
                R"(,"x":-7.5,"y":-8.5})";
    return body + "]}";
}

// The length is whatever the caller passes and is not checked against a body, which is what lets a
// case announce more than it sends.
std::string answer_head(std::size_t content_length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

// A server on 127.0.0.1 that treats every connection as `kind` says, in a
// thread of its own until it is destroyed.
class hostile_server {
public:
    explicit hostile_server(behaviour kind) : kind_(kind) {
        // Close-on-exec keeps a program started by this test from inheriting the listener and
        // holding the port after stop(). Non-blocking matters because a connection can vanish
        // between poll() and accept4(), and a blocked accept would leave stop() waiting in join().
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The port stays zero, so the kernel picks a free one; getsockname() then writes the
        // chosen port back into `sa`.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // On failure port_ stays 0 and no thread starts; the test checks for a port above 0 before
        // going on.
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~hostile_server() { stop(); }

    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int requests() const { return requests_; }

    // Closes every connection and the listening socket.
    void stop() {
        // The order matters: connections_ has no lock, so it may be touched here only after the
        // thread has been joined. The poll timeout of 20 ms keeps that wait short. A second call,
        // as from the destructor, finds nothing left to join or close.
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto &[fd, c] : connections_) ::close(fd);
        connections_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

private:
    // read_from() and take_connection() fill `out` and set the flags; write_to() drains it and
    // decides from the flags whether the connection ends.
    struct connection {
        std::string out;  // bytes still to send
        std::size_t sent = 0;
        bool close_when_sent = false;
        bool reset_when_sent = false;
        // Starts at the clock's epoch, so the first byte is due at once.
        steady::time_point next_drip{};
        std::size_t dripped = 0;
    };

    void serve() {
        while (!stopping_) {
            // Rebuilt each round because connections come and go. The listener is always entry 0,
            // hence the loop over connections starts at 1.
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto &[fd, c] : connections_) fds.push_back({fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) take_connection();
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(fds[i].fd);
            // Writing is tried every round without polling for POLLOUT, so the 20 ms timeout also
            // sets the pace. Connections are erased only here, which keeps the descriptors
            // gathered above valid while they are read.
            for (auto it = connections_.begin(); it != connections_.end();)
                it = write_to(it->first, it->second) ? std::next(it) : end_connection(it);
        }
    }

    void take_connection() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ++accepted_;
        if (kind_ == behaviour::close_right_after_accept) {
            ::close(fd);
            return;
        }
        // Creates a fresh entry even when the kernel reuses a descriptor number, since
        // end_connection() has erased the old one.
        connection &c = connections_[fd];
        if (kind_ == behaviour::header_of_100_kb_without_its_blank_line) {
            // 49 bytes of opening lines and 1403 padding lines of 73 bytes make 102468 bytes. No
            // flag is set, so the connection then stays open with its header unfinished.
            c.out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
            while (c.out.size() < 100 * 1024) c.out += "X-Padding: " + std::string(60, 'p') + "\r\n";
        }
    }

    // Each read that brings bytes counts as a request.
    void read_from(int fd) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // The peer has closed or the connection failed. Dropping the unsent bytes and setting the
        // flag leaves the actual close to the write pass of the same round.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            connections_[fd].close_when_sent = true;
            connections_[fd].out.clear();
            return;
        }
        if (n < 0) return;
        ++requests_;
        connection &c = connections_[fd];
        const std::string body = hostile_body();
        switch (kind_) {
            case behaviour::reset_in_mid_answer:
                // Announces all 284 bytes but sends 142, then resets.
                c.out = answer_head(body.size()) + body.substr(0, body.size() / 2);
                c.reset_when_sent = true;
                break;
            case behaviour::over_announced_content_length:
                // The JSON itself is complete; only the announced length, 999999 against 284 bytes
                // sent, tells the client that the answer was cut short.
                c.out = answer_head(999999) + body;
                c.close_when_sent = true;
                break;
            case behaviour::overflowing_content_length:
                // Here the length is true: 200000 blanks follow, with no card among them.
                c.out = answer_head(200000) + std::string(200000, ' ');
                c.close_when_sent = true;
                break;
            default:
                break;
        }
    }

    // False once the connection is to end.
    bool write_to(int fd, connection &c) {
        // Also true for a new connection, where both are 0, so bytes flow before any request. One
        // refill per call gives the other connections their turn.
        if (kind_ == behaviour::endless_bytes && c.out.size() == c.sent) {
            c.out.assign(16 * 1024, 'x');
            c.sent = 0;
        }
        if (kind_ == behaviour::one_byte_every_100_ms) {
            if (steady::now() < c.next_drip) return true;
            // Head and body are 72 + 284 = 356 bytes, so one full answer takes over 35 seconds,
            // far longer than the watch on zebhost's usage. After the last byte the modulo starts
            // the answer again.
            const std::string answer = answer_head(hostile_body().size()) + hostile_body();
            const char byte = answer[c.dripped++ % answer.size()];
            c.next_drip = steady::now() + std::chrono::milliseconds(100);
            // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would
            // end the whole test process.
            return ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno == EAGAIN;
        }
        while (c.sent < c.out.size()) {
            const ssize_t n =
                ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            // A full socket buffer keeps the connection, and `sent` marks where the next round
            // resumes. Any other error ends it.
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            c.sent += static_cast<std::size_t>(n);
        }
        return !c.close_when_sent && !c.reset_when_sent;
    }

    std::map<int, connection>::iterator end_connection(std::map<int, connection>::iterator it) {
        if (it->second.reset_when_sent) {
            const linger hard{1, 0};  // a close with linger 0 sends a reset
            ::setsockopt(it->first, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(it->first);
        return connections_.erase(it);
    }

    behaviour kind_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Counted by the server thread and read by the test thread while it waits, hence atomic.
    std::atomic<int> accepted_{0};
    std::atomic<int> requests_{0};
    std::map<int, connection> connections_;  // the server thread's own
};

struct hostile_case {
    const char *name;
    behaviour kind;
    bool answers_requests;  // whether it misbehaves only once asked
};

void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.name;
}

std::string tail(const std::string &text) {
    constexpr std::size_t keep = 3000;
    return text.size() <= keep ? text : "..." + text.substr(text.size() - keep);
}

class hostile_servers : public ::testing::TestWithParam<hostile_case> {
protected:
    void SetUp() override { give_freed_memory_back_at_once(); }
};

TEST_P(hostile_servers, leave_zebhost_running_flat_and_taking_values_once_a_good_server_has_the_port) {
    const hostile_case &c = GetParam();
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    // Held by pointer so that the test can destroy it midway and free its port for uwb-sim.
    auto hostile = std::make_unique<hostile_server>(c.kind);
    const int port = hostile->port();
    ASSERT_GT(port, 0);
    const std::string config = dir.file("zebhost.json");
    ASSERT_TRUE(write_file(config, setup_for_cards(port, cards).json()));
    // The debug level is needed because parsed_line is logged only there; without it the check for
    // zero parsed answers would pass whatever happened.
    child_process host(
        zebhost_command(config, {"--seconds", "600", "--dump", "json", "--log-level", "debug"}));
    ASSERT_TRUE(host.started()) << host.failure();

    // The misbehaviour has begun once the server has been met (and asked).
    const auto met = [&] { return c.answers_requests ? hostile->requests() > 0 : hostile->accepted() > 0; };
    for (const auto until = steady::now() + patience; !met() && steady::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(met()) << "zebhost never reached the server\n" << tail(host.stderr_text());

    // A second to warm up, then three that must show no growth.
    usage_watch watch;
    const auto warm_until = steady::now() + 1s;
    for (const auto until = warm_until + 3s; steady::now() < until;) {
        ASSERT_TRUE(watch.sample(host.pid(), steady::now() < warm_until)) << "zebhost ended\n"
                                                                          << tail(host.stderr_text());
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(watch.growth(), "");
    EXPECT_EQ(count_of(host.stderr_text(), parsed_line), 0u) << "an answer of the hostile server was parsed";

    hostile.reset();
    // The baseline for the wait below: only lines logged beyond this count show that answers are
    // being parsed again.
    const std::size_t parsed_before = count_of(host.stderr_text(), parsed_line);
    std::unique_ptr<uwb_sim_test::sim_process> sim;
    for (const auto until = steady::now() + patience; steady::now() < until;) {
        sim = std::make_unique<uwb_sim_test::sim_process>(std::vector<std::string>{
            "--cards", std::to_string(cards), "--frozen-time", "10", "--port", std::to_string(port)});
        if (sim->ready()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(sim->ready()) << sim->failure();
    // zebhost waits up to 30 s between connects after connections that
    // brought no answer; the values must come once it tries again.
    EXPECT_TRUE(host.wait_for_stderr(
        [&](const std::string &log) { return count_of(log, parsed_line) >= parsed_before + 2; },
        patience + 30s))
        << tail(host.stderr_text());
    ASSERT_EQ(host.signal_and_wait(SIGTERM, patience), 0) << tail(host.stderr_text());

    std::string why;
    const auto dump = parse_dump(host.stdout_text(), &why);
    ASSERT_TRUE(dump && dump->size() == 1u) << why;
    // Fetched after zebhost has ended, so the comparison relies on the simulator's values not
    // having moved since the dump.
    const auto state = fetch_state(sim->port(), &why);
    ASSERT_TRUE(state) << why;
    EXPECT_EQ(points_unlike((*dump)[0], state->cards), "");
}

// The flag is false where the server acts on the connection alone, and true where a request must
// have arrived first, so that the watch starts with the misbehaviour already under way.
INSTANTIATE_TEST_SUITE_P(
    cases, hostile_servers,
    ::testing::Values(hostile_case{"endless_bytes", behaviour::endless_bytes, false},
                      hostile_case{"one_byte_every_100_ms", behaviour::one_byte_every_100_ms, false},
                      hostile_case{"accept_and_never_answer", behaviour::accept_and_never_answer, true},
                      hostile_case{"reset_in_mid_answer", behaviour::reset_in_mid_answer, true},
                      hostile_case{"over_announced_content_length", behaviour::over_announced_content_length,
                                   true},
                      hostile_case{"overflowing_content_length", behaviour::overflowing_content_length, true},
                      hostile_case{"header_of_100_kb_without_its_blank_line",
                                   behaviour::header_of_100_kb_without_its_blank_line, false},
                      hostile_case{"close_right_after_accept", behaviour::close_right_after_accept, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
