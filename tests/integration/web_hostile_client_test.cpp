// zebhost's floor view against clients that mean it harm, one row each:
// zebhost --web against uwb-sim on loopback, a client doing its worst, and
// all the while the page and /api/state answer at once and zebhost's
// resident memory stays where it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "tools/zebhost/web/web.hpp"
#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using uwb_sim_test::connect_loopback;
using uwb_sim_test::exchange_on;
using uwb_sim_test::round_trip;
using uwb_sim_test::sim_process;
using uwb_sim_test::wire_response;

// A name of the site's own, given with --web-host.
constexpr char site_name[] = "gateway.site.example";
// What a harmless browser waits at most for the page while the harm goes on.
// A starved server never answers at all; an answer takes well under 1 ms.
constexpr auto answer_within = 1s;
// Growth of zebhost's resident memory that still counts as flat. Each flood
// below sends far more than this, which a server keeping it would show.
constexpr long flat_kb = 16 * 1024;
constexpr std::size_t flood_bytes = 256u << 20;

std::string get(std::string_view path, std::string_view host = "127.0.0.1") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nConnection: close\r\n\r\n";
}

// Sockets a case holds open until its row is done.
struct held_sockets {
    std::vector<int> fds;
    ~held_sockets() {
        for (int fd : fds) ::close(fd);
    }
    int open(int port) {
        const int fd = connect_loopback(port);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
};

bool send_all(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The response head on `fd`, up to its blank line; empty when none came in time.
std::string head_on(int fd, std::chrono::milliseconds patience_left = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + patience_left;
    std::string text;
    while (text.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Sends `head`, then `filler` over and over, reading what comes back,
// until the server closes or `flood_bytes` went out: a client that sends
// its whole body whatever the answer. How much went out, and the answer's
// first line ("" when none came).
struct flood_result {
    std::size_t sent = 0;
    std::string status_line;
};
flood_result flood(int port, std::string_view head, std::string_view filler) {
    flood_result out;
    const int fd = connect_loopback(port);
    if (fd < 0) return out;
    std::string pending(head);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string answer;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(POLLIN | (out.sent < flood_bytes ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
        if (out.sent >= flood_bytes) break;
        if (p.revents & POLLOUT) {
            if (pending.empty()) pending = filler;
            const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) {
                out.sent += static_cast<std::size_t>(n);
                pending.erase(0, static_cast<std::size_t>(n));
            }
        }
    }
    // What the server said before it closed may still wait to be read.
    if (answer.find("\r\n") == std::string::npos) answer += head_on(fd, 1s);
    out.status_line = answer.substr(0, answer.find("\r\n"));
    ::close(fd);
    return out;
}

struct hostile_case {
    const char *name;
    // Does its harm on `port`, keeping in `held` what must stay open while
    // the page is asked for; empty, or what went wrong.
    std::function<std::string(int port, held_sockets &held)> harm;
    // Once the page answered: empty, or what went wrong.
    std::function<std::string(int port, held_sockets &held)> after = nullptr;
};

void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.name;
}

std::string streams_to_the_limit_and_one_more(int port, held_sockets &held) {
    for (std::size_t i = 0; i < zebhost::web_stream_limit; ++i) {
        const int fd = held.open(port);
        if (fd < 0 || !send_all(fd, get("/events")))
            return "stream " + std::to_string(i) + " did not connect";
    }
    for (std::size_t i = 0; i < held.fds.size(); ++i) {
        const std::string head = head_on(held.fds[i]);
        if (head.rfind("HTTP/1.1 200", 0) != 0 || head.find("text/event-stream") == std::string::npos)
            return "stream " + std::to_string(i) + " was not opened: " + head.substr(0, 200);
    }
    const wire_response over = round_trip(port, get("/events"));
    if (over.status() != 503) return "one stream beyond the limit got " + over.status_line;
    if (over.body.find("at most " + std::to_string(zebhost::web_stream_limit)) == std::string::npos)
        return "the 503 does not state the limit: " + over.body;
    return {};
}

// A header that never ends, a byte at a time: its connection is closed
// within the deadline although bytes keep coming.
std::string trickle_heads(int port, held_sockets &held) {
    for (int i = 0; i < 100; ++i) {
        const int fd = held.open(port);
        if (fd < 0 || !send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "))
            return "trickler " + std::to_string(i) + " did not connect";
    }
    return {};
}

std::string trickled_heads_are_cut(int, held_sockets &held) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(zebhost::web_header_seconds) + 10s;
    std::vector<bool> open(held.fds.size(), true);
    std::size_t left = held.fds.size();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < held.fds.size(); ++i) {
            if (!open[i]) continue;
            char buf[512];
            const ssize_t n = ::recv(held.fds[i], buf, sizeof buf, MSG_DONTWAIT);
            const bool closed = n == 0 || (n < 0 && errno != EAGAIN) || !send_all(held.fds[i], "a");
            if (closed) {
                open[i] = false;
                --left;
            }
        }
        // The trickle's own pace: one byte a quarter of a second.
        if (left > 0) std::this_thread::sleep_for(250ms);
    }
    if (left > 0) return std::to_string(left) + " trickling connections still open past the header deadline";
    return {};
}

std::string check_flood(const flood_result &r, const char *status) {
    if (r.status_line.rfind(std::string("HTTP/1.1 ") + status, 0) != 0)
        return "answered \"" + r.status_line + "\", not " + status;
    if (r.sent >= flood_bytes) return "all " + std::to_string(r.sent) + " bytes were taken in";
    return {};
}

std::string endless_request_line(int port, held_sockets &) {
    return check_flood(flood(port, "GET /", std::string(64 * 1024, 'a')), "414");
}

std::string endless_header(int port, held_sockets &) {
    return check_flood(
        flood(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Filler: " + std::string(1000, 'a') + "\r\n"),
        "431");
}

std::string refused_post_body(int port, held_sockets &) {
    const std::string head =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(flood_bytes * 2) +
        "\r\n\r\n";
    return check_flood(flood(port, head, std::string(64 * 1024, 'b')), "405");
}

// A page elsewhere whose name was made to resolve to this machine.
std::string rebound_name(int port, held_sockets &) {
    const std::string evil = "evil.example:" + std::to_string(port);
    for (const char *path : {"/api/state", "/events", "/"}) {
        const wire_response r = round_trip(port, get(path, evil));
        if (r.status() != 421) return std::string(path) + " with Host " + evil + " got " + r.status_line;
        if (r.body.find("\"channels\"") != std::string::npos || r.body.find("<html") != std::string::npos)
            return std::string(path) + ": a 421 carried the view's data";
        if (r.body.find("--web-host") == std::string::npos)
            return "the 421 does not name --web-host: " + r.body;
    }
    return {};
}

const hostile_case hostile_cases[] = {
    {"event_streams_to_the_limit_and_one_more", streams_to_the_limit_and_one_more},
    {"a_hundred_trickling_headers", trickle_heads, trickled_heads_are_cut},
    {"an_endless_request_line", endless_request_line},
    {"an_endless_header", endless_header},
    {"a_refused_post_body", refused_post_body},
    {"a_rebound_host_name", rebound_name},
};

// uwb-sim with three cards, zebhost mapping them with its floor view on a
// port of its choosing and one name of the site's own.
class web_hostile : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &web_args) {
        ASSERT_TRUE(dir_.ok());
        give_freed_memory_back_at_once();
        sim_ = std::make_unique<sim_process>(
            std::vector<std::string>{"--frozen-time", "100", "--cards", "3", "--port", "0"});
        ASSERT_TRUE(sim_->ready()) << sim_->failure();
        start_host_on(sim_->port(), web_args);
    }
    void start_host_on(int sim_port, const std::vector<std::string> &web_args) {
        ASSERT_TRUE(write_file(dir_.file("site.json"), setup_for_cards(sim_port, 3).json()));
        std::vector<std::string> args{"--seconds", "300"};
        args.insert(args.end(), web_args.begin(), web_args.end());
        host_ = std::make_unique<child_process>(zebhost_command(dir_.file("site.json"), args));
        port_ = wait_logged_port(*host_, R"(web view on http://[^ ]*:(\d+)/)");
        ASSERT_GT(port_, 0) << host_->stderr_text();
    }
    void start() { start({"--web", "127.0.0.1:0", "--web-host", site_name}); }

    long rss_kb() {
        const auto u = usage_of(host_->pid());
        return u ? u->rss_kb : -1;
    }

    // The page and the state, each within answer_within.
    void expect_answering(const char *when) {
        for (const char *path : {"/", "/api/state"}) {
            const wire_response r = round_trip(port_, get(path), answer_within);
            EXPECT_TRUE(r.complete && r.status() == 200) << path << " " << when << ": " << r.status_line;
        }
    }

    temp_dir dir_;
    std::unique_ptr<sim_process> sim_;
    std::unique_ptr<child_process> host_;
    int port_ = 0;
};

class web_hostile_rows : public web_hostile, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(web_hostile_rows, leave_the_view_answering_with_memory_flat) {
    const hostile_case &c = GetParam();
    start();
    expect_answering("before the harm");
    const long before = rss_kb();
    ASSERT_GT(before, 0);
    {
        held_sockets held;
        EXPECT_EQ(c.harm(port_, held), "");
        expect_answering("during the harm");
        if (c.after) {
            EXPECT_EQ(c.after(port_, held), "");
        }
        const long during = rss_kb();
        EXPECT_LT(during - before, flat_kb)
            << "resident " << before << " kB before, " << during << " kB after";
    }
    expect_answering("after the harm");
    EXPECT_TRUE(host_->running()) << host_->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(cases, web_hostile_rows, ::testing::ValuesIn(hostile_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- whose Host is served ------------------------------------------------------------------

struct host_case {
    const char *name;
    std::string host;  // "PORT" stands for the view's port
    int status;
};

void PrintTo(const host_case &c, std::ostream *os) {
    *os << c.name;
}

const host_case host_cases[] = {
    {"the_address_and_port", "127.0.0.1:PORT", 200},
    {"the_address_alone", "127.0.0.1", 200},
    {"localhost", "localhost:PORT", 200},
    {"localhost_in_capitals_with_a_final_dot", "LocalHost.:PORT", 200},
    {"ipv6_loopback", "[::1]:PORT", 200},
    {"a_name_given_with_web_host", std::string(site_name) + ":PORT", 200},
    {"a_name_of_elsewhere", "evil.example:PORT", 421},
    {"a_name_that_ends_like_localhost", "evil.localhost:PORT", 421},
    {"a_name_that_starts_like_the_site", std::string(site_name) + ".evil.example", 421},
    {"another_numeric_address", "10.0.0.7:PORT", 421},
    {"a_port_that_is_no_number", "127.0.0.1:http", 421},
    {"an_empty_host", "", 421},
};

class web_hosts : public web_hostile, public ::testing::WithParamInterface<host_case> {};

TEST_P(web_hosts, only_the_views_own_names_are_served) {
    const host_case &c = GetParam();
    start();
    const std::string host = std::regex_replace(c.host, std::regex("PORT"), std::to_string(port_));
    const wire_response r = round_trip(port_, get("/api/state", host));
    EXPECT_EQ(r.status(), c.status) << "Host: " << host << "\n" << r.raw.substr(0, 300);
    if (c.status == 421) {
        EXPECT_EQ(r.body.find("\"channels\""), std::string::npos) << r.body;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, web_hosts, ::testing::ValuesIn(host_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a page that cannot keep up ------------------------------------------------------------

// The answers' count in an event's data, or -1.
long answers_in(const std::string &data) {
    static const std::regex answers(R"("answers":(\d+))");
    std::smatch m;
    return std::regex_search(data, m, answers) ? std::stol(m[1]) : -1;
}

// At SendPeriod 0 the answers come by the hundred or thousand a second; a
// stream brings at most one event per web_event_ms, and the last answer's
// state still arrives once they stop.
TEST_F(web_hostile, an_event_stream_is_paced_and_ends_on_the_latest_state) {
    constexpr long answers = 1500;
    ASSERT_TRUE(dir_.ok());
    sim_ = std::make_unique<sim_process>(std::vector<std::string>{
        "--frozen-time", "100", "--cards", "3", "--port", "0", "--max-requests", std::to_string(answers)});
    ASSERT_TRUE(sim_->ready()) << sim_->failure();
    start_host_on(sim_->port(), {"--web", "127.0.0.1:0"});
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/events")));
    const auto started = std::chrono::steady_clock::now();
    // A busy machine runs the answers slower: the wait ends only when the
    // stream brings no new state for a while.
    auto deadline = started + patience;
    std::string text;
    long events = 0, last = -1;
    while (last < answers && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at; (at = text.find("\ndata: ")) != std::string::npos;) {
            const std::size_t end = text.find('\n', at + 7);
            if (end == std::string::npos) break;
            ++events;
            const long now_at = answers_in(text.substr(at + 7, end - at - 7));
            if (now_at > last) deadline = std::chrono::steady_clock::now() + patience;
            last = now_at;
            text.erase(0, end + 1);
        }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(fd);
    EXPECT_EQ(last, answers) << "the stream never brought the last answer's state";
    const long most = static_cast<long>(took / std::chrono::milliseconds(zebhost::web_event_ms)) + 2;
    EXPECT_LE(events, most) << events << " events in " << std::chrono::duration<double>(took).count() << " s";
}

// Listening on every address, a browser may be given any of the machine's
// addresses; no other site's name is a numeric address.
TEST_F(web_hostile, on_every_address_any_numeric_host_is_served_and_names_are_not) {
    start({"--web", "0.0.0.0:0"});
    EXPECT_EQ(round_trip(port_, get("/api/state", "192.0.2.10:" + std::to_string(port_))).status(), 200);
    EXPECT_EQ(round_trip(port_, get("/api/state", "[2001:db8::1]")).status(), 200);
    EXPECT_EQ(round_trip(port_, get("/api/state", "evil.example")).status(), 421);
}

}  // namespace
}  // namespace e2e
