// Snapshots of the runner for the views, and their JSON.
#include "tools/zebhost/views/snapshot.hpp"

#include <algorithm>
#include <cmath>

#include "tools/zebhost/text/text.hpp"

namespace zebhost {
namespace {

// A floor edge that holds `v` with a little room, on a round number of metres.
double edge_for(double v) {
    const double wanted = std::max(1.0, v * 1.05);
    const double step = wanted <= 10 ? 1 : 5;
    return std::ceil(wanted / step) * step;
}

// NaN is never equal to itself: a reading that holds one differs from the
// last, whatever came.
bool holds_nan(const channel_reading::card &c) {
    return (c.x && std::isnan(*c.x)) || (c.y && std::isnan(*c.y));
}

double distance(card_view::position a, card_view::position b) {
    return std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
}

// null for a card never written; inf and NaN as append_json_float writes them.
void append_coordinate(std::string &out, const char *key, const std::optional<float> &v) {
    if (v)
        append_json_float(out, key, *v);
    else
        out += std::string("\"") + key + "\":null";
}

// Floor sizes are written as given, not as the nearest float.
void append_metres(std::string &out, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    out += buf;
}

void append_status(std::string &out, const status_view &s) {
    out += "{\"appno\":";
    out += s.appno >= 0 ? std::to_string(s.appno) : "null";
    out += ",\"value\":";
    out += s.value ? std::to_string(*s.value) : "null";
    out += ",\"label\":";
    const char *label = status_label(s);
    out += label ? json_quoted(label) : "null";
    out += '}';
}

void append_problem(std::string &out, const problem_view &p) {
    out += "{\"kind\":" + json_quoted(p.kind) + ",\"text\":" + json_quoted(p.text) +
           ",\"count\":" + std::to_string(p.count) + ",\"last\":" + json_quoted(p.last) +
           ",\"active\":" + (p.active ? "true" : "false") + "}";
}

void append_card(std::string &out, const card_view &c) {
    out += "{\"card\":" + std::to_string(c.id) + ',';
    append_coordinate(out, "x", c.x);
    out += ',';
    append_coordinate(out, "y", c.y);
    out += ",\"written_at\":";
    out += c.written_at ? std::to_string(c.written_at) : "null";
    out += ",\"trail\":[";
    for (std::size_t i = 0; i < c.trail.size(); ++i) {
        if (i) out += ',';
        out += '[' + float_text(c.trail[i].x) + ',' + float_text(c.trail[i].y) + ']';
    }
    out += "]}";
}

template <class T, class F>
void append_list(std::string &out, const std::vector<T> &items, F append_one) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        append_one(out, items[i]);
    }
    out += ']';
}

void append_channel(std::string &out, const channel_view &c) {
    out += "{\"number\":" + std::to_string(c.number) + ",\"server\":" + json_quoted(c.server) +
           ",\"link\":" + json_quoted(c.link) + ",\"answers\":" + std::to_string(c.answers) +
           ",\"taken\":" + std::to_string(c.taken) + ",\"status\":";
    append_list(out, c.status, append_status);
    out += ",\"diagnosis\":";
    append_list(out, c.diagnosis, append_problem);
    out += ",\"cards\":";
    append_list(out, c.cards, append_card);
    out += ",\"next_request\":";
    out += c.next_request_ms > 0 ? json_quoted(iso_time(c.next_request_ms)) : "null";
    out += '}';
}

}  // namespace

const char *status_label(const status_view &status) {
    if (status.value == 0) return status.values_missing ? "comm normal, yet no values arrive" : "comm normal";
    if (status.value == 1) return "comm abnormal";
    return nullptr;
}

double snapshot_builder::trail_spacing() const {
    return std::max(floor_.width, floor_.height) / 100;
}

void snapshot_builder::grow_floor(float x, float y) {
    if (floor_.configured || !std::isfinite(x) || !std::isfinite(y)) return;
    // The first value replaces the default floor; later ones only widen it,
    // so that the plan keeps its scale while cards move.
    const double w = edge_for(x), h = edge_for(y);
    floor_.width = placed_ ? std::max(floor_.width, w) : w;
    floor_.height = placed_ ? std::max(floor_.height, h) : h;
}

void snapshot_builder::take_card(int32_t channel, uint64_t answers, const channel_reading::card &c) {
    const uint64_t key = key_of(channel, c.id);
    auto found = cards_.find(key);
    // A card never written and never seen before is as one remembered with no writes.
    if (found == cards_.end() && c.writes == 0) return;
    card_memory &m = found != cards_.end() ? found->second : cards_[key];
    if (c.writes == m.writes) return;
    m.writes = c.writes;
    m.written_at = answers;
    if (!c.x && !c.y) return;
    const card_view::position at{c.x.value_or(0), c.y.value_or(0)};
    // inf has no place on the plan: the card's x and y say it, its trail
    // keeps the places it had.
    if (!std::isfinite(at.x) || !std::isfinite(at.y)) return;
    grow_floor(at.x, at.y);
    m.at = at;
    // Answers may come every few milliseconds; a trail of places some way
    // apart shows where a card went, whatever the pace.
    if (!m.trail.empty() && distance(m.trail.back(), at) < trail_spacing()) return;
    m.trail.push_back(at);
    placed_ = true;
    if (m.trail.size() > trail_length) m.trail.erase(m.trail.begin());
}

bool snapshot_builder::take(const std::vector<channel_reading> &readings) {
    if (taken_ && readings == last_) return false;
    nan_cards_ = 0;
    for (const channel_reading &ch : readings)
        for (const channel_reading::card &c : ch.cards) {
            take_card(ch.number, ch.answers, c);
            nan_cards_ += holds_nan(c);
        }
    last_ = readings;
    taken_ = true;
    ++sequence_;
    return true;
}

namespace {

// Sets `to` to `from` where they differ; true when they did.
template <class T>
bool take_member(T &to, const T &from) {
    if (to == from) return false;
    to = from;
    return true;
}

// A channel's own facts, member by member: most rounds change a count or two.
bool take_head(channel_reading &to, const channel_reading &from) {
    bool changed = take_member(to.number, from.number);
    changed |= take_member(to.server, from.server);
    changed |= take_member(to.link, from.link);
    changed |= take_member(to.answers, from.answers);
    changed |= take_member(to.taken, from.taken);
    changed |= take_member(to.status, from.status);
    changed |= take_member(to.diagnosis, from.diagnosis);
    changed |= take_member(to.next_request_ms, from.next_request_ms);
    changed |= take_member(to.current, from.current);
    changed |= take_member(to.points, from.points);
    return changed;
}

}  // namespace

bool snapshot_builder::take_changes(const std::vector<channel_reading> &heads,
                                    std::span<card_change> changes) {
    bool changed = !taken_;
    taken_ = true;
    last_.resize(heads.size());
    for (std::size_t i = 0; i < heads.size(); ++i) changed |= take_head(last_[i], heads[i]);
    // In the order take() meets the cards: a floor grown by one card's
    // value spaces the trails of those after it.
    std::sort(changes.begin(), changes.end(), [](const card_change &a, const card_change &b) {
        return a.channel != b.channel ? a.channel < b.channel : a.index < b.index;
    });
    for (const card_change &c : changes) {
        channel_reading &ch = last_.at(c.channel);
        channel_reading::card &was = ch.cards.at(c.index);
        if (c.now == was) continue;
        changed = true;
        take_card(ch.number, ch.answers, c.now);
        nan_cards_ += holds_nan(c.now);
        nan_cards_ -= holds_nan(was);
        was = c.now;
    }
    changed = changed || nan_cards_ > 0;
    if (changed) ++sequence_;
    return changed;
}

snapshot snapshot_builder::build(std::string time) const {
    snapshot s;
    s.sequence = sequence_;
    s.time = std::move(time);
    s.floor = floor_;
    s.channels.reserve(last_.size());
    for (const channel_reading &ch : last_) {
        channel_view &v = s.channels.emplace_back(channel_view{static_cast<const channel_facts &>(ch), {}});
        v.cards.reserve(ch.cards.size());
        for (const channel_reading::card &c : ch.cards) {
            card_view &card = v.cards.emplace_back(card_view{c.id, c.x, c.y, 0, {}});
            const auto found = cards_.find(key_of(ch.number, c.id));
            if (found == cards_.end()) continue;
            const card_memory &m = found->second;
            card.written_at = m.written_at;
            card.trail = m.trail;
            if (!card.trail.empty() && (card.trail.back().x != m.at.x || card.trail.back().y != m.at.y)) {
                card.trail.push_back(m.at);
                if (card.trail.size() > trail_length) card.trail.erase(card.trail.begin());
            }
        }
    }
    return s;
}

std::string snapshot::to_json() const {
    // Some 60 bytes a card: the text of thousands of cards is seldom moved as it grows.
    std::size_t cards = 0;
    for (const channel_view &c : channels) cards += c.cards.size();
    std::string out;
    out.reserve(512 + 64 * cards);
    out += "{\"sequence\":" + std::to_string(sequence) + ",\"time\":" + json_quoted(time) +
           ",\"floor\":{\"width\":";
    append_metres(out, floor.width);
    out += ",\"height\":";
    append_metres(out, floor.height);
    out += ",\"configured\":";
    out += floor.configured ? "true" : "false";
    out += ",\"image\":";
    out += floor.has_image ? "\"/plan\"" : "null";
    out += ",\"origin\":\"bottom-left\",\"unit\":\"m\"},\"channels\":";
    append_list(out, channels, append_channel);
    out += '}';
    return out;
}

}  // namespace zebhost
