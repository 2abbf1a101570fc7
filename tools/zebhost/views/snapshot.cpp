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

snapshot_builder::card_memory &snapshot_builder::memory_of(int32_t channel, int32_t id) {
    for (card_memory &m : cards_)
        if (m.channel == channel && m.id == id) return m;
    card_memory &m = cards_.emplace_back();
    m.channel = channel;
    m.id = id;
    return m;
}

double snapshot_builder::trail_spacing() const {
    return std::max(floor_.width, floor_.height) / 100;
}

void snapshot_builder::grow_floor(float x, float y) {
    if (floor_.configured || !std::isfinite(x) || !std::isfinite(y)) return;
    // The first value replaces the default floor; later ones only widen it,
    // so that the plan keeps its scale while cards move.
    const bool first =
        std::none_of(cards_.begin(), cards_.end(), [](const card_memory &m) { return !m.trail.empty(); });
    const double w = edge_for(x), h = edge_for(y);
    floor_.width = first ? w : std::max(floor_.width, w);
    floor_.height = first ? h : std::max(floor_.height, h);
}

bool snapshot_builder::take(const std::vector<channel_reading> &readings) {
    if (taken_ && readings == last_) return false;
    for (const channel_reading &ch : readings) {
        for (const channel_reading::card &c : ch.cards) {
            card_memory &m = memory_of(ch.number, c.id);
            if (c.writes == m.writes) continue;
            m.writes = c.writes;
            m.written_at = ch.answers;
            if (!c.x && !c.y) continue;
            const card_view::position at{c.x.value_or(0), c.y.value_or(0)};
            // inf has no place on the plan: the card's x and y say it, its
            // trail keeps the places it had.
            if (!std::isfinite(at.x) || !std::isfinite(at.y)) continue;
            grow_floor(at.x, at.y);
            m.at = at;
            // Answers may come every few milliseconds; a trail of places some
            // way apart shows where a card went, whatever the pace.
            if (!m.trail.empty() && distance(m.trail.back(), at) < trail_spacing()) continue;
            m.trail.push_back(at);
            if (m.trail.size() > trail_length) m.trail.erase(m.trail.begin());
        }
    }
    last_ = readings;
    taken_ = true;
    ++sequence_;
    return true;
}

snapshot snapshot_builder::build(std::string time) const {
    snapshot s;
    s.sequence = sequence_;
    s.time = std::move(time);
    s.floor = floor_;
    for (const channel_reading &ch : last_) {
        channel_view v{static_cast<const channel_facts &>(ch), {}};
        for (const channel_reading::card &c : ch.cards) {
            card_view card{c.id, c.x, c.y, 0, {}};
            for (const card_memory &m : cards_) {
                if (m.channel != ch.number || m.id != c.id) continue;
                card.written_at = m.written_at;
                card.trail = m.trail;
                if (!card.trail.empty() && (card.trail.back().x != m.at.x || card.trail.back().y != m.at.y)) {
                    card.trail.push_back(m.at);
                    if (card.trail.size() > trail_length) card.trail.erase(card.trail.begin());
                }
            }
            v.cards.push_back(std::move(card));
        }
        s.channels.push_back(std::move(v));
    }
    return s;
}

std::string snapshot::to_json() const {
    std::string out = "{\"sequence\":" + std::to_string(sequence) + ",\"time\":" + json_quoted(time) +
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
