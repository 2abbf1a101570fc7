// What zebhost knows of the plug-in, held to the plug-in itself: random
// configurations go through zebhost's reader, then onto the stand-in host as
// zebhost's runner puts them, and what the real plug-in logs, asks and
// writes is compared with zebhost's model of it.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"
#include "platform/zeb_platform.hpp"
#include "plugin/protocol.h"
#include "support/plugin_fixture.hpp"
#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Draws uniformly by position, so a value listed several times comes up that much more often. The
// list must not be empty: size() - 1 would wrap to the largest size_t and the index would run past
// the end.
template <class T>
T pick(std::mt19937 &rng, const std::vector<T> &from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// The outcome of mt19937 is fixed by the standard but that of the distributions is not, so a seed
// gives the same configuration only with the same standard library.
bool chance(std::mt19937 &rng, double p) {
    return std::bernoulli_distribution(p)(rng);
}

// Texts for the host attribute: empty, plain, GBK, and longer than the
// plug-in keeps, cut at a character's first or second byte.
const std::vector<std::string> host_texts = {
    "",
    "10.0.0.5:8080",
    "定位服务器:80",
    std::string(70, 'h'),
    "a" + std::string(30 * 3, 'x'),
    [] {
        // 40 characters take 80 bytes in GBK. A cut at 63 bytes leaves 31 whole characters and the
        // first byte of the 32nd.
        std::string s;
        for (int i = 0; i < 40; ++i) s += "定";
        return s;
    }(),
    [] {
        // The leading "a" shifts the characters by one byte: a cut at 63 bytes keeps the "a" and
        // exactly 31 characters, so it falls after a second byte.
        std::string s = "a";
        for (int i = 0; i < 40; ++i) s += "位";
        return s;
    }(),
};

// Mostly values near the edges of integer arithmetic. 2147483 is the largest whose thousandfold
// fits an int32_t, the thousandfold of 4294968 is just over 2^32, and 65536 + 7 leaves 7 in its
// low 16 bits.
const std::vector<int32_t> integer_values = {0,         1,         -1,    -5,        300,    86401,
                                             2147483,   4294968,   65535, 65536 + 7, -32768, 32767,
                                             INT32_MAX, INT32_MIN, 1000,  2000,      2001};

// Names are drawn with repetition, so one attribute may be given several times and the order of
// the entries matters. The names that differ from a known one just in case check that both sides
// tell them apart in the same way.
void add_attributes(std::mt19937 &rng, cJSON *attributes) {
    const std::vector<std::string> names = {"SendPeriod", "MsgWaitTimeout", "SendInterval", "CommStateYxNo",
                                            "host",       "sendperiod",     "Host",         "Other"};
    const int count = std::uniform_int_distribution<int>(0, zebhost::max_attributes)(rng);
    for (int i = 0; i < count; ++i) {
        const std::string name = pick(rng, names);
        cJSON *a = cJSON_CreateObject();
        cJSON_AddStringToObject(a, "name", name.c_str());
        // "host" gets a text each time. The short circuit draws from the generator for "Host" and
        // "Other" alone, so adding a name here shifts every later draw of a seed.
        const bool text = name == "host" || ((name == "Host" || name == "Other") && chance(rng, 0.5));
        // Half of the CommStateYxNo values come from -1 to 6, because add_points gives status
        // points the numbers 0, 2 and 4. That way the setting often hits a point, and often misses
        // with an odd or negative number.
        if (text)
            cJSON_AddStringToObject(a, "value", pick(rng, host_texts).c_str());
        else if (name == "CommStateYxNo" && chance(rng, 0.5))
            cJSON_AddNumberToObject(a, "value", std::uniform_int_distribution<int>(-1, 6)(rng));
        else
            cJSON_AddNumberToObject(a, "value", pick(rng, integer_values));
        // The array takes ownership of the object here. Everything is freed with the root that
        // random_configuration holds.
        cJSON_AddItemToArray(attributes, a);
    }
}

// Numbers and appnos are shuffled lists without duplicates, read by the same index, so no two
// telemetry points are given the same one. The count ends at 14 and must stay within the 30
// numbers and 41 appnos.
void add_points(std::mt19937 &rng, cJSON *channel) {
    const std::vector<int32_t> cards = {-2, 0, 1, 2, 3, 101, INT32_MAX, INT32_MIN};
    // 1 and 2 stand three times each among ten entries, so about six points in ten get one of
    // them. Cards and axes repeat freely, so several points may share both.
    const std::vector<int32_t> axes = {-1, 0, 1, 1, 1, 2, 2, 2, 3, INT32_MAX};
    std::vector<int> appnos(41);
    for (int i = 0; i < 41; ++i) appnos[static_cast<std::size_t>(i)] = i;
    std::shuffle(appnos.begin(), appnos.end(), rng);
    std::vector<int> numbers(30);
    for (int i = 0; i < 30; ++i) numbers[static_cast<std::size_t>(i)] = 1 + 3 * i;
    std::shuffle(numbers.begin(), numbers.end(), rng);

    cJSON *telemetry = cJSON_AddArrayToObject(channel, "telemetry");
    const int count = std::uniform_int_distribution<int>(0, 14)(rng);
    for (int i = 0; i < count; ++i) {
        cJSON *p = cJSON_CreateObject();
        cJSON_AddNumberToObject(p, "no", numbers[static_cast<std::size_t>(i)]);
        // About one point in five goes without an appno, which leaves it to zebhost's reader to
        // settle the value that hosted_channel later passes on.
        if (chance(rng, 0.8)) cJSON_AddNumberToObject(p, "appno", appnos[static_cast<std::size_t>(i)]);
        cJSON_AddNumberToObject(p, "card", pick(rng, cards));
        cJSON_AddNumberToObject(p, "axis", pick(rng, axes));
        cJSON_AddItemToArray(telemetry, p);
    }
    cJSON *status = cJSON_AddArrayToObject(channel, "status");
    // Up to three points, with appno 0, 2 and 4 when given. The gaps let a CommStateYxNo of 1 or 3
    // name no point given here.
    for (int appno = 0, n = std::uniform_int_distribution<int>(0, 3)(rng); appno < n; ++appno) {
        cJSON *p = cJSON_CreateObject();
        if (chance(rng, 0.8)) cJSON_AddNumberToObject(p, "appno", appno * 2);
        cJSON_AddItemToArray(status, p);
    }
}

// Builds the whole document as a tree and prints it, so that it goes through zebhost's reader as a
// real file's text would. The server and the numbers are fixed; the task's name, attributes and
// points vary.
std::string random_configuration(std::mt19937 &rng) {
    json_ptr root(cJSON_CreateObject(), cJSON_Delete);
    cJSON *channel = cJSON_CreateObject();
    // The channel is attached before it is filled, so from here on the root owns it and the raw
    // pointer is just borrowed.
    cJSON_AddItemToArray(cJSON_AddArrayToObject(root.get(), "channels"), channel);
    cJSON_AddNumberToObject(channel, "number", 4);
    cJSON_AddStringToObject(channel, "server", "127.0.0.1:8080");
    cJSON_AddNumberToObject(channel, "device", 9);
    cJSON *task = cJSON_AddObjectToObject(channel, "task");
    cJSON_AddNumberToObject(task, "id", 12);
    cJSON_AddStringToObject(task, "name", chance(rng, 0.5) ? "uwb" : "定位");
    add_attributes(rng, cJSON_AddArrayToObject(task, "attributes"));
    add_points(rng, channel);
    // The buffer comes from cJSON and goes back through cJSON_free. The returned std::string is
    // copied from it before that happens.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(root.get()), cJSON_free);
    return text.get();
}

// The channel on the stand-in host as zebhost's runner puts it there, and
// the plug-in's instance on it.
class hosted_channel {
public:
    // Attributes and points have to be on the host before zeb_protocol_create: the plug-in logs
    // its settings while it is being created, and the tests read those lines without a single
    // pass.
    explicit hosted_channel(const zebhost::channel_entry &c)
        : task_(host_.add_task(c.task.id, c.task.name_gbk)),
          device_(host_.add_device(c.device, task_)),
          channel_(host_.add_scripted_channel(c.number)) {
        // The index is the attribute's slot on the task. Keeping the configuration's order
        // matters, since of several hosts the last one given decides.
        for (std::size_t i = 0; i < c.task.attributes.size(); ++i) {
            const zebhost::attr_entry &a = c.task.attributes[i];
            if (a.is_text)
                task_.set_attr_text(static_cast<int>(i), a.name_gbk, a.text_gbk);
            else
                task_.set_attr(static_cast<int>(i), a.name_gbk, a.integer);
        }
        for (const zebhost::yc_entry &p : c.telemetry) host_.add_yc(device_, p.no, p.appno, p.card, p.axis);
        // The host owns the points. Their addresses are kept so that a test can look at has_value
        // after the plug-in has run.
        for (const zebhost::yx_entry &p : c.status) yx_.push_back(&host_.add_yx(device_, p.appno));
        handle_ = zeb_protocol_create(task_.object(), device_.number_address(), channel_.object());
    }
    // The destructor's body runs before the members are destroyed, so the instance is freed while
    // the task, device and channel it was created on still exist.
    ~hosted_channel() { zeb_protocol_free(handle_); }

    zeb::platform &host() { return host_; }
    zeb::scripted_channel &wire() { return channel_.scripted(); }
    protocol_handle *handle() { return handle_; }
    const std::vector<zeb::yx_point *> &status_points() const { return yx_; }
    void pass() { zeb_protocol_loop(handle_); }

    // The number the plug-in logged after `label` ("SendPeriod = "), if it did.
    std::optional<long> logged(std::string_view label) const {
        // The first line that holds the label wins. strtol stops at the first character that is no
        // digit, so "SendPeriod = 300, ..." gives 300; a label with no number behind it gives 0,
        // not an empty result.
        for (const zeb::log_line &l : host_.logs()) {
            const std::size_t at = l.text.find(label);
            if (at != std::string::npos) return std::strtol(l.text.c_str() + at + label.size(), nullptr, 10);
        }
        return std::nullopt;
    }

private:
    // Must stay the first member: the references below are initialized in order of declaration
    // from objects this host hands out, and the host must outlive them.
    zeb::platform host_;
    zeb::task &task_;
    zeb::device &device_;
    zeb::channel &channel_;
    std::vector<zeb::yx_point *> yx_;
    protocol_handle *handle_ = nullptr;
};

// One line of a request, its name and ": " left out; empty when absent.
std::string header_value(const std::string &request, std::string_view name) {
    // The leading CR LF ties the name to the start of a line, so it is not found inside another
    // field's name or value. The comparison is case-sensitive.
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = request.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size();
    // Without a closing CR LF find gives npos, the count becomes huge, and substr returns the rest
    // of the request.
    return request.substr(from, request.find("\r\n", from) - from);
}

// The length is taken from the body's bytes, so the answer is complete as soon as the whole text
// has been read.
std::string http_answer(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct card_coordinates {
    int32_t card;
    float x;
    float y;
};

// Every card the channel maps and one it does not, in a random order, with
// coordinates that tell each card and axis apart.
std::vector<card_coordinates> answer_cards(std::mt19937 &rng, const zebhost::channel_entry &c) {
    // The set folds cards shared by several points into one, so the answer names each card once.
    // 999 is in no list add_points draws from, so it stays unmapped.
    std::set<int32_t> ids = {999};
    for (const zebhost::yc_entry &p : c.telemetry) ids.insert(p.card);
    std::vector<card_coordinates> cards;
    for (int32_t id : ids) {
        // The first card gets x 0.5 and y -0.25, the fourth 3.5 and -3.25. x is positive and y
        // negative, so a swapped axis shows at once. Quarters are exact in a float and in six
        // decimals, so the values survive the way through the JSON text unchanged.
        const float i = static_cast<float>(cards.size());
        cards.push_back({id, i + 0.5f, -i - 0.25f});
    }
    std::shuffle(cards.begin(), cards.end(), rng);
    return cards;
}

// One card with id 101 gives {"result":[{"card_id":101,"x":0.500000,"y":-0.250000}]}. Cards appear
// in the order of the vector, which expected_writes relies on.
std::string answer_body(const std::vector<card_coordinates> &cards) {
    std::string body = R"({"result":[)";
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (i) body += ',';
        body += R"({"card_id":)" + std::to_string(cards[i].card) + R"(,"x":)" + std::to_string(cards[i].x) +
                R"(,"y":)" + std::to_string(cards[i].y) + "}";
    }
    return body + "]}";
}

// Equality compares the floats exactly, without a tolerance. That holds because answer_cards picks
// coordinates that lose nothing as text.
struct point_write {
    int appno;
    float value;
    bool operator==(const point_write &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// point_write; without it a failure would show raw bytes.
void PrintTo(const point_write &w, std::ostream *os) {
    *os << "appno " << w.appno << " = " << w.value;
}

// The writes zebhost's map says the answer brings, in the plug-in's order:
// the answer's cards one after the other, each card's points in map order.
std::vector<point_write> expected_writes(const zebhost::channel_entry &c,
                                         const std::vector<card_coordinates> &cards) {
    const std::vector<zebhost::map_point> map = zebhost::plugin_map(c);
    std::vector<point_write> writes;
    // The answer's order leads and the map's order comes second. With points A, B, C on cards 1,
    // 3, 1 and an answer naming 3 before 1, the writes are B, A, C. A mapped point that is not
    // marked as written yields nothing.
    for (const card_coordinates &card : cards)
        for (const zebhost::map_point &m : map)
            if (m.card == card.card && m.written)
                writes.push_back({c.telemetry[m.index].appno, m.coordinate == 'x' ? card.x : card.y});
    return writes;
}

// Each seed runs one whole exchange on a fresh host: settings from the log, the first request with
// its timing, then one answer and its writes. An ASSERT that fails ends the test at that seed,
// while a failed EXPECT lets the later seeds run.
TEST(plugin_knowledge, settings_and_map_of_random_configurations_are_the_plugins) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        const std::string text = random_configuration(rng);
        // The trace carries the full configuration as well as the seed, so a failure can be
        // replayed from the text alone.
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
        std::string error;
        const std::optional<zebhost::host_config> config = zebhost::parse_config(text, "random.json", &error);
        ASSERT_TRUE(config) << error;
        const zebhost::channel_entry &c = config->channels.front();
        const zebhost::plugin_settings s = zebhost::settings_of(c.task);

        hosted_channel hosted(c);
        ASSERT_NE(hosted.handle(), nullptr);
        // A line that was not logged comes back as an empty optional, which equals no number, so a
        // missing line fails as surely as a wrong value.
        EXPECT_EQ(hosted.logged("SendPeriod = "), s.send_period);
        EXPECT_EQ(hosted.logged("MsgWaitTimeout = "), s.msg_wait_timeout);
        EXPECT_EQ(hosted.logged("SendInterval = "), s.send_interval);
        EXPECT_EQ(hosted.logged("CommStateYxNo = "), s.comm_state_yx_no);

        // The first request goes out once a period has passed since the clock's start.
        hosted.wire().set_open(true);
        const uint32_t period_ms = zebhost::request_period_ms(s.send_period);
        // A period of 0 has no moment before its end, and period_ms - 1 would wrap to the largest
        // uint32_t. Otherwise the clock stops one short: for 1000 ms, nothing may be sent at 999
        // and the request is due at 1000.
        if (period_ms > 0) {
            hosted.host().clock().advance(period_ms - 1);
            hosted.pass();
            EXPECT_EQ(hosted.wire().sent(), "") << "a request " << period_ms - 1 << " ms into a period";
            hosted.host().clock().advance(1);
        }
        hosted.pass();
        const std::string request = hosted.wire().sent();
        ASSERT_FALSE(request.empty());
        EXPECT_EQ(request.substr(0, request.find("\r\n")),
                  "GET " + std::string(zebhost::request_path) + " HTTP/1.1");
        EXPECT_EQ(header_value(request, "Host"), s.host_line_gbk);
        ASSERT_FALSE(hosted.host().monitor().empty());
        EXPECT_EQ(hosted.host().monitor().back().caption, zebhost::request_caption);
        // Checked in both directions: the named point must have a value and the others must have
        // none. The test for appno >= 0 keeps a negative setting from counting as a match with a
        // point of the same negative number.
        for (const zeb::yx_point *p : hosted.status_points())
            EXPECT_EQ(p->has_value, p->appno >= 0 && p->appno == s.comm_state_yx_no)
                << "status appno " << p->appno;

        // Draws go on from the same generator, so any change to the number of draws for the
        // configuration also changes the answer of a seed.
        const std::vector<card_coordinates> cards = answer_cards(rng, c);
        hosted.wire().push(http_answer(answer_body(cards)));
        hosted.pass();
        EXPECT_EQ(hosted.host().monitor().back().caption, zebhost::answer_caption);
        std::vector<point_write> written;
        // The host is new for each seed and just one answer was pushed, so its record holds the
        // writes of this answer alone. They are compared as a sequence, so a wrong order fails
        // too.
        for (const zeb::yc_write_record &w : hosted.host().yc_writes()) written.push_back({w.appno, w.value});
        EXPECT_EQ(written, expected_writes(c, cards));
    }
}

// The channel of a configuration whose one task has these attributes.
zebhost::channel_entry channel_with_attributes(const std::string &attributes) {
    // The attributes are pasted in as JSON text, objects separated by commas; an empty string
    // gives an empty array.
    const std::string text =
        R"({"channels": [{"number": 4, "server": "127.0.0.1:8080", "device": 9, "task": {"id": 12, "name": "uwb",
            "attributes": [)" +
        attributes + "]}}]}";
    std::string error;
    const std::optional<zebhost::host_config> config = zebhost::parse_config(text, "host.json", &error);
    // ASSERT cannot be used in a function that returns a value. On a reader error the test is
    // marked as failed and goes on with an empty channel.
    EXPECT_TRUE(config) << error;
    return config ? config->channels.front() : zebhost::channel_entry{};
}

// The first request's Host line, from the plug-in on the stand-in host.
std::string requested_host_line(const zebhost::channel_entry &c) {
    hosted_channel hosted(c);
    hosted.wire().set_open(true);
    // The clock moves by the full period taken from zebhost's model, so the single pass below is
    // enough for the request to go out.
    hosted.host().clock().advance(zebhost::request_period_ms(zebhost::settings_of(c.task).send_period));
    hosted.pass();
    return header_value(hosted.wire().sent(), "Host");
}

// The name becomes part of the test's name, so it may hold just letters, digits and underscores
// and must be unique. given is false as well when a host attribute is there but the last one is
// empty.
struct host_line_case {
    const char *name;
    std::string attributes;
    std::string line;  // in GBK, as the request carries it
    bool given;
};

void PrintTo(const host_line_case &c, std::ostream *os) {
    *os << c.name;
}

// The text goes into the JSON without escaping, so it must not contain quotes or backslashes.
std::string host_attribute(const std::string &text) {
    return R"({"name": "host", "value": ")" + text + R"("})";
}

// Two bytes for each character, against three in utf8_characters. The first is what zebhost should
// have made of the second after reading the configuration.
std::string gbk_characters(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "\xb6\xa8"; /* 定 */
    return text;
}

std::string utf8_characters(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "定";
    return text;
}

// The limit is 63 bytes, counted in GBK and not in characters: 31 characters and an "a" make 63
// and stay whole, 32 characters make 64 and lose the last byte. Counted in UTF-8, both would be
// far beyond the limit.
const host_line_case host_line_cases[] = {
    {"no_host_attribute_asks_for_the_default_line", "", zebhost::plugin_defaults::host_line, false},
    {"a_host_line_of_63_bytes_is_kept_whole", host_attribute(std::string(63, 'h')), std::string(63, 'h'),
     true},
    {"a_host_line_of_64_bytes_loses_its_last", host_attribute(std::string(64, 'h')), std::string(63, 'h'),
     true},
    {"a_host_line_of_63_bytes_in_gbk_is_kept_whole", host_attribute(utf8_characters(31) + "a"),
     gbk_characters(31) + "a", true},
    // The cut falls inside the 32nd character: its first byte goes out alone.
    {"a_host_line_of_64_bytes_in_gbk_is_cut_at_63", host_attribute(utf8_characters(32)),
     gbk_characters(31) + "\xb6", true},
    {"an_empty_host_given_last_keeps_the_default_line",
     host_attribute("10.0.0.5:80") + ", " + host_attribute(""), zebhost::plugin_defaults::host_line, false},
    {"the_last_host_given_is_the_one_asked_for",
     host_attribute("10.0.0.5:80") + ", " + host_attribute("10.0.0.6:81"), "10.0.0.6:81", true},
};

class plugin_host_line : public ::testing::TestWithParam<host_line_case> {};

// The model and the plug-in are each held to the written-out line, so the test also fails when
// both agree on a wrong one.
TEST_P(plugin_host_line, is_the_one_the_plugin_asks_for) {
    const host_line_case &c = GetParam();
    const zebhost::channel_entry channel = channel_with_attributes(c.attributes);
    const zebhost::plugin_settings s = zebhost::settings_of(channel.task);
    EXPECT_EQ(s.host_line_gbk, c.line);
    EXPECT_EQ(s.host_given, c.given);
    EXPECT_EQ(requested_host_line(channel), c.line);
}

INSTANTIATE_TEST_SUITE_P(cases, plugin_host_line, ::testing::ValuesIn(host_line_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(plugin_knowledge, a_task_without_attributes_runs_on_the_defaults_zebhost_knows) {
    const zebhost::channel_entry channel = channel_with_attributes("");
    const zebhost::plugin_settings s = zebhost::settings_of(channel.task);
    hosted_channel hosted(channel);
    EXPECT_EQ(hosted.logged("SendPeriod = "), s.send_period);
    EXPECT_EQ(hosted.logged("MsgWaitTimeout = "), s.msg_wait_timeout);
    EXPECT_EQ(hosted.logged("SendInterval = "), s.send_interval);
    EXPECT_EQ(hosted.logged("CommStateYxNo = "), s.comm_state_yx_no);
}

// The plug-in's captions, log texts and limits, each shown by the plug-in
// where zebhost expects it.
class plugin_texts : public uwb_test::plugin_fixture {
protected:
    // The attributes must be set before create(), which reads them. With a SendPeriod of 0 the
    // first pass sends a request without the clock being moved, and the tests below count on that.
    void SetUp() override {
        task.set_attr(0, "SendPeriod", 0);
        task.set_attr(1, "MsgWaitTimeout", 500);
        ASSERT_NE(create(), nullptr);
        wire.set_open(true);
    }
    // Searches from the newest message back, since requests sent later may follow the answer. The
    // pointer leads into the host's own record, so use it before the plug-in runs again.
    const zeb::monitor_message *last_received() const {
        for (auto m = host.monitor().rbegin(); m != host.monitor().rend(); ++m)
            if (m->dir == zeb::direction::rx) return &*m;
        return nullptr;
    }
    bool logged(std::string_view text) const {
        return std::any_of(host.logs().begin(), host.logs().end(),
                           [&](const zeb::log_line &l) { return l.text.find(text) != std::string::npos; });
    }
    // Counts writes on the wire, taking one write as one request.
    std::size_t requests() const { return wire.writes().size(); }
};

TEST_F(plugin_texts, a_request_is_asked_again_only_after_the_response_window) {
    pass();
    ASSERT_EQ(requests(), 1u);
    // Exactly at the window's end the plug-in must still be waiting; the one millisecond more
    // below is what brings the second request.
    host.clock().advance(static_cast<uint32_t>(zebhost::response_window_ms));
    pass();
    EXPECT_EQ(requests(), 1u);
    host.clock().advance(1);
    pass();
    EXPECT_EQ(requests(), 2u);
}

TEST_F(plugin_texts, the_buffer_is_full_at_its_size_and_not_a_byte_before) {
    const std::string start = "HTTP/1.1 200 OK\r\nX: ";
    // The same steps with one byte less and with the full size, so the last line checks that the
    // log text is absent in the first round and present in the second.
    for (uint64_t size : {zebhost::rx_buffer_bytes - 1, zebhost::rx_buffer_bytes}) {
        SCOPED_TRACE(size);
        host.clear_history();
        // A new instance starts with an empty buffer, so bytes of the former round do not count
        // towards this size.
        uwb_test::plugin_fixture::create();
        wire.set_open(true);
        // No blank line ever ends this header, so the plug-in cannot take the answer as complete
        // and has to keep every byte. The filler is shortened by the start's length to make the
        // total exactly size.
        wire.push(start + std::string(size - start.size(), 'a'));
        pass();
        pass();
        EXPECT_EQ(logged(zebhost::buffer_full_log_text), size == zebhost::rx_buffer_bytes);
    }
}

// caption is a view and does not own its text, so it must be given something that lives as long as
// the cases do.
struct answer_text_case {
    const char *name;
    std::string response;
    std::string_view caption;  // of the answer's monitor message
    std::string logged;        // a piece of a log line it brings
};

void PrintTo(const answer_text_case &c, std::ostream *os) {
    *os << c.name;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class plugin_answer_texts : public plugin_texts, public ::testing::WithParamInterface<answer_text_case> {};

TEST_P(plugin_answer_texts, show_the_caption_and_log_text_zebhost_watches_for) {
    const answer_text_case &c = GetParam();
    pass();
    wire.push(c.response);
    pass();
    // One millisecond past the MsgWaitTimeout of 500 that SetUp sets, so whatever the plug-in does
    // when that wait ends is in the log and the monitor as well.
    host.clock().advance(501);
    pass();
    const zeb::monitor_message *answer = last_received();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->caption, c.caption);
    EXPECT_TRUE(logged(c.logged)) << c.logged;
}

INSTANTIATE_TEST_SUITE_P(
    cases, plugin_answer_texts,
    ::testing::Values(answer_text_case{"status_404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                                       zebhost::discarded_caption,
                                       std::string(zebhost::discard_log_text) + "404"},
                      answer_text_case{"body_no_json", http_answer("not json"), zebhost::answer_caption,
                                       zebhost::parse_failed_text},
                      answer_text_case{"no_result", http_answer("{}"), zebhost::answer_caption,
                                       std::string(zebhost::not_found_text) + "result"},
                      answer_text_case{"empty_result", http_answer(R"({"result":[]})"),
                                       zebhost::answer_caption, std::string(zebhost::card_count_text) + "0"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the body length of an answer's header -------------------------------------------------

// What the plug-in's framing reads from `header`: the length, or none when it
// takes the answer as chunked.
std::optional<uint32_t> length_the_plugin_reads(std::string header) {
    int32_t header_len = 0;
    int32_t body_len = 0;
    // Neither 0 nor 1, so a parser that left the flag unwritten would be seen as chunked and not
    // as a length of 0.
    uint8_t chunked = 9;
    // Taken before the extra byte is appended, so the parser is told the header's own length and
    // the terminator's room is not counted.
    const auto len = static_cast<int32_t>(header.size());
    header.push_back('\0');  // the room for the terminator
    EXPECT_EQ(parse_respone(header.data(), len, &header_len, &body_len, &chunked), 200);
    if (chunked) return std::nullopt;
    // A negative length turns into its unsigned counterpart, -1 into 4294967295, so it can be
    // compared with the model's value.
    return static_cast<uint32_t>(body_len);
}

struct length_field_case {
    const char *name;
    std::string fields;  // the header's field lines, each ending in CR LF
};

void PrintTo(const length_field_case &c, std::ostream *os) {
    *os << c.name;
}

class plugin_length : public ::testing::TestWithParam<length_field_case> {};

// No expected length is written down: the plug-in's own parser is the measure. The cases therefore
// name forms of the field and not results.
TEST_P(plugin_length, is_the_one_the_plugin_frames_by) {
    const std::string header = "HTTP/1.1 200 OK\r\n" + GetParam().fields + "\r\n";
    EXPECT_EQ(zebhost::plugin_length_of(header), length_the_plugin_reads(header));
}

// 4294967646 is 2^32 + 350, so a reader that keeps the low 32 bits would get the same 350 as the
// plain cases.
INSTANTIATE_TEST_SUITE_P(
    cases, plugin_length,
    ::testing::Values(length_field_case{"one_blank", "Content-Length: 350\r\n"},
                      length_field_case{"lower_case", "content-length: 350\r\n"},
                      length_field_case{"upper_case", "CONTENT-LENGTH: 350\r\n"},
                      length_field_case{"no_blank", "Content-Length:350\r\n"},
                      length_field_case{"two_blanks", "Content-Length:  350\r\n"},
                      length_field_case{"a_tab", "Content-Length:\t350\r\n"},
                      length_field_case{"blank_before_the_colon", "Content-Length : 350\r\n"},
                      length_field_case{"no_value", "Content-Length: \r\n"},
                      length_field_case{"a_sign", "Content-Length: +350\r\n"},
                      length_field_case{"beyond_32_bits", "Content-Length: 4294967646\r\n"},
                      length_field_case{"inside_an_earlier_field_name",
                                        "X-Original-Content-Length: 9000\r\nContent-Length: 350\r\n"},
                      length_field_case{"inside_a_field_value", "X-Note: content-length: 7\r\n"},
                      length_field_case{"first_of_two", "content-length: 3\r\nContent-Length: 9\r\n"},
                      length_field_case{"none", "Transfer-Encoding: chunked\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(plugin_length, of_random_length_fields_is_the_one_the_plugin_frames_by) {
    std::mt19937 rng(20270103);
    // Besides the changes in case there are near misses: one letter short, a prefix before the
    // name, and a blank between name and colon.
    const std::vector<std::string> names = {"Content-Length", "content-length",   "CONTENT-length",
                                            "Content-Lengt",  "X-Content-Length", "Content-Length "};
    const std::vector<std::string> values = {" 42", "42",    "  42",         "\t42", " ",
                                             "",    " 0042", " 99999999999", " 4x2"};
    for (int round = 0; round < 500; ++round) {
        std::string header = "HTTP/1.1 200 OK\r\n";
        // None to three fields, so headers without a length and headers with several competing
        // ones both occur.
        const int fields = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int i = 0; i < fields; ++i) header += pick(rng, names) + ":" + pick(rng, values) + "\r\n";
        header += "\r\n";
        ASSERT_EQ(zebhost::plugin_length_of(header), length_the_plugin_reads(header))
            << testing::PrintToString(header);
    }
}

// zebhost hands each plug-in line to its channel's diagnosis by the number
// the line names: every line of an instance's life names its own.
TEST_F(plugin_texts, every_log_line_names_the_channel_as_zebhost_reads_it) {
    // Lets the debug lines into the log too. The instance was already created in SetUp, so this
    // covers what it logs from here on.
    host.set_min_log_level(ZEB_LOG_DEBUG);
    pass();
    // The list's elements must all have the same type, hence the explicit std::string around the
    // last one.
    for (const std::string &response :
         {http_answer(R"({"result":[{"card_id":101,"x":1,"y":2}]})"), http_answer("not json"),
          http_answer("{}"), std::string("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n")}) {
        wire.push(response);
        pass();
        host.clock().advance(501);
        pass();
    }
    zeb_protocol_reset(handle, 0);
    // Guards the loop below, which would pass without checking anything if the log were empty.
    ASSERT_GE(host.logs().size(), 4u);
    for (const zeb::log_line &l : host.logs())
        EXPECT_EQ(zebhost::channel_of_log_line(l.text), std::optional<int32_t>(uwb_test::chan_no)) << l.text;
}

// The key's number is read as a signed 32-bit value: INT32_MAX is accepted, one more gives no
// channel instead of a wrapped number, and a minus sign is allowed. A key without digits gives
// none either.
TEST(channel_of_log_line, reads_the_number_after_the_key_and_nothing_else) {
    EXPECT_EQ(zebhost::channel_of_log_line("uwb1,chanNo=2147483647, x"), std::optional<int32_t>(INT32_MAX));
    EXPECT_EQ(zebhost::channel_of_log_line("uwb1,chanNo=2147483648, x"), std::nullopt);
    EXPECT_EQ(zebhost::channel_of_log_line("uwb1,chanNo=-3, x"), std::optional<int32_t>(-3));
    EXPECT_EQ(zebhost::channel_of_log_line("uwb1,chanNo=, x"), std::nullopt);
    EXPECT_EQ(zebhost::channel_of_log_line("uwb1, no channel here"), std::nullopt);
}

// The line comes from the reset call itself, straight after creation and without any pass.
TEST_F(plugin_texts, a_reset_for_a_close_logs_the_close_line) {
    zeb_protocol_reset(handle, 0);
    EXPECT_TRUE(logged(zebhost::close_reset_log_text));
}

}  // namespace
