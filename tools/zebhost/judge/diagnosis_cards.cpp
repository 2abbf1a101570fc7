// What the writes of the answers show about the cards: a card sent twice in
// one answer, and positions that never move. Read from the points written,
// so every answer is judged at the cost of one walk over its writes.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/judge/diagnosis.hpp"
#include "tools/zebhost/judge/diagnosis_words.hpp"

namespace zebhost {

using namespace diagnosis_words;

namespace {

// "twice", "3 times".
std::string times_text(std::size_t n) {
    return n == 2 ? "twice" : std::to_string(n) + " times";
}

// One card's writes to one point, in the order the plug-in made them: "x 59 and 1".
std::string values_text(const std::vector<point_write> &writes,
                        const std::vector<std::pair<int32_t, std::size_t>> &run) {
    std::vector<std::string> values;
    for (const auto &[point, at] : run) values.push_back(float_text(writes[at].value));
    return (writes[run.front().second].axis == axis_x ? "x " : "y ") + joined_list(values, shown_cards);
}

}  // namespace

// The plug-in writes a card's points each time the card comes, so a card
// sent twice writes the same point twice. Point numbers rise along the
// writes when the server lists its cards in the map's order: then no point
// can come twice and nothing is sorted.
void diagnosis::judge_repeated_cards(const answer_record &answer, int64_t now_ms) {
    const std::vector<point_write> &writes = answer.points;
    if (writes.empty()) return;  // a thrown-away answer tells nothing of its cards
    std::vector<std::pair<int32_t, std::size_t>> &by_point = repeat_scratch_;
    by_point.clear();
    bool rising = true;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        rising = rising && (i == 0 || writes[i].point > writes[i - 1].point);
        by_point.emplace_back(writes[i].point, i);
    }
    if (rising) {
        clear("repeated_cards");
        return;
    }
    std::sort(by_point.begin(), by_point.end());
    // Per card, its point whose values differ most plainly: the first that
    // changed between the writes, else the first written twice.
    std::vector<int32_t> cards;
    std::vector<std::vector<std::pair<int32_t, std::size_t>>> shown_runs;
    std::vector<bool> differs;
    for (std::size_t from = 0; from < by_point.size();) {
        std::size_t to = from + 1;
        while (to < by_point.size() && by_point[to].first == by_point[from].first) ++to;
        if (to - from > 1) {
            const std::vector<std::pair<int32_t, std::size_t>> run(by_point.begin() + from,
                                                                   by_point.begin() + to);
            const int32_t card = writes[run.front().second].card;
            const bool changed = std::any_of(run.begin(), run.end(), [&](const auto &w) {
                return std::bit_cast<uint32_t>(writes[w.second].value) !=
                       std::bit_cast<uint32_t>(writes[run.front().second].value);
            });
            const auto seen = std::find(cards.begin(), cards.end(), card);
            if (seen == cards.end()) {
                cards.push_back(card);
                shown_runs.push_back(run);
                differs.push_back(changed);
            } else if (changed && !differs[seen - cards.begin()]) {
                shown_runs[seen - cards.begin()] = run;
                differs[seen - cards.begin()] = true;
            }
        }
        from = to;
    }
    // A card id beyond 32 bits that the plug-in reads as a mapped card is told as that.
    if (active("card_id_beyond")) {
        for (std::size_t i = cards.size(); i-- > 0;)
            if (cards[i] == INT32_MAX || cards[i] == INT32_MIN) {
                cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(i));
                shown_runs.erase(shown_runs.begin() + static_cast<std::ptrdiff_t>(i));
                differs.erase(differs.begin() + static_cast<std::ptrdiff_t>(i));
            }
    }
    if (cards.empty()) {
        clear("repeated_cards");
        return;
    }
    std::string text;
    if (cards.size() == 1) {
        const auto &run = shown_runs.front();
        text = "card " + std::to_string(cards.front()) + " comes " + times_text(run.size()) +
               " in one answer from " + server_ + " (" + values_text(writes, run) + "): the plug-in writes " +
               (run.size() == 2 ? "both" : "each") + " and keeps the last";
    } else {
        std::string list;
        for (std::size_t i = 0; i < shown_runs.size() && i < shown_cards; ++i)
            list += (list.empty() ? "" : "; ") +
                    ("card " + std::to_string(cards[i]) + " " + times_text(shown_runs[i].size()) + " (" +
                     values_text(writes, shown_runs[i]) + ")");
        if (cards.size() > shown_cards)
            list += "; and " + std::to_string(cards.size() - shown_cards) + " more";
        text = "cards come more than once in one answer from " + server_ + ": " + list +
               ": the plug-in writes each and keeps the last";
    }
    raise("repeated_cards", "cards sent twice", text + "; make the server send each card once per answer",
          now_ms);
}

// Judged on every answer that wrote a position: its last value of each
// point against the run's. A card that comes for the first time moves; one
// that stays away keeps the others' run going.
void diagnosis::judge_frozen_positions(const answer_record &answer, int64_t now_ms) {
    positions_.clear();
    bool sorted = true;
    for (const point_write &w : answer.points) {
        if (!w.from_number) continue;
        sorted = sorted && (positions_.empty() || w.point > positions_.back().point);
        positions_.push_back({w.point, w.card, std::bit_cast<uint32_t>(w.value)});
    }
    if (positions_.empty()) return;
    const auto by_point = [](const held_position &a, const held_position &b) { return a.point < b.point; };
    if (!sorted) {
        std::stable_sort(positions_.begin(), positions_.end(), by_point);
        // The plug-in keeps the last write of a point.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < positions_.size(); ++i) {
            if (i + 1 < positions_.size() && positions_[i + 1].point == positions_[i].point) continue;
            positions_[kept++] = positions_[i];
        }
        positions_.resize(kept);
    }
    // Both sorted by point: one walk.
    bool still = frozen_answers_ > 0;
    std::size_t k = 0;
    for (std::size_t i = 0; still && i < positions_.size(); ++i) {
        while (k < frozen_.size() && frozen_[k].point < positions_[i].point) ++k;
        still = k < frozen_.size() && frozen_[k].point == positions_[i].point &&
                frozen_[k].bits == positions_[i].bits;
    }
    if (!still) {
        frozen_.swap(positions_);
        frozen_answers_ = 1;
        frozen_since_ms_ = now_ms;
        clear("frozen_positions");
        return;
    }
    ++frozen_answers_;
    // One card standing is a tag on a desk, not a stopped engine.
    const bool cards = std::any_of(positions_.begin(), positions_.end(),
                                   [&](const held_position &p) { return p.card != positions_.front().card; });
    if (!cards || frozen_answers_ < frozen_after_answers || now_ms - frozen_since_ms_ < frozen_after_ms)
        return;
    raise("frozen_positions", "positions never change",
          "the server at " + server_ + " sends the same positions for every card since " +
              time_of_day(frozen_since_ms_) + " (" + std::to_string(frozen_answers_) + " answers, " +
              wait_text(now_ms - frozen_since_ms_) + "): is its positioning engine running?",
          now_ms);
}

}  // namespace zebhost
