// The position update against the literal algorithm it replaces: every
// element taken by index, three member lookups per card, the map scanned from
// entry 0 to the card's second match. On random maps and random answers both
// must make the same host calls, call for call, and leave the same buffer.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "http/response.h"
#include "position/position_update.h"
#include "tests/support/plugin_fixture.hpp"

namespace {

// Builds one random case per seed and runs both updates on it. A single random_source draws the
// point map first, then the answer, then its chunking, so a seed replays its case as long as that
// order of draws stays. traced_instance owns a host whose hooks turn logs, point lookups and
// writes into strings; run() loads the body into the receive buffer, calls the given update and
// returns those strings with the buffer. The test compares the two outcomes and counts the seeds
// that wrote a point.
#define PARSE_FAILED "\xbd\xe2\xce\xf6\xca\xa7\xb0\xdc" /* 解析失败 */
#define NOT_FOUND "\xc3\xbb\xd3\xd0\xd5\xd2\xb5\xbd"    /* 没有找到 */
#define CARD_COUNT "\xbf\xa8\xca\xfd\xc1\xbf\xa3\xba"   /* 卡数量： */

const char *task_name_of(const channel_state *state) {
    return state->handle->task->name;
}

// The update as first written, kept as the reference.
void reference_rx_data(channel_state *state, uint8_t chunked) {
    const char *text = rx_body_text(state, chunked);
    cJSON *root = text ? cJSON_Parse(text) : nullptr;
    if (!root) {
        zeb_log_error("%s,chanNo=%d,httpclient_UWB_m,son" PARSE_FAILED "\n", task_name_of(state),
                      state->chan_no);
        return;
    }
    // cJSON_GetObjectItem ignores letter case and returns the first match, so of two results in
    // one answer the first counts, even when empty. A root array has no named members and ends in
    // the not-found branch.
    const cJSON *result = cJSON_GetObjectItem(root, "result");
    if (!result) {
        cJSON_Delete(root);
        zeb_log_error("%s,chanNo=%d,DevNo=%d, " NOT_FOUND "result", task_name_of(state), state->chan_no,
                      state->dev_no);
        return;
    }
    zeb_timestamp ts{};
    zeb_get_timestamp(&ts);
    // Children are counted whatever the type of result: an object counts its members, and a number
    // such as 5 gives 0, which is still logged as the card count.
    const int32_t n = cJSON_GetArraySize(result);
    zeb_log_debug("%s,chanNo=%d, UWB" CARD_COUNT "%d", task_name_of(state), state->chan_no, n);
    for (int32_t i = 0; i < n; ++i) {
        const cJSON *element = cJSON_GetArrayItem(result, i);
        const cJSON *id = cJSON_GetObjectItem(element, "card_id");
        const cJSON *x = cJSON_GetObjectItem(element, "x");
        const cJSON *y = cJSON_GetObjectItem(element, "y");
        if (!state->map) break;
        // Members are checked for presence, not for type. A card_id given as the string "101" has
        // valueint 0 and so addresses card 0, while true addresses card 1.
        if (!cJSON_IsObject(element) || !id || !x || !y) continue;
        // cJSON cuts off the fraction and clamps to the int range: 101.9 becomes 101, and 1e10
        // becomes 2147483647, which is itself in the card pool.
        const int32_t card = id->valueint;
        const float fx = static_cast<float>(x->valuedouble);
        const float fy = static_cast<float>(y->valuedouble);
        int32_t matches = 0;
        for (int32_t e = 0; e < state->map_count; ++e) {
            const point_map_entry &entry = state->map[e];
            if (entry.card_id == card) {
                zeb_yc *point = zeb_yc_by_task_appno(state->task_id, entry.appno);
                // Axis 1 takes x; any other value, 0 and 3 included, takes y.
                if (point) zeb_yc_set_float(point, entry.axis == 1 ? fx : fy, 0, &ts);
                // An entry counts as a match even when its point is gone from the host. With three
                // entries for card 101 the third is not reached, whether or not the first two were
                // written.
                ++matches;
            }
            if (matches > 1) break;
        }
    }
    cJSON_Delete(root);
}

// mt19937 yields the same numbers for a seed everywhere, but the standard leaves the
// distribution's mapping open, so another standard library may build a different case from the
// same seed. Both bounds of pick are included.
class random_source {
public:
    explicit random_source(unsigned seed) : rng_(seed) {}
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(0, 99) < percent; }
    template <typename T, std::size_t N>
    const T &one_of(const T (&items)[N]) {
        return items[pick(0, static_cast<int>(N) - 1)];
    }

private:
    std::mt19937 rng_;
};

const int32_t card_pool[] = {0, 1, -1, 7, 101, 102, 103, 2147483647, -2147483647 - 1};

// A member name in random letter case, as servers and the folding allow.
std::string name_in_some_case(random_source &r, const char *name) {
    std::string out = name;
    if (r.chance(70)) return out;
    for (char &c : out)
        if (r.chance(50)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Numbers of every kind, and the other JSON types cJSON reads as 0 or 1.
std::string some_value(random_source &r, int32_t card_hint) {
    static const char *const others[] = {
        "\"101\"", "\"x\"", "true",  "false", "null",  "[]",   "[1,2]",        "{}",  "{\"card_id\":101}",
        "1e10",    "-1e10", "1e400", "-0",    "101.9", "-3.7", "2147483647.9", "0.1", "1e-320"};
    switch (r.pick(0, 3)) {
        case 0:
            return r.one_of(others);
        case 1:
            return std::to_string(card_hint);
        case 2:
            return std::to_string(r.pick(-100000, 100000)) + "." + std::to_string(r.pick(0, 999));
        default:
            return std::to_string(card_hint) + "." + std::to_string(r.pick(0, 9));
    }
}

// In order, cards walk the map the way servers usually list them: ascending,
// a card now and then repeated or left out.
std::string some_card(random_source &r, std::size_t *in_order = nullptr) {
    if (r.chance(8)) {
        static const char *const not_cards[] = {"1", "\"card\"", "null", "[]", "[{\"card_id\":101}]", "true"};
        return r.one_of(not_cards);
    }
    std::vector<std::string> members;
    const auto sorted_pool = [] {
        std::vector<int32_t> v(std::begin(card_pool), std::end(card_pool));
        std::sort(v.begin(), v.end());
        return v;
    };
    static const std::vector<int32_t> ordered = sorted_pool();
    int32_t card = r.chance(80) ? r.one_of(card_pool) : r.pick(-5, 200);
    if (in_order) {
        // One time in ten the position stays and the card at it is used again; a step of 2 leaves
        // one out. From position 0, a step of 1 gives ordered[1] = -1, then a step of 2 gives
        // ordered[3] = 1, skipping card 0. The modulo starts over at the lowest card.
        if (!r.chance(10)) *in_order += r.chance(15) ? 2 : 1;
        card = ordered[*in_order % ordered.size()];
    }
    const std::string id = r.chance(85) ? std::to_string(card) : some_value(r, card);
    if (!r.chance(5)) members.push_back("\"" + name_in_some_case(r, "card_id") + "\":" + id);
    if (!r.chance(5)) members.push_back("\"" + name_in_some_case(r, "x") + "\":" + some_value(r, 12));
    if (!r.chance(5)) members.push_back("\"" + name_in_some_case(r, "y") + "\":" + some_value(r, -3));
    if (r.chance(15)) members.push_back("\"X\":" + some_value(r, 99));  // a second x, in capitals
    if (r.chance(10)) members.push_back("\"" + name_in_some_case(r, "card_id") + "\":" + some_value(r, 102));
    if (r.chance(30)) members.push_back("\"battery\":90");
    if (r.chance(10)) members.push_back("\"card\":1");
    // A Fisher-Yates shuffle on the seeded generator. Member order matters because a pair such as
    // x and X is settled by which comes first.
    for (std::size_t i = members.size(); i > 1; --i)
        std::swap(members[i - 1], members[static_cast<std::size_t>(r.pick(0, static_cast<int>(i) - 1))]);
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
}

std::string some_answer(random_source &r, int max_cards) {
    const int n = r.pick(0, max_cards);
    std::string cards;
    std::size_t walk = 0;
    const bool in_order = r.chance(40);
    for (int i = 0; i < n; ++i) cards += (i ? "," : "") + some_card(r, in_order ? &walk : nullptr);
    const std::string result_name = "\"" + name_in_some_case(r, "result") + "\":";
    switch (r.pick(0, 19)) {
        case 0:  // "result" as an object: its member values are walked as elements
        {
            std::string members;
            for (int i = 0; i < n; ++i)
                members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + some_card(r);
            return "{" + result_name + "{" + members + "}}";
        }
        case 1:
            return "{" + result_name + "[]}";
        case 2:
            return "{\"other\":[" + cards + "]}";
        case 3:
            return "[" + cards + "]";
        case 4:
            return "{" + result_name + "5}";
        case 5:
            return "not json";
        default:
            // The trailing empty result must lose to the first one, also when that is spelled
            // RESULT; an exact-case lookup would then pick the empty one and write nothing.
            return "{\"code\":0," + result_name + "[" + cards + "],\"result\":[]}";
    }
}

// One instance on a stand-in host of its own, with every host call the
// update makes written down in order.
class traced_instance {
public:
    explicit traced_instance(random_source &r, int max_points) {
        host_.keep_history(false);
        host_.on_log = [this](const zeb::log_line &l) {
            calls_.push_back("log " + std::to_string(l.level) + " " + l.text);
        };
        host_.on_yc_lookup = [this](int32_t task, int appno, const zeb::yc_point *found) {
            calls_.push_back("find " + std::to_string(task) + " " + std::to_string(appno) +
                             (found ? " yes" : " no"));
        };
        host_.on_yc_write = [this](const zeb::yc_point &p) {
            // The trace holds the bits rather than a printed float, so that 0 and -0 count as
            // different and no digits are lost to rounding.
            uint32_t bits;
            std::memcpy(&bits, &p.last.value, sizeof bits);
            calls_.push_back("set " + std::to_string(p.appno) + " " + std::to_string(bits) + " " +
                             std::to_string(p.last.ts.sec) + "." + std::to_string(p.last.ts.usec));
        };
        // Points come first because creation builds the map from them. Removal has to wait until
        // after it, or the dropped points would not be in the map at all.
        add_random_points(r, max_points);
        handle_ = zeb_protocol_create(task_.object(), device_.number_address(), channel_.object());
        if (handle_) drop_some_points(r);
    }
    ~traced_instance() { zeb_protocol_free(handle_); }
    // The hooks capture this and the destructor frees the handle: a copy would log into the
    // original and free the same handle again.
    traced_instance(const traced_instance &) = delete;
    traced_instance &operator=(const traced_instance &) = delete;

    channel_state *state() { return handle_ ? handle_->state : nullptr; }

    struct outcome {
        std::vector<std::string> calls;
        int32_t rx_len;
        std::string buffer;
    };

    outcome run(void (*update)(channel_state *, uint8_t), const std::string &body, uint8_t chunked) {
        calls_.clear();
        channel_state *s = handle_->state;
        // Clearing removes what the previous run left, so both updates start from the same bytes
        // and the text ends in a zero.
        std::memset(s->rx_buf, 0, sizeof s->rx_buf);
        std::memcpy(s->rx_buf, body.data(), body.size());
        s->rx_len = static_cast<int32_t>(body.size());
        update(s, chunked);
        // The extra byte is the one right after the body. The buffer has a spare byte beyond
        // UWB_RX_BUF_SIZE, so this stays inside it even for the longest body the test lets
        // through.
        return {calls_, s->rx_len, std::string(s->rx_buf, body.size() + 1)};
    }

private:
    // Cards that repeat, axes 0 to 3, points without an application number,
    // and sometimes a count below the points walked (entries beyond it are
    // left out of the map).
    void add_random_points(random_source &r, int max_points) {
        const int points = r.pick(0, max_points);
        int qualifying = 0;
        for (int i = 0; i < points; ++i) {
            const bool has_appno = !r.chance(10);
            const int32_t card = r.chance(85) ? r.one_of(card_pool) : r.pick(-5, 200);
            // Multiplying by 3 and adding 0 to 2 keeps application numbers distinct: point 0 gets
            // 0 to 2, point 1 gets 3 to 5. With 600 points the highest is 1799, well within
            // int16_t.
            host_.add_yc(device_, i + 1, has_appno ? static_cast<int16_t>(i * 3 + r.pick(0, 2)) : -1, card,
                         r.pick(0, 3));
            qualifying += has_appno;
        }
        if (r.chance(15)) device_.override_count(r.pick(0, qualifying));
    }

    // Some mapped points vanish from the host once the map is built.
    void drop_some_points(random_source &r) {
        const channel_state *s = handle_->state;
        for (int32_t i = 0; i < s->map_count; ++i)
            if (r.chance(10)) host_.remove_yc(uwb_test::task_id, s->map[i].appno);
    }

    // Members are initialised in declaration order: the references below are created through
    // host_, and device_ also needs task_.
    zeb::platform host_;
    zeb::task &task_ = host_.add_task(uwb_test::task_id, uwb_test::task_name);
    zeb::device &device_ = host_.add_device(uwb_test::dev_no, task_);
    zeb::channel &channel_ = host_.add_scripted_channel(uwb_test::chan_no);
    protocol_handle *handle_ = nullptr;
    std::vector<std::string> calls_;
};

std::string chunked_form(random_source &r, const std::string &json) {
    std::string out;
    std::size_t at = 0;
    do {
        // For 100 bytes and draws of 64 and 50 the sizes are 40 and 24 in hex, as the second is
        // cut to the 36 bytes left. A chunk's closing line end is written with the next size line,
        // or by the tail after the last chunk.
        const std::size_t n =
            std::min<std::size_t>(json.size() - at, static_cast<std::size_t>(r.pick(1, 64)));
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += (at ? "\r\n" : "") + std::string(size) + json.substr(at, n);
        at += n;
    } while (at < json.size());
    return out + "\r\n0\r\n\r\n";
}

struct seed_range {
    const char *name;
    unsigned first, count;
    int max_points, max_cards;
};

void PrintTo(const seed_range &c, std::ostream *os) {
    *os << c.name;
}

class differential : public ::testing::TestWithParam<seed_range> {};

TEST_P(differential, same_host_calls_and_buffer_as_the_literal_algorithm) {
    const seed_range &range = GetParam();
    unsigned seeds_with_writes = 0;
    for (unsigned seed = range.first; seed < range.first + range.count; ++seed) {
        random_source r(seed);
        traced_instance instance(r, range.max_points);
        ASSERT_NE(instance.state(), nullptr) << "seed " << seed;
        const std::string json = some_answer(r, range.max_cards);
        const uint8_t chunked = r.chance(30) ? 1 : 0;
        const std::string body = chunked ? chunked_form(r, json) : json;
        // run() relies on the body fitting the receive buffer, so longer ones are skipped here;
        // such a seed counts as one without writes.
        if (body.size() > UWB_RX_BUF_SIZE) continue;

        const auto fast = instance.run(rx_data, body, chunked);
        const auto plain = instance.run(reference_rx_data, body, chunked);
        ASSERT_EQ(fast.calls, plain.calls) << "seed " << seed << "\n" << body;
        ASSERT_EQ(fast.rx_len, plain.rx_len) << "seed " << seed;
        ASSERT_EQ(fast.buffer, plain.buffer) << "seed " << seed;
        seeds_with_writes += std::any_of(fast.calls.begin(), fast.calls.end(),
                                         [](const std::string &c) { return c.rfind("set ", 0) == 0; });
    }
    // The random answers must reach mapped points often, or the comparison
    // says little.
    EXPECT_GT(seeds_with_writes, range.count / 3);
}

// The seed ranges do not overlap. The quota of seeds with writes scales with count: at least 1334
// of the 4000 small cases and 101 of the 300 large ones.
INSTANTIATE_TEST_SUITE_P(seeds, differential,
                         ::testing::Values(seed_range{"small_maps_and_answers", 1, 4000, 12, 10},
                                           seed_range{"large_maps_and_answers", 100000, 300, 600, 300}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
