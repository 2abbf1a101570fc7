// The record's own readings, and how the record maker fills in what the pass
// does not show directly: the cards in the bytes, and which writes stand
// for a JSON number.
#include "tools/zebhost/records/answer_record.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/records/answer_cards.hpp"
#include "tools/zebhost/records/card_scan.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

namespace {

constexpr struct {
    member_kind kind;
    const char *name;
    const char *word;
} kind_names[] = {
    {member_kind::number, "a number", "number"},    {member_kind::string, "a string", "string"},
    {member_kind::boolean, "a boolean", "boolean"}, {member_kind::null, "null", "null"},
    {member_kind::list, "a list", "list"},          {member_kind::object, "an object", "object"},
    {member_kind::missing, "missing", "missing"},
};

// Only a 0 can stand for a member that is no number, and an inf for a
// number beyond a float.
bool in_question(const point_write &p) {
    return p.value == 0 || !std::isfinite(p.value);
}

}  // namespace

member_kind kind_of_member(const cJSON *v) {
    if (!v) return member_kind::missing;
    if (cJSON_IsNumber(v)) return member_kind::number;
    if (cJSON_IsString(v)) return member_kind::string;
    if (cJSON_IsBool(v)) return member_kind::boolean;
    if (cJSON_IsArray(v)) return member_kind::list;
    if (cJSON_IsObject(v)) return member_kind::object;
    return member_kind::null;
}

const char *member_kind_name(member_kind kind) {
    for (const auto &k : kind_names)
        if (k.kind == kind) return k.name;
    return "?";
}

const char *member_kind_word(member_kind kind) {
    for (const auto &k : kind_names)
        if (k.kind == kind) return k.word;
    return "?";
}

bool member_kind_of_word(std::string_view word, member_kind *kind) {
    for (const auto &k : kind_names)
        if (word == k.word) {
            *kind = k.kind;
            return true;
        }
    return false;
}

uint32_t answer_record::cards_written() const {
    uint32_t n = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (i == 0 || points[i].card != points[i - 1].card) ++n;
    return n;
}

bool answer_record::all_from_numbers() const {
    return std::all_of(points.begin(), points.end(), [](const point_write &p) { return p.from_number; });
}

bool answer_record::all_hold_numbers() const {
    return std::all_of(points.begin(), points.end(), [](const point_write &p) { return p.holds_number(); });
}

void append_points_json(std::string &out, const std::vector<point_write> &points) {
    out += '[';
    for (std::size_t i = 0; i < points.size(); ++i) {
        const point_write &p = points[i];
        if (i) out += ',';
        out += "{\"appno\":" + std::to_string(p.appno) + ",\"card\":" + std::to_string(p.card) +
               ",\"axis\":" + std::to_string(p.axis) + ',';
        append_json_float(out, "value", p.value);
        if (!std::isfinite(p.value) && std::isfinite(p.sent) && p.sent != 0) {
            char sent[32];
            std::snprintf(sent, sizeof sent, "%.17g", p.sent);
            out += ",\"sent\":";
            out += sent;
        }
        out += p.from_number ? ",\"number\":true" : ",\"number\":false";
        // Only beside a false "number", and only when the record could tell.
        if (!p.from_number && p.member != member_kind::number)
            out += std::string(",\"member\":\"") + member_kind_word(p.member) + '"';
        out += '}';
    }
    out += ']';
}

// Looks for the rare '_' with memchr rather than for the whole key, whose
// leading quote starts every member: a tenth of the time on a large answer.
// The key in any letter case, as the plug-in finds it.
uint32_t count_cards(std::string_view answer) {
    static constexpr std::string_view head = "\"card", tail = "_id\"";
    uint32_t n = 0;
    const char *at = answer.data() + std::min(head.size(), answer.size());
    const char *end = answer.data() + answer.size();
    while (const void *hit = at < end ? std::memchr(at, '_', static_cast<std::size_t>(end - at)) : nullptr) {
        const char *u = static_cast<const char *>(hit);
        if (equal_folded(
                std::string_view(u, std::min<std::size_t>(tail.size(), static_cast<std::size_t>(end - u))),
                tail) &&
            equal_folded(std::string_view(u - head.size(), head.size()), head))
            ++n;
        at = u + 1;
    }
    return n;
}

// Only a 0 can stand for a member that is no number, and only a card that
// got no write can have been skipped: an answer that wrote every mapped
// card from values other than 0 is not parsed at all.
bool members_in_question(const answer_record &record, uint32_t mapped_cards) {
    return std::any_of(record.points.begin(), record.points.end(), in_question) ||
           skipped_in_question(record, mapped_cards);
}

bool skipped_in_question(const answer_record &record, uint32_t mapped_cards) {
    const uint32_t written = record.cards_written();
    return written < mapped_cards && record.cards > written;
}

namespace {

// One walk pairs the runs of writes with the cards, up to the write
// `upto`. `sent(card, axis)` is the member's number, 0 for none.
template <class Card, class Sent>
void pair_writes(answer_record &record, const std::vector<Card> &cards, Sent sent, std::size_t upto) {
    std::size_t from = 0, run = 0;
    const Card *card = nullptr;
    for (std::size_t i = 0; i < upto; ++i) {
        point_write &p = record.points[i];
        if (starts_card_run(record.points, i, run)) {
            run = i;
            card = nullptr;
            for (std::size_t k = from; k < cards.size() && !card; ++k)
                if (cards[k].id == p.card) {
                    card = &cards[k];
                    from = k + 1;
                }
        }
        // A write whose card is not found stays counted as a number.
        if (!card) continue;
        if (!std::isfinite(p.value)) {
            p.sent = sent(*card, p.axis);
            continue;
        }
        if (p.value != 0) continue;
        p.member = p.axis == axis_x ? card->x : card->y;
        p.from_number = p.member == member_kind::number;
    }
}

}  // namespace

void mark_members_parsed(answer_record &record, std::string_view text, std::vector<card_kinds> &cards) {
    record.skipped.clear();
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    if (!root) return;
    cards.clear();
    const auto kinds = [](const card_members &c) {
        return card_kinds{c.card_id->valueint, kind_of_member(c.x), kind_of_member(c.y),
                          cJSON_IsNumber(c.x) ? c.x->valuedouble : 0,
                          cJSON_IsNumber(c.y) ? c.y->valuedouble : 0};
    };
    for_each_card(
        cJSON_GetObjectItem(root, "result"), [&](const card_members &c) { cards.push_back(kinds(c)); },
        [&](const card_members &c) { record.skipped.push_back(kinds(c)); });
    cJSON_Delete(root);
    pair_writes(
        record, cards, [](const card_kinds &c, int32_t axis) { return axis == axis_x ? c.x_sent : c.y_sent; },
        record.points.size());
}

void mark_members(answer_record &record, std::string_view body, member_scratch &scratch, bool whole) {
    // As the plug-in parses it: the text up to its first NUL.
    const std::string_view text = body.substr(0, body.find('\0'));
    std::size_t upto = record.points.size();
    walk_end stop;
    if (!whole) {
        record.skipped.clear();
        // Nothing behind the last write in question needs its card.
        while (upto > 0 && !in_question(record.points[upto - 1])) --upto;
        if (upto == 0) return;
        stop = walk_end(record.points, upto - 1);
    }
    if (!scan_cards(text, scratch.cards, record.skipped, whole ? nullptr : &stop)) {
        mark_members_parsed(record, text, scratch.parsed);
        return;
    }
    pair_writes(
        record, scratch.cards,
        [&](const scanned_card &c, int32_t axis) {
            const bool x = axis == axis_x;
            return (x ? c.x : c.y) == member_kind::number ? number_at(text, x ? c.x_at : c.y_at) : 0.0;
        },
        upto);
}

}  // namespace zebhost
