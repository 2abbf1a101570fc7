// uwb-sim --replay as a process: a recording written by zebhost's own
// recorder (with a clock the test sets) served back over loopback, byte for
// byte, with its keep-alive, its cuts, its pace and its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/zebhost/recording/recorder.hpp"
#include "support/uwb_sim_harness.hpp"

namespace uwb_sim_test {
namespace {

using steady = std::chrono::steady_clock;

const std::string first_answer =
    "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nX-Site: as recorded\r\n\r\n{\"result\":[]}";
const std::string cut_answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"resu";
const std::string chunked_answer =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"res\r\n8\r\nult\":[]}\r\n0\r\n\r\n";

// A recording file in a directory of its own, written through the recorder.
class replay_serve : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/uwb_sim_replay_serve.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/site.ndjson";
        std::string error;
        rec = std::make_unique<zebhost::recorder>(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), path, nullptr,
            zebhost::recorder::clocks{[this] { return ms; },
                                      [] {
                                          return timespec{1734876543, 0};
                                      }});
        rec->start("zebhost test", {{1, "127.0.0.1:1"}});
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // One request and its answer in the pieces given, `gap_ms` apart, the first after `delay_ms`.
    void exchange_recorded(const std::vector<std::string> &pieces, int64_t delay_ms = 1, int64_t gap_ms = 1) {
        rec->sent(1, "GET / HTTP/1.1\r\n\r\n");
        ms += delay_ms;
        for (const std::string &p : pieces) {
            rec->received(1, p);
            ms += gap_ms;
        }
    }
    void finish() {
        ASSERT_TRUE(rec->flush());
        rec.reset();
    }

    std::string dir, path;
    int64_t ms = 0;
    std::unique_ptr<zebhost::recorder> rec;
};

TEST_F(replay_serve, answers_come_byte_for_byte_on_one_kept_connection_then_503) {
    rec->connected(1);
    exchange_recorded({first_answer.substr(0, 20), first_answer.substr(20)});
    exchange_recorded({chunked_answer});
    finish();
    sim_process sim({"--replay", path, "--replay-speed", "0"});
    ASSERT_TRUE(sim.ready()) << sim.failure();

    const int fd = connect_loopback(sim.port());
    ASSERT_GE(fd, 0);
    const wire_response one = exchange_on(fd, plugin_request(sim.port()));
    EXPECT_EQ(one.raw, first_answer);
    EXPECT_FALSE(one.closed) << "the recorded server kept the connection";
    const wire_response two = exchange_on(fd, plugin_request(sim.port()));
    EXPECT_EQ(two.raw, chunked_answer) << "the chunk framing as it was, not framed anew";
    const wire_response after = exchange_on(fd, plugin_request(sim.port()));
    EXPECT_EQ(after.status(), 503);
    EXPECT_NE(after.body.find("all 2 answers of the recording were served"), std::string::npos) << after.raw;
    ::close(fd);
    EXPECT_EQ(sim.signal_and_wait(SIGTERM, 5s), 0);
    EXPECT_NE(sim.log_text().find("replay: all 2 recorded answers served"), std::string::npos)
        << sim.log_text();
}

TEST_F(replay_serve, a_connection_the_server_cut_is_cut_there_and_the_next_answer_waits_on_a_new_one) {
    rec->connected(1);
    exchange_recorded({cut_answer});
    rec->closed(1, 0);
    rec->connected(1);
    exchange_recorded({first_answer});
    finish();
    sim_process sim({"--replay", path, "--replay-speed", "0"});
    ASSERT_TRUE(sim.ready()) << sim.failure();

    const int fd = connect_loopback(sim.port());
    ASSERT_GE(fd, 0);
    const wire_response cut = exchange_on(fd, plugin_request(sim.port()), 5s);
    EXPECT_EQ(cut.raw, cut_answer);
    EXPECT_TRUE(cut.closed) << "closed mid-answer, as recorded";
    EXPECT_FALSE(cut.complete);
    ::close(fd);
    const wire_response next = round_trip(sim.port(), plugin_request(sim.port()));
    EXPECT_EQ(next.raw, first_answer);
}

TEST_F(replay_serve, with_loop_the_first_answer_follows_the_last) {
    exchange_recorded({first_answer});
    exchange_recorded({chunked_answer});
    finish();
    sim_process sim({"--replay", path, "--replay-speed", "0", "--replay-loop"});
    ASSERT_TRUE(sim.ready()) << sim.failure();
    const std::vector<std::string> expected = {first_answer, chunked_answer, first_answer, chunked_answer};
    for (const std::string &want : expected)
        EXPECT_EQ(round_trip(sim.port(), plugin_request(sim.port())).raw, want);
}

// The recorded 600 ms from request to the answer's end, at speed 1 and 4.
// Never shorter than the recorded pace divided by the speed, however fast
// the machine; and from above, with margins a loaded machine stays within:
// at most four times the due 150 ms, and well under the speed-1 run of the
// same moment, so that a speed ignored (600 ms) or applied the wrong way
// (2400 ms) fails.
TEST_F(replay_serve, pieces_wait_their_recorded_delay_divided_by_the_speed) {
    exchange_recorded({first_answer.substr(0, 10), first_answer.substr(10)}, 200, 400);
    finish();
    std::chrono::milliseconds took[2]{};
    const char *speeds[2] = {"1", "4"};
    for (int i = 0; i < 2; ++i) {
        sim_process sim({"--replay", path, "--replay-speed", speeds[i]});
        ASSERT_TRUE(sim.ready()) << sim.failure();
        const auto asked = steady::now();
        // The replay keeps the connection open: no wait for its close.
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port()), 10s, 0ms);
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - asked);
        EXPECT_EQ(r.raw, first_answer) << "speed " << speeds[i];
    }
    EXPECT_GE(took[0], 600ms);
    EXPECT_GE(took[1], 150ms);
    EXPECT_LE(took[1], 600ms) << "speed 4";
    EXPECT_LT(took[1] * 4, took[0] * 3)
        << "speed 4 took " << took[1].count() << " ms, speed 1 " << took[0].count() << " ms";
}

TEST_F(replay_serve, a_file_it_cannot_use_ends_it_with_status_2_naming_the_line) {
    finish();
    {
        std::ofstream out(path, std::ios::app);
        out << "{\"ms\":5,\"channel\":1,\"direction\":\"rx\",\"bytes\":\"not base64!\"}\n";
    }
    const finished_run bad = run_to_exit({"--replay", path}, 10s);
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_NE(bad.err.find("cannot replay " + path + ": line 2: \"bytes\" is no base64"), std::string::npos)
        << bad.err;
    EXPECT_EQ(bad.out.find("listening"), std::string::npos) << "nothing listens";

    const finished_run missing = run_to_exit({"--replay", dir + "/none.ndjson"}, 10s);
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.err.find("none.ndjson: No such file"), std::string::npos) << missing.err;

    const finished_run mixed = run_to_exit({"--replay", path, "--fail-status", "503:1"}, 10s);
    EXPECT_EQ(mixed.exit_status, 2) << "faults of the simulator do not mix with a recording";
}

// The options a replay takes beside the recording, each at its last value
// taken next to its first refused; the simulator's own are refused.
struct replay_option_case {
    const char *name;
    std::vector<std::string> args;
    std::string refused = "";  // part of the message; empty: taken
};

void PrintTo(const replay_option_case &c, std::ostream *os) {
    *os << c.name;
}

const replay_option_case replay_option_cases[] = {
    {"a_port", {"--port", "0"}},
    {"an_address_to_bind", {"--bind", "127.0.0.1"}},
    {"a_request_count", {"--max-requests", "1"}},
    {"no_request_count", {"--max-requests", "0"}, "--max-requests: "},
    {"speed_zero_sends_at_once", {"--replay-speed", "0"}},
    {"a_negative_speed", {"--replay-speed", "-0.001"}, "--replay-speed: "},
    {"a_million_times_as_fast", {"--replay-speed", "1000000"}},
    {"more_than_a_million_times_as_fast", {"--replay-speed", "1000000.1"}, "--replay-speed: "},
    {"loop", {"--replay-loop"}},
    {"the_recorded_channel", {"--replay-channel", "1"}},
    {"a_channel_not_recorded", {"--replay-channel", "2"}, "holds no exchanges of channel 2, only of 1"},
    {"cards_of_the_simulator", {"--cards", "3"}, "excludes"},
    {"card_ids_of_the_simulator", {"--card-ids", "1"}, "excludes"},
    {"a_seed", {"--seed", "2"}, "excludes"},
    {"a_delay", {"--delay-ms", "0"}, "excludes"},
    {"frozen_time", {"--frozen-time", "0"}, "excludes"},
    {"chunks", {"--chunked", "8"}, "excludes"},
    {"gzip", {"--gzip"}, "excludes"},
    {"http10", {"--http10"}, "excludes"},
    {"garbage", {"--garbage", "0"}, "excludes"},
};

class replay_options : public replay_serve, public ::testing::WithParamInterface<replay_option_case> {};

TEST_P(replay_options, are_taken_or_refused_with_status_2) {
    exchange_recorded({first_answer});
    finish();
    std::vector<std::string> args = {"--replay", path};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    if (GetParam().refused.empty()) {
        sim_process sim(args);
        EXPECT_TRUE(sim.ready()) << sim.failure() << sim.log_text();
        return;
    }
    const finished_run run = run_to_exit(args, 10s);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out.find("listening"), std::string::npos) << "nothing listens";
    EXPECT_NE(run.err.find(GetParam().refused), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(cases, replay_options, ::testing::ValuesIn(replay_option_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --max-requests N ends the replay after its Nth answer, not before and
// not after.
TEST_F(replay_serve, max_requests_ends_it_after_that_many_answers) {
    exchange_recorded({first_answer});
    exchange_recorded({first_answer});
    exchange_recorded({first_answer});
    finish();
    sim_process sim({"--replay", path, "--replay-speed", "0", "--max-requests", "2"});
    ASSERT_TRUE(sim.ready()) << sim.failure();
    EXPECT_EQ(round_trip(sim.port(), plugin_request(sim.port()), 5s, 0ms).raw, first_answer);
    EXPECT_TRUE(sim.running()) << "ended after one answer of two";
    EXPECT_EQ(round_trip(sim.port(), plugin_request(sim.port()), 5s, 0ms).raw, first_answer);
    EXPECT_EQ(sim.wait_exit(5s), 0) << sim.log_text();
}

}  // namespace
}  // namespace uwb_sim_test
