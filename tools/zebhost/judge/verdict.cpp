/*
 * Turns the state of one channel at the end of a run into a pass, a fail or a wait, and into the
 * line that says why. The judging rests on once_reason(), which gathers complaints about answers,
 * points and the active problem; settled() takes an empty result as a pass. The helpers before it
 * word those complaints card by card and count on the values of one card lying next to each other.
 * settled() looks for reasons to wait before it asks for complaints, and unsettled_reason() calls
 * settled() again to word what is still awaited.
 */
#include "tools/zebhost/judge/verdict.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "tools/zebhost/judge/diagnosis.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

namespace {

// "101 (x, y), 102 (y) and 3 more": each card once with the axes that match.
std::string card_list(const std::vector<mapped_value> &values, value_source which, std::size_t *cards) {
    // A card counts once however many of its axes match. Past the tenth, cards are still counted
    // but no longer written, so 12 cards end in " and 2 more".
    constexpr std::size_t cards_shown = 10;
    std::string list;
    *cards = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].got != which) continue;
        const bool same_card = i > 0 && values[i - 1].card == values[i].card && values[i - 1].got == which;
        if (same_card) {
            // The list ends in this card's closing bracket, so the axis goes in just before it:
            // "101 (x)" becomes "101 (x, y)". A card past the limit wrote no bracket, and without
            // the test its axis would land in the tenth card's.
            if (*cards <= cards_shown) list.insert(list.size() - 1, std::string(", ") + values[i].coordinate);
            continue;
        }
        if (++*cards <= cards_shown)
            list += (list.empty() ? "" : ", ") + std::to_string(values[i].card) + " (" +
                    values[i].coordinate + ")";
    }
    if (*cards > cards_shown) list += " and " + std::to_string(*cards - cards_shown) + " more";
    return list;
}

const char *one_kind(member_kind kind) {
    // The kind number stands here for a value whose kind the record could not tell, so it is not
    // worded by its name.
    return kind == member_kind::number ? "no number" : member_kind_name(kind);
}

const char *both_kind(member_kind kind) {
    switch (kind) {
        case member_kind::string:
            return "strings";
        case member_kind::boolean:
            return "booleans";
        case member_kind::null:
            return "null";
        case member_kind::list:
            return "lists";
        case member_kind::object:
            return "objects";
        case member_kind::missing:
            return "missing";
        default:
            return "no numbers";
    }
}

// "x and y are strings", "y is null": what the card's members written as 0 were.
std::string kinds_of(const mapped_value *first, std::size_t n) {
    // Two members of the same kind share one phrase. A string x beside a null y goes to the loop,
    // which words each by itself.
    if (n == 2 && first[0].member == first[1].member)
        return std::string(1, first[0].coordinate) + " and " + first[1].coordinate + " are " +
               both_kind(first[0].member);
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? ", " : "") + std::string(1, first[i].coordinate) + " is " + one_kind(first[i].member);
    return out;
}

// "y is missing", "x and y are missing": what a skipped card lacked.
std::string missing_of(const mapped_value *first, std::size_t n) {
    bool x = false, y = false;
    for (std::size_t i = 0; i < n; ++i) {
        // Each value carries the state of both axes, so a card with just its x point mapped can
        // still report that y is missing.
        const bool own = first[i].member == member_kind::missing,
                   other = first[i].other == member_kind::missing;
        (first[i].coordinate == 'x' ? x : y) |= own;
        (first[i].coordinate == 'x' ? y : x) |= other;
    }
    if (x && y) return "x and y are missing";
    return x ? "x is missing" : "y is missing";
}

// "x is 1e+39", "x is 1e+39 and y is -2e+39": the numbers no float holds;
// "x and y are numbers" where they are not known (beyond a double too).
std::string beyond_of(const mapped_value *first, std::size_t n) {
    // A sent of 0 means that the number is not known, so it must not be printed as a figure.
    const auto known = [](const mapped_value &v) { return v.sent != 0 && std::isfinite(v.sent); };
    if (std::none_of(first, first + n, known))
        return n == 2 ? std::string(1, first[0].coordinate) + " and " + first[1].coordinate + " are numbers"
                      : std::string(1, first[0].coordinate) + " is a number";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += (i ? " and " : "") + std::string(1, first[i].coordinate) + " is ";
        if (known(first[i])) {
            char sent[32];
            // %g keeps six significant digits, so even a long result such as -1.79769e+308 fits
            // the buffer.
            std::snprintf(sent, sizeof sent, "%g", first[i].sent);
            out += sent;
        } else {
            out += "a number";
        }
    }
    return out;
}

// "the point holds inf", "the points hold inf and -inf".
std::string held_by(const std::vector<mapped_value> &values) {
    // Points are counted apart from the distinct texts: two points that both hold inf give "; the
    // points hold inf".
    std::vector<std::string> held;
    std::size_t points = 0;
    for (const mapped_value &v : values) {
        if (v.got != value_source::beyond_float) continue;
        ++points;
        const std::string text = non_finite_text(v.held);
        if (std::find(held.begin(), held.end(), text) == held.end()) held.push_back(text);
    }
    std::string out = points == 1 ? "; the point holds " : "; the points hold ";
    for (std::size_t i = 0; i < held.size(); ++i) out += (i ? " and " : "") + held[i];
    return out;
}

// The cards whose values are `which`, each once with what `say` tells of its
// run of values: "card 101: <say>" + `one_end`, or for several cards
// "cards 101 (<say>), 102 (<say>) and 3 more" + `many_end`.
std::string card_runs(const std::vector<mapped_value> &values, value_source which,
                      std::string (*say)(const mapped_value *, std::size_t), const char *one_end,
                      const char *many_end) {
    constexpr std::size_t cards_shown = 10;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // first value, count
    // A run grows only while the next matching value directly follows it and has the same card.
    // With x and y of card 101 at 0 and 1 and x of card 102 at 2, the runs are (0, 2) and (2, 1).
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].got != which) continue;
        if (!runs.empty() && runs.back().first + runs.back().second == i &&
            values[runs.back().first].card == values[i].card)
            ++runs.back().second;
        else
            runs.emplace_back(i, 1);
    }
    if (runs.empty()) return {};
    if (runs.size() == 1)
        return "card " + std::to_string(values[runs[0].first].card) + ": " +
               say(&values[runs[0].first], runs[0].second) + one_end;
    std::string out = "cards ";
    for (std::size_t r = 0; r < runs.size() && r < cards_shown; ++r)
        out += (r ? ", " : "") + std::to_string(values[runs[r].first].card) + " (" +
               say(&values[runs[r].first], runs[r].second) + ")";
    if (runs.size() > cards_shown) out += " and " + std::to_string(runs.size() - cards_shown) + " more";
    return out + many_end;
}

}  // namespace

std::string once_reason(const channel_end &end) {
    const std::string chan = "chan " + std::to_string(end.channel) + ": ";
    // Just the exact text "ok" counts as no problem; other text becomes a part of the reason and
    // so prevents a pass.
    const std::string problem = end.active_problem == "ok" ? "" : "problem: " + end.active_problem;
    if (end.values.empty())
        return chan + "no point is mapped (no telemetry point with an appno)" +
               (problem.empty() ? "" : "; " + problem);
    std::vector<std::string> parts;
    if (end.answers == 0)
        parts.push_back("no answer came");
    else if (end.taken == 0)
        parts.push_back("no answer was taken (" + std::to_string(end.answers) + " came)");
    // Skipped points stay out of this count, since card_runs() tells of them below together with
    // the axis they lacked.
    std::size_t never = 0;
    for (const mapped_value &v : end.values) never += v.got == value_source::never;
    std::size_t cards = 0;
    if (never) {
        const std::string list = card_list(end.values, value_source::never, &cards);
        parts.push_back(std::to_string(never) + " of " + std::to_string(end.values.size()) +
                        " points never written: " + (cards == 1 ? "card " : "cards ") + list);
    }
    // The plug-in passes over a card without x or y, writing none of its points.
    const std::string skipped = card_runs(end.values, value_source::skipped, missing_of,
                                          ", so the plug-in skips the card (never written)",
                                          ", so the plug-in skips them (never written)");
    if (!skipped.empty()) parts.push_back(skipped);
    const std::string zeros =
        card_runs(end.values, value_source::not_number, kinds_of, ", written as 0", ", written as 0");
    if (!zeros.empty()) parts.push_back(zeros);
    const std::string beyond = card_runs(end.values, value_source::beyond_float, beyond_of,
                                         ", beyond a 32-bit float", ", beyond a 32-bit float");
    if (!beyond.empty()) parts.push_back(beyond + held_by(end.values));
    if (!problem.empty()) parts.push_back(problem);
    // This empty string is the pass that settled() looks for, so a new complaint has to add its
    // part before this point.
    if (parts.empty()) return {};
    std::string out = chan;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out;
}

namespace {

// A point never written fails only after the answers that can tell why, or
// once answers stop being taken: a problem that refuses every answer tells.
bool points_wait(const channel_end &end, const channel_progress &progress) {
    const bool never = std::any_of(end.values.begin(), end.values.end(),
                                   [](const mapped_value &v) { return v.got == value_source::never; });
    // With 3 answers needed, a point never written waits at 1 and 2 taken, and stops waiting at 3
    // or as soon as answers are no longer taken.
    return never && end.taken > 0 && end.taken < progress.answers_needed && progress.answers_coming;
}

}  // namespace

settling settled(const channel_end &end, const channel_progress &progress) {
    // The order of these tests matters. An unconfirmed problem keeps the verdict open even when
    // the points are fine, and points_wait() comes before the confirmed problem, so that the
    // failure can still tell why points were not written.
    if (!progress.unsettled_problem.empty() && progress.confirmed_problem.empty()) return settling::open;
    if (points_wait(end, progress)) return settling::open;
    if (!progress.confirmed_problem.empty()) return settling::fail;
    if (once_reason(end).empty()) return settling::pass;
    // A bad value does not fail at once: with 3 answers needed, a string written as 0 by the first
    // leaves the verdict open, and a number in the second can still make it pass. Without mapped
    // points more answers change nothing, so that fails here.
    if (end.values.empty() || end.taken >= progress.answers_needed) return settling::fail;
    return settling::open;
}

double once_deadline_seconds(int32_t longest_send_period) {
    // The product is taken in double, so a long period cannot overflow an integer. A period of 0
    // gives the least wait.
    return std::max(static_cast<double>(once_least_seconds),
                    static_cast<double>(diagnosis::missing_after_answers + 1) * longest_send_period);
}

std::string unsettled_reason(const channel_end &end, const channel_progress &progress) {
    if (settled(end, progress) != settling::open) return {};
    // This repeats the first test of settled(), so the problem that holds the verdict open is
    // named before the count of answers.
    if (!progress.unsettled_problem.empty() && progress.confirmed_problem.empty())
        return progress.unsettled_problem;
    return std::to_string(end.taken) + " of the " + std::to_string(progress.answers_needed) +
           (progress.answers_needed == 1 ? " answer" : " answers") + " it takes to judge the points";
}

}  // namespace zebhost
