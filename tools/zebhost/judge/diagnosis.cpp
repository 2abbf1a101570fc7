// The diagnosis of one channel. It takes the responses as HTTP framed them,
// then says where the plug-in's narrower reading of them parts from that:
// HTTP/1.1 only, Content-Length read in one narrow way, no decoding, a 2000 ms
// window, a 102400-byte buffer, card_id, x and y as JSON numbers.
#include "tools/zebhost/judge/diagnosis.hpp"

#include <cjson/cJSON.h>
#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "host/zebsys.h"
#include "tools/zebhost/config/config_checks.hpp"
#include "tools/zebhost/judge/diagnosis_words.hpp"
#include "tools/zebhost/records/answer_cards.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

using namespace diagnosis_words;

// ---- the diagnosis --------------------------------------------------------------------------

diagnosis::diagnosis(const channel_entry &channel, const std::vector<channel_entry> &site)
    : server_(shown_text(channel.server)) {
    const std::vector<map_point> map = plugin_map(channel);
    for (const map_point &p : map) mapped_[p.card].points.push_back(p.no);
    for (const channel_entry &other : site) {
        if (other.number == channel.number || !same_server(channel, other)) continue;
        for (const map_point &p : plugin_map(other)) {
            if (mapped_.count(p.card)) continue;
            std::vector<int32_t> &numbers = mapped_elsewhere_[p.card];
            if (numbers.empty() || numbers.back() != other.number) numbers.push_back(other.number);
        }
    }
    if (map.empty()) return;
    const auto [lowest, highest] = std::minmax_element(
        map.begin(), map.end(), [](const map_point &a, const map_point &b) { return a.no < b.no; });
    const int64_t span = int64_t{highest->no} - lowest->no + 1;
    // The map's point numbers are mostly 1 to twice the cards; one far off
    // is left to the sorting.
    if (span > max_stamped_points) return;
    lowest_point_ = lowest->no;
    written_in_.assign(static_cast<std::size_t>(span), 0);
}

void diagnosis::raise(const std::string &kind, std::string brief, std::string text, int64_t now_ms,
                      confirmation confirmed_by) {
    problem *p = find(kind);
    if (!p) {
        p = &problems_.emplace_back();
        p->kind = kind;
        p->first_ms = now_ms;
    }
    p->brief = std::move(brief);
    p->text = std::move(text);
    ++p->count;
    p->last_ms = now_ms;
    p->confirmed_by = confirmed_by;
    ++p->times_active;
    if (p->active) {
        p->clearing_since_ms = -1;  // back before it settled: the same spell goes on
        return;
    }
    p->active = true;
    p->active_since_ms = now_ms;
    p->times_active = 1;
    lines_.push_back({ZEB_LOG_WARN, p->text, p->kind, true});
}

void diagnosis::clear(const std::string &kind) {
    problem *p = find(kind);
    if (!p || !p->active || p->clearing_since_ms >= 0) return;
    p->clearing_since_ms = now_ms_;
}

void diagnosis::clear_now(problem &p) {
    p.active = false;
    p.clearing_since_ms = -1;
    lines_.push_back(
        {ZEB_LOG_WARN,
         "cleared: " + p.brief + " (seen " + std::to_string(p.count) + (p.count == 1 ? " time)" : " times)"),
         p.kind, false});
}

void diagnosis::settle(int64_t now_ms) {
    for (problem &p : problems_) {
        if (p.active && p.clearing_since_ms >= 0 && now_ms - p.clearing_since_ms >= settle_ms) clear_now(p);
    }
}

void diagnosis::clear_where(bool (*match)(const std::string &kind)) {
    for (problem &p : problems_)
        if (match(p.kind)) clear(p.kind);
}

bool diagnosis::active(const std::string &kind) const {
    for (const problem &p : problems_)
        if (p.kind == kind) return p.active;
    return false;
}

problem *diagnosis::find(const std::string &kind) {
    for (problem &p : problems_)
        if (p.kind == kind) return &p;
    return nullptr;
}

std::string diagnosis::current() const {
    return top_problem(false);
}

std::string diagnosis::current_failure() const {
    return top_problem(true);
}

std::string diagnosis::top_problem(bool failures_only) const {
    const problem *top = nullptr;
    int others = 0;
    for (const problem &p : problems_) {
        if (!p.active || (failures_only && !loses_values(p.kind))) continue;
        if (top) ++others;
        if (!top || rank_of(p.kind) < rank_of(top->kind)) top = &p;
    }
    if (!top) return "ok";
    return others ? top->brief + " (+" + std::to_string(others) + " more)" : top->brief;
}

// A problem that has stayed away since its last sighting confirms nothing:
// it may be gone for good.
bool diagnosis::confirmed(const problem &p) const {
    return p.active && p.clearing_since_ms < 0 && now_ms_ - p.active_since_ms >= p.confirmed_by.ms &&
           p.times_active >= p.confirmed_by.times;
}

std::string diagnosis::confirmed_failure() const {
    const problem *top = nullptr;
    for (const problem &p : problems_)
        if (loses_values(p.kind) && confirmed(p) && (!top || rank_of(p.kind) < rank_of(top->kind))) top = &p;
    return top ? top->brief : std::string();
}

namespace {

// "1.9 s": tenths cut, not rounded, so that a time short of a bound never
// reads as the bound.
std::string tenths_text(int64_t ms) {
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

std::string diagnosis::unsettled_failure() const {
    for (const problem &p : problems_) {
        if (!p.active || !loses_values(p.kind) || confirmed(p)) continue;
        if (p.clearing_since_ms >= 0)
            return p.brief + ", away for " + tenths_text(now_ms_ - p.clearing_since_ms) + " of the " +
                   seconds_text(settle_ms) + " that clear it";
        if (now_ms_ - p.active_since_ms < p.confirmed_by.ms)
            return p.brief + ", for " + tenths_text(now_ms_ - p.active_since_ms) + " of the " +
                   seconds_text(p.confirmed_by.ms) + " that confirm it";
        return p.brief + ", seen " + std::to_string(p.times_active) + " of the " +
               std::to_string(p.confirmed_by.times) + " times that confirm it";
    }
    return {};
}

std::vector<diagnosis_line> diagnosis::take_lines() {
    std::vector<diagnosis_line> out;
    out.swap(lines_);
    return out;
}

void diagnosis::tick(int64_t now_ms) {
    note_time(now_ms);
    settle(now_ms);
    // The plug-in asks again when its window runs out, so several requests may wait.
    for (pending_request &r : pending_) {
        if (r.head_seen || r.counted_late || now_ms - r.sent_ms <= response_window_ms) continue;
        r.counted_late = true;
        raise("no_answer", "no answer in " + wait_text(response_window_ms),
              "no answer from " + server_ + " within the plug-in's " + std::to_string(response_window_ms) +
                  " ms response window: the plug-in takes the "
                  "link as down and asks again; make the server answer " +
                  position_path + " faster",
              now_ms);
    }
}

}  // namespace zebhost
