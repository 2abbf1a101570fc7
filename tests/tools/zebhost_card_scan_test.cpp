// What a written 0 or inf stood for, read by the walk over the bytes, against
// the plain reading from cJSON's tree: the same marks on every write, the
// same skipped cards, on random answers of every shape JSON allows.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/records/answer_cards.hpp"
#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/records/card_scan.hpp"

namespace {

using zebhost::answer_record;
using zebhost::card_kinds;
using zebhost::member_kind;
using zebhost::point_write;

// The plain algorithm, kept here on its own: parse, pick the cards, pair
// each run of writes with its card's next element.
void reference_marks(answer_record &record, std::string_view body) {
    // Cleared before the parse, so a body that is not JSON leaves an empty list and the writes as
    // they came, which is what the walk is held to for broken answers.
    record.skipped.clear();
    // The text ends at the first NUL byte, or at the end of the body when find gives npos, since
    // substr clamps the length.
    const std::string_view text = body.substr(0, body.find('\0'));
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    if (!root) return;
    std::vector<card_kinds> cards;
    // Copies what the marks need out of the tree, because the cards are still read after the root
    // is deleted. A member that is missing or no number gets 0 for its sent value; its kind tells
    // it from a real 0.
    const auto kinds = [](const zebhost::card_members &c) {
        return card_kinds{c.card_id->valueint, zebhost::kind_of_member(c.x), zebhost::kind_of_member(c.y),
                          cJSON_IsNumber(c.x) ? c.x->valuedouble : 0,
                          cJSON_IsNumber(c.y) ? c.y->valuedouble : 0};
    };
    zebhost::for_each_card(
        cJSON_GetObjectItem(root, "result"),
        [&](const zebhost::card_members &c) { cards.push_back(kinds(c)); },
        [&](const zebhost::card_members &c) { record.skipped.push_back(kinds(c)); });
    cJSON_Delete(root);
    // `from` is the first card not yet taken by a run, and `run` is the index of the first write
    // of the current run.
    std::size_t from = 0, run = 0;
    const card_kinds *card = nullptr;
    for (std::size_t i = 0; i < record.points.size(); ++i) {
        point_write &p = record.points[i];
        const point_write &first = record.points[run];
        // A run ends when the card id changes or when the point and axis of its first write come
        // round again. Two neighbouring cards with id 101 give the numbers 1, 2, 1, 2, so the
        // third write opens a second run though the id is the same. The test for i == 0 must come
        // first, as it guards the index i - 1.
        if (i == 0 || record.points[i - 1].card != p.card ||
            (p.point == first.point && p.axis == first.axis)) {
            run = i;
            card = nullptr;
            // The search goes forward only, so the second run for id 101 gets the second such
            // card, and cards that were given no writes are stepped over. When no card matches,
            // `from` stays put and the run's writes are left unmarked.
            for (std::size_t k = from; k < cards.size() && !card; ++k)
                if (cards[k].id == p.card) {
                    card = &cards[k];
                    from = k + 1;
                }
        }
        if (!card) continue;
        // A float that is not finite keeps the double the answer carried: 1e39 is written as inf
        // and its sent value is 1e39.
        if (!std::isfinite(p.value)) {
            p.sent = p.axis == zebhost::axis_x ? card->x_sent : card->y_sent;
            continue;
        }
        // Only a written 0 is in doubt. From "x":0 it is a number's own, while from "x":"38.17" it
        // stands in for a string, and from_number turns false.
        if (p.value != 0) continue;
        p.member = p.axis == zebhost::axis_x ? card->x : card->y;
        p.from_number = p.member == member_kind::number;
    }
}

// The writes the plug-in makes from a text cJSON parses: x and y of each
// card it picks whose id `mapped` takes, 0 for a member that is no number.
std::vector<point_write> writes_of(std::string_view text, const std::function<bool(int32_t)> &mapped) {
    std::vector<point_write> points;
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    if (!root) return points;
    // Without a second callback, the cards passed over yield no writes. The order of the writes is
    // that of the cards in the answer, on which the pairing in reference_marks rests.
    zebhost::for_each_card(cJSON_GetObjectItem(root, "result"), [&](const zebhost::card_members &c) {
        const int32_t id = c.card_id->valueint;
        if (!mapped(id)) return;
        // Numbers the writes of one card, 1 for x and 2 for y. It starts again at 1 with each
        // card, which is how two neighbouring cards with one id are told apart.
        int32_t no = 1;
        for (const cJSON *v : {c.x, c.y}) {
            // Narrowing to float makes the cases the marks exist for: 1e39 becomes inf and 1e-320
            // becomes 0, though both are finite, nonzero doubles in the answer.
            const float value = cJSON_IsNumber(v) ? static_cast<float>(v->valuedouble) : 0.0f;
            points.push_back(point_write{no, no, id, no, value, true});
            ++no;
        }
    });
    cJSON_Delete(root);
    return points;
}

// The bytes alone, in a block of their own size: a walk that reads past
// them is caught by the address sanitizer, as it would not be behind a
// string's terminating NUL.
class exact_bytes {
public:
    explicit exact_bytes(const std::string &text) : bytes_(new char[text.size()]), size_(text.size()) {
        std::memcpy(bytes_.get(), text.data(), size_);
    }
    // The view does not own the bytes. A temporary exact_bytes in a call's arguments lives until
    // the whole call expression ends, so the view holds for the walk but must not be kept after
    // it.
    operator std::string_view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

// Two NaNs count as equal, which == would deny, and comparing the bytes tells -0 from 0, which ==
// would not.
bool same_number(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Every mark of every write and every skipped card, equal; the first that
// differs said.
::testing::AssertionResult same_marks(const answer_record &got, const answer_record &want, bool skipped) {
    // Indexes both records by the length of `want`, so `got` must hold at least as many writes;
    // the callers fill both from the same vector.
    for (std::size_t i = 0; i < want.points.size(); ++i) {
        const point_write &g = got.points[i], &w = want.points[i];
        if (g.from_number != w.from_number || g.member != w.member || !same_number(g.sent, w.sent))
            return ::testing::AssertionFailure()
                   << "write " << i << " (card " << w.card << ", axis " << w.axis << ", value " << w.value
                   << "): number " << g.from_number << " member " << zebhost::member_kind_word(g.member)
                   << " sent " << g.sent << ", the tree says number " << w.from_number << " member "
                   << zebhost::member_kind_word(w.member) << " sent " << w.sent;
    }
    // A walk that stops early may not have reached the later skipped cards, so for a partial read
    // only the writes are compared.
    if (!skipped) return ::testing::AssertionSuccess();
    // The sizes are compared first, so that the loop below cannot index past the end of
    // got.skipped.
    if (got.skipped.size() != want.skipped.size())
        return ::testing::AssertionFailure()
               << got.skipped.size() << " cards skipped, the tree says " << want.skipped.size();
    for (std::size_t i = 0; i < want.skipped.size(); ++i) {
        const card_kinds &g = got.skipped[i], &w = want.skipped[i];
        if (g.id != w.id || g.x != w.x || g.y != w.y || !same_number(g.x_sent, w.x_sent) ||
            !same_number(g.y_sent, w.y_sent))
            return ::testing::AssertionFailure()
                   << "skipped card " << i << ": " << g.id << " against " << w.id;
    }
    return ::testing::AssertionSuccess();
}

// Random JSON of the shapes answers take and of those they should not.
class answer_maker {
public:
    // The seed fixes the engine's sequence. Every choice draws from this one engine, so adding or
    // removing a draw changes all the answers that follow it.
    explicit answer_maker(uint32_t seed) : random_(seed) {}

    std::string answer() {
        std::string out = space();
        // One answer in 40 has a bare value at the top instead of an object.
        if (one_in(40)) return out + value(0) + space();
        out += '{' + space();
        // The loop below runs to `members` inclusive, so there are one to five members. With
        // members 2 and result_at 1 there are three, the second surely a "result"; the others may
        // be one too, which tries the rule that the first match counts.
        const int members = pick(0, 4);
        const int result_at = pick(0, members);
        for (int i = 0; i <= members; ++i) {
            if (i) out += ',' + space();
            if (i == result_at)
                out += key(spelled("result")) + ':' + space() + result();
            else
                out += key(one_in(4) ? spelled("result") : word()) + ':' + space() + value(1);
            out += space();
        }
        return out + '}' + space();
    }

private:
    bool one_in(int n) { return random_() % static_cast<uint32_t>(n) == 0; }
    // Both ends are included: pick(0, 3) gives 0, 1, 2 or 3. `high` must not be below `low`, or
    // the modulus could be zero.
    int pick(int low, int high) {
        return low + static_cast<int>(random_() % static_cast<uint32_t>(high - low + 1));
    }

    std::string space() {
        // cJSON skips every byte up to 32 as white space, so \x01 and \x1f are spaces to it though
        // the JSON grammar does not allow them, and the walk must skip them too.
        static const char *const spaces[] = {"", "", "", " ", "\n", "\r\n  ", "\t", "\x01", " \x1f"};
        return spaces[random_() % std::size(spaces)];
    }

    // `name` in a random letter case, now and then with an escape.
    std::string spelled(std::string name) {
        for (char &c : name)
            if (one_in(6)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (one_in(30)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(name[0]));
            return escaped + name.substr(1);
        }
        return name;
    }

    std::string key(const std::string &name) { return '"' + name + '"' + space(); }

    std::string word() {
        // Holds near misses such as card_id_, the real member name x and the empty key.
        static const char *const words[] = {"code", "msg", "x", "card", "card_id_", "data", "t", ""};
        return words[random_() % std::size(words)];
    }

    std::string number() {
        // Values at the edges where readings part: the limits of int32, of float (1e39) and of
        // double (1e400 and 1e-320). 4294967397 is 2 to the 32nd plus 101, so an id that wrapped
        // would look like card 101, where cJSON saturates it to 2147483647. Forms such as 01, 1.
        // and -.5 are outside the grammar, but cJSON takes them through strtod.
        static const char *const numbers[] = {
            "0",
            "-0",
            "0.0",
            "0e3",
            "-0.0e-2",
            "1",
            "101",
            "-7",
            "38.17",
            "1e5",
            "1E-3",
            "2.5e+2",
            "-.5",
            "1.",
            "01",
            "2147483647",
            "2147483648",
            "-2147483648",
            "-2147483649",
            "4294967397",
            "101.9",
            "1e39",
            "-1e39",
            "1e400",
            "1e-320",
            "3.4028235e38",
            "123456789012345678901234567890",
            "1.00000000000000000000000000000000000000000000000000000000001",   // 63 characters
            "1.000000000000000000000000000000000000000000000000000000000001",  // 64
        };
        // Each of these makes the answer unparsable, so they are kept to one number in 60; a long
        // answer would otherwise rarely be valid.
        static const char *const not_numbers[] = {"1e", "1.5.2", "--1", "+1", "0x10", "-", "1e+", "1ee5"};
        if (one_in(60)) return not_numbers[random_() % std::size(not_numbers)];
        return numbers[random_() % std::size(numbers)];
    }

    std::string string() {
        // Already in escaped form, as they stand between the quotes. Several carry quotes,
        // brackets or a whole card, which a walk that lost track of being inside a string would
        // take for structure.
        static const char *const strings[] = {
            "",        "38.17",          "a",  "{\\\"card_id\\\":5}", "\\\\",        "a\\\"b",
            "\\u00e9", "\\ud83d\\ude00", "]}", "\\n\\t\\/\\b\\f\\r",  "\xe5\xbc\xa0"};
        static const char *const not_strings[] = {"\\x", "\\ud800", "\\udc00", "\\u12", "\\ud800\\u0041"};
        if (one_in(60)) return '"' + std::string(not_strings[random_() % std::size(not_strings)]) + '"';
        return '"' + std::string(strings[random_() % std::size(strings)]) + '"';
    }

    std::string value(int depth) {
        // Past depth 3 the two cases that recurse are out of reach, which ends the recursion. From
        // value(1) lists and objects can nest at depths 1, 2 and 3, and what they hold at depth 4
        // is a scalar or an empty pair.
        switch (pick(0, depth > 3 ? 5 : 7)) {
            case 0:
            case 1:
                return number();
            case 2:
                return string();
            case 3:
                return one_in(2) ? "true" : "false";
            case 4:
                // cJSON matches literals by exact case, so True fails to parse just as nul does.
                return one_in(8) ? (one_in(2) ? "nul" : "True") : "null";
            case 5:
                return one_in(2) ? "[]" : "{}";
            case 6: {
                std::string out = "[" + space();
                for (int i = 0, n = pick(0, 3); i < n; ++i)
                    out += (i ? "," : "") + value(depth + 1) + space();
                return out + "]";
            }
            default: {
                std::string out = "{" + space();
                for (int i = 0, n = pick(0, 3); i < n; ++i)
                    out += std::string(i ? "," : "") + key(word()) + ':' + value(depth + 1) + space();
                return out + "}";
            }
        }
    }

    std::string card_id() {
        // Just seven ids, 101 to 107, for up to twelve elements, so repeated ids are common and
        // the pairing of runs with cards is put to work.
        if (!one_in(12)) return std::to_string(101 + pick(0, 6));
        return one_in(2) ? number() : value(3);
    }

    std::string member_value() {
        if (!one_in(4)) return number();
        return value(3);
    }

    std::string card() {
        std::vector<std::string> members;
        // Each of the three members is left out now and then, to give cards that lack an id or a
        // coordinate.
        if (!one_in(12)) members.push_back(key(spelled("card_id")) + ':' + space() + card_id());
        if (!one_in(10)) members.push_back(key(spelled("x")) + ':' + space() + member_value());
        if (!one_in(10)) members.push_back(key(spelled("y")) + ':' + space() + member_value());
        // Up to two more members, which may repeat x or card_id in another letter case and with a
        // value of another kind.
        for (int i = 0, n = pick(0, 2); i < n; ++i)
            members.push_back(key(one_in(2) ? spelled(one_in(2) ? "x" : "card_id") : word()) + ':' +
                              value(3));
        // A lookup in cJSON takes the first match, so the shuffle decides which of two equal keys
        // counts.
        std::shuffle(members.begin(), members.end(), random_);
        std::string out = "{" + space();
        for (std::size_t i = 0; i < members.size(); ++i)
            out += (i ? "," : "") + space() + members[i] + space();
        return out + "}";
    }

    std::string result() {
        if (one_in(25)) return value(1);
        // One result in ten is an object, whose member values are walked like the elements of a
        // list.
        const bool list = !one_in(10);
        std::string out = list ? "[" : "{";
        out += space();
        for (int i = 0, n = pick(0, 12); i < n; ++i) {
            if (i) out += ',' + space();
            if (!list) out += key(word()) + ':';
            out += one_in(8) ? value(2) : card();
            out += space();
        }
        return out + (list ? "]" : "}");
    }

    std::mt19937 random_;
};

TEST(card_scan, reads_every_answer_as_the_tree_does) {
    answer_maker make(20270103u);
    std::mt19937 random(7u);
    // One scratch serves all the rounds, so anything left over from an earlier answer would show
    // as a wrong mark in a later one.
    zebhost::member_scratch scratch;
    int parsed = 0;
    for (int round = 0; round < 6000; ++round) {
        std::string body = make.answer();
        const bool valid = [&] {
            cJSON *root = cJSON_ParseWithLength(body.data(), body.size());
            cJSON_Delete(root);
            return root != nullptr;
        }();
        parsed += valid;
        // Ids that divide by 3, here 102 and 105, are mapped or not by a fresh toss at each card.
        // Cards without writes thus fall between those with them, and one id may be written for
        // one card and not for its next.
        const auto mapped = [&](int32_t id) { return id % 3 != 0 || random() % 2 == 0; };
        std::vector<point_write> writes = writes_of(body, mapped);
        // Now and then a write the plug-in's float holds as inf or 0.
        for (point_write &p : writes)
            if (random() % 7 == 0) p.value = random() % 2 ? 0.0f : INFINITY;
        answer_record want, whole, part;
        want.points = whole.points = part.points = writes;
        reference_marks(want, body);
        zebhost::mark_members(whole, exact_bytes(body), scratch, true);
        ASSERT_TRUE(same_marks(whole, want, true)) << "answer " << round << ": " << body;
        // The partial read is tried only on answers that parse: it may stop before a later error,
        // and so cannot be held to the tree's verdict on the whole text.
        if (valid) {
            zebhost::mark_members(part, exact_bytes(body), scratch, false);
            ASSERT_TRUE(same_marks(part, want, false)) << "answer " << round << " read in part: " << body;
        }
        // The same answer cut short or with a byte changed: not JSON as a
        // rule, and the walk must say what cJSON says of it.
        if (!body.empty()) {
            // The cut always shortens, to between 0 and size - 1 bytes. The literal has 14
            // characters and its terminating NUL, so an index of 14 puts a NUL into the answer and
            // tries the rule that the text ends there.
            std::string broken = body;
            if (random() % 2)
                broken.resize(random() % body.size());
            else
                broken[random() % body.size()] = "{}[],:\"\\0-e. x"[random() % 15];
            // The writes are still those of the unbroken answer, so some may have no card left to
            // pair with, and these must stay unmarked on both sides.
            answer_record want_broken, got_broken;
            want_broken.points = got_broken.points = writes;
            reference_marks(want_broken, broken);
            zebhost::mark_members(got_broken, exact_bytes(broken), scratch, true);
            ASSERT_TRUE(same_marks(got_broken, want_broken, true))
                << "answer " << round << " broken: " << broken;
        }
    }
    // The maker must give both kinds, or the walk is tried on one only.
    EXPECT_GT(parsed, 3000);
    EXPECT_LT(parsed, 5900);
}

// Where `vouched` is false the expected cards are empty, even if whole cards come before the
// trouble: a scan that gives up must hand back none of them.
struct scan_case {
    const char *name;
    std::string text;
    bool vouched;                // the walk reads it alone, without cJSON
    std::vector<int32_t> cards;  // the ids of the cards visited
};

// Found by googletest through the argument's namespace; it prints the row's name in place of the
// bytes of the struct.
void PrintTo(const scan_case &c, std::ostream *os) {
    *os << c.name;
}

class card_scan_rows : public ::testing::TestWithParam<scan_case> {};

TEST_P(card_scan_rows, vouches_only_for_what_cjson_reads_alike) {
    const scan_case &c = GetParam();
    std::vector<zebhost::scanned_card> cards;
    std::vector<card_kinds> skipped;
    EXPECT_EQ(zebhost::scan_cards(c.text, cards, skipped), c.vouched);
    // Compared in order and with repeats, so a card visited twice or out of turn fails too.
    std::vector<int32_t> ids;
    for (const auto &card : cards) ids.push_back(card.id);
    EXPECT_EQ(ids, c.cards);
}

// The outer object, the result list and the card are three levels already, so deep(61) nests 64
// deep and deep(62) 65.
std::string deep(int lists) {
    return R"({"result":[{"card_id":1,"x":1,"y":)" + std::string(static_cast<std::size_t>(lists), '[') +
           std::string(static_cast<std::size_t>(lists), ']') + "}]}";
}

// "1." takes two characters and the fives the rest, so number_of(63) holds a number of exactly 63.
// `chars` must be at least 2, or the subtraction wraps.
std::string number_of(std::size_t chars) {
    return R"({"result":[{"card_id":1,"x":1.)" + std::string(chars - 2, '5') + R"(,"y":2}]})";
}

// In the row of ids, cJSON's valueint saturates at both ends of int32, cuts 101.9 to 101, and is 1
// for true and 0 for a string, even "7". The lowest int32 is written as -2147483647 - 1 because
// 2147483648 does not fit an int. The row names become test names, so they must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    answers, card_scan_rows,
    ::testing::Values(
        scan_case{"a_plain_answer",
                  R"({"result":[{"card_id":101,"x":1.5,"y":2},{"card_id":102,"x":0,"y":0}]})",
                  true,
                  {101, 102}},
        scan_case{
            "ids_as_cjson_saturates_them",
            R"({"result":[{"card_id":4294967397,"x":1,"y":1},{"card_id":-2147483649,"x":1,"y":1},)"
            R"({"card_id":101.9,"x":1,"y":1},{"card_id":true,"x":1,"y":1},{"card_id":"7","x":1,"y":1}]})",
            true,
            {2147483647, -2147483647 - 1, 101, 1, 0}},
        scan_case{"a_number_of_63_characters_is_read", number_of(63), true, {1}},
        scan_case{"a_number_of_64_characters_is_left_to_cjson", number_of(64), false, {}},
        scan_case{"nesting_64_deep_is_read", deep(61), true, {1}},
        scan_case{"nesting_65_deep_is_left_to_cjson", deep(62), false, {}},
        scan_case{"a_key_with_an_escape_is_left_to_cjson",
                  R"({"r\u0065sult":[{"card_id":1,"x":1,"y":1}]})",
                  false,
                  {}},
        scan_case{"a_byte_order_mark_is_left_to_cjson", "\xEF\xBB\xBF{\"result\":[]}", false, {}},
        scan_case{"strings_with_escapes_and_brackets_are_read",
                  R"({"name":"a\"]}\\","result":[{"card_id":1,"note":"\ud83d\ude00{","x":1,"y":1}]})",
                  true,
                  {1}},
        scan_case{
            "a_lone_surrogate_is_not_json", R"({"result":[{"card_id":1,"x":"\udc00","y":1}]})", false, {}},
        scan_case{"an_answer_cut_short_is_not_json", R"({"result":[{"card_id":1,"x":1,"y":1})", false, {}},
        scan_case{"whatever_follows_the_answer_is_not_read",
                  R"({"result":[{"card_id":1,"x":1,"y":1}]} trailing)",
                  true,
                  {1}},
        scan_case{"an_object_for_result_gives_its_members_values",
                  R"({"result":{"a":{"card_id":3,"x":1,"y":1},"b":7}})",
                  true,
                  {3}},
        scan_case{"the_first_result_in_any_case_counts",
                  R"({"RESULT":[{"card_id":1,"x":1,"y":1}],"result":[{"card_id":2,"x":1,"y":1}]})",
                  true,
                  {1}}),
    [](const auto &info) { return std::string(info.param.name); });

// With writes in question only up to a card, the walk ends there: what
// follows is the plug-in's to have parsed, and is not read again.
TEST(card_scan, ends_at_the_last_card_in_question) {
    const std::string answer = R"({"result":[{"card_id":1,"x":"a","y":2},{"card_id":2,"x":1,"y":2},)"
                               R"({"card_id":3,"x":1,"y":"b"}]})";
    // Every cut from the start of the second card to one byte short of the end leaves the first
    // card whole, so the result must be the same at each.
    for (std::size_t cut = answer.find("{\"card_id\":2"); cut < answer.size(); ++cut) {
        answer_record r;
        // Only the first write is in question: it is a 0 written for the "a" of card 1. The others
        // are finite and not 0, so nothing after that card needs reading.
        r.points = {point_write{1, 1, 1, 1, 0, true}, point_write{2, 2, 1, 2, 2, true},
                    point_write{3, 3, 2, 1, 1, true}, point_write{4, 4, 2, 2, 2, true}};
        zebhost::member_scratch scratch;
        zebhost::mark_members(r, std::string_view(answer).substr(0, cut), scratch, false);
        EXPECT_FALSE(r.points[0].from_number) << "cut at " << cut;
        EXPECT_EQ(r.points[0].member, member_kind::string) << "cut at " << cut;
    }
    // Read whole, the same cut answer is no JSON, and nothing is marked.
    answer_record whole;
    whole.points = {point_write{1, 1, 1, 1, 0, true}};
    zebhost::member_scratch scratch;
    // Dropping the last byte takes off the outer closing brace. With the last argument true the
    // walk must read to the end, where it finds the object still open.
    zebhost::mark_members(whole, std::string_view(answer).substr(0, answer.size() - 1), scratch, true);
    // from_number starts out true and is cleared only by a mark, so true here means the write was
    // left alone, although its card says "a".
    EXPECT_TRUE(whole.points[0].from_number);
}

}  // namespace
