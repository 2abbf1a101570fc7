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

#include "support/uwb_sim_harness.hpp"
#include "uwb_version.h"

namespace uwb_sim_test {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Gives an owning pointer that is null when cJSON cannot parse the text, so callers test the
// pointer itself. The text passes as a C string, so parsing stops at a NUL byte, and cJSON_Parse
// does not object to text that follows a complete value. A non-null result therefore means that
// the text begins with a JSON value.
json_ptr parse_json(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// Takes args by value, so the caller's list stays as it was and can be used for a second run. The
// extra options go after the base ones in their given order.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Starts uwb-sim; the test ends here if it does not listen.
#define START_SIM(name, ...)       \
    sim_process name(__VA_ARGS__); \
    ASSERT_TRUE(name.ready()) << name.failure()

// Returns the body even when the status check fails, as the check is an EXPECT. A fatal ASSERT
// returns without a value, so it would not compile in a function that returns a string. Tests that
// need a valid body check it themselves.
std::string position_body(int port) {
    const wire_response r = round_trip(port, plugin_request(port));
    EXPECT_EQ(r.status(), 200) << r.raw.substr(0, 200);
    return r.body;
}

// Starts a server for this call alone, asks it once and reads the cards as text, so two calls
// share no process state. If the server does not listen, the result is empty. Callers check the
// size first, because two empty lists would compare equal and indexing one would be undefined.
// START_SIM cannot be used here, since its ASSERT needs a void function.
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
    // The bound is the size asserted just above, so cJSON_GetArrayItem does not run past the
    // array. SCOPED_TRACE adds the index to a failure message.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const cJSON *card = cJSON_GetArrayItem(result, i);
        for (const char *member :
             {"card_id", "x", "y", "card_type", "floor_id", "battery", "status", "timestamp"}) {
            // cJSON_IsNumber is false for a null pointer, so a missing member and a member of
            // another type both fail here. The check is fatal because the card_id lookup below is
            // dereferenced without another test.
            ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(card, member))) << member;
        }
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(card, "card_id")->valueint, 101 + i);
    }
}

// Each call is a new process, so equal results show that neither the process nor the moment of
// starting it affects the positions. The two inequalities change one input at a time, first the
// seed and then the frozen time.
TEST(uwb_sim_answer, positions_depend_only_on_seed_and_time) {
    const auto base = positions_of({"--seed", "42", "--frozen-time", "12.5"});
    // Eight is the number of cards when --cards is not given. Checking it first keeps the equality
    // below from passing on two empty lists.
    ASSERT_EQ(base.size(), 8u);
    EXPECT_EQ(positions_of({"--seed", "42", "--frozen-time", "12.5"}), base);
    EXPECT_NE(positions_of({"--seed", "43", "--frozen-time", "12.5"}), base);
    EXPECT_NE(positions_of({"--seed", "42", "--frozen-time", "13.5"}), base);
}

// The two frozen times lie one second apart, so the distance between them is the speed per second.
// A card that goes from (1.00, 2.00) to (2.20, 3.60) has dx 1.2 and dy 1.6, which makes 2.0 and
// passes. The same seed and card count in both runs make index i the same card.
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

// The values are kept as text because they go onto the command line as written. The width and
// height are turned into numbers only for the bounds checks.
struct floor_case {
    std::string width, height, time;
};

TEST(uwb_sim_answer, positions_stay_on_the_floor_with_two_decimals) {
    // The cases cover the start of time, a fractional time, a small floor after a long time, and a
    // floor far wider than it is high. A path that drifts or overshoots its edge has the most
    // chance to show in the last two.
    const std::vector<floor_case> cases{
        {"60", "40", "0"}, {"60", "40", "777.7"}, {"5", "3", "100000"}, {"200", "1.5", "31.4"}};
    // regex_match must cover the whole text and the pattern has no sign, so "12.5", "12.500",
    // "-0.00" and a quoted "12.50" are all refused. The check is on the characters sent, which a
    // parsed number would no longer show.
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

// One value for --card-ids with the ids it must expand to, in the order of the answer.
struct card_ids_case {
    std::string list;
    std::vector<int> ids;
};

std::vector<int> ids_of(const std::vector<card_text> &cards) {
    std::vector<int> ids;
    for (const auto &c : cards) ids.push_back(c.card_id);
    return ids;
}

TEST(uwb_sim_answer, card_ids_sends_the_listed_ids_in_order) {
    // In "-3--1,5" the first dash is a sign, the second separates the range and the third is a
    // sign again, which gives -3, -2, -1 and 5. Repeats stay, as in "5,5". The range that ends at
    // 2147483647 needs an end test that does not step an int past its maximum. The smallest id is
    // written as a subtraction because 2147483648 is not an int literal.
    const std::vector<card_ids_case> cases{
        {"7", {7}},
        {"101-103", {101, 102, 103}},
        {"-3--1,5", {-3, -2, -1, 5}},
        {" 200 , 100-101", {200, 100, 101}},
        {"5,5", {5, 5}},
        {"0", {0}},
        {"2147483647,-2147483648", {2147483647, -2147483647 - 1}},
        {"2147483646-2147483647", {2147483646, 2147483647}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        START_SIM(sim, {"--card-ids", c.list});
        // The position request has to come before /state, which repeats the cards of the last
        // answer. The ids are then compared in both places, so a list that is expanded correctly
        // but reported in another order would fail.
        const std::string body = position_body(sim.port());
        EXPECT_TRUE(parse_json(body)) << body;
        EXPECT_EQ(ids_of(cards_in(body)), c.ids) << body;
        const auto state = round_trip(sim.port(), simple_request("GET", "/state"));
        EXPECT_EQ(ids_of(cards_in(state.body)), c.ids) << state.body;
    }
}

// The path of a card depends on its place in the list and not on its id. The id 900 stands first,
// so it must have the coordinates that card 101 has in the plain run. Both runs use the default
// seed and the same frozen time.
TEST(uwb_sim_answer, card_ids_keep_the_paths_of_the_cards_in_their_places) {
    const auto plain = positions_of({"--frozen-time", "9", "--cards", "3"});
    const auto listed = positions_of({"--frozen-time", "9", "--card-ids", "900,-1,55"});
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(listed.size(), 3u);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(listed[i].x, plain[i].x) << i;
        EXPECT_EQ(listed[i].y, plain[i].y) << i;
    }
}

// ---- /state ----------------------------------------------------------------------------

json_ptr get_state(int port) {
    httplib::Client client("127.0.0.1", port);
    // With a limit of five seconds, a server that accepts but does not answer gives a failed
    // result instead of blocking the test run.
    client.set_read_timeout(5, 0);
    const auto res = client.Get("/state");
    // A failed request, another status and an unparsable body all end as a null pointer, so one
    // ASSERT_TRUE in the caller covers the three. unique_ptr does not call its deleter on null.
    if (!res || res->status != 200) return json_ptr(nullptr, cJSON_Delete);
    return parse_json(res->body);
}

TEST(uwb_sim_state, repeats_the_coordinates_of_the_last_answer_as_sent) {
    START_SIM(sim, {"--cards", "6"});
    // This first answer is thrown away on purpose. It makes the expected count 2 and gives /state
    // an older answer that it must have replaced. The clock is not frozen here, so the coordinates
    // can differ between the two answers.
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
    // Coordinates are compared as the text that was sent. A /state that worked out the positions
    // anew at its own time, or printed the numbers in another format, would not match.
    EXPECT_EQ(cards_in(res->body), sent);
}

TEST(uwb_sim_state, counts_only_answers_that_carried_cards_in_full) {
    // Probability 1 makes the fault hit both requests. --quoted-coords is in the list although its
    // body is whole and valid JSON, because an answer with coordinates as strings does not count
    // either.
    const std::vector<std::vector<std::string>> faults{{"--fail-status", "500:1"},
                                                       {"--garbage", "1"},
                                                       {"--close-mid-body", "1"},
                                                       {"--chunked-half", "1"},
                                                       {"--quoted-coords", "1"}};
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault[0]);
        START_SIM(sim, fault);
        round_trip(sim.port(), plugin_request(sim.port()));
        round_trip(sim.port(), plugin_request(sim.port()));
        const json_ptr state = get_state(sim.port());
        ASSERT_TRUE(state);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(state.get(), "answers")->valueint, 0);
        // Both position requests are counted in spite of the faults, while the /state request that
        // reads the counter is not, or this would be 3.
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(state.get(), "requests")->valueint, 2);
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(state.get(), "cards")), 0);
    }
}

// ---- --answer-file -----------------------------------------------------------------------

// A file that lives as long as the test.
class answer_file {
public:
    // Writes the content by its length, so bytes after a NUL reach the file as well. If the file
    // cannot be created, nothing is written here, and the failure shows up when a server is
    // started with the path.
    explicit answer_file(std::string_view content) {
        char name[] = "/tmp/uwb_sim_answer_XXXXXX";
        // mkstemp creates the file and replaces the X characters in place, so the name must be a
        // writable array and is copied to path_ only after the call.
        const int fd = ::mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            const ssize_t n = ::write(fd, content.data(), content.size());
            EXPECT_EQ(n, static_cast<ssize_t>(content.size()));
            ::close(fd);
        }
    }
    ~answer_file() { ::unlink(path_.c_str()); }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // file from under the other.
    answer_file(const answer_file &) = delete;
    answer_file &operator=(const answer_file &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A file body with what /state must report for it. An empty state_cards means that the file yields
// no cards, whether because it is not JSON, has no result member or has an empty list.
struct answer_file_case {
    std::string name;
    // A std::string and not a character pointer, so that a NUL byte can be part of the content.
    std::string content;
    // /state's cards, as cards_in reads them.
    std::vector<card_text> state_cards;
};

const std::vector<answer_file_case> &answer_file_cases() {
    // The last case gives its length because a plain literal would end at the NUL: 13 bytes of
    // JSON, the NUL, a carriage return and a line feed make 16. In the string case the expected
    // coordinates keep their quotes, so "1.50" as a string is not taken for the number 1.50.
    static const std::vector<answer_file_case> cases{
        {"two cards",
         R"({"result":[{"card_id":101,"x":1.5,"y":2.25},{"card_id":-7,"x":0,"y":-3}]})",
         {{101, "1.5", "2.25"}, {-7, "0", "-3"}}},
        {"string coordinates",
         R"({"result":[{"card_id":101,"x":"1.50","y":"2"}]})",
         {{101, "\"1.50\"", "\"2\""}}},
        {"not json", "<html>busy</html>", {}},
        {"no result", R"({"code":0,"data":[]})", {}},
        {"empty", "", {}},
        {"nul byte and a line break", std::string("{\"result\":[]}\0\r\n", 16), {}},
    };
    return cases;
}

// Extra options with the framing they must produce. chunked is the expectation that is checked
// against the answer and does not itself set an option.
struct file_framing {
    std::vector<std::string> args;
    bool chunked;
};

TEST(uwb_sim_answer_file, serves_the_file_byte_for_byte_in_every_framing) {
    // The last pair asks for chunks together with --http10 and expects them, so the HTTP/1.0 front
    // end does not fall back to a plain length.
    const std::vector<file_framing> framings{{{}, false},
                                             {{"--chunked", "7"}, true},
                                             {{"--http10"}, false},
                                             {{"--http10", "--chunked", "3"}, true}};
    for (const auto &c : answer_file_cases()) {
        // Declared before the servers, so it is destroyed after each of them and the file exists
        // for as long as one may read it.
        const answer_file file(c.content);
        for (const auto &framing : framings) {
            // Only the first option goes into the label, so the two --http10 framings would look
            // alike without the " chunked" ending.
            SCOPED_TRACE(c.name + " with" + (framing.args.empty() ? " no options" : " " + framing.args[0]) +
                         (framing.chunked ? " chunked" : ""));
            START_SIM(sim, with({"--answer-file", file.path()}, framing.args));
            // The second request shows that the file is served again from its first byte and is
            // not used up by the first answer.
            for (int i = 0; i < 2; ++i) {
                const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
                EXPECT_EQ(r.status(), 200);
                // Fatal, because comparing the body of an answer that was cut short would only
                // repeat the same failure in a less clear form.
                ASSERT_TRUE(r.complete) << r.raw.substr(0, 300);
                EXPECT_EQ(r.chunked, framing.chunked);
                if (!r.chunked) {
                    // The length counts bytes of the file, so the empty file must announce 0 and
                    // the one with the NUL byte 16. A chunked answer is left out, as its framing
                    // carries the size.
                    EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(c.content.size()));
                }
                EXPECT_EQ(r.body, c.content);
            }
        }
    }
}

// File answers count even when the content is not JSON or is empty, so the number is 2 for each
// case. This differs from --garbage, whose answers leave the count at 0.
TEST(uwb_sim_answer_file, state_counts_the_answers_and_gives_the_cards_of_the_file) {
    for (const auto &c : answer_file_cases()) {
        SCOPED_TRACE(c.name);
        const answer_file file(c.content);
        START_SIM(sim, {"--answer-file", file.path()});
        round_trip(sim.port(), plugin_request(sim.port()));
        round_trip(sim.port(), plugin_request(sim.port()));
        const json_ptr state = get_state(sim.port());
        ASSERT_TRUE(state);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(state.get(), "answers")->valueint, 2);
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(state.get(), "cards")),
                  static_cast<int>(c.state_cards.size()));
        // cards_in reads text, so the parsed state is printed again before the comparison. cJSON
        // allocates that text for the caller, and the matching cJSON_free has to release it.
        const std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(state.get()),
                                                                cJSON_free);
        EXPECT_EQ(cards_in(text.get()), c.state_cards) << text.get();
    }
}

// The body is compared as a whole string, since a missing member must be absent and not appear as
// null or 0. The bare 7 is no object and drops out of the list. CARD_ID, X and Y are found in
// spite of their case and come back in lower case.
TEST(uwb_sim_answer_file, state_leaves_out_members_the_file_lacks) {
    const answer_file file(R"({"result":[{"card_id":5},{"x":1,"y":2},7,{"CARD_ID":6,"X":3,"Y":4}]})");
    START_SIM(sim, {"--answer-file", file.path()});
    round_trip(sim.port(), plugin_request(sim.port()));
    const wire_response state = round_trip(sim.port(), simple_request("GET", "/state"));
    EXPECT_EQ(state.body, R"({"answers":1,"requests":1,"cards":[{"card_id":5},{"x":1,"y":2},)"
                          R"({"card_id":6,"x":3,"y":4}]})");
}

TEST(uwb_sim_answer_file, gzip_and_faults_apply_to_the_file_as_to_any_body) {
    const std::string content = R"({"result":[{"card_id":101,"x":1.5,"y":2.25}]})";
    const answer_file file(content);
    {
        // Each block ends its server before the next one starts, while the file stays in place for
        // all three.
        START_SIM(sim, {"--answer-file", file.path(), "--gzip"});
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.header("Content-Encoding").value_or(""), "gzip");
        EXPECT_EQ(gunzip(r.body), content);
    }
    {
        START_SIM(sim, {"--answer-file", file.path(), "--close-mid-body", "1"});
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
        EXPECT_TRUE(r.closed);
        EXPECT_FALSE(r.complete);
        // The content is 45 bytes long, and integer division makes the half 22. The client must
        // therefore get exactly the text up to and including the colon after "card_id".
        EXPECT_EQ(r.body, content.substr(0, content.size() / 2));
    }
    {
        // The status fault takes precedence over serving the file with 200, so only the status is
        // checked here.
        START_SIM(sim, {"--answer-file", file.path(), "--fail-status", "503:1"});
        EXPECT_EQ(round_trip(sim.port(), plugin_request(sim.port())).status(), 503);
    }
}

// ---- routing, in both front ends ---------------------------------------------------------

struct route_case {
    // A request line in two parts with the status it must get.
    std::string method, path;
    int status;
};

// The parameter is the list of options for the server. An empty list selects the default front end
// and --http10 the other, and both must route in the same way.
class uwb_sim_routing : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(uwb_sim_routing, answers_the_position_and_state_paths_only) {
    START_SIM(sim, GetParam());
    const std::string pos(position_path);
    // A query string does not affect the match, but the path itself must fit exactly, including
    // its case, so "/State" and a path with an extra X give 404. A known path with the wrong
    // method gives 405 instead.
    const std::vector<route_case> cases{
        {"GET", pos, 200},         {"GET", pos + "?token=1", 200}, {"GET", "/state", 200}, {"GET", "/", 404},
        {"GET", pos + "X", 404},   {"GET", "/position_sdk", 404},  {"POST", pos, 405},     {"PUT", pos, 405},
        {"DELETE", "/state", 405}, {"GET", "/State", 404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const wire_response r = round_trip(sim.port(), simple_request(c.method, c.path));
        EXPECT_EQ(r.status(), c.status) << r.raw.substr(0, 200);
        // The refusals are checked for completeness too, so a 404 or 405 must carry correct
        // framing and not just a status line.
        EXPECT_TRUE(r.complete);
    }
}

INSTANTIATE_TEST_SUITE_P(front_ends, uwb_sim_routing,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--http10"}));

// ---- the wire format ---------------------------------------------------------------------

class uwb_sim_no_compression : public ::testing::TestWithParam<std::vector<std::string>> {};

// Compression depends on the --gzip option alone. A server library that honours Accept-Encoding by
// itself would fail here, as each value in the list offers the client's consent to some encoding.
TEST_P(uwb_sim_no_compression, body_is_plain_json_whatever_accept_encoding_says) {
    START_SIM(sim, with({"--cards", "30"}, GetParam()));
    for (const char *accepted : {"gzip,deflate", "gzip, deflate, br", "br", "*"}) {
        SCOPED_TRACE(accepted);
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port(), position_path, accepted));
        ASSERT_TRUE(r.complete) << r.raw.substr(0, 300);
        // The header is dereferenced only to build the failure message. GoogleTest evaluates the
        // streamed part only when the check fails, and then the header is present.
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

// Options with the chunk size they ask for. The test's label reads args[1] as that size, so
// --chunked and its number must stay at the front.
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
        // The last chunk is left to the check below, since it may be shorter: a body of 250 bytes
        // in chunks of 100 goes out as 100, 100 and 50. With a size of 1000000 the body fits one
        // chunk and this loop has nothing to compare. Writing i + 1 on the left avoids an unsigned
        // subtraction.
        for (std::size_t i = 0; i + 1 < r.chunk_sizes.size(); ++i) ASSERT_EQ(r.chunk_sizes[i], c.size) << i;
        EXPECT_LE(r.chunk_sizes.back(), c.size);
        EXPECT_EQ(cards_in(r.body).size(), 4u);
        EXPECT_TRUE(parse_json(r.body));
    }
}

TEST(uwb_sim_wire, gzip_flag_sends_a_gzip_body_that_inflates_to_the_answer) {
    // Compression happens before framing, so the same body must inflate from a plain length and
    // from chunks joined together.
    for (const auto &framing : {std::vector<std::string>{}, std::vector<std::string>{"--chunked", "64"}}) {
        SCOPED_TRACE(framing.empty() ? "content-length" : "chunked");
        START_SIM(sim, with({"--gzip", "--cards", "10"}, framing));
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
        ASSERT_TRUE(r.complete) << r.raw.substr(0, 300);
        EXPECT_EQ(r.header("Content-Encoding").value_or(""), "gzip");
        // Fatal, because the next two lines index the first two bytes.
        ASSERT_GE(r.body.size(), 2u);
        // The gzip format starts with these two bytes. A zlib or raw deflate stream would not,
        // although it also counts as "deflate" to some clients. The casts keep 0x8b from comparing
        // as a negative char.
        EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(r.body[1]), 0x8b);
        const std::string plain = gunzip(r.body);
        EXPECT_TRUE(parse_json(plain)) << "inflated: " << plain.substr(0, 100);
        EXPECT_EQ(cards_in(plain).size(), 10u);
    }
}

// The version is read from the raw bytes, because a parsed response could hide it. The connection
// must end after the answer although the body is complete.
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

// Checking for more than 8 cards, the default number, shows that the size comes with additional
// cards. Parsing the body shows that it was not filled up to the size with arbitrary bytes.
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
        // Some of the body has to arrive, so the cut falls inside the body and not between the
        // header and the body.
        EXPECT_GT(r.body.size(), 0u);
        // A chunked answer has no Content-Length, so for that framing the missing end is shown by
        // r.complete alone. For the others the announced length must exceed what arrived.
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
    // Two connections in turn, so an option set only on the first accepted socket would be
    // noticed.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const int fd = connect_loopback(sim.port());
        ASSERT_GE(fd, 0);
        // The option is read from the server's end of this connection, found through the server's
        // process id and the client's descriptor. That has to happen while fd is open. No request
        // has been sent yet, so the setting cannot depend on one.
        const server_end_option nodelay = server_end_tcp_option(sim.pid(), fd, TCP_NODELAY, 3s);
        const std::string request = plugin_request(sim.port());
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::close(fd);
        // Skipping and failing both leave the test body, so they come after the socket has been
        // closed and no descriptor leaks. A platform that does not permit the lookup gives a skip
        // and not a failure.
        if (!nodelay.supported) GTEST_SKIP() << "cannot look into the server's sockets: " << nodelay.why;
        ASSERT_TRUE(nodelay.found) << nodelay.why;
        EXPECT_NE(nodelay.value, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(front_ends, uwb_sim_sockets,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--http10"}));

// ---- random faults -----------------------------------------------------------------------

std::vector<int> statuses(const std::vector<std::string> &args, int requests) {
    // Sends the requests one after another to a single server, so the result is a sequence whose
    // order belongs to the seed. A server that does not start gives an empty list, which callers
    // exclude by its size or by comparing with a full list.
    sim_process sim(args);
    EXPECT_TRUE(sim.ready()) << sim.failure();
    std::vector<int> seen;
    if (!sim.ready()) return seen;
    httplib::Client client("127.0.0.1", sim.port());
    client.set_read_timeout(5, 0);
    for (int i = 0; i < requests; ++i) {
        const auto res = client.Get(std::string(position_path));
        // A request without any response is recorded as -1, which keeps each entry at the index of
        // its request.
        seen.push_back(res ? res->status : -1);
    }
    return seen;
}

TEST(uwb_sim_faults, fail_status_probability_one_always_and_zero_never_fails) {
    // The parentheses matter: they build six elements of the value 500, while braces would build a
    // list of the two numbers 6 and 500.
    EXPECT_EQ(statuses({"--fail-status", "500:1"}, 6), std::vector<int>(6, 500));
    EXPECT_EQ(statuses({"--fail-status", "503:0"}, 6), std::vector<int>(6, 200));
}

// The size check rules out two empty lists that match. Both 500 and 200 must occur in the first
// run, since a constant sequence would repeat without showing that the seed is used.
TEST(uwb_sim_faults, random_faults_repeat_with_the_same_seed) {
    const auto first = statuses({"--fail-status", "500:0.5", "--seed", "9"}, 24);
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(statuses({"--fail-status", "500:0.5", "--seed", "9"}, 24), first);
    EXPECT_NE(std::count(first.begin(), first.end(), 500), 0);
    EXPECT_NE(std::count(first.begin(), first.end(), 200), 0);
    EXPECT_NE(statuses({"--fail-status", "500:0.5", "--seed", "10"}, 24), first);
}

// Switching on --garbage must not use up random numbers that --fail-status would have drawn, or
// the failures would move to other requests. A garbage answer itself has status 200, so it does
// not disturb the comparison.
TEST(uwb_sim_faults, fail_pattern_does_not_change_when_other_faults_are_on) {
    const auto alone = statuses({"--fail-status", "500:0.5", "--seed", "9"}, 24);
    const auto mixed = statuses({"--fail-status", "500:0.5", "--seed", "9", "--garbage", "0.5"}, 24);
    EXPECT_EQ(mixed, alone);
}

TEST(uwb_sim_faults, quoted_coords_sends_the_same_coordinates_as_json_strings) {
    const std::vector<std::string> args{"--seed", "4", "--frozen-time", "20", "--cards", "5"};
    // The plain run supplies the expected text and uses the same seed, time and card count. The
    // strings must then hold the same characters, with trailing zeros kept.
    const auto plain = positions_of(args);
    START_SIM(sim, with(args, {"--quoted-coords", "1"}));
    const std::string body = position_body(sim.port());
    const json_ptr root = parse_json(body);
    ASSERT_TRUE(root) << body;
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
    ASSERT_EQ(cJSON_GetArraySize(result), 5);
    ASSERT_EQ(plain.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const cJSON *card = cJSON_GetArrayItem(result, i);
        // Only the coordinates become strings; the id stays a number.
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(card, "card_id")));
        const cJSON *x = cJSON_GetObjectItemCaseSensitive(card, "x");
        const cJSON *y = cJSON_GetObjectItemCaseSensitive(card, "y");
        ASSERT_TRUE(cJSON_IsString(x));
        ASSERT_TRUE(cJSON_IsString(y));
        EXPECT_EQ(x->valuestring, plain[static_cast<std::size_t>(i)].x);
        EXPECT_EQ(y->valuestring, plain[static_cast<std::size_t>(i)].y);
    }
}

struct chunked_half_case {
    // Options added to --answer-file and --chunked-half; an empty list leaves the chunk size to
    // the server.
    std::vector<std::string> args;
    // Of the 100-byte file: the chunks that arrive.
    std::vector<std::size_t> chunks;
};

TEST(uwb_sim_faults, chunked_half_closes_after_half_of_the_chunks_without_the_last_one) {
    // The spaces bring the content to a round 100 bytes and are still valid after a JSON value.
    // The expected chunk lists below are worked out from this size, so the assertion guards them
    // against an edit of the text.
    const std::string content =
        R"({"result":[{"card_id":101,"x":1.5,"y":2.25},{"card_id":102,"x":3,"y":4}]})" + std::string(27, ' ');
    ASSERT_EQ(content.size(), 100u);
    const answer_file file(content);
    // With a size of 30, the 100 bytes make four chunks of 30, 30, 30 and 10, of which two arrive.
    // With 60 there are two chunks and one arrives. With 1000 there is one, and half of one counts
    // as one. Without a size, 100 divided by 13 rounds up to eight chunks, so four arrive.
    const std::vector<chunked_half_case> cases{
        // Without --chunked the body goes in 8 chunks of 13 bytes.
        {{}, {13, 13, 13, 13}},
        {{"--chunked", "10"}, {10, 10, 10, 10, 10}},
        {{"--chunked", "30"}, {30, 30}},
        {{"--chunked", "60"}, {60}},
        // A single chunk arrives whole; the chunk that ends the body never does.
        {{"--chunked", "1000"}, {100}},
        {{"--http10"}, {13, 13, 13, 13}},
        {{"--http10", "--chunked", "30"}, {30, 30}},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown);
        START_SIM(sim, with({"--answer-file", file.path(), "--chunked-half", "1"}, c.args));
        const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.header("Transfer-Encoding").value_or(""), "chunked");
        EXPECT_FALSE(r.header("Content-Length"));
        EXPECT_TRUE(r.closed);
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.chunk_sizes, c.chunks);
        // The sizes add up to the length of the prefix that must have arrived: four chunks of 13
        // give the first 52 bytes, two of 30 the first 60.
        std::size_t sent = 0;
        for (const std::size_t size : c.chunks) sent += size;
        EXPECT_EQ(r.body, content.substr(0, sent));
    }
}

// What a client sees of one answer: status, framing, whether it was cut, what the body is.
std::string outcome(const wire_response &r) {
    // The order of these words is fixed, because the patterns in the mixed-fault test rely on it.
    // A garbage body cut at half its length reads "200 cut html", and quoted coordinates in a
    // whole answer read "200 quoted json".
    std::string seen = std::to_string(r.status());
    if (r.chunked) seen += " chunked";
    // An answer counts as cut only if the connection has closed. One that is merely late stays
    // incomplete without this word.
    if (!r.complete && r.closed) seen += " cut";
    if (r.body.starts_with("<html>")) seen += " html";
    if (r.body.find("\"x\":\"") != std::string::npos) seen += " quoted";
    // Only complete bodies are parsed, so "cut" and "json" do not occur together.
    if (r.complete && parse_json(r.body)) seen += " json";
    return seen;
}

std::vector<std::string> outcomes_with_all_faults(const std::string &seed, int requests) {
    // The clock is not frozen, so the coordinates may differ between runs. That does not disturb
    // the comparison, as an outcome does not contain them.
    sim_process sim({"--seed", seed, "--cards", "3", "--fail-status", "503:0.2", "--garbage", "0.2",
                     "--close-mid-body", "0.2", "--chunked-half", "0.2", "--quoted-coords", "0.2"});
    EXPECT_TRUE(sim.ready()) << sim.failure();
    std::vector<std::string> seen;
    // Testing ready() in the loop condition leaves the list empty if the server did not start, and
    // the size check in the test then stops it.
    for (int i = 0; sim.ready() && i < requests; ++i) {
        seen.push_back(outcome(round_trip(sim.port(), plugin_request(sim.port()), 5s, 0ms)));
    }
    return seen;
}

std::size_t count_with(const std::vector<std::string> &outcomes, const std::regex &pattern) {
    // regex_search finds a pattern anywhere in an outcome, so a pattern that must fit the start or
    // the whole needs its own ^ and $.
    return static_cast<std::size_t>(
        std::count_if(outcomes.begin(), outcomes.end(),
                      [&](const std::string &o) { return std::regex_search(o, pattern); }));
}

TEST(uwb_sim_faults, all_faults_mix_in_one_run_and_repeat_with_the_seed) {
    const auto first = outcomes_with_all_faults("7", 40);
    ASSERT_EQ(first.size(), 40u);
    EXPECT_EQ(outcomes_with_all_faults("7", 40), first);
    EXPECT_NE(outcomes_with_all_faults("8", 40), first);
    std::string all;
    // The joined outcomes go into the trace, so when one of the counts below is zero the message
    // shows the whole sequence.
    for (const auto &o : first) all += o + "\n";
    SCOPED_TRACE(all);
    // Both anchors are needed, as "200 quoted json" also ends in json but carries a fault.
    EXPECT_GT(count_with(first, std::regex("^200 json$")), 0u) << "no clean answer";
    EXPECT_GT(count_with(first, std::regex("^503")), 0u) << "fail-status";
    EXPECT_GT(count_with(first, std::regex("html")), 0u) << "garbage";
    // "cut" must follow the status directly, which separates this fault from the chunked one,
    // where "chunked" stands between them.
    EXPECT_GT(count_with(first, std::regex("^\\d+ cut")), 0u) << "close-mid-body";
    EXPECT_GT(count_with(first, std::regex("chunked cut")), 0u) << "chunked-half";
    EXPECT_GT(count_with(first, std::regex("quoted")), 0u) << "quoted-coords";
    // Two faults in one answer show as a failure status that is also cut, or as a cut garbage
    // body. Without such a case, a server that picks at most one fault per request would pass the
    // checks above.
    EXPECT_GT(count_with(first, std::regex("^503.* cut|cut html")), 0u) << "no answer with two faults";
}

TEST(uwb_sim_faults, garbage_answers_200_with_a_body_that_is_not_json) {
    START_SIM(sim, {"--garbage", "1"});
    const wire_response r = round_trip(sim.port(), plugin_request(sim.port()));
    EXPECT_EQ(r.status(), 200);
    ASSERT_TRUE(r.complete);
    // An empty body would also fail to parse, so it is ruled out separately.
    EXPECT_FALSE(r.body.empty());
    EXPECT_FALSE(parse_json(r.body)) << r.body;
}

TEST(uwb_sim_faults, delay_ms_holds_the_position_answer_back) {
    START_SIM(sim, {"--delay-ms", "300"});
    // The clock starts before the connection is made, so connecting can only lengthen the measured
    // time and not cause a false failure. There is no upper limit, as a loaded machine may take
    // longer. A steady clock is not moved by changes to the system time.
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
        // One request goes first, so the signal reaches a server that has already answered and not
        // one that is still in its initial state.
        round_trip(sim.port(), plugin_request(sim.port()));
        EXPECT_EQ(sim.signal_and_wait(c.sig, 3s), 0);
    }
}

TEST(uwb_sim_process, exits_zero_on_sigterm_while_a_client_holds_a_keep_alive_connection) {
    START_SIM(sim, {});
    httplib::Client client("127.0.0.1", sim.port());
    // The client object outlives the signal and keeps its idle connection open. The server must
    // therefore stop without waiting for the client to hang up.
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get(std::string(position_path)));
    EXPECT_EQ(sim.signal_and_wait(SIGTERM, 4s), 0);
}

TEST(uwb_sim_process, max_requests_exits_zero_after_that_many_position_answers) {
    for (const auto &front : {std::vector<std::string>{}, std::vector<std::string>{"--http10"}}) {
        SCOPED_TRACE(front.empty() ? "http/1.1" : "http/1.0");
        START_SIM(sim, with({"--max-requests", "3"}, front));
        // A /state request does not count towards the limit. With it, two position answers make
        // three requests in all, and the server must still be running after them.
        EXPECT_EQ(round_trip(sim.port(), simple_request("GET", "/state")).status(), 200);
        EXPECT_EQ(round_trip(sim.port(), plugin_request(sim.port())).status(), 200);
        EXPECT_EQ(round_trip(sim.port(), plugin_request(sim.port())).status(), 200);
        EXPECT_TRUE(sim.running());
        // The third position answer has to arrive whole before the process ends by itself; no
        // signal is sent here.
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
    // The process is ended before its log is read, so lines cannot still be on their way.
    ASSERT_EQ(sim.signal_and_wait(SIGTERM, 3s), 0);
    std::istringstream log(sim.log_text());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // Exactly three lines also means that starting and stopping write nothing to stderr.
    ASSERT_EQ(lines.size(), 3u) << sim.log_text();
    // Date and time with milliseconds and a closing Z. The patterns must match the whole line, so
    // the last two also show that a request other than one for positions gets no fault note, even
    // with --garbage at 1.
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(stamp + "GET " + std::string(position_path) + R"( 200 \d+ fault=garbage)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(GET /nowhere 404 \d+)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + R"(GET /state 200 \d+)"))) << lines[2];
}

struct bad_options_case {
    // The complete command line after the program name.
    std::vector<std::string> args;
    // What the message on stderr must say.
    std::string says;
};

TEST(uwb_sim_process, refuses_bad_options_with_exit_2_and_a_message_naming_them) {
    // The limit of 100000 counts ids over the whole list, repeats included, so 1-60000 given twice
    // makes 120000 and is refused. In "-2147483649-0" the second dash separates the range, and its
    // start is what does not fit. The server's own binary serves as an answer file because it
    // surely exists, so the refusal can only come from the excluded combination.
    const std::vector<bad_options_case> cases{
        {{"--fail-status", "500"}, "--fail-status"},
        {{"--fail-status", "500:1.5"}, "--fail-status"},
        {{"--fail-status", "99:0.5"}, "--fail-status"},
        {{"--fail-status", "x:1"}, "--fail-status"},
        {{"--close-mid-body", "2"}, "--close-mid-body"},
        {{"--garbage", "-0.1"}, "--garbage"},
        {{"--chunked-half", "1.5"}, "--chunked-half"},
        {{"--chunked-half", "half"}, "--chunked-half"},
        {{"--quoted-coords", "-1"}, "--quoted-coords"},
        {{"--chunked", "0"}, "--chunked"},
        {{"--cards", "0"}, "--cards"},
        {{"--width", "-1"}, "--width"},
        {{"--port", "70000"}, "--port"},
        {{"--card-ids", ""}, "empty item"},
        {{"--card-ids", "101,,102"}, "empty item"},
        {{"--card-ids", "101,"}, "empty item"},
        {{"--card-ids", "110-101"}, "110-101 runs backwards"},
        {{"--card-ids", "abc"}, "\"abc\" is not a card id"},
        {{"--card-ids", "101-"}, "\"101-\" is not a card id"},
        {{"--card-ids", "1.5"}, "\"1.5\" is not a card id"},
        {{"--card-ids", "+5"}, "\"+5\" is not a card id"},
        {{"--card-ids", "2147483648"}, "2147483648 does not fit a 32-bit card id"},
        {{"--card-ids", "-2147483649-0"}, "-2147483649 does not fit a 32-bit card id"},
        {{"--card-ids", "99999999999999999999"}, "does not fit a 32-bit card id"},
        {{"--card-ids", "1-100001"}, "more than 100000 cards"},
        {{"--card-ids", "1-60000,1-60000"}, "more than 100000 cards"},
        {{"--card-ids", "1-2147483647"}, "more than 100000 cards"},
        {{"--card-ids", "101", "--cards", "3"}, "excludes"},
        {{"--card-ids", "101", "--oversize"}, "excludes"},
        {{"--answer-file", "/nonexistent/answer.json"}, "--answer-file"},
        {{"--answer-file", "/"}, "--answer-file"},
        {{"--answer-file", UWB_SIM_PATH, "--cards", "3"}, "excludes"},
        {{"--answer-file", UWB_SIM_PATH, "--quoted-coords", "1"}, "excludes"},
        {{"--no-such-option"}, "--no-such-option"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown);
        const finished_run run = run_to_exit(c.args, 3s);
        // The status is empty if the process did not end in time, so this must hold before it is
        // dereferenced.
        ASSERT_TRUE(run.exit_status) << "still running";
        EXPECT_EQ(*run.exit_status, 2);
        // Nothing on stdout may announce a port, so the options are refused before the server
        // starts to listen.
        EXPECT_EQ(run.out.find("listening on"), std::string::npos);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// Each option's last value taken beside its first refused. A command line
// that is taken starts the server; one that is refused ends with status 2
// and a message naming what is wrong, and nothing listens.
struct option_edge {
    // Becomes the name of the generated test, so it must be unique and may hold only letters,
    // digits and underscores.
    const char *name;
    std::vector<std::string> args;
    std::string refused = "";  // part of the message; empty: taken
    // The port asked for may be held by another program on this machine:
    // taken means it is not refused as an option, whether or not it binds.
    bool port_may_be_held = false;
};

// GoogleTest finds this function through the type's namespace and prints the name with a failure,
// in place of a dump of the object's bytes.
void PrintTo(const option_edge &c, std::ostream *os) {
    *os << c.name;
}

std::vector<option_edge> option_edges() {
    // Entries that belong to one limit stand together. The id limit is approached by sums: 1-50000
    // and 50001-100000 make 100000, while ending at 100001 makes one too many. In "1-99999,7" the
    // 7 repeats an id but still counts, as number 100000. Where the message is given only in part,
    // its remaining words are left open.
    return {
        {"one_card_is_taken", {"--cards", "1"}},
        {"no_card_is_refused", {"--cards", "0"}, "--cards: Value 0 not in range 1 to 100000"},
        {"100000_cards_are_taken", {"--cards", "100000"}},
        {"100001_cards_are_refused", {"--cards", "100001"}, "--cards: Value 100001 not in range"},
        {"cards_with_a_leading_zero_are_taken", {"--cards", "010"}},
        {"cards_in_hex_are_refused",
         {"--cards", "0x10"},
         "--cards: expected a whole number in decimal digits"},
        {"a_port_with_leading_zeros_is_taken", {"--port", "00"}},
        {"a_port_in_hex_is_refused", {"--port", "0x50"}, "--port: expected a whole number in decimal digits"},
        {"a_range_of_100000_ids_is_taken", {"--card-ids", "1-100000"}},
        {"a_range_of_100001_ids_is_refused", {"--card-ids", "1-100001"}, "more than 100000 cards"},
        {"two_ranges_of_100000_ids_are_taken", {"--card-ids", "1-50000,50001-100000"}},
        {"two_ranges_of_100001_ids_are_refused",
         {"--card-ids", "1-50000,50001-100001"},
         "more than 100000 cards"},
        {"an_id_after_99999_is_taken", {"--card-ids", "1-99999,7"}},
        {"an_id_after_100000_is_refused", {"--card-ids", "1-100000,7"}, "more than 100000 cards"},
        {"the_largest_32_bit_id_is_taken", {"--card-ids", "2147483647"}},
        {"one_past_the_largest_32_bit_id_is_refused",
         {"--card-ids", "2147483648"},
         "2147483648 does not fit a 32-bit card id"},
        {"the_smallest_32_bit_id_is_taken", {"--card-ids", "-2147483648"}},
        {"one_below_the_smallest_32_bit_id_is_refused",
         {"--card-ids", "-2147483649"},
         "-2147483649 does not fit a 32-bit card id"},
        {"a_range_of_one_is_taken", {"--card-ids", "7-7"}},
        {"a_range_one_backwards_is_refused", {"--card-ids", "7-6"}, "the range 7-6 runs backwards"},
        {"port_65535_is_taken", {"--port", "65535"}, "", true},
        {"port_65536_is_refused", {"--port", "65536"}, "--port: Value 65536 not in range 0 to 65535"},
        {"port_0_is_taken", {"--port", "0"}},
        {"port_minus_1_is_refused", {"--port", "-1"}, "--port: Value -1 not in range 0 to 65535"},
        {"an_hour_of_delay_is_taken", {"--delay-ms", "3600000"}},
        {"a_millisecond_past_an_hour_is_refused",
         {"--delay-ms", "3600001"},
         "--delay-ms: Value 3600001 not in range"},
        {"no_delay_is_taken", {"--delay-ms", "0"}},
        {"a_negative_delay_is_refused", {"--delay-ms", "-1"}, "--delay-ms: Value -1 not in range"},
        {"fail_status_100_is_taken", {"--fail-status", "100:0.5"}},
        {"fail_status_99_is_refused", {"--fail-status", "99:0.5"}, "--fail-status: expected CODE:PROB"},
        {"fail_status_599_is_taken", {"--fail-status", "599:0.5"}},
        {"fail_status_600_is_refused", {"--fail-status", "600:0.5"}, "--fail-status: expected CODE:PROB"},
        {"fail_probability_1_is_taken", {"--fail-status", "500:1"}},
        {"fail_probability_above_1_is_refused",
         {"--fail-status", "500:1.001"},
         "--fail-status: expected CODE:PROB"},
        {"fail_probability_0_is_taken", {"--fail-status", "500:0"}},
        {"fail_probability_below_0_is_refused",
         {"--fail-status", "500:-0.001"},
         "--fail-status: expected CODE:PROB"},
        {"fail_status_with_more_after_it_is_refused",
         {"--fail-status", "500:0.5x"},
         "--fail-status: expected CODE:PROB"},
        {"close_mid_body_1_is_taken", {"--close-mid-body", "1"}},
        {"close_mid_body_above_1_is_refused", {"--close-mid-body", "1.001"}, "--close-mid-body: "},
        {"close_mid_body_0_is_taken", {"--close-mid-body", "0"}},
        {"close_mid_body_below_0_is_refused", {"--close-mid-body", "-0.001"}, "--close-mid-body: "},
        {"chunked_half_1_is_taken", {"--chunked-half", "1"}},
        {"chunked_half_above_1_is_refused", {"--chunked-half", "1.001"}, "--chunked-half: "},
        {"chunked_half_0_is_taken", {"--chunked-half", "0"}},
        {"chunked_half_below_0_is_refused", {"--chunked-half", "-0.001"}, "--chunked-half: "},
        {"garbage_1_is_taken", {"--garbage", "1"}},
        {"garbage_above_1_is_refused", {"--garbage", "1.001"}, "--garbage: "},
        {"garbage_0_is_taken", {"--garbage", "0"}},
        {"garbage_below_0_is_refused", {"--garbage", "-0.001"}, "--garbage: "},
        {"quoted_coords_1_is_taken", {"--quoted-coords", "1"}},
        {"quoted_coords_above_1_is_refused", {"--quoted-coords", "1.001"}, "--quoted-coords: "},
        {"quoted_coords_0_is_taken", {"--quoted-coords", "0"}},
        {"quoted_coords_below_0_is_refused", {"--quoted-coords", "-0.001"}, "--quoted-coords: "},
        {"chunks_of_one_byte_are_taken", {"--chunked", "1"}},
        {"chunks_of_no_byte_are_refused", {"--chunked", "0"}, "--chunked: Value 0 not in range"},
        {"chunks_of_1_gib_are_taken", {"--chunked", "1073741824"}},
        {"chunks_one_byte_past_1_gib_are_refused",
         {"--chunked", "1073741825"},
         "--chunked: Value 1073741825 not in range"},
        {"a_narrow_floor_is_taken", {"--width", "0.001"}},
        {"a_floor_of_no_width_is_refused", {"--width", "0"}, "--width: "},
        {"a_shallow_floor_is_taken", {"--height", "0.001"}},
        {"a_floor_of_no_height_is_refused", {"--height", "0"}, "--height: "},
        {"time_frozen_at_0_is_taken", {"--frozen-time", "0"}},
        {"time_frozen_before_0_is_refused", {"--frozen-time", "-0.001"}, "--frozen-time: "},
        {"one_request_at_most_is_taken", {"--max-requests", "1"}},
        {"no_request_at_most_is_refused", {"--max-requests", "0"}, "--max-requests: "},
        {"oversize_alone_is_taken", {"--oversize"}},
        {"oversize_with_an_answer_file_is_refused",
         {"--oversize", "--answer-file", UWB_SIM_PATH},
         "excludes"},
        {"replay_speed_without_replay_is_refused",
         {"--replay-speed", "1"},
         "--replay-speed requires --replay"},
        {"replay_loop_without_replay_is_refused", {"--replay-loop"}, "--replay-loop requires --replay"},
        {"replay_channel_without_replay_is_refused",
         {"--replay-channel", "1"},
         "--replay-channel requires --replay"},
    };
}

class uwb_sim_option_edge : public ::testing::TestWithParam<option_edge> {};

TEST_P(uwb_sim_option_edge, is_taken_or_refused_with_exit_2_naming_it) {
    const option_edge &c = GetParam();
    // An empty message marks a command line that must be taken. It has to start a server, which is
    // then not sent a request.
    if (c.refused.empty()) {
        sim_process sim(c.args);
        if (c.port_may_be_held && !sim.ready()) {
            // Status 1 with this message means that the option was accepted and binding failed,
            // while a refused option ends with 2. Only entries marked port_may_be_held may take
            // this way out.
            EXPECT_EQ(sim.wait_exit(3s), 1) << sim.failure();
            EXPECT_NE(sim.log_text().find("uwb-sim: cannot listen on"), std::string::npos) << sim.log_text();
            return;
        }
        EXPECT_TRUE(sim.ready()) << sim.failure() << sim.log_text();
        return;
    }
    // A refused command line must end by itself, so it runs without waiting for a port.
    const finished_run run = run_to_exit(c.args, 3s);
    ASSERT_TRUE(run.exit_status) << "still running";
    EXPECT_EQ(*run.exit_status, 2);
    EXPECT_EQ(run.out.find("listening on"), std::string::npos);
    EXPECT_NE(run.err.find(c.refused), std::string::npos) << run.err;
}

// The generator turns each entry's name into the test's suffix, so a failure shows the edge and
// not an index.
INSTANTIATE_TEST_SUITE_P(edges, uwb_sim_option_edge, ::testing::ValuesIn(option_edges()),
                         [](const auto &info) { return std::string(info.param.name); });

// Whole numbers are read in decimal whatever zeros lead them, not as octal.
TEST(uwb_sim_answer, cards_with_a_leading_zero_count_in_decimal) {
    // Read as octal, 010 would be 8, which is also the default number of cards, so only 10 proves
    // the decimal reading. The digits of 0009 are not valid in octal at all.
    EXPECT_EQ(positions_of({"--cards", "010"}).size(), 10u);
    EXPECT_EQ(positions_of({"--cards", "0009"}).size(), 9u);
}

TEST(uwb_sim_process, version_prints_the_release_and_exits_zero) {
    const finished_run run = run_to_exit({"--version"}, 3s);
    ASSERT_TRUE(run.exit_status) << "still running";
    EXPECT_EQ(*run.exit_status, 0);
    // The literals join at compile time, so UWB_VERSION must be a string literal. The whole output
    // is compared, so nothing else may be printed on stdout.
    EXPECT_EQ(run.out, "uwb-sim " UWB_VERSION "\n");
}

TEST(uwb_sim_process, help_lists_the_options_and_exits_zero) {
    const finished_run run = run_to_exit({"--help"}, 3s);
    ASSERT_TRUE(run.exit_status) << "still running";
    EXPECT_EQ(*run.exit_status, 0);
    // One option name stands for the list, so the wording of the help text can change without
    // touching this test.
    EXPECT_NE(run.out.find("--replay-speed"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("listening on"), std::string::npos);
}

TEST(uwb_sim_process, busy_port_ends_with_an_error_instead_of_listening) {
    // Holds its port for the whole test, so both front ends meet a port that is in use.
    START_SIM(holder, {});
    for (const auto &front : {std::vector<std::string>{}, std::vector<std::string>{"--http10"}}) {
        SCOPED_TRACE(front.empty() ? "http/1.1" : "http/1.0");
        const finished_run run = run_to_exit(with({"--port", std::to_string(holder.port())}, front), 3s);
        ASSERT_TRUE(run.exit_status) << "still running";
        // The option itself is valid, so this is status 1 and not the 2 of a refused command line.
        // Empty stdout shows that no port was announced.
        EXPECT_EQ(*run.exit_status, 1);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace uwb_sim_test
