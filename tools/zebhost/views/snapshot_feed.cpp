// The views' snapshots, taken per round by what changed and built when a
// view sends one.
#include "tools/zebhost/views/snapshot_feed.hpp"

#include "tools/zebhost/text/text.hpp"

namespace zebhost {

// Collects what a round touched and hands it to the builder, which both the pass loop and a view
// use. observe() queues channel and card pairs, and round() reads those cards again, or reads
// everything afresh when the instances no longer match the map made of them. Either way the runner
// is read before the mutex is taken, so a view waits only while the builder applies the result.
// build() then copies the state out under the same mutex and fills in the problem times that the
// readings leave out.
snapshot_feed::snapshot_feed(const runner &host, const channel_judges *judges, floor_view floor)
    : host_(host), judges_(judges), builder_(floor) {}

// Only the last entry is compared, so writes to cards 7, 7, 8, 7 of one channel queue 7, 8, 7. The
// repeat is harmless: take_changes() skips a card equal to the one it holds.
void snapshot_feed::observe(const observation &o) {
    if (o.what != observed::points_written) return;
    // A card's x and y are written one after the other: one entry for both.
    for (const observed_point &p : o.points)
        if (written_.empty() || written_.back() != std::pair{o.channel, p.card})
            written_.emplace_back(o.channel, p.card);
}

// The stored pointers are compared but never followed here, as their instances may be gone. A
// changed order or number of points also counts as different, since the mapped cards were made
// from the old points.
bool snapshot_feed::same_instances() const {
    const auto &now = host_.instances();
    if (now.size() != channels_.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i)
        if (now[i].get() != channels_[i].in || now[i]->yc.size() != channels_[i].points) return false;
    return true;
}

void snapshot_feed::map_instances() {
    channels_.clear();
    for (const auto &in : host_.instances()) {
        channel_cards &c = channels_.emplace_back();
        c.in = in.get();
        c.points = in->yc.size();
        c.cards = cards_of(*in);
        for (std::size_t i = 0; i < c.cards.size(); ++i) c.place.emplace(c.cards[i].card, i);
    }
}

std::vector<channel_reading> snapshot_feed::read_all() const {
    std::vector<channel_reading> out;
    for (const channel_cards &c : channels_) {
        channel_reading &r = out.emplace_back();
        read_head(host_, *c.in, judges_, r, problem_times::left_out);
        for (const card_points &k : c.cards) r.cards.push_back(read_card(k));
    }
    return out;
}

bool snapshot_feed::round() {
    if (!same_instances()) {
        // The first round, or channels that came or went: read whole.
        map_instances();
        // The queued pairs are covered by the full read that follows.
        written_.clear();
        const std::vector<channel_reading> all = read_all();
        std::lock_guard<std::mutex> lock(mutex_);
        const bool changed = builder_.take(all);
        sequence_ = builder_.sequence();
        return changed;
    }
    heads_.resize(channels_.size());
    for (std::size_t i = 0; i < channels_.size(); ++i)
        read_head(host_, *channels_[i].in, judges_, heads_[i], problem_times::left_out);
    changes_.clear();
    for (const auto &[number, card] : written_) {
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            // Observations name a channel by its number, while the builder wants its index in
            // channels_, which is also the index in heads_.
            if (channels_[i].in->entry->number != number) continue;
            const auto at = channels_[i].place.find(card);
            if (at != channels_[i].place.end())
                changes_.push_back({i, at->second, read_card(channels_[i].cards[at->second])});
            break;
        }
    }
    written_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    const bool changed = builder_.take_changes(heads_, changes_);
    sequence_ = builder_.sequence();
    return changed;
}

snapshot snapshot_feed::build() {
    snapshot s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = builder_.build(iso8601_now());
    }
    // Written here rather than on every round: the time is its last_ms's.
    for (channel_view &c : s.channels)
        for (problem_view &p : c.diagnosis) p.last = iso_time(p.last_ms);
    return s;
}

}  // namespace zebhost
