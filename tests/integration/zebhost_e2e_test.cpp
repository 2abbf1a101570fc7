// The plug-in in zebhost on a real TCP channel to uwb-sim: answers reaching
// the points, the server's faults, a re-read configuration, a server that
// goes away and comes back, and zebhost's own exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using uwb_sim_test::sim_process;
using steady = std::chrono::steady_clock;

// Matched byte for byte against zebhost's stderr, where --monitor shows it, so this source has to
// stay in the encoding zebhost prints.
constexpr std::string_view answer_caption = "接收数据";
constexpr std::string_view thrown_away_caption = "接收错误请求";
// Holds the reason as well, so a reset for another cause does not match. The SIGHUP test searches
// for the shorter "protocol reset" because it has to rule out all reasons.
constexpr std::string_view close_reset_line = "uwb1,chanNo=1, protocol reset, reason: close.";

// Takes `args` by value: the copy grows and is handed back, while the case's own list stays as it
// is. An empty `more` returns the base arguments unchanged.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The end of a log, enough to see why a test failed.
std::string tail(const std::string &text) {
    constexpr std::size_t keep = 4000;
    // A text of 4001 bytes loses its first byte and gets "..." in front. The cut counts bytes and
    // may split a multi-byte character, which matters little in a failure message.
    return text.size() <= keep ? text : "..." + text.substr(text.size() - keep);
}

// A macro and not a function, because the process has to live in the test's own scope and a failed
// ASSERT_TRUE has to return from the test itself. It expands to two statements, so it cannot be
// the unbraced body of an `if`.
#define START_SIM(name, ...)       \
    sim_process name(__VA_ARGS__); \
    ASSERT_TRUE(name.ready()) << name.failure()

// GoogleTest builds a new fixture for each test, so no test sees another's configuration. The
// processes are locals of the test bodies and are gone before the fixture takes its directory
// away.
class zebhost_e2e : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. Without a directory the path would be
    // empty and config_path() would give "/zebhost.json", in the root directory.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    // The same name throughout a test: a test that rewrites this file and sends SIGHUP changes the
    // very file that zebhost was started on.
    std::string config_path() const { return dir.file("zebhost.json"); }

    // Writes the configuration and starts zebhost on it.
    std::unique_ptr<child_process> start_zebhost(const host_setup &setup,
                                                 const std::vector<std::string> &args) {
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // After a failure the caller still gets an object, never a null pointer, and its next wait
        // reports the rest.
        EXPECT_TRUE(write_file(config_path(), setup.json()));
        auto host = std::make_unique<child_process>(zebhost_command(config_path(), args));
        EXPECT_TRUE(host->started()) << host->failure();
        return host;
    }

    temp_dir dir;
};

// The one channel of zebhost's dump; a failure of the test when there is none.
std::optional<dumped_channel> dumped_channel_of(const child_process &host) {
    // To be called once zebhost has ended: it parses the whole of stdout as one dump, and text
    // that is still being written would not parse.
    std::string why;
    const auto dump = parse_dump(host.stdout_text(), &why);
    if (!dump) {
        ADD_FAILURE() << why << "\nstderr:\n" << tail(host.stderr_text());
        return std::nullopt;
    }
    // The size is tested first, so a dump without channels stops here before [0] is touched.
    // host_setup describes one channel with number 1, hence the fixed expectation.
    if (dump->size() != 1 || (*dump)[0].number != 1) {
        ADD_FAILURE() << "expected channel 1 alone in the dump: " << host.stdout_text();
        return std::nullopt;
    }
    return (*dump)[0];
}

// Asks the server over its own port, so it has to be called while that server still runs. The
// reason for a failure is reported here; callers just check for an empty result.
std::optional<sim_state> state_of(const sim_process &sim) {
    std::string why;
    auto state = fetch_state(sim.port(), &why);
    if (!state) ADD_FAILURE() << why;
    return state;
}

// Every point holds its card's x (axis 1) or y (axis 2) as the server sent it.
void expect_points_hold(const dumped_channel &channel, const std::vector<sim_card> &cards) {
    // The comparison returns a text, and an empty one means that all agree. Comparing it with ""
    // makes GoogleTest print the differences on failure.
    EXPECT_EQ(points_unlike(channel, cards), "");
}

// Counts over the whole log so far, so a single result says little about new answers; a caller
// keeps one count and waits for a higher one.
std::size_t answers_shown(const child_process &host) {
    return count_of(host.stderr_text(), answer_caption);
}

// ---- answers reach the points ------------------------------------------------------------

struct framing_case {
    // Becomes the last part of the test's name, so it has to be unique in its list and made of
    // letters, digits and underscores.
    const char *name;
    std::vector<std::string> sim_args;
};

// GoogleTest finds this overload through the namespace of the type, so it has to stay beside it.
// Without it a failure would print the bytes of the struct.
void PrintTo(const framing_case &c, std::ostream *os) {
    *os << c.name;
}

// WithParamInterface and not TestWithParam, because zebhost_e2e already derives from
// ::testing::Test and a second Test base would be ambiguous.
class zebhost_answers : public zebhost_e2e, public ::testing::WithParamInterface<framing_case> {};

TEST_P(zebhost_answers, put_each_cards_coordinates_into_its_points_and_show_a_normal_state) {
    // The frozen time holds the cards in place. The server's state is read after zebhost has
    // ended, so moving cards could differ from what the points took earlier.
    START_SIM(sim, with({"--cards", "3", "--frozen-time", "10"}, GetParam().sim_args));
    // The third exchange ends the run; the 20 seconds are its limit. Status 0 below therefore says
    // that the exchanges were reached in time.
    auto host = start_zebhost(setup_for_cards(sim.port(), 3),
                              {"--exchanges", "3", "--seconds", "20", "--dump", "json"});
    ASSERT_EQ(host->wait_exit(patience), 0) << tail(host->stderr_text());

    const auto channel = dumped_channel_of(*host);
    const auto state = state_of(sim);
    ASSERT_TRUE(channel && state);
    EXPECT_GE(channel->answers, 3);
    expect_points_hold(*channel, state->cards);
    for (const auto &point : channel->points) {
        // Catches a point that was skipped in one answer or written twice in another, which the
        // final value alone would hide: 4 answers must give exactly 4 writes.
        EXPECT_EQ(point.writes, channel->answers) << "point " << point.appno << ": one write per answer";
    }
    ASSERT_EQ(channel->status.size(), 1u);
    EXPECT_EQ(channel->status[0].appno, 1);
    EXPECT_EQ(channel->status[0].value, 0) << "0 mirrors a task that communicates";
}

// The first case adds no option and takes the server's default framing. In the second the body for
// three cards is longer than 37 bytes, so the plug-in has to join several chunks before it can
// parse.
INSTANTIATE_TEST_SUITE_P(framings, zebhost_answers,
                         ::testing::Values(framing_case{"content_length", {}},
                                           framing_case{"chunked_in_37_byte_pieces", {"--chunked", "37"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(zebhost_e2e, prints_a_line_per_answer_on_stdout_without_a_dump) {
    START_SIM(sim, {"--cards", "2", "--frozen-time", "10"});
    auto host = start_zebhost(setup_for_cards(sim.port(), 2), {"--exchanges", "3", "--seconds", "20"});
    ASSERT_EQ(host->wait_exit(patience), 0) << tail(host->stderr_text());
    // The closing round that mirrors the link state may bring one answer more
    // from a fast server.
    const auto lines = nonblank_lines(host->stdout_text());
    ASSERT_GE(lines.size(), 3u) << host->stdout_text();
    ASSERT_LE(lines.size(), 4u) << host->stdout_text();
    // Matches a local time with milliseconds and an offset from UTC, then one blank. What follows
    // the match, time.suffix(), is the part of the line that can be compared as fixed text.
    const std::regex time_in_front(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch time;
        ASSERT_TRUE(std::regex_search(lines[i], time, time_in_front)) << lines[i];
        // rfind with position 0 is a "starts with" test. Two cards with x and y each make the 4
        // points, the line with index 0 has to be answer 1, and the coordinates after "x=" are
        // left unchecked.
        EXPECT_EQ(time.suffix().str().rfind("chan 1 answer " + std::to_string(i + 1) +
                                                ": 2 cards, 2 mapped, 4 points written; 101 x=",
                                            0),
                  0u)
            << lines[i];
    }
}

// ---- passes driven by the socket ---------------------------------------------------------

// Bound to loop_ms, each exchange would take two passes a second apart: 40 s.
TEST_F(zebhost_e2e, with_send_period_0_exchanges_are_not_held_to_loop_ms) {
    START_SIM(sim, {"--cards", "3"});
    host_setup setup = setup_for_cards(sim.port(), 3);
    // At two passes for an exchange and a second for a pass, the 10 seconds allowed would give
    // about 5 exchanges, so reaching 20 shows that the socket wakes the loop.
    setup.loop_ms = 1000;
    auto host = start_zebhost(setup, {"--exchanges", "20", "--seconds", "10", "--dump", "json"});
    ASSERT_EQ(host->wait_exit(patience), 0) << tail(host->stderr_text());
    const auto channel = dumped_channel_of(*host);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->answers, 20);
}

// With nothing to connect to there is no socket to wait on, only the cadence
// of a minute: the signals must end the wait.
TEST_F(zebhost_e2e, signals_cut_a_wait_of_loop_ms_short) {
    // Declared before the host and so destroyed after it: the port stays refused for as long as
    // zebhost tries it.
    const refused_port nobody;
    ASSERT_GT(nobody.port(), 0);
    host_setup setup = setup_for_cards(nobody.port(), 2);
    // Three times `patience`: a signal noticed only at the next pass would come after the waits
    // below have given up. The 600 seconds of the run likewise keep it from ending by itself.
    setup.loop_ms = 60000;
    auto host = start_zebhost(setup, {"--seconds", "600"});
    // Shows that the first attempt is over, so that the signals meet a zebhost that has started up
    // and has nothing left but the wait.
    ASSERT_TRUE(host->wait_for_stderr("cannot connect", patience)) << tail(host->stderr_text());

    ASSERT_TRUE(host->send_signal(SIGHUP));
    EXPECT_TRUE(host->wait_for_stderr("attributes re-read from the configuration", patience))
        << tail(host->stderr_text());
    EXPECT_EQ(host->signal_and_wait(SIGTERM, patience), 0) << tail(host->stderr_text());
}

// ---- faults of the server ----------------------------------------------------------------

struct fault_case {
    // Last part of the test's name; the options below are added to the two cards the test asks
    // for.
    const char *name;
    std::vector<std::string> sim_args;
    // The plug-in's line as zebhost shows it, and its level.
    std::string message;
    const char *level;
    // A monitor caption that the fault brings, or empty.
    std::string_view caption;
    // Whether the plug-in still takes the answers as complete 200 answers.
    bool counts_as_answer;
};

void PrintTo(const fault_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_server_faults : public zebhost_e2e, public ::testing::WithParamInterface<fault_case> {};

// Both kinds of fault end with status 1, but for different reasons: either the exchanges were
// reached without a value for any point, or they were not reached in the seconds given. The
// branches on counts_as_answer keep the two apart.
TEST_P(zebhost_server_faults, end_as_the_plugin_logs_them_with_no_point_written_and_zebhost_running_on) {
    const fault_case &c = GetParam();
    START_SIM(sim, with({"--cards", "2"}, c.sim_args));
    // Where the plug-in still counts the answers, three of them show that it
    // goes on after each; where it cannot, zebhost has to run out its seconds.
    const int exchanges = c.counts_as_answer ? 3 : 1;
    // Where answers count, 20 is a limit that the third exchange undercuts. Where they do not, the
    // run lasts all of its seconds, so 3 keeps the test short.
    const int seconds = c.counts_as_answer ? 20 : 3;
    // Taken before the process starts, so the measured time includes its start and cannot be
    // shorter than the run.
    const auto started = steady::now();
    auto host = start_zebhost(setup_for_cards(sim.port(), 2),
                              {"--exchanges", std::to_string(exchanges), "--seconds", std::to_string(seconds),
                               "--dump", "json", "--monitor"});

    ASSERT_TRUE(host->wait_for_stderr(c.message, patience)) << tail(host->stderr_text());
    const std::string line = line_with(host->stderr_text(), c.message);
    // Looks at the text in front of the message alone. The message itself may hold the word, as in
    // "parse_request error", and would otherwise satisfy the check at any level.
    EXPECT_TRUE(names_level(line, c.message, c.level)) << line;
    // Checked for this kind alone: with answers counted, the third exchange may end the run at any
    // moment, and the check would race with a proper exit.
    if (!c.counts_as_answer) {
        EXPECT_TRUE(host->running()) << "zebhost ended at the fault";
    }

    // The seconds of the run come on top of `patience`, giving 23 s or 40 s, so a run that uses
    // its full time is not taken for one that hangs.
    const auto status = host->wait_exit(patience + std::chrono::seconds(seconds));
    const auto elapsed = steady::now() - started;
    const std::string log = host->stderr_text();
    if (c.counts_as_answer) {
        // The answers came, but none wrote a point: the run did not do its job.
        EXPECT_EQ(status, 1) << "answers without a mapped point written\n" << tail(log);
        EXPECT_NE(log.find(" answers were taken and no mapped point got a value"), std::string::npos)
            << tail(log);
    } else {
        EXPECT_EQ(status, 1) << "--exchanges not reached in --seconds\n" << tail(log);
        // Rules out that zebhost gave up early with the same status 1: it has to go on until its
        // seconds are over.
        EXPECT_GE(elapsed, std::chrono::seconds(seconds));
    }
    if (!c.caption.empty()) {
        EXPECT_NE(log.find(c.caption), std::string::npos) << tail(log);
    }

    const auto channel = dumped_channel_of(*host);
    ASSERT_TRUE(channel);
    if (c.counts_as_answer) {
        EXPECT_GE(channel->taken, exchanges);
        // The wait above needed one such line; this asks for one from each exchange, so the
        // plug-in has to have met the fault again after the first answer.
        EXPECT_GE(count_of(log, c.message), static_cast<std::size_t>(exchanges)) << tail(log);
    } else {
        EXPECT_EQ(channel->taken, 0);
    }
    for (const auto &point : channel->points) {
        // The message reads *point.value, which is sound because GoogleTest evaluates it on
        // failure alone, and failure here means that there is a value.
        EXPECT_FALSE(point.value) << "point " << point.appno << " written with " << *point.value;
        EXPECT_EQ(point.writes, 0);
    }
}

// HTML and gzip bodies arrive as complete 200 answers and fail at the JSON parse, so they count as
// answers. The bad status, the HTTP/1.0 status line, which the plug-in reports as 400, and the
// answer too long for the buffer do not count.
INSTANTIATE_TEST_SUITE_P(
    kinds, zebhost_server_faults,
    ::testing::Values(fault_case{"status_500",
                                 {"--fail-status", "500:1"},
                                 "uwb1,chanNo=1,httpclient_UWB_m,parse_request error =500",
                                 "error",
                                 thrown_away_caption,
                                 false},
                      fault_case{"http10_status_line",
                                 {"--http10"},
                                 "uwb1,chanNo=1,httpclient_UWB_m,parse_request error =400",
                                 "error",
                                 thrown_away_caption,
                                 false},
                      fault_case{"html_instead_of_json",
                                 {"--garbage", "1"},
                                 "uwb1,chanNo=1,httpclient_UWB_m,son解析失败",
                                 "error",
                                 answer_caption,
                                 true},
                      fault_case{"gzip_body",
                                 {"--gzip"},
                                 "uwb1,chanNo=1,httpclient_UWB_m,son解析失败",
                                 "error",
                                 answer_caption,
                                 true},
                      fault_case{"answer_over_the_buffer",
                                 {"--oversize"},
                                 "uwb1,chanNo=1,httpclient_UWB_m,rxBuf is full,clear buf",
                                 "warn",
                                 {},
                                 false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(zebhost_e2e, answers_cut_mid_body_are_lost_and_later_ones_reach_the_points) {
    // With seed 1 the first answer is cut and the next three are whole.
    START_SIM(sim, {"--cards", "3", "--frozen-time", "10", "--close-mid-body", "0.5", "--seed", "1"});
    // The cut answer does not count towards the three exchanges, so zebhost has to connect again
    // and take the whole ones that follow.
    auto host = start_zebhost(setup_for_cards(sim.port(), 3),
                              {"--exchanges", "3", "--seconds", "20", "--dump", "json"});
    // The cut is a problem still active when the run ends, seconds later: the verdict fails.
    ASSERT_EQ(host->wait_exit(patience), 1) << tail(host->stderr_text());
    EXPECT_NE(host->stderr_text().find("ERROR chan 1: problem: closed mid-answer"), std::string::npos)
        << tail(host->stderr_text());

    const std::string sim_log = sim.log_text();
    // line_with returns the first match, the server's entry for the first request. If another
    // random sequence left that answer whole, this says so directly; the checks around it would
    // fail with less telling messages.
    EXPECT_NE(line_with(sim_log, "getStaticList").find("fault=close-mid-body"), std::string::npos)
        << "the seed no longer cuts the first answer:\n"
        << sim_log;
    EXPECT_NE(host->stderr_text().find(close_reset_line), std::string::npos) << tail(host->stderr_text());

    const auto channel = dumped_channel_of(*host);
    const auto state = state_of(sim);
    ASSERT_TRUE(channel && state);
    expect_points_hold(*channel, state->cards);
    for (const auto &point : channel->points) {
        EXPECT_GE(point.writes, 1);
        // With the first answer cut and three taken, the server has seen at least 4 requests while
        // a point has 3 writes. Equal numbers would mean that the cut answer had written values
        // too.
        EXPECT_LT(point.writes, state->requests) << "some answers gave no values";
    }
}

// ---- a re-read configuration -------------------------------------------------------------

TEST_F(zebhost_e2e, sighup_rereads_the_attributes_into_the_running_instance) {
    START_SIM(sim, {"--cards", "2", "--frozen-time", "10"});
    host_setup setup = setup_for_cards(sim.port(), 2);
    // A value other than the later 7, so the two config lines can be told apart in one log.
    setup.set("SendPeriod", 1);
    auto host = start_zebhost(setup, {"--seconds", "30", "--log-level", "debug"});
    const std::string config_line = "uwb1,chanNo=1, httpclient_UWB_m,config,设备(1),";
    // Has to come before the file is rewritten: otherwise zebhost might start on the new values
    // and the test would pass without a re-read. It also keeps SIGHUP from arriving before zebhost
    // handles it, when its default action ends the process.
    ASSERT_TRUE(host->wait_for_stderr(config_line + "SendPeriod = 1 s", patience))
        << tail(host->stderr_text());

    // set() replaces SendPeriod where it stands, so the file does not name it twice, and returns
    // the setup for the next call.
    setup.set("SendPeriod", 7).set("SendInterval", 55);
    // The file has to be complete before the signal goes out, since the signal is what makes
    // zebhost read it.
    ASSERT_TRUE(write_file(config_path(), setup.json()));
    ASSERT_TRUE(host->send_signal(SIGHUP));

    EXPECT_TRUE(host->wait_for_stderr(config_line + "SendInterval = 55 ms", patience))
        << tail(host->stderr_text());
    EXPECT_TRUE(host->wait_for_stderr(config_line + "SendPeriod = 7 s", patience))
        << tail(host->stderr_text());
    EXPECT_TRUE(host->running()) << tail(host->stderr_text());
    EXPECT_EQ(host->signal_and_wait(SIGTERM, patience), 0);
    // A reset with reason 2 logs no reset line of its own.
    EXPECT_EQ(host->stderr_text().find("protocol reset"), std::string::npos) << tail(host->stderr_text());
}

// ---- a server that goes away -------------------------------------------------------------

TEST_F(zebhost_e2e, server_that_stops_resets_the_channel_and_its_return_brings_values_again) {
    std::vector<std::string> sim_args{"--cards", "2", "--frozen-time", "10"};
    // Held by pointer, not by START_SIM, because this server has to end in the middle of the test
    // and not with its scope. The check for readiness is therefore written out.
    auto first = std::make_unique<sim_process>(sim_args);
    ASSERT_TRUE(first->ready()) << first->failure();
    const int port = first->port();
    // Requests a second apart keep uwb-sim from closing the connection itself.
    host_setup setup = setup_for_cards(port, 2);
    setup.set("SendPeriod", 1);
    auto host = start_zebhost(setup, {"--seconds", "30", "--dump", "json", "--monitor"});

    ASSERT_TRUE(host->wait_for_stderr(answer_caption, patience)) << tail(host->stderr_text());
    // Has to be fetched now, as nobody answers for this server once it has stopped. The positions
    // are compared with the second server's at the end.
    const auto before = state_of(*first);
    ASSERT_TRUE(before);
    // A reset already in the log would satisfy the wait after the stop at once, and the test would
    // prove nothing about the server going away.
    EXPECT_EQ(host->stderr_text().find(close_reset_line), std::string::npos)
        << "closed before the server stopped";
    EXPECT_EQ(first->signal_and_wait(SIGTERM, 5s), 0);
    first.reset();

    ASSERT_TRUE(host->wait_for_stderr(close_reset_line, patience)) << tail(host->stderr_text());
    EXPECT_TRUE(names_level(line_with(host->stderr_text(), close_reset_line), close_reset_line, "info"));
    EXPECT_TRUE(host->running());

    // The same port again, with the cards elsewhere; the port may take a moment.
    sim_args = {"--cards", "2", "--frozen-time", "20", "--port", std::to_string(port)};
    std::unique_ptr<sim_process> second;
    // Tries again every 100 ms for up to 10 s, with a new process each time, because a failed one
    // does not retry its port. If the last try fails too, the assertion after the loop shows its
    // reason.
    for (const auto until = steady::now() + 10s; steady::now() < until;) {
        second = std::make_unique<sim_process>(sim_args);
        if (second->ready()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(second->ready()) << second->failure();
    // Includes the answers of the first server, so growth alone proves new ones: with 5 shown by
    // now, the wait below ends at 7.
    const std::size_t shown = answers_shown(*host);
    ASSERT_TRUE(host->wait_for_stderr(
        [&](const std::string &log) { return count_of(log, answer_caption) >= shown + 2; }, patience))
        << tail(host->stderr_text());
    EXPECT_EQ(host->signal_and_wait(SIGTERM, patience), 0);

    const auto channel = dumped_channel_of(*host);
    const auto after = state_of(*second);
    ASSERT_TRUE(channel && after);
    ASSERT_EQ(after->cards.size(), before->cards.size());
    // Guards the next check: were the positions equal, points still holding the first server's
    // values would pass as freshly written.
    EXPECT_NE(after->cards[0].x, before->cards[0].x) << "the two servers must tell their answers apart";
    expect_points_hold(*channel, after->cards);
}

// ---- zebhost's exit statuses -------------------------------------------------------------

struct run_out_case {
    const char *name;
    std::vector<std::string> args;
    // The exit status expected. Running out of seconds is a failure only if exchanges were asked
    // for.
    int status;
};

void PrintTo(const run_out_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_seconds_run_out : public zebhost_e2e, public ::testing::WithParamInterface<run_out_case> {};

TEST_P(zebhost_seconds_run_out, with_nothing_listening_end_with_the_status_for_exchanges_reached_or_not) {
    const run_out_case &c = GetParam();
    const refused_port nobody;
    ASSERT_GT(nobody.port(), 0);
    const auto started = steady::now();
    // The case's options follow the common ones, so the run lasts one second in both cases and
    // differs only in whether --exchanges is given.
    auto host =
        start_zebhost(setup_for_cards(nobody.port(), 2), with({"--seconds", "1", "--dump", "json"}, c.args));
    EXPECT_EQ(host->wait_exit(patience), c.status) << tail(host->stderr_text());
    // A refused connection must not end the run early; zebhost has to use its whole second.
    EXPECT_GE(steady::now() - started, 1s);

    const auto channel = dumped_channel_of(*host);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->answers, 0);
    for (const auto &point : channel->points) EXPECT_FALSE(point.value);
    ASSERT_EQ(channel->status.size(), 1u);
    // The status point is written even though no answer ever came, while the telemetry points
    // above stay without a value.
    EXPECT_EQ(channel->status[0].value, 1) << "1 mirrors a task that does not communicate";
}

INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_seconds_run_out,
    ::testing::Values(run_out_case{"exchanges_asked_and_not_reached", {"--exchanges", "1"}, 1},
                      run_out_case{"no_exchanges_asked", {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Refusals of the plug-in path, the server address and a missing file are
// zebhost's own process tests; these are the files it cannot take at all.
enum class config_file { directory, text };

// `text` matters for config_file::text alone; a directory has no content to write.
struct bad_config_case {
    const char *name;
    config_file kind;
    std::string text;
};

void PrintTo(const bad_config_case &c, std::ostream *os) {
    *os << c.name;
}

class zebhost_bad_config : public zebhost_e2e, public ::testing::WithParamInterface<bad_config_case> {};

TEST_P(zebhost_bad_config, ends_with_status_2_and_one_line_naming_the_file) {
    const bad_config_case &c = GetParam();
    const std::string path = config_path();
    if (c.kind == config_file::directory) {
        // Something exists at the path but cannot be read as a file, which is a different failure
        // from a missing one.
        ASSERT_TRUE(std::filesystem::create_directory(path));
    } else {
        ASSERT_TRUE(write_file(path, c.text));
    }
    // Started directly, since start_zebhost would first write a valid configuration to this path.
    // The 5 seconds end the run even if zebhost should accept the file, and the status would then
    // show it.
    child_process host(zebhost_command(path, {"--seconds", "5"}));
    ASSERT_TRUE(host.started()) << host.failure();
    EXPECT_EQ(host.wait_exit(patience), 2) << tail(host.stderr_text());

    const auto lines = nonblank_lines(host.stderr_text());
    // Exactly one line: a second message about the same failure, or any start-up output before it,
    // fails the test.
    ASSERT_EQ(lines.size(), 1u) << host.stderr_text();
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    EXPECT_EQ(host.stdout_text(), "");
}

// The text stops inside an object within an array, so it begins like a real configuration and the
// parser notices the end too late to have a whole value.
INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_bad_config,
    ::testing::Values(bad_config_case{"unreadable_because_a_directory", config_file::directory, {}},
                      bad_config_case{"text_that_is_not_json", config_file::text,
                                      R"({"channels":[{"number":1,)"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
