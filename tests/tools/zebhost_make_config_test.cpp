// zebhost make-config: the card lists it takes and refuses, the configuration
// it writes as the loader reads it, and that configuration run by zebhost
// against uwb-sim, also with --server in place of the channels' own servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/config/make_config.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"

namespace {

using namespace std::chrono_literals;
using uwb_test::child_process;

// One card list and its outcome. An empty ids means refusal, so a list that is taken must name at
// least one card.
struct cards_case {
    const char *name;
    const char *text;
    std::vector<int32_t> ids;  // empty: refused
    // Compared as a prefix. A refused case has to set it, since the empty default would match any
    // reason.
    const char *why = "";      // how the reason starts when refused
};

// GoogleTest finds this overload through the argument's type and prints the case's name instead of
// the raw bytes of the struct.
void PrintTo(const cards_case &c, std::ostream *os) {
    *os << c.name;
}

// Both ends are included. last must stay below the largest int32_t, or ++id would overflow before
// the loop could end.
std::vector<int32_t> ids_from(int32_t first, int32_t last) {
    std::vector<int32_t> ids;
    for (int32_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// a is taken by value, so the copy can grow and be returned while the caller's list stays as it
// was. The order is all of a, then all of b.
std::vector<int32_t> joined(std::vector<int32_t> a, const std::vector<int32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Refusals sit next to the nearest list that is still taken. The two-range case counts 16000 + 383
// = 16383 cards, and one more id tips it over. Up to 100000 cards the reason gives the exact
// count; from 100001 on it says "more than 100000". Blanks around an item are dropped, but a tab
// is not, and a repeated card is reported by the first id that comes up again: 150 for
// "101-200,150-160".
std::vector<cards_case> card_cases() {
    return {
        {"range_and_single", "101-105,400", {101, 102, 103, 104, 105, 400}},
        {"order_kept", "400,101-102", {400, 101, 102}},
        {"blanks_around_items", " 7 , 9-10 ", {7, 9, 10}},
        {"a_blank_inside_an_id", "10 1", {}, "\"10 1\" is not a card id or a range FIRST-LAST"},
        {"a_tab_before_an_id", "\t7", {}, "\"\t7\" is not a card id or a range FIRST-LAST"},
        {"one_card", "3", {3}},
        {"range_of_one", "5-5", {5}},
        {"reversed_range", "350-101", {}, "the range 350-101 runs backwards"},
        {"range_one_backwards", "5-4", {}, "the range 5-4 runs backwards"},
        {"largest_id", "2147483647", {2147483647}},
        {"one_past_the_largest_id", "2147483648", {}, "2147483648 does not fit a 32-bit card id"},
        {"smallest_id", "-2147483648", {std::numeric_limits<int32_t>::min()}},
        {"one_below_the_smallest_id", "-2147483649", {}, "-2147483649 does not fit a 32-bit card id"},
        {"word", "abc", {}, "\"abc\" is not a card id or a range FIRST-LAST"},
        {"half_range", "101-", {}, "\"101-\" is not a card id or a range"},
        {"beyond_32_bits", "101,4294967296", {}, "4294967296 does not fit a 32-bit card id"},
        {"empty", "", {}, "no card ids given"},
        {"blank", "  ", {}, "no card ids given"},
        {"empty_item", "101,,102", {}, "an empty item in the list"},
        {"trailing_comma", "101,", {}, "an empty item in the list"},
        {"two_ids_side_by_side", "5,6", {5, 6}},
        {"the_same_id_side_by_side", "5,5", {}, "card 5 is given twice"},
        {"duplicate_single", "101,102,101", {}, "card 101 is given twice"},
        {"duplicate_in_ranges", "101-200,150-160", {}, "card 150 is given twice"},
        {"a_range_and_its_last_id", "5-6,6", {}, "card 6 is given twice"},
        {"the_most_a_channel_holds", "1-16383", ids_from(1, 16383)},
        {"more_than_a_channel_holds", "1-16384", {}, "16384 cards; a channel holds at most 16383"},
        {"the_most_a_channel_holds_in_two_ranges", "1-16000,20001-20383",
         joined(ids_from(1, 16000), ids_from(20001, 20383))},
        {"one_more_than_a_channel_holds_in_two_ranges",
         "1-16000,20001-20384",
         {},
         "16384 cards; a channel holds at most 16383"},
        {"the_most_any_list_holds", "1-100000", {}, "100000 cards; a channel holds at most 16383"},
        {"one_more_than_any_list_holds",
         "1-100001",
         {},
         "more than 100000 cards; a channel holds at most 16383"},
        {"more_than_any_list_holds", "1-200000", {}, "more than 100000 cards; a channel holds at most 16383"},
    };
}

// Needs no state of its own; the class gives the parameterised tests below their suite name.
class site_cards : public ::testing::TestWithParam<cards_case> {};

TEST_P(site_cards, are_taken_or_refused_with_the_reason) {
    const cards_case &c = GetParam();
    std::string why;
    const auto ids = zebhost::parse_site_cards(c.text, &why);
    // The table has no separate flag for refusal: an empty list of expected ids selects this
    // branch.
    if (c.ids.empty()) {
        EXPECT_FALSE(ids.has_value());
        // Searching backwards from position 0 can match only at 0, so this is a "starts with"
        // test. It tells "100000 cards; ..." from "more than 100000 cards; ...", which a plain
        // find would not.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    } else {
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(ids.has_value()) << why;
        EXPECT_EQ(*ids, c.ids);
    }
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(lists, site_cards, ::testing::ValuesIn(card_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(site_cards_limit, the_most_a_channel_holds_is_taken) {
    std::string why;
    const auto ids = zebhost::parse_site_cards("1-16383", &why);
    ASSERT_TRUE(ids.has_value()) << why;
    EXPECT_EQ(ids->back(), 16383);
}

// A plan with both forms of the Host line: the first channel leaves it empty, which stands for the
// server's own text, and the second sets one that differs from its server. The channels also
// differ in their number of cards, so numbering that ran on from one channel into the next would
// show.
zebhost::site_plan two_channels() {
    zebhost::site_plan plan;
    plan.channels.push_back({"10.0.0.5:8080", "", {101, 102, 400}});
    plan.channels.push_back({"rtls.site.example:80", "rtls.site.example", {7}});
    plan.send_period = 5;
    return plan;
}

// The card each point takes, and on which axis, as the plug-in will map them.
TEST(site_config, loads_without_warnings_and_maps_x_and_y_of_every_card) {
    const zebhost::site_plan plan = two_channels();
    // An empty string means the plan is sound. Checked first, so that a bad plan is not mistaken
    // for a fault in the text or in the loader.
    ASSERT_EQ(zebhost::site_plan_problem(plan), "");
    std::string error;
    // Parsed straight from the generated text, with no file in between.
    const auto config = zebhost::parse_config(zebhost::site_config_text(plan), "site.json", &error);
    ASSERT_TRUE(config.has_value()) << error;
    // front() is evaluated only when the check fails, that is, when there is at least one warning
    // to show.
    EXPECT_TRUE(config->warnings.empty()) << config->warnings.front();
    // Fatal, because the loop indexes the loaded channels by the plan's count.
    ASSERT_EQ(config->channels.size(), plan.channels.size());
    for (std::size_t i = 0; i < plan.channels.size(); ++i) {
        const zebhost::channel_entry &c = config->channels[i];
        const zebhost::site_channel &want = plan.channels[i];
        SCOPED_TRACE("channel " + std::to_string(i + 1));
        EXPECT_EQ(c.number, static_cast<int>(i + 1));
        EXPECT_EQ(c.server, want.server);
        const zebhost::plugin_settings s = zebhost::settings_of(c.task);
        EXPECT_EQ(s.send_period, 5);
        // The second channel expects "rtls.site.example" without the port, the first its whole
        // server text, port included.
        EXPECT_EQ(s.host_line, want.host_line.empty() ? want.server : want.host_line);
        // The status point the task's communication state goes to.
        ASSERT_EQ(c.status.size(), 1u);
        // Ties two parts of the configuration together: the task attribute has to hold the appno
        // of the status point, or the state would go to a point that is not there.
        EXPECT_EQ(s.comm_state_yx_no, c.status[0].appno);

        const std::vector<zebhost::map_point> map = zebhost::plugin_map(c);
        // Two map points per card, x and y; fatal because the loops below index up to 2 * cards -
        // 1.
        ASSERT_EQ(map.size(), 2 * want.cards.size());
        // The map is expected in ascending card order, whatever order the plan gives, so the
        // comparison uses a sorted copy.
        std::vector<int32_t> sorted = want.cards;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t k = 0; k < sorted.size(); ++k) {
            for (std::size_t j = 0; j < 2; ++j) {
                // Card k of the sorted list takes entries 2k and 2k + 1. In the first channel,
                // card 102 is k = 1: entry 2 is its x and entry 3 its y.
                const zebhost::map_point &p = map[2 * k + j];
                EXPECT_EQ(p.card, sorted[k]);
                EXPECT_EQ(p.coordinate, j == 0 ? 'x' : 'y');
                EXPECT_TRUE(p.written) << "point " << p.no;
            }
        }
    }
}

TEST(site_config, the_largest_channel_still_loads) {
    zebhost::site_plan plan;
    std::string why;
    // Dereferenced without a check, which relies on this list being taken; site_cards_limit tests
    // just that.
    plan.channels.push_back({"127.0.0.1:80", "", *zebhost::parse_site_cards("1-16383", &why)});
    std::string error;
    const auto config = zebhost::parse_config(zebhost::site_config_text(plan), "site.json", &error);
    ASSERT_TRUE(config.has_value()) << error;
    // 16383 cards with an x and a y point each make 32766 points.
    EXPECT_EQ(config->channels[0].telemetry.size(), 2u * 16383u);
}

// The numbers the plug-in and the host read: channel i on device i with
// task i "uwbI", card k's x on point and appno 2k+1 and its y on 2k+2 of
// axes 1 and 2, the status on appno 0.
TEST(site_config, numbers_each_channel_and_point_as_the_header_says) {
    const zebhost::site_plan plan = two_channels();
    std::string error;
    const auto config = zebhost::parse_config(zebhost::site_config_text(plan), "site.json", &error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(config->loop_ms, 10);
    for (std::size_t i = 0; i < plan.channels.size(); ++i) {
        const zebhost::channel_entry &c = config->channels[i];
        // Numbers in the configuration count from 1, the vector index from 0.
        const int n = static_cast<int>(i + 1);
        SCOPED_TRACE("channel " + std::to_string(n));
        EXPECT_EQ(c.device, n);
        EXPECT_EQ(c.task.id, n);
        EXPECT_EQ(c.task.name, "uwb" + std::to_string(n));
        ASSERT_EQ(c.status.size(), 1u);
        EXPECT_EQ(c.status[0].appno, 0);
        const std::vector<int32_t> &cards = plan.channels[i].cards;
        // Only card points are counted here; the status point is held in a list of its own.
        ASSERT_EQ(c.telemetry.size(), 2 * cards.size());
        // Unlike the map in the test above, the points follow the order in which the plan gives
        // the cards, without sorting. For card 400 of the first channel k is 2, so its x is point
        // 5 and its y point 6. Each channel starts again at point 1.
        for (std::size_t k = 0; k < cards.size(); ++k) {
            const zebhost::yc_entry &x = c.telemetry[2 * k], &y = c.telemetry[2 * k + 1];
            EXPECT_EQ(x.no, static_cast<int32_t>(2 * k + 1));
            // no and appno are compared with each other as well, since both have to carry the same
            // number for a telemetry point.
            EXPECT_EQ(x.appno, x.no);
            EXPECT_EQ(x.card, cards[k]);
            EXPECT_EQ(x.axis, 1);
            EXPECT_EQ(y.no, static_cast<int32_t>(2 * k + 2));
            EXPECT_EQ(y.appno, y.no);
            EXPECT_EQ(y.card, cards[k]);
            EXPECT_EQ(y.axis, 2);
        }
    }
}

// A plan made directly in code, which reaches site_plan_problem without passing through the
// command line's own checks.
struct plan_case {
    const char *name;
    zebhost::site_plan plan;
    std::string why;  // part of what is wrong; empty: taken
};

void PrintTo(const plan_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<plan_case> plan_cases() {
    // A plan with a single channel, its send period left at the default. An empty host makes the
    // server's text the Host line.
    const auto one = [](std::string server, std::string host, std::vector<int32_t> cards) {
        zebhost::site_plan p;
        p.channels.push_back({std::move(server), std::move(host), std::move(cards)});
        return p;
    };
    // Changes nothing but the send period of a sound plan, so a refusal can only be about the
    // period.
    const auto every_second = [one](int32_t period) {
        zebhost::site_plan p = one("127.0.0.1:80", "", {1});
        p.send_period = period;
        return p;
    };
    // The first channel is sound, so the reason has to name channel 2; a check that looked at the
    // first channel alone would let this plan pass.
    zebhost::site_plan second_bad = one("127.0.0.1:80", "", {1});
    second_bad.channels.push_back({"127.0.0.1:81", "", {}});
    // 31 characters of two GBK bytes each (three in UTF-8) and one letter.
    std::string chinese_63;
    // After the loop the text has 31 characters: 62 bytes in GBK, 93 in UTF-8.
    for (int i = 0; i < 31; ++i) chinese_63 += "\xe4\xb8\xbb";
    // Copied before the letter is appended below, so it holds 32 whole characters: 64 bytes in
    // GBK, one too many. Swapping the two statements would make it 65.
    const std::string chinese_64 = chinese_63.substr(0, chinese_63.size()) + "\xe4\xb8\xbb";
    // Now 63 bytes in GBK but 94 in UTF-8: the case is taken only if the limit counts GBK bytes.
    chinese_63 += "h";
    // Limits are tested on both sides: ports 0, 1, 65535 and 65536, periods -1, 0, 86400 and
    // 86401, Host lines of 63 and 64 bytes. When no host is given, the server text falls under the
    // same limit: 58 letters and ":8080" make 63 bytes and pass, 59 letters make 64 and are
    // refused.
    return {
        {"no_channel", zebhost::site_plan{}, "no channel"},
        {"server_without_port", one("10.0.0.5", "", {1}), "channel 1: expected \"host:port\""},
        {"server_port_one", one("10.0.0.5:1", "", {1}), ""},
        {"server_port_zero", one("10.0.0.5:0", "", {1}), "a port from 1 to 65535"},
        {"server_port_65535", one("10.0.0.5:65535", "", {1}), ""},
        {"server_port_65536", one("10.0.0.5:65536", "", {1}),
         "channel 1: expected \"host:port\" with a port from 1"},
        {"ipv6_without_brackets", one("::1:80", "", {1}), "an IPv6 address goes in brackets"},
        {"a_second_channel_is_named_by_its_number", second_bad, "channel 2: no card ids given"},
        {"no_cards", one("127.0.0.1:80", "", {}), "no card ids given"},
        {"card_twice", one("127.0.0.1:80", "", {5, 6, 5}), "card 5 is given twice"},
        {"the_most_cards_a_channel_holds", one("127.0.0.1:80", "", ids_from(1, 16383)), ""},
        {"one_card_more_than_a_channel_holds", one("127.0.0.1:80", "", ids_from(1, 16384)),
         "channel 1: 16384 cards; a channel holds at most 16383"},
        {"host_line_with_a_line_break", one("127.0.0.1:80", "a\r\nX-Evil: 1", {1}), "a blank or a control"},
        {"host_line_of_the_first_and_last_printable_bytes", one("127.0.0.1:80", "!~", {1}), ""},
        {"host_line_with_a_blank", one("127.0.0.1:80", "rtls site", {1}),
         "channel 1: the Host line \"rtls site\" holds a blank or a control character"},
        {"host_line_with_a_tab", one("127.0.0.1:80", "rtls\tsite", {1}),
         "holds a blank or a control character"},
        {"host_line_with_a_delete", one("127.0.0.1:80", "rtls\x7f", {1}),
         "holds a blank or a control character"},
        {"host_line_of_63_bytes", one("127.0.0.1:80", std::string(63, 'h'), {1}), ""},
        {"host_line_too_long", one("127.0.0.1:80", std::string(64, 'h'), {1}), "has 64 bytes"},
        {"host_line_of_63_gbk_bytes_in_94_utf8_bytes", one("127.0.0.1:80", chinese_63, {1}), ""},
        {"host_line_of_64_gbk_bytes", one("127.0.0.1:80", chinese_64, {1}),
         "has 64 bytes; the plug-in keeps at most 63"},
        {"server_of_63_bytes_as_the_host_line", one(std::string(58, 'h') + ":8080", "", {1}), ""},
        {"server_of_64_bytes_as_the_host_line", one(std::string(59, 'h') + ":8080", "", {1}),
         "channel 1: the Host line \"" + std::string(59, 'h') + ":8080\" has 64 bytes"},
        {"host_line_gbk_lacks", one("127.0.0.1:80", "\xf0\x9f\x99\x82", {1}), "no text GBK can hold"},
        {"send_period_of_a_day", every_second(86400), ""},
        {"send_period_beyond_a_day", every_second(86401), "SendPeriod 86401 s is outside 0 to 86400"},
        {"send_period_zero", every_second(0), ""},
        {"send_period_negative", every_second(-1), "SendPeriod -1 s is outside 0 to 86400"},
    };
}

class site_plan_check : public ::testing::TestWithParam<plan_case> {};

TEST_P(site_plan_check, is_taken_or_names_what_is_wrong) {
    const plan_case &c = GetParam();
    const std::string why = zebhost::site_plan_problem(c.plan);
    // A sound plan is compared for equality and returns early, because the find below would accept
    // any text when asked for an empty string.
    if (c.why.empty()) {
        EXPECT_EQ(why, "");
        return;
    }
    // The wanted part may stand anywhere in the message; some cases include the "channel N:" in
    // front and some leave it out.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(plans, site_plan_check, ::testing::ValuesIn(plan_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the command, as a process --------------------------------------------------------------

class make_config_process : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        // For a parameterised test, GoogleTest's name() has the form "test/case". The slash adds a
        // directory level, which is why create_directories is used: it makes missing parents too.
        dir = std::filesystem::temp_directory_path() /
              (std::string("zebhost_make_config_test.") + std::to_string(::getpid()) + "." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Puts the program in front of args as the child's first argument. The caller owns the
    // returned object. A failed start is recorded but does not stop the test, so the pointer is
    // never null.
    static std::unique_ptr<child_process> run(const char *program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        auto child = std::make_unique<child_process>(args);
        EXPECT_TRUE(child->started()) << child->failure();
        return child;
    }

    // The configuration make-config writes for `args`, in a file.
    std::string made(std::vector<std::string> args) {
        // run() then adds the program in front of this, so the child sees zebhost, make-config and
        // the options, in that order.
        args.insert(args.begin(), "make-config");
        auto child = run(ZEBHOST_PATH, args);
        EXPECT_EQ(child->wait_exit(20s), std::optional<int>(0)) << child->stderr_text();
        // Warnings count as well: a command line that is taken must leave stderr empty.
        EXPECT_EQ(child->stderr_text(), "");
        const std::string path = (dir / "site.json").string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a caller hands its path to another process. A later call in the same test
        // overwrites it.
        std::ofstream(path, std::ios::binary) << child->stdout_text();
        return path;
    }

    // A uwb-sim sending these cards; its address.
    std::string sim(const std::string &cards, std::vector<std::unique_ptr<child_process>> *keep) {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The object goes into the caller's vector, which has to outlive every use of the address.
        keep->push_back(run(UWB_SIM_PATH, {"--port", "0", "--card-ids", cards}));
        std::string line, why;
        // Waits until the simulator reports the port it was given; before that there is no address
        // to write into a configuration.
        const auto port = keep->back()->wait_listening_port(20s, &line, &why);
        EXPECT_TRUE(port.has_value()) << why;
        // Without a port the test has already failed, and value_or lets it run on to its other
        // messages instead of reading an empty optional.
        return "127.0.0.1:" + std::to_string(port.value_or(0));
    }
};

TEST_F(make_config_process, what_it_writes_passes_check) {
    // 101-350 are 250 cards and 400 is one more: 251 cards, two points each, 502 points.
    const std::string config = made({"--server", "rtls.site.example:8080", "--cards", "101-350,400"});
    auto check = run(ZEBHOST_PATH, {"--check", "--config", config});
    ASSERT_EQ(check->wait_exit(20s), std::optional<int>(0)) << check->stderr_text();
    EXPECT_NE(check->stdout_text().find("cards: 251 on 502 points: 101: x point 1, y point 2;"),
              std::string::npos)
        << check->stdout_text();
    // The count of warnings matters here, since the exit status is 0 with warnings too, as the
    // next test shows.
    EXPECT_NE(check->stdout_text().find("checked: no error, 0 warnings"), std::string::npos)
        << check->stdout_text();
}

// Two channels of one server whose cards overlap: --check warns of the cards
// both map, and each channel's run tells the cards it leaves to the other.
TEST_F(make_config_process, two_channels_of_one_server_tell_the_cards_they_share) {
    std::vector<std::unique_ptr<child_process>> sims;
    // One simulator serves both channels and sends cards 101 to 108; the channels map 101-105 and
    // 104-108, so they share 104 and 105.
    const std::string server = sim("101-108", &sims);
    const std::string config = made({"--send-period", "0", "--server", server, "--cards", "101-105",
                                     "--server", server, "--cards", "104-108"});

    auto check = run(ZEBHOST_PATH, {"--check", "--config", config});
    // Overlapping cards are a warning, not an error: the check still exits with 0.
    ASSERT_EQ(check->wait_exit(20s), std::optional<int>(0)) << check->stderr_text();
    // The warning goes to stderr, while the summary checked next goes to stdout and only counts
    // it.
    EXPECT_NE(
        check->stderr_text().find("channels[1].telemetry: cards 104-105 are mapped in channels 1 and 2 of "
                                  "the same server " +
                                  server + "/position_sdk/"),
        std::string::npos)
        << check->stderr_text();
    EXPECT_NE(check->stdout_text().find("checked: no error, 1 warning (on stderr)"), std::string::npos)
        << check->stdout_text();

    // The wait below allows 30 s, more than the 20 passed to --seconds, so that zebhost can end by
    // itself before the test gives up on it.
    auto host = run(ZEBHOST_PATH, {"--config", config, "--once", "--seconds", "20", "--output", "lines"});
    EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->stderr_text();
    const std::string log = host->stderr_text();
    // Of the eight cards in the answer, channel 1 maps 101 to 105. The other three are mapped by
    // channel 2, so the log must say that nothing needs to be added.
    EXPECT_NE(
        log.find("chan 1: answers from " + server +
                 " hold 3 cards that no telemetry point of this channel maps: 106, 107, 108; cards 106-108 "
                 "are mapped in channel 2: nothing to add"),
        std::string::npos)
        << log;
    // The mirror image: channel 2 maps 104 to 108 and is left with 101 to 103, which channel 1
    // has.
    EXPECT_NE(
        log.find("chan 2: answers from " + server +
                 " hold 3 cards that no telemetry point of this channel maps: 101, 102, 103; cards 101-103 "
                 "are mapped in channel 1: nothing to add"),
        std::string::npos)
        << log;
}

// Every mapped point of both channels gets its card's value from its own server.
TEST_F(make_config_process, two_channels_run_against_uwb_sim_until_every_point_is_written) {
    std::vector<std::unique_ptr<child_process>> sims;
    // The two card lists have nothing in common, so a channel that asked the other's simulator
    // would get none of its cards, and its points would stay unwritten.
    const std::string a = sim("101-105,400", &sims), b = sim("7-9", &sims);
    const std::string config = made(
        {"--send-period", "0", "--server", a, "--cards", "101-105,400", "--server", b, "--cards", "7-9"});
    auto host = run(ZEBHOST_PATH, {"--config", config, "--once", "--seconds", "20", "--output", "lines"});
    EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->stderr_text();
    // The exit status alone would not show it, so the log is searched for the line that says all
    // points were reached: 12 points in the first channel and 6 in the second.
    EXPECT_NE(host->stderr_text().find("every mapped point was written"), std::string::npos)
        << host->stderr_text();
}

// The configuration names a server nobody listens on; --server sends every
// channel to uwb-sim, and the Host line stays the configured one.
TEST_F(make_config_process, server_on_the_command_line_takes_the_place_of_the_configured_one) {
    std::vector<std::unique_ptr<child_process>> sims;
    const std::string lab = sim("101-103", &sims);
    // The configured address is from a block reserved for documentation, so no real host should
    // answer there. --host is given because the Host line would otherwise be the server's own
    // text, which the check further down must not find anywhere.
    const std::string config = made(
        {"--send-period", "0", "--server", "192.0.2.1:8080", "--cards", "101-103", "--host", "rtls.site"});
    // This --server belongs to the run, not to make-config: it overrides the server of the
    // configuration that has just been written.
    auto host =
        run(ZEBHOST_PATH, {"--config", config, "--server", lab, "--once", "--seconds", "20", "--monitor"});
    EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->stderr_text();
    const std::string err = host->stderr_text();
    EXPECT_NE(err.find("on " + lab), std::string::npos) << err;
    // The configured server must not show up in the output at all, neither as a target nor in a
    // Host line.
    EXPECT_EQ(err.find("192.0.2.1"), std::string::npos) << err;
    // The output shows the line end in escaped form, so the search is for the characters
    // backslash, r, backslash, n and not for a real line break.
    EXPECT_NE(err.find("Host: rtls.site\\r\\n"), std::string::npos) << err;
}

// A whole command line after the program name, subcommand included, and a part of the one line it
// is refused with.
struct command_case {
    const char *name;
    std::vector<std::string> args;
    const char *why;
};

void PrintTo(const command_case &c, std::ostream *os) {
    *os << c.name;
}

// Options are read in order: --server opens a channel, and --cards and --host belong to the latest
// one, so either is refused before the first --server or when repeated within a channel. An empty
// --host is refused here, although an empty host_line in a plan is valid and means the server's
// text. A few cases leave make-config out, to cover the main command and report with the same
// rules.
const command_case command_cases[] = {
    {"no_server", {"make-config", "--cards", "1"}, "--server is required"},
    {"cards_before_server", {"make-config", "--cards", "1", "--server", "a:1"}, "comes before any --server"},
    {"channel_without_cards",
     {"make-config", "--server", "a:1", "--cards", "1", "--server", "b:1"},
     "channel 2 (b:1) has no --cards"},
    {"cards_twice_for_a_channel",
     {"make-config", "--server", "a:1", "--cards", "1", "--cards", "2"},
     "--cards is given twice for channel 1"},
    {"reversed_range",
     {"make-config", "--server", "a:1", "--cards", "9-1"},
     "--cards \"9-1\" for channel 1 (a:1): the range 9-1 runs backwards"},
    {"bad_server", {"make-config", "--server", "a", "--cards", "1"}, "channel 1: expected \"host:port\""},
    {"negative_send_period",
     {"make-config", "--send-period", "-1", "--server", "a:1", "--cards", "1"},
     "--send-period"},
    {"override_not_a_server",
     {"--config", "x.json", "--server", "nowhere"},
     "--server: expected \"host:port\""},
    {"zebhost_without_a_configuration",
     {"--once"},
     "zebhost: --config is required (zebhost --help lists the options)"},
    {"report_without_a_recording",
     {"report"},
     "zebhost report: recording is required (zebhost report --help lists the options)"},
    {"report_of_two_recordings",
     {"report", "a.ndjson", "b.ndjson"},
     "zebhost report: The following argument was not expected: b.ndjson"},
    {"host_before_server",
     {"make-config", "--host", "rtls.site", "--server", "a:1", "--cards", "1"},
     "zebhost make-config: --host \"rtls.site\" comes before any --server: each channel starts with "
     "--server"},
    {"host_twice_for_a_channel",
     {"make-config", "--server", "a:1", "--cards", "1", "--host", "x.site", "--host", "y.site"},
     "zebhost make-config: --host is given twice for channel 1 (a:1)"},
    {"host_twice_for_the_second_channel",
     {"make-config", "--server", "a:1", "--cards", "1", "--host", "x.site", "--server", "b:1", "--cards", "2",
      "--host", "y.site", "--host", "z.site"},
     "zebhost make-config: --host is given twice for channel 2 (b:1)"},
    {"cards_twice_for_the_second_channel",
     {"make-config", "--server", "a:1", "--cards", "1", "--server", "b:1", "--cards", "2", "--cards", "3"},
     "zebhost make-config: --cards is given twice for channel 2 (b:1)"},
    {"host_empty",
     {"make-config", "--server", "a:1", "--cards", "1", "--host", ""},
     "zebhost make-config: --host for channel 1 (a:1): the Host line is empty"},
    {"host_with_a_blank",
     {"make-config", "--server", "a:1", "--cards", "1", "--host", "rtls site"},
     "zebhost make-config: channel 1: the Host line \"rtls site\" holds a blank or a control character"},
    {"more_cards_than_a_channel_holds",
     {"make-config", "--server", "a:1", "--cards", "1-16384"},
     "16384 cards; a channel holds at most 16383"},
    {"send_period_beyond_a_day",
     {"make-config", "--send-period", "86401", "--server", "a:1", "--cards", "1"},
     "zebhost make-config: --send-period: Value 86401 not in range 0 to 86400"},
    {"send_period_in_hex",
     {"make-config", "--send-period", "0x10", "--server", "a:1", "--cards", "1"},
     "zebhost make-config: --send-period: expected a whole number in decimal digits, got 0x10"},
    {"unknown_option",
     {"make-config", "--server", "a:1", "--cards", "1", "--no-such-option"},
     "zebhost make-config: The following argument was not expected: --no-such-option (zebhost make-config "
     "--help lists the options)"},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in ::testing::Test a
// second time, beside the one that make_config_process already derives from.
class make_config_refusal : public make_config_process, public ::testing::WithParamInterface<command_case> {};

TEST_P(make_config_refusal, exits_2_with_one_line_and_writes_nothing) {
    auto child = run(ZEBHOST_PATH, GetParam().args);
    // Fatal: while the exit status is wrong, the texts below say little.
    ASSERT_EQ(child->wait_exit(20s), std::optional<int>(2));
    const std::string err = child->stderr_text();
    EXPECT_NE(err.find(GetParam().why), std::string::npos) << err;
    // Exactly one line break: the reason alone, with no usage text after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // A caller redirects stdout into the configuration file, so a refusal must not leave part of a
    // configuration there.
    EXPECT_EQ(child->stdout_text(), "");
}

INSTANTIATE_TEST_SUITE_P(command_lines, make_config_refusal, ::testing::ValuesIn(command_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A command line taken, and the channels of what it writes as the loader
// reads them.
struct made_channel {
    // What the loaded channel must show, not what was typed.
    std::string server;
    // Written out even when no --host is given; it then equals the server.
    std::string host_line;
    // How many cards, not which ones; the test compares twice this number with the telemetry
    // points.
    std::size_t cards;
};

struct taken_case {
    const char *name;
    // Without the subcommand, which made() puts in front.
    std::vector<std::string> args;
    std::vector<made_channel> channels;
    int send_period;
};

void PrintTo(const taken_case &c, std::ostream *os) {
    *os << c.name;
}

// The counterpart of the refusals above. "010" has to be read as 10 and not as octal 8. --host and
// --cards may come in either order after their --server, and a channel without --host keeps its
// own server as Host line even when the channel before it has one.
const taken_case taken_cases[] = {
    {"send_period_is_1_by_default", {"--server", "a:1", "--cards", "1"}, {{"a:1", "a:1", 1}}, 1},
    {"send_period_of_a_day",
     {"--send-period", "86400", "--server", "a:1", "--cards", "1"},
     {{"a:1", "a:1", 1}},
     86400},
    {"send_period_zero", {"--send-period", "0", "--server", "a:1", "--cards", "1"}, {{"a:1", "a:1", 1}}, 0},
    {"send_period_with_a_leading_zero_in_decimal",
     {"--send-period", "010", "--server", "a:1", "--cards", "1"},
     {{"a:1", "a:1", 1}},
     10},
    {"each_host_goes_to_the_server_before_it",
     {"--server", "a:1", "--cards", "1", "--host", "x.site", "--server", "b:1", "--cards", "2-4"},
     {{"a:1", "x.site", 1}, {"b:1", "b:1", 3}},
     1},
    {"host_before_cards_of_the_same_channel",
     {"--server", "a:1", "--host", "x.site", "--cards", "1-2", "--server", "b:1", "--host", "y.site",
      "--cards", "3"},
     {{"a:1", "x.site", 2}, {"b:1", "y.site", 1}},
     1},
    {"the_most_cards_a_channel_holds", {"--server", "a:1", "--cards", "1-16383"}, {{"a:1", "a:1", 16383}}, 1},
    {"a_host_line_of_63_bytes",
     {"--server", "a:1", "--cards", "1", "--host", std::string(63, 'h')},
     {{"a:1", std::string(63, 'h'), 1}},
     1},
};

class make_config_taken : public make_config_process, public ::testing::WithParamInterface<taken_case> {};

TEST_P(make_config_taken, writes_each_channel_as_given) {
    const taken_case &c = GetParam();
    std::string error;
    // Goes through a real file, unlike the site_config tests, which parse the text directly. If
    // made() fails, its recorded failures come before the loader's error.
    const auto config = zebhost::load_config(made(c.args), &error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_TRUE(config->warnings.empty());
    // Fatal, since the loop reads config->channels at each expected index.
    ASSERT_EQ(config->channels.size(), c.channels.size());
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
        SCOPED_TRACE("channel " + std::to_string(i + 1));
        const zebhost::channel_entry &got = config->channels[i];
        const zebhost::plugin_settings s = zebhost::settings_of(got.task);
        EXPECT_EQ(got.server, c.channels[i].server);
        EXPECT_EQ(s.host_line, c.channels[i].host_line);
        EXPECT_EQ(s.send_period, c.send_period);
        // Each card gives an x and a y point: "2-4" is 3 cards and so 6 points.
        EXPECT_EQ(got.telemetry.size(), 2 * c.channels[i].cards);
    }
}

INSTANTIATE_TEST_SUITE_P(command_lines, make_config_taken, ::testing::ValuesIn(taken_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The configuration goes to a full disk: status 2 and one line that says so.
TEST_F(make_config_process, a_configuration_that_cannot_be_written_exits_2_saying_why) {
    // Not every system has this device, and without it the shell's redirection would not meet a
    // full disk.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
    // The shell does the redirection and exec hands its process to zebhost, so the status below is
    // zebhost's own. Opening /dev/full succeeds and only writing to it fails; short output may
    // wait in a buffer until it is flushed, so the error has to be looked for after that too.
    auto child = run("/bin/sh", {"-c", "exec \"$0\" make-config --server a:1 --cards 1 >/dev/full",
                                 uwb_test::shell_runnable(ZEBHOST_PATH)});
    ASSERT_EQ(child->wait_exit(20s), std::optional<int>(2));
    // The whole of stderr is compared, so a second line or a missing line break would fail the
    // test as well.
    EXPECT_EQ(child->stderr_text(),
              "zebhost make-config: cannot write the configuration: No space left on device\n");
}

}  // namespace
