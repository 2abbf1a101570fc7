// What zebhost shows against uwb-sim: one JSON object per answer for
// scripts, and the live table on a real 80x24 terminal (tmux), pinned
// channel line and "+N more" included.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using uwb_sim_test::sim_process;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

const std::regex iso_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

#define START_SIM(name, ...)       \
    sim_process name(__VA_ARGS__); \
    ASSERT_TRUE(name.ready()) << name.failure()

const cJSON *member(const cJSON *object, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(object, name);
}

// The card with `id` among `cards`, or null.
const sim_card *card_of(const std::vector<sim_card> &cards, int id) {
    for (const sim_card &c : cards)
        if (c.card_id == id) return &c;
    return nullptr;
}

class zebhost_console_e2e : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    std::unique_ptr<child_process> start_zebhost(const host_setup &setup,
                                                 const std::vector<std::string> &args) {
        EXPECT_TRUE(write_file(dir.file("zebhost.json"), setup.json()));
        auto host = std::make_unique<child_process>(zebhost_command(dir.file("zebhost.json"), args));
        EXPECT_TRUE(host->started()) << host->failure();
        return host;
    }

    temp_dir dir;
};

// ---- --output ndjson ------------------------------------------------------------------------

// The "answer" lines of --output ndjson; a failure for a line that is no
// object with a "type", or whose type is neither "answer" nor one of `others`.
std::vector<std::string> answer_lines_of(const std::string &out, const std::set<std::string> &others) {
    std::vector<std::string> answers;
    for (const std::string &line : nonblank_lines(out)) {
        json_ptr root(cJSON_Parse(line.c_str()), cJSON_Delete);
        const char *type = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "type"));
        if (!type) {
            ADD_FAILURE() << "no object with a type: " << line;
        } else if (std::string(type) == "answer") {
            answers.push_back(line);
        } else {
            EXPECT_EQ(others.count(type), 1u) << line;
        }
    }
    return answers;
}

TEST_F(zebhost_console_e2e, ndjson_gives_one_object_per_answer_with_the_values_the_server_sent) {
    START_SIM(sim, {"--cards", "3", "--frozen-time", "10"});
    auto host = start_zebhost(setup_for_cards(sim.port(), 3),
                              {"--output", "ndjson", "--exchanges", "3", "--seconds", "20"});
    ASSERT_EQ(host->wait_exit(patience), 0) << host->stderr_text();
    std::string why;
    const auto state = fetch_state(sim.port(), &why);
    ASSERT_TRUE(state) << why;
    ASSERT_EQ(state->cards.size(), 3u);

    // Nothing else on stdout: every line is an object with its type; the
    // connection came up once and stayed.
    const auto lines = answer_lines_of(host->stdout_text(), {"connect"});
    ASSERT_GE(lines.size(), 3u) << host->stdout_text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        json_ptr root(cJSON_Parse(lines[i].c_str()), cJSON_Delete);
        ASSERT_TRUE(cJSON_IsObject(root.get())) << lines[i];
        const char *time = cJSON_GetStringValue(member(root.get(), "time"));
        ASSERT_TRUE(time) << lines[i];
        EXPECT_TRUE(std::regex_match(time, iso_time)) << time;
        EXPECT_EQ(member(root.get(), "channel")->valuedouble, 1);
        EXPECT_EQ(member(root.get(), "answer")->valuedouble, static_cast<double>(i + 1));
        // Each answer writes x and y of the three cards again, frozen in place.
        const cJSON *points = member(root.get(), "points");
        ASSERT_EQ(cJSON_GetArraySize(points), 6) << lines[i];
        const cJSON *p = nullptr;
        cJSON_ArrayForEach(p, points) {
            const int card = member(p, "card")->valueint, axis = member(p, "axis")->valueint;
            const sim_card *sent = card_of(state->cards, card);
            ASSERT_TRUE(sent) << card;
            EXPECT_EQ(member(p, "appno")->valueint, 10 + (card - 101) * 2 + (axis - 1));
            ASSERT_TRUE(cJSON_IsNumber(member(p, "value"))) << lines[i];
            EXPECT_EQ(static_cast<float>(member(p, "value")->valuedouble), axis == 1 ? sent->x : sent->y)
                << "card " << card << " axis " << axis;
        }
    }
    // The log and the summary went to stderr.
    EXPECT_NE(host->stderr_text().find("zebhost ran "), std::string::npos) << host->stderr_text();
    EXPECT_NE(host->stderr_text().find("6 of 6 mapped points written"), std::string::npos)
        << host->stderr_text();
}

TEST_F(zebhost_console_e2e, ndjson_writes_null_for_a_coordinate_beyond_what_a_float_holds) {
    ASSERT_TRUE(
        write_file(dir.file("answer.json"),
                   R"({"result":[{"card_id":101,"x":1e999,"y":-1e999},{"card_id":102,"x":1.5,"y":-2}]})"));
    START_SIM(sim, {"--answer-file", dir.file("answer.json")});
    auto host = start_zebhost(setup_for_cards(sim.port(), 2),
                              {"--output", "ndjson", "--exchanges", "1", "--seconds", "20"});
    // Beyond a double too: cJSON reads them as inf, and the points hold inf.
    ASSERT_EQ(host->wait_exit(patience), 1) << host->stderr_text();
    EXPECT_NE(host->stderr_text().find(
                  "card 101: x and y are numbers, beyond a 32-bit float; the points hold inf and -inf"),
              std::string::npos)
        << host->stderr_text();

    const auto lines = answer_lines_of(host->stdout_text(), {"connect"});
    ASSERT_FALSE(lines.empty());
    json_ptr root(cJSON_Parse(lines[0].c_str()), cJSON_Delete);
    ASSERT_TRUE(root) << lines[0];
    const cJSON *points = member(root.get(), "points");
    ASSERT_EQ(cJSON_GetArraySize(points), 4) << lines[0];
    const cJSON *p = nullptr;
    cJSON_ArrayForEach(p, points) {
        const cJSON *v = member(p, "value");
        if (member(p, "card")->valueint == 101) {
            EXPECT_TRUE(cJSON_IsNull(v)) << lines[0];
            EXPECT_STREQ(cJSON_GetStringValue(member(p, "value_text")),
                         member(p, "axis")->valueint == 1 ? "inf" : "-inf")
                << lines[0];
        } else {
            ASSERT_TRUE(cJSON_IsNumber(v)) << lines[0];
            EXPECT_EQ(v->valuedouble, member(p, "axis")->valueint == 1 ? 1.5 : -2);
        }
    }
}

TEST_F(zebhost_console_e2e, output_and_dump_together_are_refused) {
    auto host = start_zebhost(setup_for_cards(1, 1), {"--output", "ndjson", "--dump", "json"});
    EXPECT_EQ(host->wait_exit(patience), 2);
    EXPECT_EQ(host->stdout_text(), "");
    EXPECT_NE(host->stderr_text().find("--output"), std::string::npos) << host->stderr_text();
}

// ---- the live table on a terminal -------------------------------------------------------------

std::string tmux_path() {
    for (const char *p : {"/usr/bin/tmux", "/bin/tmux"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// A tmux server of the test's own, on a socket in the test's directory;
// killed at the end with whatever runs in it.
class terminal {
public:
    terminal(const temp_dir &dir, const std::string &command, int cols, int rows)
        : socket_(dir.file("tmux.sock")) {
        ok_ = tmux({"new-session", "-d", "-s", "zebhost", "-x", std::to_string(cols), "-y",
                    std::to_string(rows), command}) == 0;
    }
    ~terminal() { tmux({"kill-server"}); }
    bool ok() const { return ok_; }

    std::string screen() {
        std::string out;
        tmux({"capture-pane", "-p", "-t", "zebhost"}, &out);
        return out;
    }
    // Waits until the screen holds what `holds` wants; the last screen in `seen`.
    bool wait_for(const std::function<bool(const std::string &)> &holds, std::string *seen) {
        const auto until = std::chrono::steady_clock::now() + uwb_test::patient(patience);
        do {
            *seen = screen();
            if (holds(*seen)) return true;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    bool resize(int cols, int rows) {
        return tmux({"resize-window", "-t", "zebhost", "-x", std::to_string(cols), "-y",
                     std::to_string(rows)}) == 0;
    }
    bool keys(const std::string &k) { return tmux({"send-keys", "-t", "zebhost", k}) == 0; }

private:
    int tmux(std::vector<std::string> args, std::string *out = nullptr) {
        args.insert(args.begin(), {tmux_path(), "-S", socket_});
        child_process p(args);
        const auto status = p.wait_exit(patience);
        if (out) *out = p.stdout_text();
        return status.value_or(-1);
    }

    std::string socket_;
    bool ok_ = false;
};

bool has_line_starting(const std::string &screen, const std::string &start) {
    return screen.rfind(start, 0) == 0 || screen.find("\n" + start) != std::string::npos;
}

TEST_F(zebhost_console_e2e, the_table_of_sixty_cards_keeps_its_header_on_80x24_and_follows_a_resize) {
    if (tmux_path().empty()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    START_SIM(sim, {"--cards", "60", "--frozen-time", "10"});
    // One request a second, as on a site: a healthy server leaves the diagnosis at ok.
    ASSERT_TRUE(
        write_file(dir.file("zebhost.json"), setup_for_cards(sim.port(), 60).set("SendPeriod", 1).json()));
    std::string command;
    for (const std::string &arg :
         uwb_test::launch_command(zebhost_command(dir.file("zebhost.json"), {"--seconds", "60"})))
        command += "'" + arg + "' ";
    // The pane outlives zebhost a while, for the summary to be read; the
    // shell outlives the Ctrl-C that stops zebhost.
    terminal term(dir, "trap : INT; " + command + "; sleep 30", 80, 24);
    ASSERT_TRUE(term.ok());

    // 23 rows: header, channel line, heading, 19 cards and the rest counted.
    std::string screen;
    const auto table_with = [](const std::string &more) {
        return [more](const std::string &s) {
            return has_line_starting(s, "zebhost  ") && has_line_starting(s, "chan 1  link up  answers ") &&
                   s.find("status 1=0 comm normal  ok") != std::string::npos &&
                   s.find(more) != std::string::npos;
        };
    };
    EXPECT_TRUE(term.wait_for(table_with("  +41 more cards; a taller terminal shows more"), &screen))
        << screen;
    for (const std::string &line : nonblank_lines(screen)) EXPECT_LT(line.size(), 80u) << line;

    // 39 rows: 35 cards and the rest counted.
    ASSERT_TRUE(term.resize(100, 40));
    EXPECT_TRUE(term.wait_for(table_with("  +25 more cards"), &screen)) << screen;

    ASSERT_TRUE(term.keys("C-c"));
    EXPECT_TRUE(term.wait_for(
        [](const std::string &s) {
            return has_line_starting(s, "zebhost ran ") &&
                   s.find("120 of 120 mapped points written") != std::string::npos;
        },
        &screen))
        << screen;
    EXPECT_EQ(screen.find("+25 more"), std::string::npos) << "the live table gives way to the summary\n"
                                                          << screen;
}

}  // namespace
}  // namespace e2e
