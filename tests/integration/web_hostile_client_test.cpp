// zebhost's floor view against clients that mean it harm, one row each:
// zebhost --web against uwb-sim on loopback, a client doing its worst, and
// all the while the page and /api/state answer at once and zebhost's
// resident memory stays where it was. Then the view's server in the test's
// own process: each request it refuses beside the nearest it takes, and
// each of its limits at the last taken and the first refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "support/loopback_address.hpp"
#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"
#include "tools/zebhost/web/web.hpp"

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

// A socket to the view on 127.0.0.1:port from 127.0.0.`from`: on loopback
// each of these is an address of its own, a machine of its own to the view.
// With `at_once`, the connection is under way when it returns: a client
// that does not wait for the view to take it.
int connect_from(int from, int port, bool at_once = false) {
    if (from == 1 && !at_once) return connect_loopback(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (at_once ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(from - 1));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own) == 0 &&
        (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 ||
         (at_once && errno == EINPROGRESS)))
        return fd;
    ::close(fd);
    return -1;
}

// The address the harm comes from; the harmless browser is at 127.0.0.1.
constexpr int other_address = 9;

// Sockets a case holds open, and clients it keeps running, until its row is done.
struct held_sockets {
    std::vector<int> fds;
    std::vector<std::jthread> loops;
    ~held_sockets() {
        loops.clear();
        for (int fd : fds) ::close(fd);
    }
    int open(int port, int from = 1, bool at_once = false) {
        const int fd = connect_from(from, port, at_once);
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

// The streams of every address, as many as one address may open.
int address_of_stream(std::size_t i) {
    return other_address + static_cast<int>(i / zebhost::web_address_stream_limit);
}

std::string streams_to_the_limit_and_one_more(int port, held_sockets &held) {
    for (std::size_t i = 0; i < zebhost::web_stream_limit; ++i) {
        const int fd = held.open(port, address_of_stream(i));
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
// within the deadline although bytes keep coming. Two machines, fifty each.
std::string trickle_heads(int port, held_sockets &held) {
    for (int i = 0; i < 100; ++i) {
        const int fd = held.open(port, other_address + i % 2);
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

// Far more idle connections from one machine than it may hold: the rest are
// closed as they come, so the view's connections stay open to the others.
std::string six_hundred_idle_connections(int port, held_sockets &held) {
    for (int i = 0; i < 600; ++i)
        if (held.open(port, other_address, true) < 0)
            return "connection " + std::to_string(i) + " did not connect";
    // The harm is done once the view has met as many as it holds in all.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::size_t met = 0;
    while (met < zebhost::web_connection_limit && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> p;
        for (int fd : held.fds) p.push_back({fd, POLLOUT, 0});
        ::poll(p.data(), p.size(), 100);
        met = static_cast<std::size_t>(
            std::count_if(p.begin(), p.end(), [](const pollfd &q) { return q.revents != 0; }));
    }
    if (met < zebhost::web_connection_limit) return "only " + std::to_string(met) + " connections were met";
    return {};
}

// Fifty pages on one machine that reconnect their streams as fast as they
// can, for as long as the row lasts.
std::string fifty_streams_reconnecting(int port, held_sockets &held) {
    constexpr int rounds_before = 4;  // more streams than the view may hold in all
    auto rounds = std::make_shared<std::atomic<int>>(0);
    held.loops.emplace_back([port, rounds](std::stop_token stop) {
        for (; !stop.stop_requested(); ++*rounds) {
            std::vector<int> fds;
            for (int i = 0; i < 50; ++i) {
                const int fd = connect_from(other_address, port);
                if (fd >= 0 && send_all(fd, get("/events"))) fds.push_back(fd);
            }
            for (int fd : fds) {
                head_on(fd, 1s);
                ::close(fd);
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (*rounds < rounds_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (*rounds < rounds_before)
        return "the streams did not reconnect " + std::to_string(rounds_before) + " times";
    return {};
}

// Meanwhile a page elsewhere opens its stream, closes it and opens it again: it opens every time.
std::string a_stream_elsewhere_opens_every_time(int port, held_sockets &) {
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0 || !send_all(fd, get("/events"))) return "try " + std::to_string(i) + " did not connect";
        const std::string head = head_on(fd, answer_within);
        ::close(fd);
        if (head.rfind("HTTP/1.1 200", 0) != 0)
            return "try " + std::to_string(i) + " of a stream elsewhere got \"" +
                   head.substr(0, head.find('\r')) + "\"";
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
    {"six_hundred_idle_connections_from_one_address", six_hundred_idle_connections},
    {"fifty_streams_reconnecting_in_a_loop_from_one_address", fifty_streams_reconnecting,
     a_stream_elsewhere_opens_every_time},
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

// ---- the view's server in this process --------------------------------------------------

// The floor view's server with a plan, one snapshot published, and the site's name.
class web_server : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        view_ = zebhost::web_view::start(
            {"127.0.0.1", 0, {"Gateway.Site.Example"}},
            zebhost::web_plan{"<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"}, &error);
        ASSERT_TRUE(view_) << error;
        started_ = std::chrono::steady_clock::now();
        const std::string url = view_->url();
        port_ = std::stoi(url.substr(url.find(':', 7) + 1));
        publish(1);
    }
    void publish(uint64_t sequence) {
        zebhost::snapshot s;
        s.sequence = sequence;
        s.time = "t" + std::to_string(sequence);
        view_->publish(std::move(s));
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    std::unique_ptr<zebhost::web_view> view_;
    std::chrono::steady_clock::time_point started_;
    int port_ = 0;
};

struct request_case {
    const char *name;
    std::string request;  // "HOST" stands for 127.0.0.1 and the view's port
    int status;
    const char *header = nullptr;  // "Name: value" the answer holds
    const char *body = nullptr;    // what its body holds
    bool bodiless = false;         // the answer to a HEAD: nothing after its header
};

void PrintTo(const request_case &c, std::ostream *os) {
    *os << c.name;
}

std::string asking(std::string_view line, std::string_view host = "HOST", std::string_view more = "") {
    return std::string(line) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(more) +
           "\r\n";
}

class web_requests : public web_server, public ::testing::WithParamInterface<request_case> {};

TEST_P(web_requests, are_answered_or_refused_as_a_browser_needs) {
    const request_case &c = GetParam();
    const std::string request = std::regex_replace(c.request, std::regex("HOST"), host());
    const wire_response r = round_trip(port_, request, 5s);
    EXPECT_EQ(r.status(), c.status) << r.raw.substr(0, 400);
    const std::size_t head_end = r.raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << "no whole answer: " << r.raw.substr(0, 400);
    EXPECT_EQ(r.raw.find("\r\nConnection: ", r.raw.find("\r\nConnection: ") + 1), std::string::npos)
        << "the answer's header came twice:\n"
        << r.raw.substr(0, 600);
    if (c.bodiless) {
        EXPECT_EQ(r.raw.substr(head_end + 4), "") << "a HEAD got a body";
    }
    if (c.header) {
        const std::string_view h = c.header;
        const std::size_t colon = h.find(": ");
        EXPECT_EQ(r.header(h.substr(0, colon)), std::string(h.substr(colon + 2))) << r.raw.substr(0, 400);
    }
    if (c.body) {
        EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body.substr(0, 400);
    }
    if (c.status >= 400) {
        EXPECT_TRUE(r.closed) << "a refusal closes its connection";
        EXPECT_EQ(r.body.find("\"channels\""), std::string::npos) << "a refusal carried the view's state";
    }
}

const std::string state_line = "GET /api/state";
// A request line of `bytes` with its line break: a path of 'a's to nothing the view serves.
std::string request_line_of(std::size_t bytes) {
    const std::size_t path = bytes - std::string_view("GET / HTTP/1.1\r\n").size() + 1;
    return "GET /" + std::string(path - 1, 'a') + " HTTP/1.1\r\nHost: HOST\r\n\r\n";
}
// The state asked for with `byte` in the value of a header field.
std::string value_with(unsigned char byte) {
    return asking(state_line, "HOST", "X-A: 1" + std::string(1, static_cast<char>(byte)) + "2\r\n");
}
// What "HOST" becomes: the view's port has five digits.
constexpr std::size_t host_length = std::string_view("127.0.0.1:00000").size();
// A head of `bytes` in all, request line and blank line included, padded by
// the last of its header fields.
std::string padded_head(std::string head, std::size_t bytes) {
    const std::size_t so_far = head.size() - 4 + host_length + std::string_view("X-Filler: \r\n\r\n").size();
    return head + "X-Filler: " + std::string(bytes - so_far, 'a') + "\r\n\r\n";
}
std::string head_of(std::size_t bytes) {
    return padded_head("GET / HTTP/1.1\r\nHost: HOST\r\n", bytes);
}
// A request of `fields` header fields, Host the first of them.
std::string fields_of(std::size_t fields) {
    std::string head = "GET / HTTP/1.1\r\nHost: HOST\r\n";
    for (std::size_t i = 1; i < fields; ++i) head += "X-" + std::to_string(i) + ": 1\r\n";
    return head + "\r\n";
}
// The state asked for with a query of `parameters`.
std::string query_of(std::size_t parameters) {
    std::string line = "GET /api/state?p0=1";
    for (std::size_t i = 1; i < parameters; ++i) line += "&p" + std::to_string(i) + "=1";
    return asking(line);
}
// Every bound at once: a request line of its most bytes with a query of its
// most parameters, the most header fields, and the head of its most bytes.
std::string head_at_every_bound() {
    std::string line = "GET /api/state?a";
    for (std::size_t i = 1; i < zebhost::web_query_parameter_limit; ++i) line += "&a";
    line +=
        std::string(zebhost::web_request_line_limit - line.size() - std::string_view(" HTTP/1.1\r\n").size(),
                    'a') +
        " HTTP/1.1\r\nHost: HOST\r\n";
    for (std::size_t i = 2; i < zebhost::web_field_limit; ++i) line += "X-" + std::to_string(i) + ": 1\r\n";
    return padded_head(line, zebhost::web_head_limit);
}

const request_case request_cases[] = {
    {"the_page", asking("GET /"), 200, "Content-Type: text/html; charset=utf-8"},
    {"the_state_never_cached", asking(state_line), 200, "Cache-Control: no-store", "\"sequence\":1"},
    {"the_state_to_head", asking("HEAD /api/state"), 200, "Content-Type: application/json", nullptr, true},
    {"the_script", asking("GET /floor.js"), 200, "X-Content-Type-Options: nosniff"},
    {"the_plan_sandboxed", asking("GET /plan"), 200,
     "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox",
     "<svg"},
    {"the_page_runs_only_its_own_script", asking("GET /"), 200,
     "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"the_state_with_a_query", asking("GET /api/state?x=1"), 200},
    {"a_path_past_the_state", asking("GET /api/state/x"), 404, nullptr, "the floor view is at /"},
    {"a_path_longer_than_the_state", asking("GET /api/states"), 404},
    {"no_metrics_without_a_source", asking("GET /metrics"), 404},
    {"an_absolute_url", asking("GET http://127.0.0.1/api/state"), 404},
    {"a_post_to_the_state", asking("POST /api/state"), 405, "Allow: GET, HEAD", "only GET and HEAD"},
    {"a_method_in_lower_case", asking("get /"), 405, "Allow: GET, HEAD"},
    {"a_put_to_the_plan", asking("PUT /plan"), 405},
    {"a_post_to_nothing_served_is_not_found", asking("POST /nowhere"), 404},
    {"a_foreign_host_is_refused_before_the_path", asking("GET /nowhere", "evil.example"), 421, nullptr,
     "answers to 127.0.0.1, [::1], gateway.site.example, localhost, not to \"evil.example\""},
    {"a_foreign_host_is_refused_before_the_method", asking("POST /api/state", "evil.example"), 421},
    {"the_site_name_in_other_capitals", asking(state_line, "gateway.SITE.example:80"), 200},
    {"localhost_with_a_final_dot", asking(state_line, "localhost."), 200},
    {"localhost_with_two_final_dots", asking(state_line, "localhost.."), 421},
    {"the_highest_port_in_the_host", asking(state_line, "127.0.0.1:65535"), 200},
    {"a_port_past_the_highest_in_the_host", asking(state_line, "127.0.0.1:65536"), 421},
    {"ipv6_loopback_without_port", asking(state_line, "[::1]"), 200},
    {"ipv6_loopback_with_the_highest_port", asking(state_line, "[::1]:65535"), 200},
    {"ipv6_loopback_with_a_port_past_it", asking(state_line, "[::1]:65536"), 421},
    {"ipv6_loopback_with_bytes_after_the_bracket", asking(state_line, "[::1]x"), 421},
    {"ipv6_loopback_without_its_bracket", asking(state_line, "[::1"), 421},
    {"a_host_of_a_port_alone", asking(state_line, ":80"), 421},
    {"http_1_1_without_host", state_line + " HTTP/1.1\r\n\r\n", 421, nullptr, "not to no Host header"},
    {"http_1_0_without_host", state_line + " HTTP/1.0\r\n\r\n", 421},
    {"a_header_line_without_a_colon", asking("GET /", "HOST", "no colon here\r\n"), 400, nullptr,
     "a header line without a colon"},
    {"a_body_of_a_count_of_18_digits_is_not_read",
     asking("POST /", "HOST", "Content-Length: 999999999999999999\r\n"), 405},
    {"a_body_too_large_to_count", asking("POST /", "HOST", "Content-Length: 9999999999999999999\r\n"), 413,
     nullptr, "more than 18 digits"},
    {"a_body_far_too_large_to_count", asking("POST /", "HOST", "Content-Length: 99999999999999999999999\r\n"),
     413},
    {"http_2_spoken_as_text", "GET / HTTP/2.0\r\nHost: HOST\r\n\r\n", 505},
    {"no_http_at_all", "HELLO\r\n\r\n", 400, nullptr, "not METHOD PATH HTTP/1.1"},
    {"a_content_length_that_is_no_number", asking("GET /", "HOST", "Content-Length: 12a\r\n"), 400},
    {"two_content_lengths", asking("GET /", "HOST", "Content-Length: 0\r\nContent-Length: 0\r\n"), 400},
    {"two_host_headers", asking(state_line, "HOST", "Host: HOST\r\n"), 400, nullptr, "two Host headers"},
    {"two_host_headers_in_other_capitals", asking(state_line, "HOST", "hOsT: HOST\r\n"), 400},
    {"a_space_before_the_hosts_colon", state_line + " HTTP/1.1\r\nHost : HOST\r\n\r\n", 400, nullptr,
     "\"Host \" that is not a word"},
    {"a_header_line_folded_onto_the_one_before", asking(state_line, "HOST", "X-A: 1\r\n 2\r\n"), 400},
    {"a_line_break_before_the_request_line", "\r\n" + asking(state_line), 200},
    // The bytes a header value may hold, each bound's two sides.
    {"a_nul_in_a_header_value", value_with(0x00), 400, nullptr, "a control byte in the value of X-A"},
    {"a_backspace_in_a_header_value", value_with(0x08), 400},
    {"a_tab_in_a_header_value", value_with(0x09), 200},
    {"a_vertical_tab_in_a_header_value", value_with(0x0b), 400},
    {"the_last_control_byte_in_a_header_value", value_with(0x1f), 400},
    {"a_space_in_a_header_value", value_with(0x20), 200},
    {"a_tilde_in_a_header_value", value_with(0x7e), 200},
    {"a_delete_byte_in_a_header_value", value_with(0x7f), 400},
    {"the_first_byte_beyond_ascii_in_a_header_value", value_with(0x80), 200},
    {"a_letter_beyond_ascii_in_a_header_value", asking(state_line, "HOST", "X-A: caf\xc3\xa9\r\n"), 200},
    {"a_carriage_return_inside_a_header_value", asking(state_line, "HOST", "X-A: 1\r2\r\n"), 400},
    {"a_nul_in_the_host", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1" + std::string(1, '\0') + "x\r\n\r\n",
     400},
    {"an_escaped_letter_in_the_path", asking("GET /api/%73tate"), 200, nullptr, "\"sequence\":1"},
    {"an_escaped_nul_in_the_path", asking("GET /api/state%00.png"), 404, nullptr, "the floor view is at /"},
    {"an_escaped_nul_at_the_paths_end", asking("GET /api/state%00"), 404},
    {"a_raw_nul_in_the_path", "GET /api/state" + std::string(1, '\0') + ".png HTTP/1.1\r\nHost: HOST\r\n\r\n",
     400},
    {"line_ends_without_carriage_returns", "GET /api/state HTTP/1.1\nHost: HOST\n\n", 200},
    {"a_query_of_100_parameters", query_of(zebhost::web_query_parameter_limit), 200},
    {"a_query_of_101_parameters", query_of(zebhost::web_query_parameter_limit + 1), 400, nullptr,
     "at most 100 parameters"},
    {"a_query_of_500_parameters_in_3_kib", query_of(500), 400},
    {"100_header_fields", fields_of(zebhost::web_field_limit), 200},
    {"101_header_fields", fields_of(zebhost::web_field_limit + 1), 431, nullptr,
     "more than 100 header fields"},
    {"a_head_at_every_bound_at_once", head_at_every_bound(), 200, nullptr, "\"sequence\":1"},
    {"the_page_to_head", asking("HEAD /"), 200, "Content-Type: text/html; charset=utf-8", nullptr, true},
    {"the_events_to_head_open_no_stream", asking("HEAD /events"), 200, "Content-Type: text/event-stream",
     nullptr, true},
    {"nothing_served_to_head", asking("HEAD /nowhere"), 404, nullptr, nullptr, true},
    {"the_plan_to_head", asking("HEAD /plan"), 200, "Content-Type: image/svg+xml", nullptr, true},
    {"the_script_to_head", asking("HEAD /floor.js"), 200, nullptr, nullptr, true},
    {"too_many_fields_to_head", "HEAD /" + fields_of(zebhost::web_field_limit + 1).substr(5), 431, nullptr,
     nullptr, true},
    {"a_foreign_host_to_head", asking("HEAD /", "evil.example"), 421, nullptr, nullptr, true},
    {"two_hosts_to_head", asking("HEAD /", "HOST", "Host: HOST\r\n"), 400, nullptr, nullptr, true},
    {"a_request_line_too_long_to_head",
     "HEAD /" + request_line_of(zebhost::web_request_line_limit + 1).substr(5), 414, nullptr, nullptr, true},
    {"a_request_line_of_8_kib", request_line_of(zebhost::web_request_line_limit), 404},
    {"a_request_line_of_8_kib_and_a_byte", request_line_of(zebhost::web_request_line_limit + 1), 414, nullptr,
     "more than 8192 bytes"},
    {"a_head_of_16_kib", head_of(zebhost::web_head_limit), 200},
    {"a_head_of_16_kib_and_a_byte", head_of(zebhost::web_head_limit + 1), 431, nullptr,
     "more than 16384 bytes"},
    {"a_request_line_of_32400_bytes", request_line_of(32400), 414},
};

INSTANTIATE_TEST_SUITE_P(cases, web_requests, ::testing::ValuesIn(request_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Opens an event stream from 127.0.0.`from` on a socket of `held`; true
// once its answer's head is a 200.
bool open_stream_on(int port, held_sockets &held, int from = 1) {
    const int fd = held.open(port, from);
    if (fd < 0 || !send_all(fd, get("/events"))) return false;
    return head_on(fd).rfind("HTTP/1.1 200", 0) == 0;
}

// A new stream, tried until one opens or `within` ends.
bool stream_opens_within(int port, held_sockets &held, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (open_stream_on(port, held)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// No state comes after the first in these: a closed stream is found out by
// its socket, not by a write to it.
TEST_F(web_server, takes_the_128th_event_stream_refuses_the_129th_and_takes_one_again_as_soon_as_one_closes) {
    held_sockets held;
    for (std::size_t i = 0; i < zebhost::web_stream_limit; ++i)
        ASSERT_TRUE(open_stream_on(port_, held, address_of_stream(i)))
            << "stream " << i + 1 << " was refused";
    const wire_response over = round_trip(port_, get("/events"));
    EXPECT_EQ(over.status(), 503) << over.raw.substr(0, 300);
    EXPECT_NE(over.body.find("at most 128 floor views"), std::string::npos) << over.body;
    ::close(held.fds.front());
    held.fds.erase(held.fds.begin());
    EXPECT_TRUE(stream_opens_within(port_, held, 1s)) << "the closed stream's place was not freed";
}

TEST_F(web_server, frees_the_places_of_128_streams_opened_and_closed_at_once) {
    {
        held_sockets burst;
        for (std::size_t i = 0; i < zebhost::web_stream_limit; ++i)
            ASSERT_TRUE(open_stream_on(port_, burst, address_of_stream(i))) << "stream " << i + 1;
    }
    held_sockets held;
    EXPECT_TRUE(stream_opens_within(port_, held, 1s)) << "the closed streams still held their places";
}

TEST_F(web_server, takes_32_event_streams_from_one_address_refuses_the_33rd_and_takes_one_from_another) {
    held_sockets held;
    for (std::size_t i = 0; i < zebhost::web_address_stream_limit; ++i)
        ASSERT_TRUE(open_stream_on(port_, held, other_address)) << "stream " << i + 1 << " was refused";
    const int over = held.open(port_, other_address);
    ASSERT_GE(over, 0);
    const wire_response refused = exchange_on(over, get("/events"));
    EXPECT_EQ(refused.status(), 503) << refused.raw.substr(0, 300);
    EXPECT_NE(refused.body.find("at most 32 floor views may be open from one machine"), std::string::npos)
        << refused.body;
    EXPECT_TRUE(open_stream_on(port_, held)) << "a stream from another address was refused";
}

// Unfinished headers hold the connections: the 64th from one address is
// served once its header ends, the 65th is closed unanswered at once.
TEST_F(web_server, holds_64_connections_from_one_address_closes_the_65th_and_answers_another) {
    held_sockets held;
    for (std::size_t i = 0; i < zebhost::web_address_connection_limit; ++i) {
        const int fd = held.open(port_, other_address);
        ASSERT_TRUE(fd >= 0 && send_all(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << i;
    }
    const int over = held.open(port_, other_address);
    ASSERT_GE(over, 0);
    pollfd p{over, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the 65th connection was held";
    char byte;
    EXPECT_LE(::recv(over, &byte, 1, MSG_DONTWAIT), 0) << "the 65th connection got an answer";
    EXPECT_EQ(round_trip(port_, get("/api/state"), answer_within).status(), 200);
    ASSERT_TRUE(send_all(held.fds[zebhost::web_address_connection_limit - 1], "\r\n"));
    EXPECT_EQ(head_on(held.fds[zebhost::web_address_connection_limit - 1]).rfind("HTTP/1.1 200", 0), 0u)
        << "the 64th connection was not served";
}

// Streams, pages and headers on their way share 512 connections, each
// address as many as it may hold; one more gets no answer.
TEST_F(web_server, holds_512_connections_and_leaves_the_513th_unanswered) {
    held_sockets held;
    const std::size_t limit = zebhost::web_connection_limit;
    const std::size_t per_address = zebhost::web_address_connection_limit;
    for (std::size_t i = 0; i < limit - zebhost::web_stream_limit; ++i) {
        const int fd = held.open(port_, 2 + static_cast<int>(i / per_address));
        ASSERT_TRUE(fd >= 0 && send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << i;
    }
    // The server takes connections in the order they came: once the last
    // stream is open, every header before it is held too.
    for (std::size_t i = 0; i < zebhost::web_stream_limit; ++i)
        ASSERT_TRUE(open_stream_on(port_, held, address_of_stream(i)))
            << "connection " << held.fds.size() << " was refused";
    ASSERT_LT(std::chrono::steady_clock::now() - started_,
              std::chrono::seconds(zebhost::web_header_seconds) - 2s)
        << "too slow to hold the headers within their deadline";
    // Not one byte of an answer while the 512 are held. The wait must end
    // before the held headers' deadline, so it is not stretched for an emulator.
    const wire_response over = round_trip(port_, get("/api/state"), 500ms / uwb_test::time_factor());
    EXPECT_TRUE(over.raw.empty()) << over.raw.substr(0, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - started_, std::chrono::seconds(zebhost::web_header_seconds))
        << "the held headers were past their deadline: the row proves nothing";
}

// A client that stops sending halfway through its header still hears why.
TEST_F(web_server, answers_a_header_cut_off_by_its_clients_end_with_400) {
    held_sockets held;
    const int fd = held.open(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1"));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    std::string answer = head_on(fd);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    for (ssize_t n = 1; n > 0 && ::poll(&p, 1, 5000) == 1;) {
        n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("ended before its header's blank line"), std::string::npos) << answer;
}

// The header's deadline, 5 s from the connection's start.
TEST_F(web_server, answers_a_header_whole_after_four_and_a_half_seconds_and_cuts_one_still_open_at_five) {
    held_sockets held;
    const int slow = held.open(port_), late = held.open(port_);
    ASSERT_GE(slow, 0);
    ASSERT_GE(late, 0);
    const std::string head = get("/api/state");
    const auto opened = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i + 2 < head.size(); ++i) {
        ASSERT_TRUE(send_all(slow, head.substr(i, 1)));
        ASSERT_TRUE(send_all(late, head.substr(i, 1)));
        std::this_thread::sleep_until(opened +
                                      (4500ms * static_cast<int>(i + 1)) / static_cast<int>(head.size() - 2));
    }
    ASSERT_TRUE(send_all(slow, "\r\n"));
    const std::string answer = head_on(slow);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u)
        << "cut after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count()
        << " s";
    // The other never ends its header: closed once the deadline has passed.
    pollfd p{late, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_LE(::recv(late, &byte, 1, MSG_DONTWAIT), 0) << "the unfinished header got an answer";
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 5s - 100ms) << "cut before its deadline";
}

// The events on `fd` within `within`: each "data:" line's time and text, and each keep-alive's time.
struct stream_news {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> events;
    std::vector<std::chrono::steady_clock::time_point> keep_alives;
    std::string retry;  // the reconnection delay the stream gives
};
void read_stream(int fd, stream_news &news, std::chrono::steady_clock::time_point until, std::size_t events,
                 std::size_t keep_alives) {
    std::string text;
    while (std::chrono::steady_clock::now() < until &&
           (news.events.size() < events || news.keep_alives.size() < keep_alives)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        text.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
            const std::string line = text.substr(0, end);
            if (line.rfind("data: ", 0) == 0) news.events.emplace_back(now, line.substr(6));
            if (line == ": still here") news.keep_alives.push_back(now);
            if (line.rfind("retry: ", 0) == 0) news.retry = line.substr(7);
        }
    }
}

int stream_fd(int port, held_sockets &held) {
    const int fd = held.open(port);
    if (fd < 0 || !send_all(fd, get("/events"))) return -1;
    return fd;
}

TEST_F(web_server, a_stream_starts_on_the_current_state_and_brings_the_next_one_a_pace_later) {
    held_sockets held;
    const int fd = stream_fd(port_, held);
    ASSERT_GE(fd, 0);
    stream_news news;
    read_stream(fd, news, std::chrono::steady_clock::now() + 5s, 1, 0);
    ASSERT_EQ(news.events.size(), 1u);
    EXPECT_NE(news.events[0].second.find("\"sequence\":1"), std::string::npos) << news.events[0].second;
    // Three states at once: the stream brings the latest of them, once its pace allows.
    publish(2);
    publish(3);
    publish(4);
    read_stream(fd, news, std::chrono::steady_clock::now() + 5s, 2, 0);
    ASSERT_EQ(news.events.size(), 2u);
    EXPECT_NE(news.events[1].second.find("\"sequence\":4"), std::string::npos) << news.events[1].second;
    const auto gap = news.events[1].first - news.events[0].first;
    EXPECT_GE(gap, 200ms - 20ms);
    EXPECT_LE(gap, 200ms + 800ms);
    EXPECT_EQ(news.retry, "2000") << "a browser that lost the stream asks again after 2 s";
}

// With nothing new, a stream hears a comment every 15 s, so that a browser that went away is found out.
TEST_F(web_server, a_quiet_stream_hears_it_is_still_there_every_15_seconds) {
    held_sockets held;
    const int fd = stream_fd(port_, held);
    ASSERT_GE(fd, 0);
    stream_news news;
    read_stream(fd, news, started_ + 15s + 5s, 1, 1);
    ASSERT_EQ(news.events.size(), 1u) << "the current state first";
    ASSERT_EQ(news.keep_alives.size(), 1u) << "no keep-alive within 20 s";
    EXPECT_GE(news.keep_alives[0] - started_, 15s);
    EXPECT_LE(news.keep_alives[0] - started_, 15s + 5s);
}

TEST(web_server_start, on_ipv6_names_its_url_in_brackets_and_serves_it) {
    std::string error;
    const auto view = zebhost::web_view::start({"::1", 0}, std::nullopt, &error);
    if (!view && error.find("cannot listen") != std::string::npos)
        GTEST_SKIP() << "no IPv6 loopback: " << error;
    ASSERT_TRUE(view) << error;
    const std::string url = view->url();
    ASSERT_EQ(url.rfind("http://[::1]:", 0), 0u) << url;
    EXPECT_EQ(url.back(), '/');
}

TEST(web_server_start, without_a_plan_or_a_state_serves_no_plan_and_an_empty_state_never_cached) {
    std::string error;
    const auto view = zebhost::web_view::start({"127.0.0.1", 0}, std::nullopt, &error);
    ASSERT_TRUE(view) << error;
    const std::string url = view->url();
    const int port = std::stoi(url.substr(url.find(':', 7) + 1));
    EXPECT_EQ(round_trip(port, get("/plan")).status(), 404);
    const wire_response state = round_trip(port, get("/api/state"));
    EXPECT_EQ(state.status(), 200);
    EXPECT_EQ(state.body, "{}");
    EXPECT_EQ(state.header("Cache-Control"), "no-store");
    const wire_response page = round_trip(port, get("/"));
    EXPECT_EQ(page.status(), 200);
    EXPECT_EQ(page.header("Cache-Control"), std::nullopt) << "the page may be kept";
}

// On every IPv6 address, any numeric Host is served; IPv4 stays free for a listener of its own.
TEST(web_server_start, on_every_ipv6_address_serves_numeric_hosts_and_leaves_ipv4_free) {
    std::string error;
    if (!zebhost::web_view::start({"::", 0}, std::nullopt, &error) &&
        error.find("cannot listen") != std::string::npos)
        GTEST_SKIP() << "no IPv6: " << error;
    // The port's IPv4 side is held first: the view starts beside it only if
    // it listens on IPv6 alone, and the holder then listens too. Another
    // program on this machine may hold the port's IPv6 side: then another port.
    int holder = -1;
    uint16_t port = 0;
    std::unique_ptr<zebhost::web_view> view;
    for (int attempt = 0; attempt < 20 && !view; ++attempt) {
        if (holder >= 0) ::close(holder);
        holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(holder, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
        port = uwb_test::bound_port(holder);
        view = zebhost::web_view::start({"::", port}, std::nullopt, &error);
    }
    ASSERT_TRUE(view) << error;
    EXPECT_EQ(::listen(holder, 1), 0) << std::strerror(errno);
    ::close(holder);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const wire_response r = exchange_on(fd, get("/api/state", "[2001:db8::7]:8080"));
    ::close(fd);
    EXPECT_EQ(r.status(), 200) << r.raw.substr(0, 300);
}

TEST(web_server_start, on_a_taken_port_says_which) {
    std::string error;
    const auto first = zebhost::web_view::start({"127.0.0.1", 0}, std::nullopt, &error);
    ASSERT_TRUE(first) << error;
    const std::string url = first->url();
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.find(':', 7) + 1)));
    EXPECT_FALSE(zebhost::web_view::start({"127.0.0.1", port}, std::nullopt, &error));
    EXPECT_EQ(error.rfind("web view: cannot listen on 127.0.0.1:" + std::to_string(port) + " ", 0), 0u)
        << error;
}

}  // namespace
}  // namespace e2e
