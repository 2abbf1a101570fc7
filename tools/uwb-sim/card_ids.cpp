/*
 * Turns a comma-separated list of ids and ranges into 32-bit card ids. parse_card_ids cuts the
 * text at commas, parse_item handles one piece and take_id one number, each passing the first
 * reason for a refusal up through `why`.
 */
#include "card_ids.hpp"

#include <charconv>
#include <limits>

namespace uwb_sim {
namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A signed decimal at the start of `s`, consumed; false when there is none or it does not
// fit in 32 bits.
bool take_id(std::string_view &s, std::int64_t &id, std::string &why) {
    const char *end = s.data() + s.size();
    // In "101-110" this stops at the second '-', not at a sign: a minus counts only in front, so
    // "-5--3" is the range from -5 to -3.
    const auto [next, ec] = std::from_chars(s.data(), end, id);
    const std::string text(s.substr(0, static_cast<std::size_t>(next - s.data())));
    if (ec == std::errc::invalid_argument) return false;
    if (ec == std::errc::result_out_of_range || id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max()) {
        why = text + " does not fit a 32-bit card id";
        return false;
    }
    s.remove_prefix(static_cast<std::size_t>(next - s.data()));
    return true;
}

// One item: ID or FIRST-LAST.
bool parse_item(std::string_view item, std::vector<std::int32_t> &ids, std::string &why) {
    const std::string shown(item);
    std::int64_t first = 0, last = 0;
    bool ok = take_id(item, first, why);
    last = first;
    if (ok && !item.empty() && item.front() == '-') {
        item.remove_prefix(1);
        ok = take_id(item, last, why);
    }
    if (!ok || !item.empty()) {
        // take_id may already have given a more exact reason, which is kept.
        if (why.empty()) why = "\"" + shown + "\" is not a card id or a range FIRST-LAST";
        return false;
    }
    if (last < first) {
        why = "the range " + shown + " runs backwards";
        return false;
    }
    // A range adds last - first + 1 ids: 101-110 has a difference of 9 and needs room for 10. The
    // caller has made sure ids is not full, so the subtraction cannot wrap.
    if (static_cast<std::uint64_t>(last - first) >= max_cards - ids.size()) {
        why = "more than " + std::to_string(max_cards) + " cards";
        return false;
    }
    // The 64-bit counter can step past the largest 32-bit id, so a range ending there still stops.
    for (std::int64_t id = first; id <= last; ++id) ids.push_back(static_cast<std::int32_t>(id));
    return true;
}

}  // namespace

bool parse_card_ids(std::string_view text, std::vector<std::int32_t> &ids, std::string &why) {
    ids.clear();
    // parse_item tests whether `why` is empty, so old text must not remain.
    why.clear();
    for (;;) {
        const auto comma = text.find(',');
        const std::string_view item = trimmed(text.substr(0, comma));
        if (item.empty()) {
            why = "an empty item in the list; give ids such as 101,102 or 101-110";
            return false;
        }
        if (ids.size() >= max_cards) {
            why = "more than " + std::to_string(max_cards) + " cards";
            return false;
        }
        if (!parse_item(item, ids, why)) return false;
        if (comma == std::string_view::npos) return true;
        // After a trailing comma the text is empty, and the next round refuses it as an empty
        // item.
        text.remove_prefix(comma + 1);
    }
}

}  // namespace uwb_sim
