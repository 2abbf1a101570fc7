// zebhost's diagnosis end to end: each fault of a real server, uwb-sim or a
// small server of the test's own, gives a warn line on stderr that names the
// cause and an entry under "problems" in the JSON dump.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using uwb_sim_test::sim_process;

constexpr int run_seconds = 3;
const std::string path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";

// Answers the requests on 127.0.0.1, one connection at a time, with the
// replies in turn, the first again after the last; with `reset`, cuts the
// connection with a reset after each.
class canned_server {
public:
    canned_server(std::vector<std::string> replies, bool reset)
        : replies_(std::move(replies)), reset_(reset) {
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
            const std::string &reply = replies_[next_++ % replies_.size()];
            if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
            if (reset_) {
                const linger abort{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
        }
    }

    std::vector<std::string> replies_;
    std::size_t next_ = 0;
    bool reset_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string with_length(const std::string &head, const std::string &body) {
    return head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

enum class server { sim, canned, canned_reset, canned_in_turn, nothing };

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

// Starts the server of that kind and runs `check` on its port.
template <class Check>
void with_server(server kind, const std::vector<std::string> &args, Check check) {
    switch (kind) {
        case server::sim: {
            sim_process sim(args);
            ASSERT_TRUE(sim.ready()) << sim.failure();
            check(sim.port());
            break;
        }
        case server::canned:
        case server::canned_reset:
        case server::canned_in_turn: {
            canned_server own(kind == server::canned_in_turn ? args : std::vector<std::string>{args.at(0)},
                              kind == server::canned_reset);
            ASSERT_GT(own.port(), 0);
            check(own.port());
            break;
        }
        case server::nothing: {
            refused_port nobody;
            check(nobody.port());
            break;
        }
    }
}

TEST_P(zebhost_diagnosis, names_the_cause_in_a_warn_line_and_the_dump) {
    const diagnosis_case &c = GetParam();
    with_server(c.kind_of_server, c.sim_args, [&](int port) { expect_diagnosis(dir, port, c); });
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
        diagnosis_case{"length_with_a_blank_before_the_colon",
                       server::canned,
                       {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\n{}"},
                       2,
                       "length_misread",
                       {"finds no length"}},
        diagnosis_case{"no_result",
                       server::canned,
                       {with_length("HTTP/1.1 200 OK", R"({"code":0,"data":[]})")},
                       2,
                       "no_result",
                       {"members code, data"}},
        diagnosis_case{
            "nothing_listening", server::nothing, {}, 2, "refused", {"Connection refused", "\"server\""}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- verdicts: a fault, the lines it gives, the exit status, the ndjson events ------------

struct verdict_case {
    const char *name;
    server kind_of_server;
    std::vector<std::string> server_args;  // uwb-sim's options, or the canned replies
    std::vector<std::string> run;          // zebhost's options besides --config and --output ndjson
    int send_period = 0;
    int status;                               // zebhost's exit status
    std::vector<std::string> lines = {};      // each on one line of stderr
    std::vector<std::string> events = {};     // "type" or "type:kind" of ndjson objects that must come
    std::vector<std::string> no_events = {};  // and of those that must not
    std::string once_only = {};               // a line that may show only once, however often it happens
};

void PrintTo(const verdict_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_verdict : public ::testing::TestWithParam<verdict_case> {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    temp_dir dir;
};

// "type" and "type:kind" of each object on stdout; a failure for a line that is no object with a type.
std::set<std::string> event_types(const std::string &out) {
    std::set<std::string> types;
    for (const std::string &line : nonblank_lines(out)) {
        const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(line.c_str()), cJSON_Delete);
        const char *type = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "type"));
        if (!type) {
            ADD_FAILURE() << "no object with a type on stdout: " << line;
            continue;
        }
        types.insert(type);
        if (const char *kind = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "kind")))
            types.insert(std::string(type) + ":" + kind);
    }
    return types;
}

void expect_verdict(const temp_dir &dir, int port, const verdict_case &c) {
    host_setup setup = setup_for_cards(port, 2);
    setup.set("SendPeriod", c.send_period);
    ASSERT_TRUE(write_file(dir.file("zebhost.json"), setup.json()));
    std::vector<std::string> args = c.run;
    args.insert(args.end(), {"--output", "ndjson"});
    child_process host(zebhost_command(dir.file("zebhost.json"), args));
    ASSERT_TRUE(host.started()) << host.failure();
    EXPECT_EQ(host.wait_exit(patience + 10s), c.status) << host.stderr_text();
    const std::string log = host.stderr_text();
    for (const std::string &line : c.lines) EXPECT_NE(line_with(log, line), "") << line << " in\n" << log;
    if (!c.once_only.empty()) {
        EXPECT_EQ(count_of(log, c.once_only), 1u) << log;
    }
    const std::set<std::string> types = event_types(host.stdout_text());
    for (const std::string &e : c.events) EXPECT_EQ(types.count(e), 1u) << e << " in\n" << host.stdout_text();
    for (const std::string &e : c.no_events)
        EXPECT_EQ(types.count(e), 0u) << e << " in\n" << host.stdout_text();
}

TEST_P(zebhost_verdict, gives_its_lines_exit_status_and_events) {
    const verdict_case &c = GetParam();
    with_server(c.kind_of_server, c.server_args, [&](int port) { expect_verdict(dir, port, c); });
}

const std::string https_page =
    "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title></head>\r\n<body>\r\n"
    "<center><h1>400 Bad Request</h1></center>\r\n<center>The plain HTTP request was sent to HTTPS "
    "port</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

INSTANTIATE_TEST_SUITE_P(
    faults, zebhost_verdict,
    ::testing::Values(
        verdict_case{"a_good_site_passes",
                     server::sim,
                     {"--cards", "2"},
                     {"--once", "--seconds", "10"},
                     0,
                     0,
                     {"every mapped point was written from a JSON number, and no problem is active"},
                     {"connect", "answer"},
                     {"problem_start"}},
        // Servers that pretty-print with CR LF line ends, chunked a line at a time.
        verdict_case{"a_chunked_answer_of_crlf_lines_passes",
                     server::canned,
                     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "D\r\n{\"result\":[\r\n\r\n1E\r\n{\"card_id\":101,\"x\":1,\"y\":2},\r\n\r\n"
                      "1D\r\n{\"card_id\":102,\"x\":3,\"y\":4}\r\n\r\n4\r\n]}\r\n\r\n0\r\n\r\n"},
                     {"--once", "--seconds", "10"},
                     0,
                     0,
                     {"every mapped point was written from a JSON number, and no problem is active"},
                     {"connect", "answer"},
                     {"problem_start"}},
        verdict_case{"a_length_in_lower_case_passes",
                     server::canned,
                     {"HTTP/1.1 200 OK\r\ncontent-length: 68\r\n\r\n"
                      "{\"result\":[{\"card_id\":101,\"x\":1,\"y\":2},{\"card_id\":102,\"x\":3,\"y\":4}]}"},
                     {"--once", "--seconds", "10"},
                     0,
                     0,
                     {"every mapped point was written from a JSON number, and no problem is active"},
                     {"connect", "answer"},
                     {"problem_start"}},
        verdict_case{
            "coordinates_as_strings_fail_once",
            server::sim,
            {"--cards", "2", "--quoted-coords", "1"},
            {"--once", "--seconds", "10"},
            0,
            1,
            {"ERROR chan 1: cards 101 (x and y are strings), 102 (x and y are strings), written as 0"},
            {"answer", "problem_start:not_numbers"}},
        verdict_case{
            "and_the_exchanges_summary",
            server::sim,
            {"--cards", "2", "--quoted-coords", "1"},
            {"--exchanges", "3", "--seconds", "10"},
            0,
            1,
            {"ERROR chan 1: cards 101 (x and y are strings), 102 (x and y are strings), written as 0",
             "4 of 4 mapped points written, 4 of them as 0 from values that are not JSON numbers"},
            {"answer", "problem_start:not_numbers"}},
        verdict_case{"a_404_quotes_its_body",
                     server::canned,
                     {with_length("HTTP/1.1 404 Not Found", "<html><b>no such path</b></html>")},
                     {"--once", "--seconds", "3"},
                     0,
                     1,
                     {"answers status 404", "its body begins \"<html><b>no such path</b></html>\"",
                      "ERROR chan 1: no answer was taken"},
                     {"connect", "problem_start:status_404"}},
        // The plug-in asks again once its response window has passed, so the
        // body comes seconds after its head, in a read of its own.
        verdict_case{
            "a_404_quotes_a_body_that_comes_after_its_head",
            server::canned_in_turn,
            {"HTTP/1.1 404 Not Found\r\nContent-Length: 32\r\n\r\n", "<html><b>no such path</b></html>"},
            {"--once", "--seconds", "5"},
            0,
            1,
            {"answers status 404", "its body begins \"<html><b>no such path</b></html>\""},
            {"connect", "problem_start:status_404"}},
        verdict_case{"nginx_https_page_names_https",
                     server::canned,
                     {with_length("HTTP/1.1 400 Bad Request", https_page)},
                     {"--once", "--seconds", "3"},
                     0,
                     1,
                     {"speaks HTTPS on this port; the plug-in speaks plain HTTP: use the server's HTTP port"},
                     {"problem_start:https"},
                     {"problem_start:status_400"}},
        verdict_case{"a_tls_record_names_https",
                     server::canned_reset,
                     {std::string("\x15\x03\x01\x00\x02\x02\x46", 7)},
                     {"--once", "--seconds", "3"},
                     0,
                     1,
                     {"speaks HTTPS on this port; the plug-in speaks plain HTTP: use the server's HTTP port"},
                     {"problem_start:https", "close"},
                     {"problem_start:not_http"}},
        verdict_case{"status_normal_without_a_mapped_value",
                     server::sim,
                     {"--card-ids", "901,902"},
                     {"--exchanges", "5", "--seconds", "10"},
                     0,
                     1,
                     {"the status point says comm normal, yet no mapped point",
                      "the last 3 answers were: 2 cards, none mapped"},
                     {"problem_start:no_values"}},
        verdict_case{"nothing_listening",
                     server::nothing,
                     {},
                     {"--once", "--seconds", "1"},
                     0,
                     1,
                     {"ERROR chan 1: no answer came", "problem: connection refused"},
                     {"connect_failed", "problem_start:refused"}},
        // As on a gateway that has been up: the first request goes out at
        // once, whenever this machine was booted, and the next is told.
        verdict_case{"a_far_next_request_is_told",
                     server::sim,
                     {"--cards", "2"},
                     {"--seconds", "1"},
                     300,
                     0,
                     {"chan 1: next request in 5 min, at ", "(SendPeriod 300)"},
                     {"connect", "answer"}},
        // Just after a gateway's boot the plug-in holds its first request
        // for SendPeriod.
        verdict_case{"just_after_boot_the_first_request_waits",
                     server::sim,
                     {"--cards", "2"},
                     {"--seconds", "1", "--clock-start", "0"},
                     300,
                     0,
                     {"chan 1: next request in 5 min, at ", "(SendPeriod 300)"},
                     {"connect"},
                     {"answer"}},
        verdict_case{"a_minute_after_boot_the_first_request_waits_the_rest",
                     server::sim,
                     {"--cards", "2"},
                     {"--seconds", "1", "--clock-start", "60000"},
                     300,
                     0,
                     {"chan 1: next request in 4 min, at ", "(SendPeriod 300)"},
                     {"connect"},
                     {"answer"}},
        verdict_case{"the_plugins_close_line_is_summarised",
                     server::canned_reset,
                     {with_length("HTTP/1.1 200 OK",
                                  R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":102,"x":3,"y":4}]})")},
                     {"--exchanges", "50", "--seconds", "10"},
                     0,
                     1,
                     {"protocol reset, reason: close.", "ERROR chan 1: problem: connection reset"},
                     {"close", "answer"},
                     {},
                     "protocol reset, reason: close."}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
