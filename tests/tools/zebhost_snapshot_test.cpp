// Snapshots for the floor view: what the builder keeps between rounds (the
// answer that last wrote a card, its trail, the floor grown from the values),
// and the JSON that GET /api/state and the event stream carry.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/zebhost/views/snapshot.hpp"
#include "tools/zebhost/text/text.hpp"
#include "tools/zebhost/web/web.hpp"

namespace {

using zebhost::channel_reading;
using zebhost::snapshot_builder;

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

json_ptr parse(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

const cJSON *at(const cJSON *o, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

const cJSON *nth(const cJSON *a, int i) {
    return cJSON_GetArrayItem(a, i);
}

// One channel with cards 101 and 102; tests move them answer by answer.
class zebhost_snapshot : public ::testing::Test {
protected:
    zebhost_snapshot() {
        reading_.number = 1;
        reading_.server = "127.0.0.1:8080";
        reading_.link = "up";
        reading_.status = {{1, 0}};
        reading_.cards = {{101, {}, {}, 0}, {102, {}, {}, 0}};
    }

    // An answer that writes card 101 at (x, y); card 102 when `both`.
    void answer(float x, float y, bool both = true) {
        ++reading_.answers;
        auto &a = reading_.cards[0];
        a.x = x;
        a.y = y;
        a.writes += 2;
        if (both) {
            auto &b = reading_.cards[1];
            b.x = x + 1;
            b.y = y + 1;
            b.writes += 2;
        }
        EXPECT_TRUE(builder_.take({reading_}));
    }

    const zebhost::card_view &card(const zebhost::snapshot &s, int i) { return s.channels.at(0).cards.at(i); }

    channel_reading reading_;
    snapshot_builder builder_{zebhost::floor_view{}};
};

TEST_F(zebhost_snapshot, a_round_that_changed_nothing_makes_no_new_snapshot) {
    EXPECT_TRUE(builder_.take({reading_})) << "the first round always gives one";
    EXPECT_FALSE(builder_.take({reading_}));
    reading_.link = "closed";
    EXPECT_TRUE(builder_.take({reading_}));
    EXPECT_EQ(builder_.build("t").sequence, 2u);
    reading_.status[0].value = 1;
    EXPECT_TRUE(builder_.take({reading_}));
    reading_.diagnosis.push_back({"http-status", "404", 1, "t"});
    EXPECT_TRUE(builder_.take({reading_}));
    EXPECT_EQ(builder_.build("t").sequence, 4u);
}

TEST_F(zebhost_snapshot, a_card_keeps_the_answer_that_last_wrote_it) {
    builder_.take({reading_});
    auto s = builder_.build("t");
    EXPECT_EQ(card(s, 0).written_at, 0u) << "never written";
    EXPECT_FALSE(card(s, 0).x);

    answer(5, 5);
    answer(6, 6, false);
    answer(7, 7, false);
    s = builder_.build("t");
    EXPECT_EQ(s.channels[0].answers, 3u);
    EXPECT_EQ(card(s, 0).written_at, 3u);
    EXPECT_EQ(card(s, 1).written_at, 1u) << "card 102 was written by the first answer only";
    EXPECT_EQ(*card(s, 1).x, 6.0f);
}

TEST_F(zebhost_snapshot, the_trail_holds_places_some_way_apart_and_ends_at_the_current_one) {
    // The default floor is sized from the values: 60 x 40 m here, so places
    // on the trail are at least 0.6 m apart.
    answer(57, 38);
    answer(57.1f, 38);  // too close to make a place of its own
    auto s = builder_.build("t");
    ASSERT_EQ(card(s, 0).trail.size(), 2u);
    EXPECT_EQ(card(s, 0).trail[0].x, 57.0f);
    EXPECT_EQ(card(s, 0).trail[1].x, 57.1f) << "the current position is last";

    for (int i = 1; i <= 30; ++i) answer(57 - i, 38);
    s = builder_.build("t");
    ASSERT_EQ(card(s, 0).trail.size(), snapshot_builder::trail_length);
    EXPECT_EQ(card(s, 0).trail.back().x, 27.0f);
    EXPECT_EQ(card(s, 0).trail.front().x, 36.0f) << "only the latest places are kept";
}

TEST_F(zebhost_snapshot, the_default_floor_grows_from_the_values_and_never_shrinks) {
    builder_.take({reading_});
    EXPECT_EQ(builder_.build("t").floor.width, 60);
    EXPECT_EQ(builder_.build("t").floor.height, 40);
    answer(3, 2, false);
    auto f = builder_.build("t").floor;
    EXPECT_EQ(f.width, 4) << "a small room gets a small floor, on whole metres";
    EXPECT_EQ(f.height, 3);
    EXPECT_FALSE(f.configured);
    answer(31, 12, false);
    answer(1, 1, false);
    f = builder_.build("t").floor;
    EXPECT_EQ(f.width, 35) << "past 10 m, on steps of 5 m";
    EXPECT_EQ(f.height, 15);
}

TEST_F(zebhost_snapshot, a_configured_floor_stays_as_it_is) {
    snapshot_builder configured(zebhost::floor_view{20, 10, true, true});
    reading_.cards[0] = {101, 80.0f, 90.0f, 2};
    reading_.answers = 1;
    configured.take({reading_});
    const auto f = configured.build("t").floor;
    EXPECT_EQ(f.width, 20);
    EXPECT_EQ(f.height, 10);
}

TEST_F(zebhost_snapshot, json_holds_the_floor_the_channels_and_their_cards) {
    answer(12.5f, 3.25f, false);
    reading_.diagnosis.push_back(
        {"http-status", "the server answered \"404\"\n", 3, "2024-12-23T12:00:00.000+08:00"});
    reading_.status.push_back({2, std::nullopt});
    reading_.status.push_back({-1, 1});
    builder_.take({reading_});
    const std::string text = builder_.build("2024-12-23T12:04:05.120+08:00").to_json();
    const json_ptr root = parse(text);
    ASSERT_TRUE(root) << text;

    EXPECT_EQ(at(root.get(), "sequence")->valueint, 2);
    EXPECT_STREQ(at(root.get(), "time")->valuestring, "2024-12-23T12:04:05.120+08:00");
    const cJSON *floor = at(root.get(), "floor");
    EXPECT_EQ(at(floor, "width")->valuedouble, 15);
    EXPECT_EQ(at(floor, "height")->valuedouble, 4);
    EXPECT_TRUE(cJSON_IsFalse(at(floor, "configured")));
    EXPECT_TRUE(cJSON_IsNull(at(floor, "image")));
    EXPECT_STREQ(at(floor, "origin")->valuestring, "bottom-left");

    const cJSON *ch = nth(at(root.get(), "channels"), 0);
    EXPECT_EQ(at(ch, "number")->valueint, 1);
    EXPECT_STREQ(at(ch, "server")->valuestring, "127.0.0.1:8080");
    EXPECT_STREQ(at(ch, "link")->valuestring, "up");
    EXPECT_EQ(at(ch, "answers")->valueint, 1);

    const cJSON *status = at(ch, "status");
    ASSERT_EQ(cJSON_GetArraySize(status), 3);
    EXPECT_EQ(at(nth(status, 0), "appno")->valueint, 1);
    EXPECT_EQ(at(nth(status, 0), "value")->valueint, 0);
    EXPECT_STREQ(at(nth(status, 0), "label")->valuestring, "comm normal");
    EXPECT_TRUE(cJSON_IsNull(at(nth(status, 1), "value")));
    EXPECT_TRUE(cJSON_IsNull(at(nth(status, 1), "label")));
    EXPECT_TRUE(cJSON_IsNull(at(nth(status, 2), "appno")));
    EXPECT_STREQ(at(nth(status, 2), "label")->valuestring, "comm abnormal");

    const cJSON *problem = nth(at(ch, "diagnosis"), 0);
    EXPECT_STREQ(at(problem, "kind")->valuestring, "http-status");
    EXPECT_STREQ(at(problem, "text")->valuestring, "the server answered \"404\"\n");
    EXPECT_EQ(at(problem, "count")->valueint, 3);
    EXPECT_STREQ(at(problem, "last")->valuestring, "2024-12-23T12:00:00.000+08:00");

    const cJSON *cards = at(ch, "cards");
    ASSERT_EQ(cJSON_GetArraySize(cards), 2);
    const cJSON *a = nth(cards, 0);
    EXPECT_EQ(at(a, "card")->valueint, 101);
    EXPECT_EQ(at(a, "x")->valuedouble, 12.5);
    EXPECT_EQ(at(a, "y")->valuedouble, 3.25);
    EXPECT_EQ(at(a, "written_at")->valueint, 1);
    ASSERT_EQ(cJSON_GetArraySize(at(a, "trail")), 1);
    EXPECT_EQ(nth(nth(at(a, "trail"), 0), 0)->valuedouble, 12.5);
    const cJSON *b = nth(cards, 1);
    EXPECT_TRUE(cJSON_IsNull(at(b, "x")));
    EXPECT_TRUE(cJSON_IsNull(at(b, "y")));
    EXPECT_TRUE(cJSON_IsNull(at(b, "written_at")));
    EXPECT_EQ(cJSON_GetArraySize(at(b, "trail")), 0);
    EXPECT_TRUE(cJSON_IsNull(at(ch, "next_request")));
}

// With SendPeriod 300 the plan stays still for minutes: the view says when
// the next request goes out, so that a quiet plan does not read as a fault.
TEST_F(zebhost_snapshot, json_says_when_a_far_off_request_goes_out) {
    answer(1, 1);
    reading_.next_request_ms = int64_t{1735000000} * 1000;
    EXPECT_TRUE(builder_.take({reading_}));
    const std::string text = builder_.build("t").to_json();
    const json_ptr root = parse(text);
    ASSERT_TRUE(root) << text;
    const cJSON *next = at(nth(at(root.get(), "channels"), 0), "next_request");
    ASSERT_TRUE(cJSON_IsString(next)) << text;
    EXPECT_EQ(next->valuestring, zebhost::iso_time(reading_.next_request_ms));
}

TEST_F(zebhost_snapshot, json_gives_floats_as_the_plugin_wrote_them_and_the_floor_as_configured) {
    snapshot_builder configured(zebhost::floor_view{60.3, 40, true, true});
    reading_.cards[0] = {101, 37.64f, 0.1f, 2};
    reading_.answers = 1;
    configured.take({reading_});
    const std::string text = configured.build("t").to_json();
    EXPECT_NE(text.find(R"("x":37.64,"y":0.1,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("width":60.3,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("image":"/plan")"), std::string::npos) << text;
}

TEST_F(zebhost_snapshot, json_stays_valid_with_bytes_that_are_no_utf8) {
    reading_.server = "gw\xff\xfe";
    reading_.diagnosis.push_back({"body", std::string("first bytes \x01\x80 ok \xe6\x8e\xa5", 21), 1, "t"});
    builder_.take({reading_});
    const std::string text = builder_.build("t").to_json();
    const json_ptr root = parse(text);
    ASSERT_TRUE(root) << text;
    const cJSON *ch = nth(at(root.get(), "channels"), 0);
    EXPECT_STREQ(at(ch, "server")->valuestring, "gw\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_STREQ(at(nth(at(ch, "diagnosis"), 0), "text")->valuestring,
                 "first bytes \x01\xef\xbf\xbd ok \xe6\x8e\xa5");
}

struct address_case {
    const char *name;
    const char *text;
    const char *host;  // nullptr: refused
    int port;
};

const address_case address_cases[] = {
    {"port_alone", "8080", "127.0.0.1", 8080},
    {"colon_and_port", ":8080", "127.0.0.1", 8080},
    {"port_zero_picks_one", "0", "127.0.0.1", 0},
    {"localhost", "localhost:9000", "127.0.0.1", 9000},
    {"another_address", "192.168.1.20:80", "192.168.1.20", 80},
    {"every_address", "0.0.0.0:8080", "0.0.0.0", 8080},
    {"ipv6_loopback", "[::1]:8080", "::1", 8080},
    {"ipv6_without_brackets", "::1:8080", nullptr, 0},
    {"host_name", "gateway.local:8080", nullptr, 0},
    {"port_too_large", "65536", nullptr, 0},
    {"port_not_a_number", "127.0.0.1:http", nullptr, 0},
    {"nothing", "", nullptr, 0},
    {"brackets_without_port", "[::1]", nullptr, 0},
};

class zebhost_web_address : public ::testing::TestWithParam<address_case> {};

TEST_P(zebhost_web_address, is_taken_as_given_or_refused_with_a_reason) {
    const address_case &c = GetParam();
    std::string error;
    const auto a = zebhost::parse_web_address(c.text, &error);
    if (!c.host) {
        EXPECT_FALSE(a);
        EXPECT_EQ(error.rfind(std::string("--web ") + c.text + ": ", 0), 0u) << error;
        return;
    }
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_web_address, ::testing::ValuesIn(address_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct web_host_case {
    const char *name;
    std::string text;
    bool taken;
};

const web_host_case web_host_cases[] = {
    {"dns_name", "gateway-3.site.lan", true},
    {"single_label", "gateway", true},
    {"ipv4", "192.168.1.20", true},
    {"ipv6_without_brackets", "fe80::1", true},
    {"with_a_port", "gateway:8080", false},
    {"with_a_scheme", "http://gateway", false},
    {"ipv6_in_brackets", "[::1]", false},
    {"with_a_space", "gate way", false},
    {"empty", "", false},
    {"longer_than_dns_allows", std::string(254, 'a'), false},
};

class zebhost_web_host : public ::testing::TestWithParam<web_host_case> {};

TEST_P(zebhost_web_host, is_a_name_or_an_address_without_port) {
    const web_host_case &c = GetParam();
    EXPECT_EQ(zebhost::web_host_error(c.text).empty(), c.taken) << zebhost::web_host_error(c.text);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_web_host, ::testing::ValuesIn(web_host_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
