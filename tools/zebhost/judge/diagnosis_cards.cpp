// What the writes of the answers show about the cards: a card sent twice in
// one answer, and positions that never move. Read from the points written,
// so every answer is judged at the cost of one walk over its writes.
#include <algorithm>
#include <bit>
#include <cstdint>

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

bool diagnosis::stamped_once(const std::vector<point_write> &writes) {
    if (written_in_.empty()) return false;
    if (++answers_stamped_ == 0) {  // the stamps wrapped: none may pass for this answer's
        std::fill(written_in_.begin(), written_in_.end(), 0);
        answers_stamped_ = 1;
    }
    for (const point_write &w : writes) {
        const int64_t at = int64_t{w.point} - lowest_point_;
        if (at < 0 || at >= static_cast<int64_t>(written_in_.size())) return false;
        uint32_t &stamp = written_in_[static_cast<std::size_t>(at)];
        if (stamp == answers_stamped_) return false;
        stamp = answers_stamped_;
    }
    return true;
}

// The plug-in writes a card's points each time the card comes, so a card
// sent twice writes the same point twice. Stamping each point with the
// answer tells that in one walk, in whatever order the cards come; only an
// answer that does write a point twice (or one the stamps cannot tell) is
// sorted.
void diagnosis::judge_repeated_cards(const answer_record &answer, int64_t now_ms) {
    const std::vector<point_write> &writes = answer.points;
    if (writes.empty()) return;  // a thrown-away answer tells nothing of its cards
    if (stamped_once(writes)) {
        clear("repeated_cards");
        return;
    }
    std::vector<std::pair<int32_t, std::size_t>> &by_point = repeat_scratch_;
    by_point.clear();
    for (std::size_t i = 0; i < writes.size(); ++i) by_point.emplace_back(writes[i].point, i);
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
          now_ms, as_named);
}

namespace {

bool two_cards_in(const std::vector<diagnosis_held_position> &positions) {
    return std::any_of(positions.begin(), positions.end(),
                       [&](const diagnosis_held_position &p) { return p.card != positions.front().card; });
}

}  // namespace

// Whether the answer wrote, from numbers, just the run's points in the
// run's order (by point), the common case of a server that lists its cards
// as the map does: then one walk compares them and takes the answer's
// values in as the run's if any moved. `moved` says whether one did.
bool diagnosis::same_points_as_run(const answer_record &answer, bool *moved) {
    *moved = false;
    std::size_t i = 0;
    for (const point_write &w : answer.points) {
        if (!w.from_number) continue;
        if (i == frozen_.size() || frozen_[i].point != w.point) return false;
        const auto bits = std::bit_cast<uint32_t>(w.value);
        if (frozen_[i].bits != bits) {
            *moved = true;
            frozen_[i].bits = bits;
        }
        ++i;
    }
    return i == frozen_.size();
}

// An answer that wrote a position, its last value of each point against the
// run's. A card that comes for the first time moves; one that stays away
// keeps the others' run going.
void diagnosis::judge_frozen_positions(const answer_record &answer, int64_t now_ms) {
    if (std::none_of(answer.points.begin(), answer.points.end(),
                     [](const point_write &w) { return w.from_number; }))
        return;
    bool moved = false;
    if (frozen_answers_ > 0 && same_points_as_run(answer, &moved)) {
        if (moved) {
            start_frozen_run(now_ms);
            return;
        }
    } else if (!still_as_run(answer) || moved) {
        // A walk that stopped part way took some values in: this answer starts the run.
        frozen_.swap(positions_);
        frozen_two_cards_ = two_cards_in(frozen_);
        start_frozen_run(now_ms);
        return;
    }
    ++frozen_answers_;
    // One card standing is a tag on a desk, not a stopped engine.
    if (!frozen_two_cards_ || frozen_answers_ < frozen_after_answers ||
        now_ms - frozen_since_ms_ < frozen_after_ms)
        return;
    raise("frozen_positions", "positions never change",
          "the server at " + server_ + " sends the same positions for every card since " +
              time_of_day(frozen_since_ms_) + " (" + std::to_string(frozen_answers_) + " answers, " +
              wait_text(now_ms - frozen_since_ms_) + "): is its positioning engine running?",
          now_ms, as_named);
}

void diagnosis::start_frozen_run(int64_t now_ms) {
    frozen_answers_ = 1;
    frozen_since_ms_ = now_ms;
    clear("frozen_positions");
}

// The answer's positions (the last write of each point, by point) into
// positions_, and whether each is the run's.
bool diagnosis::still_as_run(const answer_record &answer) {
    positions_.clear();
    bool sorted = true;
    for (const point_write &w : answer.points) {
        if (!w.from_number) continue;
        sorted = sorted && (positions_.empty() || w.point > positions_.back().point);
        positions_.push_back({w.point, w.card, std::bit_cast<uint32_t>(w.value)});
    }
    if (!sorted) {
        std::stable_sort(positions_.begin(), positions_.end(),
                         [](const diagnosis_held_position &a, const diagnosis_held_position &b) {
                             return a.point < b.point;
                         });
        // The plug-in keeps the last write of a point.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < positions_.size(); ++i) {
            if (i + 1 < positions_.size() && positions_[i + 1].point == positions_[i].point) continue;
            positions_[kept++] = positions_[i];
        }
        positions_.resize(kept);
    }
    if (frozen_answers_ == 0) return false;
    // Both sorted by point: one walk.
    std::size_t k = 0;
    for (const diagnosis_held_position &p : positions_) {
        while (k < frozen_.size() && frozen_[k].point < p.point) ++k;
        if (k == frozen_.size() || frozen_[k].point != p.point || frozen_[k].bits != p.bits) return false;
    }
    return true;
}

}  // namespace zebhost
