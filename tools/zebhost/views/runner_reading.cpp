// Readings of the runner for the views.
#include "tools/zebhost/views/runner_reading.hpp"

#include <algorithm>
#include <unordered_map>

#include "tools/zebhost/config/plugin_knowledge.hpp"

namespace zebhost {
namespace {

// Keeps a point that was never written apart from one that holds 0.
std::optional<float> value_of(const zeb::yc_point *p) {
    if (!p || !p->has_value) return std::nullopt;
    return p->last.value;
}

uint64_t writes_of(const zeb::yc_point *p) {
    return p ? p->write_count : 0;
}

double written_s_of(const card_points &c) {
    // -1 stands for a card with neither point written; otherwise the later of the two times
    // counts, with microseconds as the fraction.
    double last = -1;
    for (const zeb::yc_point *p : {c.x, c.y})
        if (p && p->has_value) last = std::max(last, p->last.ts.sec + p->last.ts.usec / 1e6);
    return last;
}

}  // namespace

std::vector<card_points> cards_of(const instance &in) {
    // The points the plug-in writes, by their place in the configuration,
    // whose order the cards keep.
    std::vector<const map_point *> written(in.yc.size(), nullptr);
    // `written` points into this vector, so it must outlive the loop below and stay unchanged.
    const std::vector<map_point> map = plugin_map(*in.entry);
    for (const map_point &m : map)
        if (m.written && m.index < written.size()) written[m.index] = &m;
    std::vector<card_points> cards;
    // Holds positions and not pointers, because `cards` may move its elements as it grows.
    std::unordered_map<int32_t, std::size_t> place;  // a card's place in `cards`
    for (std::size_t i = 0; i < in.yc.size(); ++i) {
        if (!written[i]) continue;
        const zeb::yc_point *p = in.yc[i];
        // The size before the push is the new card's position. Points for 102 x, 101 x, 102 y give
        // card 102 with both axes, then 101 with x alone.
        const auto [at, added] = place.try_emplace(written[i]->card, cards.size());
        if (added) cards.push_back(card_points{written[i]->card});
        card_points *c = &cards[at->second];
        const zeb::yc_point *&slot = written[i]->coordinate == 'x' ? c->x : c->y;
        // Only an empty slot is filled, which lets the first of two points for the same axis win.
        if (!slot) slot = p;
    }
    return cards;
}

std::string link_text(const instance &in) {
    // The order decides: a task whose state is 1 reads "up" whatever the socket says, and an open
    // connection without that is only "open, no answer yet".
    if (in.task->comm_state() == 1) return "up";
    if (in.tcp->connected()) return "open, no answer yet";
    if (in.tcp->connecting()) return "connecting";
    if (in.tcp->resolving()) return "resolving";
    return "closed";
}

void read_head(const runner &r, const instance &in, const channel_judges *judges, channel_reading &c,
               problem_times times) {
    c.number = in.entry->number;
    c.server = in.entry->server;
    c.link = link_text(in);
    c.answers = in.answers;
    c.taken = in.taken;
    const diagnosis *diag = judges ? judges->of(c.number) : nullptr;
    // Unlike the problems below, the status entries are built anew each round; a point without a
    // value is kept and shown as missing.
    c.status.clear();
    for (const zeb::yx_point *p : in.yx)
        c.status.push_back({p->appno, p->has_value ? std::optional<int>(p->value) : std::nullopt,
                            diag && diag->values_missing()});
    // Member by member into what the last round left, so that its strings keep their room.
    const std::size_t problems = diag ? diag->problems().size() : 0;
    // resize keeps the entries already there, with the memory of their strings; every field must
    // therefore be set below, or the last round's value would show.
    c.diagnosis.resize(problems);
    for (std::size_t i = 0; i < problems; ++i) {
        const problem &p = diag->problems()[i];
        problem_view &v = c.diagnosis[i];
        v.kind = p.kind;
        v.text = p.text;
        v.count = p.count;
        if (times == problem_times::written)
            v.last = iso_time(p.last_ms);
        else
            v.last.clear();
        v.active = p.active;
        v.last_ms = p.last_ms;
        v.first_ms = p.first_ms;
    }
    c.current = diag ? diag->current() : "ok";
    // 0 means no wait worth telling: none is known or it is no longer than told_wait_ms. Otherwise
    // it is a wall-clock time cut to the second, so 60400 and 60410 ms both give 60000.
    c.next_request_ms = 0;
    // Kept to the second, so that a reading stays the same while nothing changes.
    if (const std::optional<int64_t> left = r.next_request_in_ms(in); left && *left > runner::told_wait_ms)
        c.next_request_ms = (wall_ms() + *left) / 1000 * 1000;
}

channel_reading::card read_card(const card_points &k) {
    // Filled by position, so the order must match the fields of channel_reading::card; the write
    // count is the sum over both axes.
    return {k.card, value_of(k.x), value_of(k.y), writes_of(k.x) + writes_of(k.y), written_s_of(k)};
}

std::vector<channel_reading> read_channels(const runner &r, const channel_judges *judges,
                                           with_points points) {
    std::vector<channel_reading> out;
    for (const auto &in : r.instances()) {
        channel_reading c;
        read_head(r, *in, judges, c);
        for (const card_points &k : cards_of(*in)) c.cards.push_back(read_card(k));
        // Takes all telemetry points of the instance, also those that cards_of leaves out; a
        // negative appno is shown as none.
        if (points == with_points::yes)
            for (const zeb::yc_point *p : in->yc)
                c.points.push_back({p->appno >= 0 ? std::optional<int>(p->appno) : std::nullopt, p->ext1,
                                    p->ext2, value_of(p), p->write_count});
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace zebhost
