// Reading a recording into the report's aggregates. Each channel's
// exchanges are fed to a diagnosis of its own, as zebhost fed its live one,
// so that the report names the same problems the run did.
#include "tools/zebhost/report.hpp"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>

#include "replay.hpp"  // uwb-sim's base64 decoder, shared by what reads recordings
#include "tools/zebhost/answer_cards.hpp"
#include "tools/zebhost/answer_framing.hpp"
#include "tools/zebhost/value_watch.hpp"
#include "tools/zebhost/verdict.hpp"

namespace zebhost {

void answer_bin::merge(const answer_bin &o) {
    answers += o.answers;
    not_delivered += o.not_delivered;
    timed += o.timed;
    round_trip_sum_ms += o.round_trip_sum_ms;
    round_trip_max_ms = std::max(round_trip_max_ms, o.round_trip_max_ms);
}

void link_bin::merge(const link_bin &o) {
    connects += o.connects;
    connect_failures += o.connect_failures;
    closes += o.closes;
}

namespace {

// The most of one answer kept while it comes: more than the plug-in's buffer
// holds is an answer it loses anyway.
constexpr std::size_t answer_bytes_max = 2 * diagnosis::rx_buffer_bytes;

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

const cJSON *member(const cJSON *o, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(o, name);
}

std::string text_member(const cJSON *o, const char *name) {
    const cJSON *m = member(o, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

// "2024-12-23T12:04:05.120+08:00" as milliseconds since the Unix epoch; 0 when it is none.
int64_t epoch_ms_of(const std::string &iso) {
    int y, mo, d, h, mi, s, ms = 0;
    char sign = 'Z';
    int oh = 0, om = 0;
    const int n = std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%3d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &ms,
                              &sign, &oh, &om);
    if (n < 7) return 0;
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    int64_t epoch = static_cast<int64_t>(timegm(&t)) * 1000 + ms;
    const int64_t offset = (static_cast<int64_t>(oh) * 60 + om) * 60000;
    if (n == 10 && sign == '+') epoch -= offset;
    if (n == 10 && sign == '-') epoch += offset;
    return epoch;
}

// The errno whose text the recording holds, for the diagnosis's wording; EIO when none matches.
int errno_of(const std::string &text) {
    for (int e = 1; e < 134; ++e)
        if (text == std::strerror(e)) return e;
    return EIO;
}

int close_reason(const std::string &by, const std::string &error) {
    if (by == "server") return 0;
    if (by == "zebhost") return ECANCELED;
    if (by == "reset") return ECONNRESET;
    return errno_of(error);
}

// The record of a recorded answer as far as the diagnosis reads it, with
// the head HTTP's framing found at its start, and its body as HTTP frames
// it: empty when it starts with no head.
answer_record record_of(std::string_view response, answer_framing &framing, std::string *body) {
    answer_record r;
    r.head = framing.head_of(response);
    body->clear();
    if (r.head.header_bytes == 0) return r;
    std::string joined;
    *body = std::string(zebhost::body_of(response, r.head, &joined));
    return r;
}

}  // namespace

struct report_reader::channel_state {
    channel_figures figures;
    std::unique_ptr<diagnosis> judge;
    answer_framing framing;      // of the recorded bytes, for the judge and the answers' heads
    std::string answer_bytes;    // what came since the last answer
    int64_t request_ms = -1;     // the request still unanswered
    int64_t bytes_ms = -1;       // when its answer's last bytes came
    std::vector<map_point> map;  // the configuration's, when known
    const channel_entry *entry = nullptr;
    // Of the answer in hand: each card's id and whether its x and y were JSON numbers.
    struct card_numbers {
        int32_t id;
        bool x, y;
    };
    std::vector<card_numbers> numbers;
    std::vector<card_kinds> skipped;  // its cards without x or y, which the plug-in skips
    // The configuration's point number by the appno, card and axis that a recorded write names.
    std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> point_of;
};

report_reader::report_reader(const host_config *config) : config_(config) {
    if (config) values_ = std::make_unique<value_watch>(*config);
    figures_.configured = config != nullptr;
    if (config) figures_.floor = config->floor;
    if (figures_.floor && figures_.floor->width > 0 && figures_.floor->height > 0) {
        // Square cells, about 60 across the longer side.
        const double cell = std::max(figures_.floor->width, figures_.floor->height) / 60.0;
        figures_.density_cols = std::max(1, static_cast<int>(std::ceil(figures_.floor->width / cell)));
        figures_.density_rows = std::max(1, static_cast<int>(std::ceil(figures_.floor->height / cell)));
        figures_.density.assign(static_cast<std::size_t>(figures_.density_cols * figures_.density_rows), 0);
    }
}

report_reader::~report_reader() = default;

uint64_t report_reader::answers() const {
    uint64_t n = 0;
    for (const auto &c : channels_) n += c->figures.answers;
    return n;
}

void report_reader::take_overlong_line() {
    ++figures_.lines;
    not_understood();
}

void report_reader::not_understood() {
    if (figures_.bad_lines++ == 0) figures_.first_bad_line = figures_.lines;
}

report_reader::channel_state *report_reader::channel(int number) {
    for (auto &c : channels_)
        if (c->figures.channel == number) return c.get();
    if (channels_.size() >= channels_max) return nullptr;
    auto c = std::make_unique<channel_state>();
    c->figures.channel = number;
    channel_entry unknown;
    unknown.number = number;
    if (config_)
        for (const channel_entry &e : config_->channels)
            if (e.number == number) c->entry = &e;
    if (c->entry) {
        c->map = plugin_map(*c->entry);
        c->figures.server = c->entry->server;
        for (const yc_entry &t : c->entry->telemetry)
            c->point_of.emplace(std::make_tuple(t.appno, t.card, t.axis), t.no);
    }
    c->judge = std::make_unique<diagnosis>(c->entry ? *c->entry : unknown);
    channels_.push_back(std::move(c));
    channel_state &made = *channels_.back();
    // Mapped cards are listed whether they come or not.
    for (const map_point &p : made.map)
        if (p.written) card(number, p.card);
    return &made;
}

card_figures *report_reader::card(int channel, int32_t id) {
    const auto key = std::make_pair(channel, id);
    const auto found = card_index_.find(key);
    if (found != card_index_.end()) return &figures_.cards[found->second];
    if (figures_.cards.size() >= cards_max) {
        ++figures_.cards_not_followed;
        return nullptr;
    }
    card_figures f;
    f.channel = channel;
    f.card = id;
    for (const auto &c : channels_)
        if (c->figures.channel == channel)
            f.mapped = std::any_of(c->map.begin(), c->map.end(),
                                   [&](const map_point &p) { return p.card == id && p.written; });
    card_index_.emplace(key, figures_.cards.size());
    figures_.cards.push_back(std::move(f));
    return &figures_.cards.back();
}

void report_reader::seen(card_figures &f, const std::optional<position> &at, bool numbers, int64_t ms) {
    if (f.last_ms >= 0) f.gaps.add(ms - f.last_ms);
    if (f.first_ms < 0) f.first_ms = ms;
    f.last_ms = ms;
    ++f.updates;
    if (!numbers) ++f.not_numbers;
    if (!at) return;
    if (f.positions++ % f.trail_stride == 0) {
        if (f.trail.empty()) f.trail.reserve(trail_max);
        f.trail.push_back(*at);
        if (f.trail.size() >= trail_max) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < f.trail.size(); i += 2) f.trail[kept++] = f.trail[i];
            f.trail.resize(kept);
            f.trail_stride *= 2;
        }
    }
    const std::optional<floor_entry> &floor = figures_.floor;
    if (!floor || floor->width <= 0 || floor->height <= 0) return;
    if (at->x < 0 || at->y < 0 || at->x > floor->width || at->y > floor->height) {
        ++f.outside_floor;
        return;
    }
    const int col =
        std::min(figures_.density_cols - 1, static_cast<int>(at->x / floor->width * figures_.density_cols));
    const int row =
        std::min(figures_.density_rows - 1, static_cast<int>(at->y / floor->height * figures_.density_rows));
    ++figures_.density[static_cast<std::size_t>(row * figures_.density_cols + col)];
}

// The cards as the plug-in reads them (answer_cards.hpp).
void report_reader::cards_of(channel_state &c, std::string_view body, int64_t ms) {
    const std::string_view text = body.substr(0, body.find('\0'));
    const json_ptr root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    const cJSON *result = root ? cJSON_GetObjectItem(root.get(), "result") : nullptr;
    if (!cJSON_IsArray(result)) return;
    const auto skip = [&c](const card_members &m) {
        c.skipped.push_back({m.card_id->valueint, kind_of_member(m.x), kind_of_member(m.y)});
    };
    for_each_card(
        result,
        [&](const card_members &m) {
            const bool x_number = cJSON_IsNumber(m.x) != 0, y_number = cJSON_IsNumber(m.y) != 0;
            c.numbers.push_back({m.card_id->valueint, x_number, y_number});
            card_figures *f = card(c.figures.channel, m.card_id->valueint);
            if (!f) return;
            std::optional<position> at;
            if (x_number && y_number)
                at = position{static_cast<float>(m.x->valuedouble), static_cast<float>(m.y->valuedouble)};
            seen(*f, at, x_number && y_number, ms);
        },
        skip);
}

// The answer's writes as the live run saw them, for the verdict's watch of
// values. A recording made before points carried "number" has it read from
// the body, as the plug-in read it.
answer_record report_reader::writes_of(const channel_state &c, const cJSON *line) const {
    answer_record record;
    record.channel = c.figures.channel;
    const cJSON *points = member(line, "points");
    for (const cJSON *p = points ? points->child : nullptr; p; p = p->next) {
        point_write w;
        w.appno = static_cast<int32_t>(cJSON_GetNumberValue(member(p, "appno")));
        w.card = static_cast<int32_t>(cJSON_GetNumberValue(member(p, "card")));
        w.axis = static_cast<int32_t>(cJSON_GetNumberValue(member(p, "axis")));
        w.value = json_float_member(p, "value").value_or(0);
        w.sent = cJSON_IsNumber(member(p, "sent")) ? member(p, "sent")->valuedouble : 0;
        const auto no = c.point_of.find({w.appno, w.card, w.axis});
        w.point = no == c.point_of.end() ? INT32_MIN : no->second;
        const cJSON *number = member(p, "number");
        const cJSON *kind = member(p, "member");
        if (cJSON_IsBool(number)) {
            w.from_number = cJSON_IsTrue(number);
            // What the member was, in recordings that keep it; else "no number".
            if (!w.from_number && cJSON_IsString(kind)) member_kind_of_word(kind->valuestring, &w.member);
        } else {
            for (const channel_state::card_numbers &n : c.numbers)
                if (n.id == w.card) w.from_number = w.axis == axis_x ? n.x : n.y;
        }
        record.points.push_back(w);
    }
    record.skipped = c.skipped;
    return record;
}

void report_reader::answer(channel_state &c, const cJSON *line, int64_t ms) {
    channel_figures &f = c.figures;
    const cJSON *status = member(line, "status");
    const int code = cJSON_IsNumber(status) ? status->valueint : 0;
    const bool delivered = cJSON_IsTrue(member(line, "delivered"));
    ++f.answers;
    ++f.statuses[code];
    answer_bin &bin = f.timeline.at(ms);
    ++bin.answers;
    if (delivered)
        ++f.delivered;
    else
        ++bin.not_delivered;
    // The plug-in may hold an answer before it hands it on: the round trip
    // ends with the answer's last bytes, not with the plug-in's verdict.
    if (c.request_ms >= 0 && c.bytes_ms >= c.request_ms) {
        const int64_t took = c.bytes_ms - c.request_ms;
        f.round_trips.add(took);
        ++bin.timed;
        bin.round_trip_sum_ms += static_cast<uint64_t>(took);
        bin.round_trip_max_ms = std::max(bin.round_trip_max_ms, static_cast<uint64_t>(took));
    }
    c.request_ms = -1;
    const int64_t when = figures_.start_epoch_ms + ms;
    std::string body;
    const answer_record record = record_of(c.answer_bytes, c.framing, &body);
    if (delivered) {
        c.judge->answer_delivered(record, body, when);
        c.numbers.clear();
        c.skipped.clear();
        cards_of(c, body, ms);
        if (values_) values_->answer(writes_of(c, line));
    } else {
        c.judge->answer_discarded(record, when);
    }
    c.answer_bytes.clear();
}

void report_reader::take_line(std::string_view text) {
    ++figures_.lines;
    const json_ptr line(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    const cJSON *ms_item = line ? member(line.get(), "ms") : nullptr;
    // A blank line says nothing.
    if (!line && text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    // A recording cut short ends in half a line; a time beyond a century is no time.
    if (!cJSON_IsNumber(ms_item) || !(ms_item->valuedouble >= 0 && ms_item->valuedouble < 3.2e12)) {
        not_understood();
        return;
    }
    const int64_t ms = static_cast<int64_t>(ms_item->valuedouble);
    figures_.end_ms = std::max(figures_.end_ms, ms);
    const std::string event = text_member(line.get(), "event");
    if (event == "start") {
        if (started_) return;  // one recording per file; a second start line is ignored
        started_ = true;
        figures_.program = text_member(line.get(), "program");
        figures_.start_epoch_ms = epoch_ms_of(text_member(line.get(), "time")) - ms;
        const cJSON *list = member(line.get(), "channels");
        for (const cJSON *c = list ? list->child : nullptr; c; c = c->next) {
            const cJSON *number = member(c, "channel");
            channel_state *s = cJSON_IsNumber(number) ? channel(number->valueint) : nullptr;
            if (s && s->figures.server.empty()) s->figures.server = text_member(c, "server");
        }
        return;
    }
    const cJSON *number = member(line.get(), "channel");
    channel_state *followed = cJSON_IsNumber(number) ? channel(number->valueint) : nullptr;
    if (!followed) {
        not_understood();
        return;
    }
    channel_state &c = *followed;
    const int64_t when = figures_.start_epoch_ms + ms;
    const std::string direction = text_member(line.get(), "direction");
    if (direction == "tx") {
        c.request_ms = ms;
        c.judge->request_sent(when);
    } else if (direction == "rx") {
        std::string bytes;
        if (!uwb_sim::base64_decode(text_member(line.get(), "bytes"), bytes)) {
            not_understood();
            return;
        }
        c.judge->bytes_framed(c.framing.received(bytes), when);
        c.bytes_ms = ms;
        if (c.answer_bytes.size() < answer_bytes_max)
            c.answer_bytes.append(bytes, 0, answer_bytes_max - c.answer_bytes.size());
    } else if (event == "answer") {
        answer(c, line.get(), ms);
    } else if (event == "connect") {
        ++c.figures.connects;
        ++c.figures.links.at(ms).connects;
        c.judge->connected(when);
    } else if (event == "connect_failed") {
        ++c.figures.connect_failures;
        ++c.figures.links.at(ms).connect_failures;
        c.judge->connect_failed(errno_of(text_member(line.get(), "error")), when);
    } else if (event == "close") {
        const std::string by = text_member(line.get(), "by");
        ++c.figures.closes[by == "server" || by == "reset" || by == "zebhost" ? by : "error"];
        ++c.figures.links.at(ms).closes;
        c.judge->closed(close_reason(by, text_member(line.get(), "error")), c.framing.closed(), when);
        c.answer_bytes.clear();
        c.request_ms = -1;
    }
    c.judge->tick(when);
}

std::string report_reader::verdict_of(const channel_state &c) const {
    // As --once judges: cards that no point maps lose no mapped value.
    const std::string now = c.judge->current_failure();
    if (!c.entry) {
        const std::string chan = "chan " + std::to_string(c.figures.channel) + ": ";
        return chan +
               (config_ ? "not in the configuration"
                        : "no --config given, so which points are mapped is unknown") +
               (now == "ok" ? "" : "; problem: " + now);
    }
    return once_reason(values_->end_of(c.figures.channel, c.figures.delivered, now));
}

report_figures report_reader::finish(const std::string &file) {
    figures_.file = file;
    for (auto &c : channels_) {
        c->judge->tick(figures_.start_epoch_ms + figures_.end_ms);
        c->figures.problems = c->judge->problems();
        figures_.verdicts.push_back({c->figures.channel, verdict_of(*c)});
    }
    std::sort(figures_.cards.begin(), figures_.cards.end(), [](const card_figures &a, const card_figures &b) {
        return std::tie(a.channel, a.card) < std::tie(b.channel, b.card);
    });
    for (auto &c : channels_) figures_.channels.push_back(std::move(c->figures));
    std::sort(figures_.channels.begin(), figures_.channels.end(),
              [](const channel_figures &a, const channel_figures &b) { return a.channel < b.channel; });
    channels_.clear();
    card_index_.clear();
    return std::move(figures_);
}

}  // namespace zebhost
