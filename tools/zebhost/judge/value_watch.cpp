// Answers of thousands of cards come many times a second: a record whose
// writes are all numbers, on a channel whose every point has been written
// and none holds a 0 for a non-number, changes nothing and is not walked.
#include "tools/zebhost/judge/value_watch.hpp"

#include <algorithm>
#include <cmath>

#include "tools/zebhost/config/plugin_knowledge.hpp"

namespace zebhost {

value_watch::value_watch(const host_config &config) {
    for (const channel_entry &entry : config.channels) {
        channel_values c;
        c.number = entry.number;
        for (const map_point &p : plugin_map(entry)) {
            if (!p.written) continue;
            c.nos.push_back(p.no);
            c.values.push_back(mapped_value{p.card, p.coordinate, value_source::never});
        }
        c.never = c.nos.size();
        c.by_no.resize(c.nos.size());
        for (std::size_t i = 0; i < c.by_no.size(); ++i) c.by_no[i] = i;
        std::sort(c.by_no.begin(), c.by_no.end(),
                  [&c](std::size_t a, std::size_t b) { return c.nos[a] < c.nos[b]; });
        channels_.push_back(std::move(c));
    }
}

value_watch::channel_values *value_watch::channel(int32_t number) {
    for (channel_values &c : channels_)
        if (c.number == number) return &c;
    return nullptr;
}

// The plug-in writes in map order when the server lists its cards in that
// order, as most do: the entry after the last one is tried first.
std::size_t value_watch::index_of(const channel_values &c, int32_t no, std::size_t hint) const {
    if (hint < c.nos.size() && c.nos[hint] == no) return hint;
    const auto at = std::lower_bound(c.by_no.begin(), c.by_no.end(), no,
                                     [&c](std::size_t i, int32_t n) { return c.nos[i] < n; });
    return at != c.by_no.end() && c.nos[*at] == no ? *at : c.nos.size();
}

void value_watch::answer(const answer_record &record) {
    channel_values *c = channel(record.channel);
    if (!c || (record.points.empty() && record.skipped.empty())) return;
    if (c->never == 0 && c->not_numbers == 0 && record.all_hold_numbers()) return;
    std::size_t next = 0;
    for (const point_write &w : record.points) {
        const std::size_t i = index_of(*c, w.point, next);
        if (i >= c->nos.size()) continue;
        next = i + 1;
        mapped_value &v = c->values[i];
        c->never -= v.got == value_source::never || v.got == value_source::skipped;
        c->not_numbers -= v.got == value_source::not_number || v.got == value_source::beyond_float;
        v.got = !w.from_number           ? value_source::not_number
                : std::isfinite(w.value) ? value_source::number
                                         : value_source::beyond_float;
        v.member = w.member;
        v.sent = w.sent;
        v.held = w.value;
        c->not_numbers += v.got == value_source::not_number || v.got == value_source::beyond_float;
    }
    if (c->never) note_skipped(*c, record.skipped);
}

// A skipped card tells why its points were never written; a point once
// written keeps what that write was.
void value_watch::note_skipped(channel_values &c, const std::vector<card_kinds> &skipped) {
    for (const card_kinds &card : skipped) {
        auto at = std::lower_bound(c.values.begin(), c.values.end(), card.id,
                                   [](const mapped_value &v, int32_t id) { return v.card < id; });
        for (; at != c.values.end() && at->card == card.id; ++at) {
            if (at->got != value_source::never && at->got != value_source::skipped) continue;
            at->got = value_source::skipped;
            at->member = at->coordinate == 'x' ? card.x : card.y;
            at->other = at->coordinate == 'x' ? card.y : card.x;
        }
    }
}

channel_end value_watch::end_of(int32_t number, uint64_t answers, uint64_t taken,
                                std::string active_problem) const {
    channel_end end;
    end.channel = number;
    end.answers = answers;
    end.taken = taken;
    end.active_problem = std::move(active_problem);
    for (const channel_values &c : channels_)
        if (c.number == number) end.values = c.values;
    return end;
}

}  // namespace zebhost
