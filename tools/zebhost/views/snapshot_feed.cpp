// The views' snapshots, taken per round by what changed and built when a
// view sends one.
#include "tools/zebhost/views/snapshot_feed.hpp"

#include "tools/zebhost/text/text.hpp"

namespace zebhost {

snapshot_feed::snapshot_feed(const runner &host, const channel_judges *judges, floor_view floor)
    : host_(host), judges_(judges), builder_(floor) {}

void snapshot_feed::observe(const observation &o) {
    if (o.what != observed::points_written) return;
    // A card's x and y are written one after the other: one entry for both.
    for (const observed_point &p : o.points)
        if (written_.empty() || written_.back() != std::pair{o.channel, p.card})
            written_.emplace_back(o.channel, p.card);
}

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
        channel_reading &r = out.emplace_back(read_head(host_, *c.in, judges_));
        for (const card_points &k : c.cards) r.cards.push_back(read_card(k));
    }
    return out;
}

bool snapshot_feed::round() {
    if (!same_instances()) {
        // The first round, or channels that came or went: read whole.
        map_instances();
        written_.clear();
        const std::vector<channel_reading> all = read_all();
        std::lock_guard<std::mutex> lock(mutex_);
        const bool changed = builder_.take(all);
        sequence_ = builder_.sequence();
        return changed;
    }
    std::vector<channel_reading> heads;
    heads.reserve(channels_.size());
    for (const channel_cards &c : channels_) heads.push_back(read_head(host_, *c.in, judges_));
    changes_.clear();
    for (const auto &[number, card] : written_) {
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            if (channels_[i].in->entry->number != number) continue;
            const auto at = channels_[i].place.find(card);
            if (at != channels_[i].place.end())
                changes_.push_back({i, at->second, read_card(channels_[i].cards[at->second])});
            break;
        }
    }
    written_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    const bool changed = builder_.take_changes(heads, changes_);
    sequence_ = builder_.sequence();
    return changed;
}

snapshot snapshot_feed::build() {
    std::string time = iso8601_now();
    std::lock_guard<std::mutex> lock(mutex_);
    return builder_.build(std::move(time));
}

}  // namespace zebhost
