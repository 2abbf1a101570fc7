// uwb-sim as the plug-in and the integration tests meet it: the real binary on loopback.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <regex>
#include <sstream>

#include "uwb_sim_harness.hpp"

namespace uwb_sim_test {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

json_ptr parse_json(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Starts uwb-sim; the test ends here if it does not listen.
#define START_SIM(name, ...)       \
    sim_process name(__VA_ARGS__); \
    ASSERT_TRUE(name.ready()) << name.failure()

std::string position_body(int port) {
    const wire_response r = round_trip(port, plugin_request(port));
    EXPECT_EQ(r.status(), 200) << r.raw.substr(0, 200);
    return r.body;
}

std::vector<card_text> positions_of(const std::vector<std::string> &args) {
    sim_process sim(args);
    EXPECT_TRUE(sim.ready()) << sim.failure();
    return sim.ready() ? cards_in(position_body(sim.port())) : std::vector<card_text>{};
}

// ---- the position answer ----------------------------------------------------------------

TEST(uwb_sim_answer, lists_the_requested_cards_with_ids_from_101_and_the_usual_members) {
    START_SIM(sim, {"--cards", "5", "--frozen-time", "3"});
    const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
    ASSERT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json;charset=UTF-8");
    const json_ptr root = parse_json(r.body);
    ASSERT_TRUE(root) << r.body;
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
    ASSERT_TRUE(cJSON_IsArray(result));
    ASSERT_EQ(cJSON_GetArraySize(result), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const cJSON *card = cJSON_GetArrayItem(result, i);
        for (const char *member :
             {"card_id", "x", "y", "card_type", "floor_id", "battery", "status", "timestamp"}) {
            ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(card, member))) << member;
        }
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(card, "card_id")->valueint, 101 + i);
    }
}

TEST(uwb_sim_answer, positions_depend_only_on_seed_and_time) {
    const auto base = positions_of({"--seed", "42", "--frozen-time", "12.5"});
    ASSERT_EQ(base.size(), 8u);
    EXPECT_EQ(positions_of({"--seed", "42", "--frozen-time", "12.5"}), base);
    EXPECT_NE(positions_of({"--seed", "43", "--frozen-time", "12.5"}), base);
    EXPECT_NE(positions_of({"--seed", "42", "--frozen-time", "13.5"}), base);
}

TEST(uwb_sim_answer, cards_move_at_walking_speed) {
    const auto before = positions_of({"--seed", "5", "--cards", "40", "--frozen-time", "100"});
    const auto after = positions_of({"--seed", "5", "--cards", "40", "--frozen-time", "101"});
    ASSERT_EQ(before.size(), 40u);
    ASSERT_EQ(after.size(), 40u);
    for (std::size_t i = 0; i < before.size(); ++i) {
        const double dx = std::stod(after[i].x) - std::stod(before[i].x);
        const double dy = std::stod(after[i].y) - std::stod(before[i].y);
        EXPECT_LT(std::hypot(dx, dy), 2.5) << "card " << before[i].card_id << " jumped";
    }
}

struct floor_case {
    std::string width, height, time;
};

TEST(uwb_sim_answer, positions_stay_on_the_floor_with_two_decimals) {
    const std::vector<floor_case> cases{
        {"60", "40", "0"}, {"60", "40", "777.7"}, {"5", "3", "100000"}, {"200", "1.5", "31.4"}};
    static const std::regex two_decimals(R"(\d+\.\d\d)");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width + " x " + c.height + " at " + c.time);
        const auto cards = positions_of({"--cards", "60", "--width", c.width, "--height", c.height,
                                         "--frozen-time", c.time, "--seed", "3"});
        ASSERT_EQ(cards.size(), 60u);
        for (const auto &card : cards) {
            EXPECT_TRUE(std::regex_match(card.x, two_decimals)) << card.x;
            EXPECT_TRUE(std::regex_match(card.y, two_decimals)) << card.y;
            EXPECT_GE(std::stod(card.x), 0.0);
            EXPECT_LE(std::stod(card.x), std::stod(c.width));
            EXPECT_GE(std::stod(card.y), 0.0);
            EXPECT_LE(std::stod(card.y), std::stod(c.height));
        }
    }
}

// ---- /state ----------------------------------------------------------------------------

json_ptr get_state(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    const auto res = client.Get("/state");
    if (!res || res->status != 200) return json_ptr(nullptr, cJSON_Delete);
    return parse_json(res->body);
}

TEST(uwb_sim_state, repeats_the_coordinates_of_the_last_answer_as_sent) {
    START_SIM(sim, {"--cards", "6"});
    position_body(sim.port());
    const std::string last = position_body(sim.port());
    httplib::Client client("127.0.0.1", sim.port());
    const auto res = client.Get("/state");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const json_ptr state = parse_json(res->body);
    ASSERT_TRUE(state) << res->body;
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(state.get(), "answers")->valueint, 2);
    const auto sent = cards_in(last);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(cards_in(res->body), sent);
}

TEST(uwb_sim_state, counts_only_answers_that_carried_cards_in_full) {
    const std::vector<std::vector<std::string>> faults{
        {"--fail-status", "500:1"}, {"--garbage", "1"}, {"--close-mid-body", "1"}};
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault[0]);
        START_SIM(sim, fault);
        round_trip(sim.port(), plugin_request(sim.port()));
        round_trip(sim.port(), plugin_request(sim.port()));
        const json_ptr state = get_state(sim.port());
        ASSERT_TRUE(state);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(state.get(), "answers")->valueint, 0);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(state.get(), "requests")->valueint, 2);
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(state.get(), "cards")), 0);
    }
}

// ---- routing, in both front ends ---------------------------------------------------------

struct route_case {
    std::string method, path;
    int status;
};

class uwb_sim_routing : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(uwb_sim_routing, answers_the_position_and_state_paths_only) {
    START_SIM(sim, GetParam());
    const std::string pos(position_path);
    const std::vector<route_case> cases{
        {"GET", pos, 200},         {"GET", pos + "?token=1", 200}, {"GET", "/state", 200}, {"GET", "/", 404},
        {"GET", pos + "X", 404},   {"GET", "/position_sdk", 404},  {"POST", pos, 405},     {"PUT", pos, 405},
        {"DELETE", "/state", 405}, {"GET", "/State", 404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const wire_response r = round_trip(sim.port(), simple_request(c.method, c.path));
        EXPECT_EQ(r.status(), c.status) << r.raw.substr(0, 200);
        EXPECT_TRUE(r.complete);
    }
}

INSTANTIATE_TEST_SUITE_P(front_ends, uwb_sim_routing,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--http10"}));

// ---- the wire format ---------------------------------------------------------------------

class uwb_sim_no_compression : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(uwb_sim_no_compression, body_is_plain_json_whatever_accept_encoding_says) {
    START_SIM(sim, with({"--cards", "30"}, GetParam()));
    for (const char *accepted : {"gzip,deflate", "gzip, deflate, br", "br", "*"}) {
        SCOPED_TRACE(accepted);
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port(), position_path, accepted));
        ASSERT_TRUE(r.complete) << r.raw.substr(0, 300);
        EXPECT_FALSE(r.header("Content-Encoding")) << *r.header("Content-Encoding");
        EXPECT_EQ(cards_in(r.body).size(), 30u);
        if (!r.chunked) {
            EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(framings, uwb_sim_no_compression,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--chunked", "64"},
                                           std::vector<std::string>{"--http10"}));

struct chunk_case {
    std::vector<std::string> args;
    std::size_t size;
};

TEST(uwb_sim_wire, chunked_body_goes_out_in_chunks_of_the_given_size) {
    const std::vector<chunk_case> cases{{{"--chunked", "1"}, 1},
                                        {{"--chunked", "100"}, 100},
                                        {{"--chunked", "1000000"}, 1000000},
                                        {{"--chunked", "50", "--http10"}, 50}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        START_SIM(sim, with({"--cards", "4"}, c.args));
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
        ASSERT_TRUE(r.complete) << r.raw.substr(0, 300);
        EXPECT_EQ(r.header("Transfer-Encoding").value_or(""), "chunked");
        EXPECT_FALSE(r.header("Content-Length"));
        ASSERT_FALSE(r.chunk_sizes.empty());
        for (std::size_t i = 0; i + 1 < r.chunk_sizes.size(); ++i) ASSERT_EQ(r.chunk_sizes[i], c.size) << i;
        EXPECT_LE(r.chunk_sizes.back(), c.size);
        EXPECT_EQ(cards_in(r.body).size(), 4u);
        EXPECT_TRUE(parse_json(r.body));
    }
}

TEST(uwb_sim_wire, gzip_flag_sends_a_gzip_body_that_inflates_to_the_answer) {
    for (const auto &framing : {std::vector<std::string>{}, std::vector<std::string>{"--chunked", "64"}}) {
        SCOPED_TRACE(framing.empty() ? "content-length" : "chunked");
        START_SIM(sim, with({"--gzip", "--cards", "10"}, framing));
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
        ASSERT_TRUE(r.complete) << r.raw.substr(0, 300);
        EXPECT_EQ(r.header("Content-Encoding").value_or(""), "gzip");
        ASSERT_GE(r.body.size(), 2u);
        EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(r.body[1]), 0x8b);
        const std::string plain = gunzip(r.body);
        EXPECT_TRUE(parse_json(plain)) << "inflated: " << plain.substr(0, 100);
        EXPECT_EQ(cards_in(plain).size(), 10u);
    }
}

TEST(uwb_sim_wire, http10_flag_answers_with_an_http10_status_line_and_closes) {
    START_SIM(sim, {"--http10", "--cards", "3"});
    const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
    EXPECT_TRUE(r.raw.starts_with("HTTP/1.0 200 OK\r\n")) << r.raw.substr(0, 100);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(cards_in(r.body).size(), 3u);
}

TEST(uwb_sim_wire, default_status_line_is_http11_and_the_connection_stays_open) {
    START_SIM(sim, {});
    const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
    EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 200 OK\r\n")) << r.raw.substr(0, 100);
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.closed);
}

TEST(uwb_sim_wire, oversize_body_is_valid_json_over_102400_bytes) {
    START_SIM(sim, {"--oversize"});
    const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
    ASSERT_TRUE(r.complete);
    EXPECT_GT(r.body.size(), 102400u);
    EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));
    EXPECT_TRUE(parse_json(r.body));
    EXPECT_GT(cards_in(r.body).size(), 8u);
}

TEST(uwb_sim_wire, close_mid_body_drops_the_connection_before_the_announced_body) {
    for (const auto &framing : {std::vector<std::string>{}, std::vector<std::string>{"--http10"},
                                std::vector<std::string>{"--chunked", "64"}}) {
        SCOPED_TRACE(framing.empty() ? "content-length" : framing[0]);
        START_SIM(sim, with({"--close-mid-body", "1"}, framing));
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
        EXPECT_EQ(r.status(), 200);
        EXPECT_TRUE(r.closed);
        EXPECT_FALSE(r.complete);
        EXPECT_GT(r.body.size(), 0u);
        if (const auto length = r.header("Content-Length")) {
            EXPECT_LT(r.body.size(), std::stoul(*length));
        }
    }
}

// Header and body go out in separate sends; with Nagle the second waits for the client's
// delayed ACK of the first, some 40 ms an exchange on loopback.
class uwb_sim_sockets : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(uwb_sim_sockets, sets_tcp_nodelay_on_every_accepted_connection) {
    START_SIM(sim, GetParam());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const int fd = connect_loopback(sim.port());
        ASSERT_GE(fd, 0);
        const server_end_option nodelay = server_end_tcp_option(sim.pid(), fd, TCP_NODELAY, 3s);
        const std::string request = plugin_request(sim.port());
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::close(fd);
        if (!nodelay.supported) GTEST_SKIP() << "cannot look into the server's sockets: " << nodelay.why;
        ASSERT_TRUE(nodelay.found) << nodelay.why;
        EXPECT_NE(nodelay.value, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(front_ends, uwb_sim_sockets,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--http10"}));

// ---- random faults -----------------------------------------------------------------------

std::vector<int> statuses(const std::vector<std::string> &args, int requests) {
    sim_process sim(args);
    EXPECT_TRUE(sim.ready()) << sim.failure();
    std::vector<int> seen;
    if (!sim.ready()) return seen;
    httplib::Client client("127.0.0.1", sim.port());
    client.set_read_timeout(5, 0);
    for (int i = 0; i < requests; ++i) {
        const auto res = client.Get(std::string(position_path));
        seen.push_back(res ? res->status : -1);
    }
    return seen;
}

TEST(uwb_sim_faults, fail_status_probability_one_always_and_zero_never_fails) {
    EXPECT_EQ(statuses({"--fail-status", "500:1"}, 6), std::vector<int>(6, 500));
    EXPECT_EQ(statuses({"--fail-status", "503:0"}, 6), std::vector<int>(6, 200));
}

TEST(uwb_sim_faults, random_faults_repeat_with_the_same_seed) {
    const auto first = statuses({"--fail-status", "500:0.5", "--seed", "9"}, 24);
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(statuses({"--fail-status", "500:0.5", "--seed", "9"}, 24), first);
    EXPECT_NE(std::count(first.begin(), first.end(), 500), 0);
    EXPECT_NE(std::count(first.begin(), first.end(), 200), 0);
    EXPECT_NE(statuses({"--fail-status", "500:0.5", "--seed", "10"}, 24), first);
}

TEST(uwb_sim_faults, fail_pattern_does_not_change_when_other_faults_are_on) {
    const auto alone = statuses({"--fail-status", "500:0.5", "--seed", "9"}, 24);
    const auto mixed = statuses({"--fail-status", "500:0.5", "--seed", "9", "--garbage", "0.5"}, 24);
    EXPECT_EQ(mixed, alone);
}

TEST(uwb_sim_faults, garbage_answers_200_with_a_body_that_is_not_json) {
    START_SIM(sim, {"--garbage", "1"});
    const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
    EXPECT_EQ(r.status(), 200);
    ASSERT_TRUE(r.complete);
    EXPECT_FALSE(r.body.empty());
    EXPECT_FALSE(parse_json(r.body)) << r.body;
}

TEST(uwb_sim_faults, delay_ms_holds_the_position_answer_back) {
    START_SIM(sim, {"--delay-ms", "300"});
    const auto start = std::chrono::steady_clock::now();
    const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
    EXPECT_TRUE(r.complete);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// ---- the process -------------------------------------------------------------------------

struct signal_case {
    int sig;
    std::vector<std::string> args;
};

TEST(uwb_sim_process, exits_zero_on_sigint_and_sigterm) {
    const std::vector<signal_case> cases{
        {SIGINT, {}}, {SIGTERM, {}}, {SIGINT, {"--http10"}}, {SIGTERM, {"--http10"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.args.empty() ? "" : " http10"));
        START_SIM(sim, c.args);
        round_trip(sim.port(), plugin_request(sim.port()));
        EXPECT_EQ(sim.signal_and_wait(c.sig, 3s), 0);
    }
}

TEST(uwb_sim_process, exits_zero_on_sigterm_while_a_client_holds_a_keep_alive_connection) {
    START_SIM(sim, {});
    httplib::Client client("127.0.0.1", sim.port());
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get(std::string(position_path)));
    EXPECT_EQ(sim.signal_and_wait(SIGTERM, 4s), 0);
}

TEST(uwb_sim_process, max_requests_exits_zero_after_that_many_position_answers) {
    for (const auto &front : {std::vector<std::string>{}, std::vector<std::string>{"--http10"}}) {
        SCOPED_TRACE(front.empty() ? "http/1.1" : "http/1.0");
        START_SIM(sim, with({"--max-requests", "3"}, front));
        EXPECT_EQ(round_trip(sim.port(), simple_request("GET", "/state")).status(), 200);
        EXPECT_EQ(round_trip(sim.port(), plugin_request(sim.port())).status(), 200);
        EXPECT_EQ(round_trip(sim.port(), plugin_request(sim.port())).status(), 200);
        EXPECT_TRUE(sim.running());
        const wire_response last = round_trip(sim.port(), plugin_request(sim.port()));
        EXPECT_EQ(last.status(), 200);
        EXPECT_TRUE(last.complete);
        EXPECT_EQ(sim.wait_exit(3s), 0);
    }
}

TEST(uwb_sim_process, logs_one_line_per_request_on_stderr) {
    START_SIM(sim, {"--garbage", "1"});
    round_trip(sim.port(), plugin_request(sim.port()));
    round_trip(sim.port(), simple_request("GET", "/nowhere"));
    round_trip(sim.port(), simple_request("GET", "/state"));
    ASSERT_EQ(sim.signal_and_wait(SIGTERM, 3s), 0);
    std::istringstream log(sim.log_text());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << sim.log_text();
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(stamp + "GET " + std::string(position_path) + R"( 200 \d+ fault=garbage)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(GET /nowhere 404 \d+)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + R"(GET /state 200 \d+)"))) << lines[2];
}

TEST(uwb_sim_process, refuses_bad_options_without_listening) {
    const std::vector<std::vector<std::string>> cases{
        {"--fail-status", "500"},    {"--fail-status", "500:1.5"},
        {"--fail-status", "99:0.5"}, {"--fail-status", "x:1"},
        {"--close-mid-body", "2"},   {"--garbage", "-0.1"},
        {"--chunked", "0"},          {"--cards", "0"},
        {"--width", "-1"},           {"--port", "70000"},
        {"--no-such-option"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const finished_run run = run_to_exit(args, 3s);
        ASSERT_TRUE(run.exit_status) << "still running";
        EXPECT_NE(*run.exit_status, 0);
        EXPECT_EQ(run.out.find("listening on"), std::string::npos);
    }
}

TEST(uwb_sim_process, busy_port_ends_with_an_error_instead_of_listening) {
    START_SIM(holder, {});
    for (const auto &front : {std::vector<std::string>{}, std::vector<std::string>{"--http10"}}) {
        SCOPED_TRACE(front.empty() ? "http/1.1" : "http/1.0");
        const finished_run run = run_to_exit(with({"--port", std::to_string(holder.port())}, front), 3s);
        ASSERT_TRUE(run.exit_status) << "still running";
        EXPECT_EQ(*run.exit_status, 1);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace uwb_sim_test
