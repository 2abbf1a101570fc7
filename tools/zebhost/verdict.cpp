/*
 * Puts into one line what was wanting on a channel when its run ended, or returns an empty string
 * when nothing was. once_reason gathers the parts in a fixed order: no answers, points never
 * written, points without a JSON number, then the active problem. It leaves the naming of cards to
 * card_list, which filters the values by their source.
 */
#include "tools/zebhost/verdict.hpp"

namespace zebhost {

namespace {

// "101 (x, y), 102 (y) and 3 more": each card once with the axes that match.
std::string card_list(const std::vector<mapped_value> &values, value_source which, std::size_t *cards) {
    constexpr std::size_t cards_shown = 10;
    std::string list;
    *cards = 0;
    // Values of one card must stand next to each other, since only the previous entry is compared;
    // a card split up would be counted twice.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].got != which) continue;
        const bool same_card = i > 0 && values[i - 1].card == values[i].card && values[i - 1].got == which;
        if (same_card) {
            // The card being extended is the last one listed, so its further axis goes in just
            // before the closing bracket: "101 (x)" becomes "101 (x, y)".
            if (*cards <= cards_shown) list.insert(list.size() - 1, std::string(", ") + values[i].coordinate);
            continue;
        }
        if (++*cards <= cards_shown)
            list += (list.empty() ? "" : ", ") + std::to_string(values[i].card) + " (" +
                    values[i].coordinate + ")";
    }
    // `*cards` went on counting past the limit, so 12 cards give ten names "and 2 more".
    if (*cards > cards_shown) list += " and " + std::to_string(*cards - cards_shown) + " more";
    return list;
}

}  // namespace

std::string once_reason(const channel_end &end) {
    const std::string chan = "chan " + std::to_string(end.channel) + ": ";
    const std::string problem = end.active_problem == "ok" ? "" : "problem: " + end.active_problem;
    if (end.values.empty())
        return chan + "no point is mapped (no telemetry point with an appno)" +
               (problem.empty() ? "" : "; " + problem);
    std::vector<std::string> parts;
    if (end.answers == 0) parts.push_back("no answer came");
    std::size_t never = 0;
    for (const mapped_value &v : end.values) never += v.got == value_source::never;
    std::size_t cards = 0;
    if (never) {
        // The first number counts points, the list counts cards: "3 of 4 points never written:
        // cards 101 (x, y), 102 (y)".
        const std::string list = card_list(end.values, value_source::never, &cards);
        parts.push_back(std::to_string(never) + " of " + std::to_string(end.values.size()) +
                        " points never written: " + (cards == 1 ? "card " : "cards ") + list);
    }
    // Run even when nothing matches, because it also resets `cards`, which decides whether the
    // part is added.
    const std::string zeros = card_list(end.values, value_source::not_number, &cards);
    if (cards)
        parts.push_back((cards == 1 ? "card " : "cards ") + zeros +
                        ": no JSON number came, the plug-in wrote 0");
    if (!problem.empty()) parts.push_back(problem);
    if (parts.empty()) return {};
    std::string out = chan;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out;
}

}  // namespace zebhost
