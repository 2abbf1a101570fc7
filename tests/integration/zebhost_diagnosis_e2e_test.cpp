// zebhost's diagnosis end to end: each fault of a real server, uwb-sim or a
// small server of the test's own, gives a warn line on stderr that names the
// cause and an entry under "problems" in the JSON dump.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "uwb_sim_harness.hpp"
#include "zebhost_harness.hpp"

namespace e2e {
namespace {

using uwb_sim_test::sim_process;

constexpr int run_seconds = 3;
const std::string path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";

// Answers every request on 127.0.0.1 with the same bytes, one connection at
// a time; with `reset`, cuts the connection with a reset after them.
class canned_server {
public:
    canned_server(std::string reply, bool reset) : reply_(std::move(reply)), reset_(reset) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~canned_server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    canned_server(const canned_server &) = delete;
    canned_server &operator=(const canned_server &) = delete;
    int port() const { return port_; }

private:
    // Waits at most 50 ms at a time, so that the destructor ends it soon.
    bool readable(int fd) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }
    void serve() {
        while (!stop_) {
            if (!readable(fd_)) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }
    void answer(int c) {
        std::string got;
        char buf[4096];
        while (!stop_) {
            if (!readable(c)) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
            if (got.find("\r\n\r\n") == std::string::npos) continue;
            got.clear();
            if (::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return;
            if (reset_) {
                const linger abort{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
        }
    }

    std::string reply_;
    bool reset_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string with_length(const std::string &head, const std::string &body) {
    return head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

enum class server { sim, canned, canned_reset, nothing };

struct diagnosis_case {
    const char *name;
    server kind_of_server;
    std::vector<std::string> sim_args;  // uwb-sim's options, or the canned reply as one string
    int mapped_cards;                   // cards 101, 102, ... in points
    std::string kind;
    std::vector<std::string> words;  // in the warn line and in the dumped text
};

void PrintTo(const diagnosis_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_diagnosis : public ::testing::TestWithParam<diagnosis_case> {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    temp_dir dir;
};

// The dumped channel 1 of a finished zebhost; a failure of the test when there is none.
std::optional<dumped_channel> channel_of(const child_process &host) {
    std::string why;
    const auto dump = parse_dump(host.stdout_text(), &why);
    if (!dump || dump->size() != 1) {
        ADD_FAILURE() << why << host.stdout_text() << "\nstderr:\n" << host.stderr_text();
        return std::nullopt;
    }
    return (*dump)[0];
}

// Runs zebhost for a few seconds on 127.0.0.1:port and checks the line and the entry of `c`.
void expect_diagnosis(const temp_dir &dir, int port, const diagnosis_case &c) {
    host_setup setup = setup_for_cards(port, c.mapped_cards);
    ASSERT_TRUE(write_file(dir.file("zebhost.json"), setup.json()));
    child_process host(zebhost_command(dir.file("zebhost.json"),
                                       {"--seconds", std::to_string(run_seconds), "--dump", "json"}));
    ASSERT_TRUE(host.started()) << host.failure();
    ASSERT_EQ(host.wait_exit(patience + std::chrono::seconds(run_seconds)), 0) << host.stderr_text();

    const std::string log = host.stderr_text();
    // The fault lasts the whole run, so its problem starts once and never clears.
    std::vector<std::string> warns;
    for (const std::string &line : nonblank_lines(log))
        if (line.find(" WARN ") != std::string::npos && line.find("chan 1: ") != std::string::npos &&
            std::all_of(c.words.begin(), c.words.end(),
                        [&](const std::string &w) { return line.find(w) != std::string::npos; }))
            warns.push_back(line);
    EXPECT_EQ(warns.size(), 1u) << "one warn line with the words, not one per answer, in\n" << log;

    const auto channel = channel_of(host);
    ASSERT_TRUE(channel);
    const auto p = std::find_if(channel->problems.begin(), channel->problems.end(),
                                [&](const dumped_problem &d) { return d.kind == c.kind; });
    ASSERT_NE(p, channel->problems.end()) << "no " << c.kind << " in " << host.stdout_text();
    EXPECT_GE(p->count, 1);
    for (const std::string &w : c.words)
        EXPECT_NE(p->text.find(w), std::string::npos) << w << " in " << p->text;
    EXPECT_TRUE(
        std::regex_match(p->last, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << p->last;
    EXPECT_TRUE(p->active) << p->text;
}

TEST_P(zebhost_diagnosis, names_the_cause_in_a_warn_line_and_the_dump) {
    const diagnosis_case &c = GetParam();
    switch (c.kind_of_server) {
        case server::sim: {
            sim_process sim(c.sim_args);
            ASSERT_TRUE(sim.ready()) << sim.failure();
            expect_diagnosis(dir, sim.port(), c);
            break;
        }
        case server::canned:
        case server::canned_reset: {
            canned_server own(c.sim_args.at(0), c.kind_of_server == server::canned_reset);
            ASSERT_GT(own.port(), 0);
            expect_diagnosis(dir, own.port(), c);
            break;
        }
        case server::nothing: {
            refused_port nobody;
            expect_diagnosis(dir, nobody.port(), c);
            break;
        }
    }
}

const std::string cut_answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":[";

INSTANTIATE_TEST_SUITE_P(
    faults, zebhost_diagnosis,
    ::testing::Values(
        diagnosis_case{
            "gzip", server::sim, {"--gzip"}, 2, "compressed", {"Content-Encoding: gzip", "gzip off;"}},
        diagnosis_case{"gzip_chunked",
                       server::sim,
                       {"--gzip", "--chunked", "64"},
                       2,
                       "compressed",
                       {"never even finds the end", "does not decode"}},
        diagnosis_case{"http_1_0", server::sim, {"--http10"}, 2, "http_1_0", {"HTTP/1.0", "HTTP/1.1 only"}},
        diagnosis_case{"status_404", server::sim, {"--fail-status", "404:1"}, 2, "status_404", {"404", path}},
        diagnosis_case{"status_401", server::sim, {"--fail-status", "401:1"}, 2, "status_401", {"login"}},
        diagnosis_case{
            "status_503", server::sim, {"--fail-status", "503:1"}, 2, "status_503", {"fault of its own"}},
        diagnosis_case{"html_body", server::sim, {"--garbage", "1"}, 2, "not_json", {"not JSON", "<html>"}},
        diagnosis_case{"closed_mid_body",
                       server::sim,
                       {"--close-mid-body", "1"},
                       2,
                       "closed_mid_answer",
                       {"middle of an answer", "the next"}},
        diagnosis_case{"chunked_half",
                       server::sim,
                       {"--chunked-half", "1"},
                       2,
                       "closed_mid_answer",
                       {"middle of an answer"}},
        diagnosis_case{
            "slower_than_the_window", server::sim, {"--delay-ms", "2500"}, 2, "no_answer", {"2000 ms"}},
        diagnosis_case{"unmapped_card",
                       server::sim,
                       {"--card-ids", "101,102,999"},
                       2,
                       "unmapped_cards",
                       {"no telemetry point maps: 999"}},
        diagnosis_case{"mapped_card_never_comes",
                       server::sim,
                       {"--card-ids", "101"},
                       2,
                       "missing_cards",
                       {"102 (points 3, 4)", "server sends 101"}},
        diagnosis_case{"coordinates_as_strings",
                       server::sim,
                       {"--quoted-coords", "1", "--cards", "1"},
                       1,
                       "not_numbers",
                       {"card 101: x \"", "is a string", "writes 0"}},
        diagnosis_case{"answer_over_the_buffer", server::sim, {"--oversize"}, 2, "too_large", {"102400"}},
        diagnosis_case{"reset_mid_answer",
                       server::canned_reset,
                       {cut_answer},
                       2,
                       "reset",
                       {"reset the connection", "middle of an answer"}},
        diagnosis_case{"length_in_lower_case",
                       server::canned,
                       {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"},
                       2,
                       "length_spelling",
                       {"Content-Length:"}},
        diagnosis_case{"no_result",
                       server::canned,
                       {with_length("HTTP/1.1 200 OK", R"({"code":0,"data":[]})")},
                       2,
                       "no_result",
                       {"members code, data"}},
        diagnosis_case{
            "nothing_listening", server::nothing, {}, 2, "refused", {"Connection refused", "\"server\""}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
