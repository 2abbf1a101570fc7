// The record's own readings, and how the runner fills in what the pass
// does not show directly: the cards in the bytes, and which writes stand
// for a JSON number.
#include "tools/zebhost/answer_record.hpp"

#include <algorithm>
#include <cstring>

#include "tools/zebhost/answer_cards.hpp"
#include "tools/zebhost/plugin_knowledge.hpp"

namespace zebhost {

namespace {

member_kind kind_of(const cJSON *v) {
    if (cJSON_IsNumber(v)) return member_kind::number;
    if (cJSON_IsString(v)) return member_kind::string;
    if (cJSON_IsBool(v)) return member_kind::boolean;
    if (cJSON_IsArray(v)) return member_kind::list;
    if (cJSON_IsObject(v)) return member_kind::object;
    return member_kind::null;
}

}  // namespace

const char *member_kind_name(member_kind kind) {
    switch (kind) {
        case member_kind::number:
            return "a number";
        case member_kind::string:
            return "a string";
        case member_kind::boolean:
            return "a boolean";
        case member_kind::null:
            return "null";
        case member_kind::list:
            return "a list";
        case member_kind::object:
            return "an object";
    }
    return "?";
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

// Looks for the rare '_' with memchr rather than for the whole key, whose
// leading quote starts every member: a tenth of the time on a large answer.
uint32_t count_cards(std::string_view answer) {
    static constexpr std::string_view head = "\"card", tail = "_id\"";
    uint32_t n = 0;
    const char *at = answer.data() + std::min(head.size(), answer.size());
    const char *end = answer.data() + answer.size();
    while (const void *hit = at < end ? std::memchr(at, '_', static_cast<std::size_t>(end - at)) : nullptr) {
        const char *u = static_cast<const char *>(hit);
        if (std::string_view(u, std::min<std::size_t>(tail.size(), static_cast<std::size_t>(end - u))) ==
                tail &&
            std::string_view(u - head.size(), head.size()) == head)
            ++n;
        at = u + 1;
    }
    return n;
}

// Only a 0 can stand for a member that is no number, so an answer whose
// writes are all other values is not parsed at all.
void mark_values_from_numbers(answer_record &record, std::string_view body, std::vector<card_kinds> &cards) {
    const bool any_zero = std::any_of(record.points.begin(), record.points.end(),
                                      [](const point_write &p) { return p.value == 0; });
    if (!any_zero) return;
    // As the plug-in parses it: the text up to its first NUL.
    const std::string_view text = body.substr(0, body.find('\0'));
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    if (!root) return;
    cards.clear();
    for_each_card(cJSON_GetObjectItem(root, "result"), [&cards](const card_members &c) {
        cards.push_back({c.card_id->valueint, kind_of(c.x), kind_of(c.y)});
    });
    cJSON_Delete(root);
    // The writes follow the cards' order, so one walk pairs them: each run
    // of writes for a card belongs to that card's next element.
    std::size_t from = 0;
    const card_kinds *card = nullptr;
    for (std::size_t i = 0; i < record.points.size(); ++i) {
        point_write &p = record.points[i];
        if (i == 0 || record.points[i - 1].card != p.card) {
            card = nullptr;
            for (std::size_t k = from; k < cards.size() && !card; ++k)
                if (cards[k].id == p.card) {
                    card = &cards[k];
                    from = k + 1;
                }
        }
        // A write whose card is not found stays counted as a number.
        if (!card || p.value != 0) continue;
        p.member = p.axis == axis_x ? card->x : card->y;
        p.from_number = p.member == member_kind::number;
    }
}

}  // namespace zebhost
