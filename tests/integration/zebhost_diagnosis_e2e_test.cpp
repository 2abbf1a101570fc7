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

// Length of each diagnosis run, passed as --seconds and added to the wait for the exit. It has to
// outlast the 2000 ms response window: the row whose server delays 2500 ms gets its no_answer
// problem at about 2 s, before the run ends at 3 s.
constexpr int run_seconds = 3;
// The status_404 row wants this path in the warn line, and moved_to ends in it, so it must stay
// equal to the path that zebhost's channel asks for.
const std::string path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";

// Answers the requests on 127.0.0.1, one connection at a time, with the
// replies in turn, the first again after the last (with `keep_last`, the
// last one from then on); with `reset`, cuts the connection with a reset
// after each.
class canned_server {
public:
    // Ready to serve when the constructor returns, or else port() is 0 and no thread runs; the
    // caller has to check the port. `replies` must hold at least one string, since the choice of a
    // reply divides by its size or takes one from it.
    canned_server(std::vector<std::string> replies, bool reset, bool keep_last = false)
        : replies_(std::move(replies)), reset_(reset), keep_last_(keep_last) {
        // SOCK_CLOEXEC, like the flag at accept4, keeps the descriptor out of the zebhost process
        // the test starts. An inherited copy would hold the socket open after this object has
        // closed its own.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel for any free one, so tests running side by side don't
        // collide. That is why getsockname has to follow bind, to learn which port it was.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // The calls run in this order and stop at the first that fails. The early return leaves
        // port_ at 0 and fd_ to the destructor, which closes it if it was opened.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        // Started last, once the socket listens and every member has its value, because serve()
        // uses them from the other thread right away. A client that connects before the first poll
        // waits in the listen queue.
        thread_ = std::thread([this] { serve(); });
    }
    ~canned_server() {
        // The order matters: raise the flag, join, then close. Closing fd_ first would leave the
        // thread polling a descriptor number that another open in this process might have taken
        // over.
        stop_ = true;
        // The thread is not joinable when the constructor gave up early, and join() would then
        // throw. Otherwise the join takes about one poll, 50 ms at most, plus the request in hand.
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    canned_server(const canned_server &) = delete;
    canned_server &operator=(const canned_server &) = delete;
    // 0 tells that the socket could not be set up; with_server asserts on it before it runs the
    // check.
    int port() const { return port_; }

private:
    // Waits at most 50 ms at a time, so that the destructor ends it soon.
    bool readable(int fd) const {
        pollfd p{fd, POLLIN, 0};
        // False on a timeout and on a failed poll alike, so callers just loop and look at stop_
        // again. A hang-up or an error on the socket counts as readable, and the recv that follows
        // then reports it.
        return ::poll(&p, 1, 50) > 0;
    }
    // Body of the thread. A second client waits in the listen queue until answer() returns for the
    // first, so next_ and the replies are touched by this thread alone and need no lock.
    void serve() {
        while (!stop_) {
            // Polling first keeps the thread out of a blocking accept4, where it would not see
            // stop_ and the destructor's join would hang.
            if (!readable(fd_)) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }
    // Serves one connection until the client closes it, an error comes, a reset is due or the
    // server stops. It leaves closing `c` to serve(), which the reset below relies on.
    void answer(int c) {
        std::string got;
        char buf[4096];
        while (!stop_) {
            // An idle connection stays open here: zebhost may keep it between requests, and only
            // its own close, or stop_, ends the loop.
            if (!readable(c)) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // 0 is the client's orderly close and a negative value an error; in both cases serve()
            // goes back to accepting, so zebhost can connect again.
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
            // A request counts as complete at the blank line after its headers, even when it
            // arrives in pieces. The text is gathered in `got` so that a blank line split over two
            // reads is still found.
            if (got.find("\r\n\r\n") == std::string::npos) continue;
            // Everything read so far is dropped, so the next request has to bring a blank line of
            // its own. Requests are taken to have no body, and two arriving in one read would get
            // one reply.
            got.clear();
            // Counted over the life of the server, not per connection: a client that reconnects
            // gets the following reply, not the first again.
            const std::size_t turn = next_++;
            // With two replies, turns 0, 1, 2, 3 pick 0, 1, 0, 1 by the remainder, and 0, 1, 1, 1
            // with keep_last_, where the index is capped at 1. With a single reply both ways give
            // 0 each time.
            const std::string &reply =
                replies_[keep_last_ ? std::min(turn, replies_.size() - 1) : turn % replies_.size()];
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the whole test program. An empty reply sends 0 bytes, which is no
            // failure, so the loop reads on and the client is left without an answer.
            if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
            if (reset_) {
                // Linger on with a time of 0 makes close() drop the connection with a reset in
                // place of the orderly end. It takes effect at serve()'s close(c), so nothing may
                // shut the socket down before that.
                const linger abort{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                // One reply per connection in this mode. The next request comes over a new
                // connection and takes the next turn.
                return;
            }
        }
    }

    std::vector<std::string> replies_;
    // Used by the serving thread only, hence a plain integer beside the atomic stop_.
    std::size_t next_ = 0;
    bool reset_;
    bool keep_last_;
    int fd_ = -1;
    int port_ = 0;
    // Written by the destructor's thread and read by the serving one, the only member both touch
    // while the thread runs; so it is atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds a whole reply around `body`. `head` is the status line without its line end, and may
// carry more headers separated by CR LF, as the redirect rows do with Location.
std::string with_length(const std::string &head, const std::string &body) {
    // The length is counted from the body itself, so a row can change its text freely. "no such
    // path" gives Content-Length: 12. An empty body gives 0 and ends at the blank line.
    return head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What stands at the port, resolved in with_server. canned repeats its first string and
// canned_reset does so with a reset after each reply; canned_in_turn goes round all its strings,
// canned_then_last goes through them once and stays on the last, and nothing leaves the port
// refusing connections.
enum class server { sim, canned, canned_reset, canned_in_turn, canned_then_last, nothing };

// One fault and the diagnosis it must give. The rows fill the fields by position, so a new field
// belongs at the end or in every row.
struct diagnosis_case {
    const char *name;
    server kind_of_server;
    std::vector<std::string> sim_args;  // uwb-sim's options, or the canned reply as one string
    // Two points each, x then y: with 2 cards, card 102 has points 3 and 4, the numbers the
    // mapped_card_never_comes row looks for.
    int mapped_cards;                   // cards 101, 102, ... in points
    // Compared for equality with a problem's kind in the dump, unlike the words, which are
    // searched for as parts of the text.
    std::string kind;
    // All of them must be on the same warn line, in any order. They are chosen to name the cause,
    // so they tie the test to zebhost's wording.
    std::vector<std::string> words;  // in the warn line and in the dumped text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// diagnosis_case. Without it a failure would print the parameter as raw bytes.
void PrintTo(const diagnosis_case &c, std::ostream *os) {
    *os << c.name;
}

// A new fixture object, and with it a new directory, comes with each row, so one row's
// zebhost.json can't reach another.
class zebhost_diagnosis : public ::testing::TestWithParam<diagnosis_case> {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no zebhost starts without a
    // directory for its configuration.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    temp_dir dir;
};

// The dumped channel 1 of a finished zebhost; a failure of the test when there is none.
std::optional<dumped_channel> channel_of(const child_process &host) {
    // Filled by parse_dump when it can't read the dump; it goes in front of the output in the
    // failure message.
    std::string why;
    const auto dump = parse_dump(host.stdout_text(), &why);
    // The setup has one channel, so any other number is a failure too. ADD_FAILURE is used since
    // ASSERT macros return void and can't stand in a function with a value; the caller asserts on
    // the empty optional.
    if (!dump || dump->size() != 1) {
        ADD_FAILURE() << why << host.stdout_text() << "\nstderr:\n" << host.stderr_text();
        return std::nullopt;
    }
    // Copied out of the dump, which ends with this function.
    return (*dump)[0];
}

// Runs zebhost for a few seconds on 127.0.0.1:port and checks the line and the entry of `c`.
void expect_diagnosis(const temp_dir &dir, int port, const diagnosis_case &c) {
    // Points exist for the first mapped_cards cards only, counted from 101. The rows on unmapped
    // and missing cards rest on the difference between these and the cards the server sends.
    host_setup setup = setup_for_cards(port, c.mapped_cards);
    ASSERT_TRUE(write_file(dir.file("zebhost.json"), setup.json()));
    child_process host(zebhost_command(dir.file("zebhost.json"),
                                       {"--seconds", std::to_string(run_seconds), "--dump", "json"}));
    ASSERT_TRUE(host.started()) << host.failure();
    // 0 is expected although the fault is there: a timed run with --dump json reports problems in
    // the dump, not by its status. The wait allows the run's own 3 s on top of `patience`. A
    // zebhost that has not exited by then gives no status and fails here too.
    ASSERT_EQ(host.wait_exit(patience + std::chrono::seconds(run_seconds)), 0) << host.stderr_text();

    const std::string log = host.stderr_text();
    // The fault lasts the whole run, so its problem starts once and never clears.
    std::vector<std::string> warns;
    // Lines with only some of the words, or about another problem of the same channel, are passed
    // over, so a fault may bring further warnings without failing the test.
    for (const std::string &line : nonblank_lines(log))
        if (line.find(" WARN ") != std::string::npos && line.find("chan 1: ") != std::string::npos &&
            std::all_of(c.words.begin(), c.words.end(),
                        [&](const std::string &w) { return line.find(w) != std::string::npos; }))
            warns.push_back(line);
    // 0 means that the cause was not named, 2 or more that the line is repeated per answer or that
    // the problem cleared and started again.
    EXPECT_EQ(warns.size(), 1u) << "one warn line with the words, not one per answer, in\n" << log;

    const auto channel = channel_of(host);
    ASSERT_TRUE(channel);
    // Looked up by kind, since one fault can raise several problems and their order is not tested.
    const auto p = std::find_if(channel->problems.begin(), channel->problems.end(),
                                [&](const dumped_problem &d) { return d.kind == c.kind; });
    // Fatal, because the checks below read through the iterator, which must not be done at the end
    // of the list.
    ASSERT_NE(p, channel->problems.end()) << "no " << c.kind << " in " << host.stdout_text();
    EXPECT_GE(p->count, 1);
    // The same words as in the warn line, so both places are held to the same explanation.
    for (const std::string &w : c.words)
        EXPECT_NE(p->text.find(w), std::string::npos) << w << " in " << p->text;
    // A full local time with three digits of milliseconds and a signed offset from UTC.
    // regex_match wants the whole string, so nothing may stand before or after it.
    EXPECT_TRUE(
        std::regex_match(p->last, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << p->last;
    // The server still misbehaves when the run ends, so an entry marked as cleared would be wrong
    // here.
    EXPECT_TRUE(p->active) << p->text;
}

// Starts the server of that kind and runs `check` on its port.
template <class Check>
void with_server(server kind, const std::vector<std::string> &args, Check check) {
    // Each case makes its server in a block of its own: it is up for the whole of `check` and torn
    // down when the block ends, so `check` must not keep the port for later.
    switch (kind) {
        case server::sim: {
            sim_process sim(args);
            // Returns before `check` when the simulator did not come up, so the failure shows the
            // simulator's reason and not a misleading diagnosis by zebhost.
            ASSERT_TRUE(sim.ready()) << sim.failure();
            check(sim.port());
            break;
        }
        case server::canned:
        case server::canned_reset:
        case server::canned_in_turn:
        case server::canned_then_last: {
            // These two kinds hand over all strings of the row. The others take the first alone,
            // and at(0) throws if a row forgot to give one.
            const bool in_turn = kind == server::canned_in_turn || kind == server::canned_then_last;
            canned_server own(in_turn ? args : std::vector<std::string>{args.at(0)},
                              kind == server::canned_reset, kind == server::canned_then_last);
            // Port 0 is how canned_server tells that its socket could not be opened, bound or
            // listened on.
            ASSERT_GT(own.port(), 0);
            check(own.port());
            break;
        }
        case server::nothing: {
            // Has to live as long as `check` runs, since it stands for the port on which zebhost
            // is to be refused.
            refused_port nobody;
            check(nobody.port());
            break;
        }
    }
}

TEST_P(zebhost_diagnosis, names_the_cause_in_a_warn_line_and_the_dump) {
    // Refers to GoogleTest's stored parameter, which outlives the test body, so the lambda may
    // capture it by reference.
    const diagnosis_case &c = GetParam();
    with_server(c.kind_of_server, c.sim_args, [&](int port) { expect_diagnosis(dir, port, c); });
}

// Promises 100 bytes and brings 11, so the reader still waits for 89 when canned_reset cuts the
// connection. That makes it a reset in the middle of an answer, not between two.
const std::string cut_answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":[";

// Values are picked to land on one cause. Cards 101, 102 and 999 against two mapped cards leave
// 999 without a point; card 101 alone leaves 102 missing. The row with quoted coordinates maps and
// sends a single card, so no missing card joins in. The names become part of the test names, so
// they must be unique within this list and hold only letters, digits and underscores.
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
            "a_card_twice_in_one_answer",
            server::canned,
            {with_length("HTTP/1.1 200 OK",
                         R"({"result":[{"card_id":101,"x":59,"y":2},{"card_id":101,"x":1,"y":2}]})")},
            1,
            "repeated_cards",
            {"card 101 comes twice in one answer", "(x 59 and 1)"}},
        diagnosis_case{"result_an_empty_object",
                       server::canned,
                       {with_length("HTTP/1.1 200 OK", R"({"result":{}})")},
                       2,
                       "result_not_list",
                       {"is an empty object, not a list"}},
        diagnosis_case{
            "nothing_listening", server::nothing, {}, 2, "refused", {"Connection refused", "\"server\""}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- verdicts: a fault, the lines it gives, the exit status, the ndjson events ------------

struct verdict_case {
    // Shown by PrintTo and used as the end of the test's name, so letters, digits and underscores
    // only.
    const char *name;
    server kind_of_server;
    std::vector<std::string> server_args;  // uwb-sim's options, or the canned replies
    // The time limit given here should stay at 10 s or less, as expect_verdict waits that much
    // beyond `patience`.
    std::vector<std::string> run;          // zebhost's options besides --config and --output ndjson
    // Written into the configuration as SendPeriod. The rows about when the next request goes out
    // set 300, the others 0. It has a default, yet a row must still give it, since status comes
    // after it.
    int send_period = 0;
    int status;                               // zebhost's exit status
    // Each entry may match a different line, and parts of a line are enough. From here on the
    // fields have empty defaults, so a row can stop after the last one it needs.
    std::vector<std::string> lines = {};      // each on one line of stderr
    std::vector<std::string> events = {};     // "type" or "type:kind" of ndjson objects that must come
    // A bare type such as problem_start rules out that event with every kind, while
    // problem_start:not_json rules out one kind and lets the others come.
    std::vector<std::string> no_events = {};  // and of those that must not
    std::string once_only = {};               // a line that may show only once, however often it happens
    // Appended after the four points of cards 101 and 102, so the numbering goes on at 5: the row
    // with two more points gives them 5 and 6.
    std::vector<telemetry_point> more_points = {};  // besides cards 101 and 102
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
    // A set, so how often an event came is lost: the rows can ask whether it came, not how many
    // times.
    std::set<std::string> types;
    for (const std::string &line : nonblank_lines(out)) {
        const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(line.c_str()), cJSON_Delete);
        // For a line that is no JSON, root is null; cJSON then returns null from both calls, so
        // such a line takes the failure branch below. `type` points into root's memory and is
        // copied into the set while root is alive.
        const char *type = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "type"));
        if (!type) {
            ADD_FAILURE() << "no object with a type on stdout: " << line;
            continue;
        }
        types.insert(type);
        // An event with a kind goes in twice. A problem_start of kind refused gives
        // "problem_start" and "problem_start:refused", so a row can name either.
        if (const char *kind = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "kind")))
            types.insert(std::string(type) + ":" + kind);
    }
    return types;
}

void expect_verdict(const temp_dir &dir, int port, const verdict_case &c) {
    host_setup setup = setup_for_cards(port, 2);
    // Has to come before setup.json() is written to the file, as do the extra points; a later
    // change would not reach zebhost.
    setup.set("SendPeriod", c.send_period);
    setup.telemetry.insert(setup.telemetry.end(), c.more_points.begin(), c.more_points.end());
    ASSERT_TRUE(write_file(dir.file("zebhost.json"), setup.json()));
    std::vector<std::string> args = c.run;
    // Set for every row, because event_types reads stdout as one JSON object per line.
    args.insert(args.end(), {"--output", "ndjson"});
    child_process host(zebhost_command(dir.file("zebhost.json"), args));
    ASSERT_TRUE(host.started()) << host.failure();
    // Not fatal, so that a wrong status still lets the lines and events be checked; together they
    // show which part of the verdict went wrong. The 10 s match the longest run among the rows.
    EXPECT_EQ(host.wait_exit(patience + 10s), c.status) << host.stderr_text();
    const std::string log = host.stderr_text();
    // line_with gives an empty string when no line of the log holds the text.
    for (const std::string &line : c.lines) EXPECT_NE(line_with(log, line), "") << line << " in\n" << log;
    // Exactly one, so the line has to come as well as not be repeated. Rows without such a line
    // skip this.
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
    // `dir` is the fixture's, reached through the captured this; the configuration goes there and
    // the server is gone before the fixture is.
    with_server(c.kind_of_server, c.server_args, [&](int port) { expect_verdict(dir, port, c); });
}

// A 200 whose result lists these cards.
std::string ok_with(const std::string &cards) {
    // `cards` is the inside of the list, the objects with commas between them; an empty string
    // would give an empty list.
    return with_length("HTTP/1.1 200 OK", "{\"result\":[" + cards + "]}");
}

// Cards 101 and 102, and one whose id is beyond 32 bits.
const std::string with_id_beyond =
    ok_with(R"({"card_id":101,"x":1,"y":2},{"card_id":102,"x":3,"y":4},{"card_id":4294967397,"x":5,"y":6})");

// Sent with status 400, yet the row wants the problem https and forbids status_400: what the page
// says has to win over the status it comes with.
const std::string https_page =
    "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title></head>\r\n<body>\r\n"
    "<center><h1>400 Bad Request</h1></center>\r\n<center>The plain HTTP request was sent to HTTPS "
    "port</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

// Sizes must match their text: chunks D, 1E, 1D and 4 are 13, 30, 29 and 4 bytes with their line
// ends, and the lower-case length 68 covers its body. With SendPeriod 300, a clock starting at
// 60000 ms leaves 240 s, the "4 min" expected. Id 4294967397 is 2^32 + 101, so cutting it to 32
// bits would hit card 101; the rows expect 2147483647 instead. The TLS row gives its length, 7,
// because its bytes include a zero.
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
                     "protocol reset, reason: close."},
        // Card faults a site has: the line that names each, and the verdict.
        verdict_case{
            "a_card_twice_in_one_answer",
            server::canned,
            {ok_with(
                R"({"card_id":101,"x":59,"y":2},{"card_id":102,"x":3,"y":4},{"card_id":101,"x":1,"y":2})")},
            {"--once", "--seconds", "5"},
            0,
            1,
            {"(x 59 and 1): the plug-in writes both and keeps the last",
             "ERROR chan 1: problem: cards sent twice"},
            {"answer", "problem_start:repeated_cards"}},
        verdict_case{"a_card_id_beyond_32_bits_is_named_as_sent",
                     server::canned,
                     {with_id_beyond},
                     {"--once", "--seconds", "5"},
                     0,
                     0,
                     {"no telemetry point maps: 4294967397 (the plug-in reads it as 2147483647);"},
                     {"answer", "problem_start:unmapped_cards"},
                     {"problem_start:card_id_beyond"}},
        verdict_case{
            "a_card_id_beyond_32_bits_overwrites_a_mapped_card",
            server::canned,
            {with_id_beyond},
            {"--once", "--seconds", "5"},
            0,
            1,
            {"hold card_id 4294967397, beyond the plug-in's 32-bit card ids: the plug-in reads it as "
             "2147483647 and writes its x and y into the points of card 2147483647 (points 5, 6)",
             "ERROR chan 1: problem: card id beyond 32 bits"},
            {"answer", "problem_start:card_id_beyond"},
            {"problem_start:unmapped_cards"},
            {},
            {{5, 14, 2147483647, 1}, {6, 15, 2147483647, 2}}},
        verdict_case{"result_an_empty_object",
                     server::canned,
                     {with_length("HTTP/1.1 200 OK", R"({"result":{}})")},
                     {"--once", "--seconds", "3"},
                     0,
                     1,
                     {"is an empty object, not a list: the plug-in reads cards only from a list",
                      "ERROR chan 1: 4 of 4 points never written"},
                     {"answer", "problem_start:result_not_list"},
                     {"problem_start:missing_cards"}},
        verdict_case{"result_null",
                     server::canned,
                     {with_length("HTTP/1.1 200 OK", R"({"result":null})")},
                     {"--once", "--seconds", "3"},
                     0,
                     1,
                     {"is null, not a list: the plug-in reads cards only from a list"},
                     {"answer", "problem_start:result_not_list"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- answers the plug-in cannot read, and redirects: their lines, exit status and events -----

INSTANTIATE_TEST_SUITE_P(
    unreadable_answers, zebhost_diagnosis,
    ::testing::Values(diagnosis_case{"content_length_0",
                                     server::canned,
                                     {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
                                     2,
                                     "empty_body",
                                     {"answers 200 with an empty body"}},
                      diagnosis_case{"json_with_comments",
                                     server::canned,
                                     {with_length("HTTP/1.1 200 OK", "/* floor 2 */ {\"result\":[]}")},
                                     2,
                                     "json_comments",
                                     {"holds comments (// or /* */)", "plain JSON"}},
                      diagnosis_case{
                          "a_redirect",
                          server::canned,
                          {with_length("HTTP/1.1 308 Permanent Redirect\r\nLocation: /v2/positions", "")},
                          2,
                          "status_308",
                          {"redirects to \"/v2/positions\"", "follows no redirect"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A good answer for both mapped cards. The comments row puts a comment line in front of it, so the
// comment is the one thing wrong with that body.
const std::string two_cards = R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":102,"x":3,"y":4}]})";
// 70 characters, 20 up to the port and 50 of path. That is longer than the 40 after which the
// expected line cuts the address and puts "...", so the 302 row tests the cut as well. `path`
// stands earlier in this file and is therefore initialised before it.
const std::string moved_to = "http://10.0.0.9:8080" + path;

// Statuses other than 200 expect no answer event, only connect and the problem; a 200 that can't
// be used still counts as an answer taken. Most rows also forbid not_json, so an empty or
// commented body must be told by its own kind and not by the general one. The blank body is two CR
// LF pairs, the 4 bytes its line names.
INSTANTIATE_TEST_SUITE_P(
    unreadable_answers, zebhost_verdict,
    ::testing::Values(
        verdict_case{"content_length_0",
                     server::canned,
                     {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
                     {"--once", "--seconds", "3"},
                     0,
                     1,
                     {"answers 200 with an empty body: the plug-in has no JSON to read",
                      "ERROR chan 1: 4 of 4 points never written", "problem: empty answers"},
                     {"answer", "problem_start:empty_body"},
                     {"problem_start:not_json"}},
        verdict_case{"a_chunked_body_of_its_last_chunk_alone",
                     server::canned,
                     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
                     {"--once", "--seconds", "3"},
                     0,
                     1,
                     {"answers 200 with an empty body", "problem: empty answers"},
                     {"answer", "problem_start:empty_body"},
                     {"problem_start:not_json"}},
        verdict_case{
            "a_body_of_line_ends",
            server::canned,
            {with_length("HTTP/1.1 200 OK", "\r\n\r\n")},
            {"--once", "--seconds", "3"},
            0,
            1,
            {"answers 200 with a body of only spaces or line ends (4 bytes)", "problem: empty answers"},
            {"answer", "problem_start:empty_body"},
            {"problem_start:not_json"}},
        verdict_case{
            "json_with_comments",
            server::canned,
            {with_length("HTTP/1.1 200 OK", "// floor 2\n" + two_cards)},
            {"--once", "--seconds", "3"},
            0,
            1,
            {"holds comments (// or /* */), which are not JSON: the plug-in cannot read it; have the "
             "server send plain JSON",
             "problem: comments in answers"},
            {"answer", "problem_start:json_comments"},
            {"problem_start:not_json"}},
        verdict_case{"a_302_names_where_it_points",
                     server::canned,
                     {with_length("HTTP/1.1 302 Found\r\nLocation: " + moved_to, "")},
                     {"--once", "--seconds", "3"},
                     0,
                     1,
                     {"answers status 302 (\"parse_request error =302\"): the server redirects to \"" +
                          moved_to.substr(0, 40) +
                          "...\"; the plug-in follows no redirect: set the channel's "
                          "\"server\" to 10.0.0.9:8080, where it points",
                      "ERROR chan 1: no answer was taken", "problem: HTTP 302 redirect"},
                     {"connect", "problem_start:status_302"}},
        verdict_case{"a_301_without_a_location",
                     server::sim,
                     {"--fail-status", "301:1"},
                     {"--once", "--seconds", "3"},
                     0,
                     1,
                     {"answers status 301", "names no Location", "problem: HTTP 301 redirect"},
                     {"connect", "problem_start:status_301"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- --once ends as soon as its verdict is settled ------------------------------------------

struct once_end_case {
    // Ends the test's name, as in the other tables, so letters, digits and underscores only.
    const char *name;
    server kind_of_server;
    std::vector<std::string> server_args;  // uwb-sim's options, or the canned replies
    std::vector<std::string> run;          // zebhost's options besides --config, --once and --output ndjson
    // Expected exit status: 0 where the verdict passes, 1 where it fails.
    int status;
    // The verdict's line on stderr, from its level on; with `whole`, to the
    // end of the line, so that it says nothing of a verdict left unsettled.
    std::string reason;
    // The answers (taken or thrown away) the run ends after: those that
    // settle its verdict; -1 where time settles it.
    long answers = -1;
    // Looked for anywhere in stderr, apart from the verdict. The 503 row uses it to see that the
    // problem cleared before the run passed.
    std::string also = {};  // another line that must come
    // False only where the line ends in a time that differs from run to run, which leaves just its
    // beginning to compare.
    bool whole = true;
};

void PrintTo(const once_end_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_once_end : public ::testing::TestWithParam<once_end_case> {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    // Holds the zebhost.json of this row's run.
    temp_dir dir;
};

// As the plug-in tells them: an object on stdout for each answer it took,
// its own error line for each it threw away.
long answers_told(const child_process &host) {
    long n = 0;
    for (const std::string &line : nonblank_lines(host.stdout_text()))
        n += line.rfind(R"({"type":"answer",)", 0) == 0;
    // The text begins at the plug-in's own prefix on purpose: zebhost's warn lines quote
    // "parse_request error =302" too, and a shorter text would count those as answers.
    return n + static_cast<long>(count_of(host.stderr_text(), ",httpclient_UWB_m,parse_request error ="));
}

// Without --seconds a run may take 30 s: one that ends within `patience`
// and whose line says nothing unsettled ended as its verdict settled.
void expect_once_end(const temp_dir &dir, int port, const once_end_case &c) {
    host_setup setup = setup_for_cards(port, 2);
    ASSERT_TRUE(write_file(dir.file("zebhost.json"), setup.json()));
    // No --seconds here: a row that needs another limit brings its own in `run`, as the 600 s and
    // the 3 s rows do.
    std::vector<std::string> args = {"--once", "--output", "ndjson"};
    args.insert(args.end(), c.run.begin(), c.run.end());
    child_process host(zebhost_command(dir.file("zebhost.json"), args));
    ASSERT_TRUE(host.started()) << host.failure();
    // `patience` alone, with nothing added for the run. In the row with --seconds 600 a zebhost
    // that waited out its time would miss this by far, so an early end is what passes.
    EXPECT_EQ(host.wait_exit(patience), c.status) << host.stderr_text();
    const std::string log = host.stderr_text();
    const std::string line = line_with(log, c.reason);
    // Fatal, because the substr below subtracts the length of the reason from that of the line,
    // which would wrap around on an empty line.
    ASSERT_NE(line, "") << c.reason << " in\n" << log;
    if (c.whole) {
        // The reason has to be the very end of its line. Anything added, such as a "not settled
        // within" part, makes the two differ.
        EXPECT_EQ(line.substr(line.size() - c.reason.size()), c.reason) << line;
    }
    // Rows with -1 skip this: in them time ends the run, so the number of answers depends on the
    // machine's speed.
    if (c.answers >= 0) {
        EXPECT_EQ(answers_told(host), c.answers) << host.stdout_text() << log;
    }
    // The reason line counts the answers the plug-in told.
    std::smatch came;
    // Taken from the line itself, so it also holds for rows that expect no count: "(2 came)" must
    // agree with the two error lines on stderr. The brackets are escaped since they belong to the
    // text.
    if (std::regex_search(line, came, std::regex(R"(no answer was taken \((\d+) came\))"))) {
        EXPECT_EQ(std::stol(came[1]), answers_told(host)) << line;
    }
    // "No answer was taken" means that answers came and were refused; "no answer came" claims
    // silence, so a single one told by the plug-in would contradict it.
    if (line.find("no answer came") != std::string::npos) {
        EXPECT_EQ(answers_told(host), 0) << line;
    }
    if (!c.also.empty()) {
        EXPECT_NE(line_with(log, c.also), "") << c.also << " in\n" << log;
    }
}

TEST_P(zebhost_once_end, as_soon_as_its_verdict_is_settled) {
    const once_end_case &c = GetParam();
    // The server runs until expect_once_end has returned, so zebhost ends by its own verdict and
    // not because its peer went away.
    with_server(c.kind_of_server, c.server_args, [&](int port) { expect_once_end(dir, port, c); });
}

// Good values for all four points. After a 503 it is what canned_then_last goes on repeating, so
// the problem can clear or, with only 3 s to run, stay unsettled.
const std::string both_cards = R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":102,"x":3,"y":4}]})";
// Two cards with x and y each make the 4. It sits in the middle of the expected reasons, so its
// wording and the order of the cards count exactly.
const std::string all_unwritten = "4 of 4 points never written: cards 101 (x, y), 102 (x, y)";
// Carries the level and its padding, since a reason is compared from the level on. No channel is
// named in it, unlike in the ERROR lines, and nothing may follow it where `whole` is set.
const std::string passed =
    "INFO  every mapped point was written from a JSON number, and no problem is active";

// A refused answer is asked again once the plug-in's response window has
// run out, and a refusal is confirmed when it comes again: two answers.
INSTANTIATE_TEST_SUITE_P(
    servers, zebhost_once_end,
    ::testing::Values(
        once_end_case{
            "a_good_server_passes_on_its_first_answer", server::sim, {"--cards", "2"}, {}, 0, passed, 1},
        once_end_case{"a_404_fails_once_it_comes_again",
                      server::canned,
                      {with_length("HTTP/1.1 404 Not Found", "no such path")},
                      {},
                      1,
                      "ERROR chan 1: no answer was taken (2 came); " + all_unwritten + "; problem: HTTP 404",
                      2},
        once_end_case{"a_401_fails_once_it_comes_again",
                      server::canned,
                      {with_length("HTTP/1.1 401 Unauthorized", "")},
                      {"--seconds", "600"},
                      1,
                      "ERROR chan 1: no answer was taken (2 came); " + all_unwritten + "; problem: HTTP 401",
                      2},
        once_end_case{
            "a_301_fails_once_it_comes_again",
            server::canned,
            {with_length("HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1/elsewhere", "")},
            {},
            1,
            "ERROR chan 1: no answer was taken (2 came); " + all_unwritten + "; problem: HTTP 301 redirect",
            2},
        once_end_case{"a_100_continue_alone_fails_once_it_comes_again",
                      server::canned,
                      {"HTTP/1.1 100 Continue\r\n\r\n"},
                      {},
                      1,
                      "ERROR chan 1: no answer was taken (2 came); " + all_unwritten + "; problem: HTTP 100",
                      2},
        // A card is told missing after 3 answers without it.
        once_end_case{"an_empty_result_fails_after_the_answers_that_tell_the_cards_missing",
                      server::canned,
                      {with_length("HTTP/1.1 200 OK", R"({"result": []})")},
                      {},
                      1,
                      "ERROR chan 1: " + all_unwritten + "; problem: mapped cards missing (+1 more)",
                      3},
        once_end_case{
            "a_mapped_card_missing_fails_after_three_answers",
            server::sim,
            {"--cards", "1"},
            {},
            1,
            "ERROR chan 1: 2 of 4 points never written: card 102 (x, y); problem: mapped cards missing",
            3},
        // What the plug-in wrote is confirmed as it is written.
        once_end_case{
            "coordinates_as_strings_fail_on_their_first_answer",
            server::sim,
            {"--cards", "2", "--quoted-coords", "1"},
            {},
            1,
            "ERROR chan 1: cards 101 (x and y are strings), 102 (x and y are strings), written as 0; "
            "problem: values not numbers",
            1},
        // The strings of one card fail the site, yet the other card waits to be told missing.
        once_end_case{
            "strings_beside_a_card_missing_fail_after_three_answers",
            server::canned,
            {with_length("HTTP/1.1 200 OK", R"({"result":[{"card_id":101,"x":"1","y":"2"}]})")},
            {},
            1,
            "ERROR chan 1: 2 of 4 points never written: card 102 (x, y); card 101: x and y are strings, "
            "written as 0; problem: values not numbers (+2 more)",
            3},
        // An empty reply: the server takes the requests and never answers.
        once_end_case{"a_server_that_never_answers_fails_once_a_second_request_goes_unanswered",
                      server::canned,
                      {""},
                      {},
                      1,
                      "ERROR chan 1: no answer came; " + all_unwritten + "; problem: no answer in 2 s",
                      0},
        once_end_case{"nothing_listening_fails_once_refused_again",
                      server::nothing,
                      {},
                      {},
                      1,
                      "ERROR chan 1: no answer came; " + all_unwritten + "; problem: connection refused",
                      0},
        // The 503 clears after 10 s of good answers: then the site passes.
        once_end_case{"a_503_then_good_answers_passes_once_it_cleared",
                      server::canned_then_last,
                      {with_length("HTTP/1.1 503 Service Unavailable", "busy"),
                       with_length("HTTP/1.1 200 OK", both_cards)},
                      {},
                      0,
                      passed,
                      -1,
                      "WARN  chan 1: cleared: HTTP 503 (seen 1 time)"},
        once_end_case{"a_run_that_gives_up_says_what_was_unsettled",
                      server::canned_then_last,
                      {with_length("HTTP/1.1 503 Service Unavailable", "busy"),
                       with_length("HTTP/1.1 200 OK", both_cards)},
                      {"--seconds", "3"},
                      1,
                      "ERROR chan 1: problem: HTTP 503; not settled within 3 s: HTTP 503, away for ",
                      -1,
                      {},
                      false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
