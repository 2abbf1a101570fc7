// Reading a recording into the report's aggregates. Each channel's
// exchanges are fed to a diagnosis of its own, as zebhost fed its live one,
// so that the report names the same problems the run did.
#include "tools/zebhost/report/report.hpp"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>

#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/judge/value_watch.hpp"
#include "tools/zebhost/judge/verdict.hpp"
#include "tools/zebhost/recording/recording_lines.hpp"
#include "tools/zebhost/records/answer_cards.hpp"

namespace zebhost {

void answer_bin::merge(const answer_bin &o) {
    answers += o.answers;
    not_delivered += o.not_delivered;
    timed += o.timed;
    round_trip_sum_us += o.round_trip_sum_us;
    round_trip_max_us = std::max(round_trip_max_us, o.round_trip_max_us);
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

// The errno whose text a connect failure's line holds; EIO when none matches.
int errno_of_text(const std::string &text) {
    return recording::close_reason("error", text);
}

}  // namespace

struct report_reader::channel_state {
    channel_figures figures;
    const channel_entry *entry = nullptr;
    std::vector<map_point> map;       // the configuration's, when known
    std::vector<int32_t> mapped_ids;  // the cards of its written points, sorted
    // The configuration's point number by the appno, card and axis that a recorded write names.
    std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> point_of;
    // The bytes received since the recording started, and the last of them,
    // where an answer's payload lies.
    uint64_t received = 0;
    std::string window;
    // Format 1, without payloads: what came since the last answer.
    std::string since_answer;
    std::string body;                    // of the answer in hand
    bool answer_open = false;            // framed, its written line still to come
    std::vector<observed_point> writes;  // of the line in hand
    std::vector<int32_t> sent_ids;       // the cards of the answer in hand's body
    // The round trip an answer line holds, to the microsecond: of the line
    // being fed to the record maker, then of the answer it framed.
    std::optional<int64_t> line_round_trip_us;
    std::optional<int64_t> recorded_round_trip_us;
    uint32_t mapped_cards = 0;
};

report_reader::report_reader(const host_config *config)
    : config_(config),
      maker_(config ? *config : no_channels_),
      judges_(config ? *config : no_channels_, maker_) {
    maker_.add_listener(*this);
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
    if (config_)
        for (const channel_entry &e : config_->channels)
            if (e.number == number) c->entry = &e;
    if (c->entry) {
        c->map = plugin_map(*c->entry);
        for (const map_point &p : c->map)
            if (p.written) c->mapped_ids.push_back(p.card);
        std::sort(c->mapped_ids.begin(), c->mapped_ids.end());
        c->mapped_ids.erase(std::unique(c->mapped_ids.begin(), c->mapped_ids.end()), c->mapped_ids.end());
        c->mapped_cards = static_cast<uint32_t>(c->mapped_ids.size());
        c->figures.server = c->entry->server;
        for (const yc_entry &t : c->entry->telemetry)
            c->point_of.emplace(std::make_tuple(t.appno, t.card, t.axis), t.no);
    } else {
        // A channel the configuration does not name: judged with no map.
        channel_entry unknown;
        unknown.number = number;
        maker_.add_channel(unknown);
        judges_.add_channel(unknown);
    }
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
            f.mapped = std::binary_search(c->mapped_ids.begin(), c->mapped_ids.end(), id);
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

// The mapped cards as the plug-in wrote them: what the gateway got.
void report_reader::written_cards(const answer_record &r, int64_t ms) {
    for (std::size_t i = 0; i < r.points.size();) {
        const int32_t id = r.points[i].card;
        std::optional<float> x, y;
        bool numbers = true;
        for (; i < r.points.size() && r.points[i].card == id; ++i) {
            const point_write &w = r.points[i];
            (w.axis == axis_x ? x : y) = w.value;
            numbers = numbers && w.from_number;
        }
        card_figures *f = card(r.channel, id);
        if (!f) continue;
        std::optional<position> at;
        if (numbers && x && y && std::isfinite(*x) && std::isfinite(*y)) at = position{*x, *y};
        seen(*f, at, numbers, ms);
    }
}

// The cards of the body as the server sent them, each counted once as sent;
// in an answer taken, those that no point maps as the plug-in reads them
// (answer_cards.hpp).
void report_reader::body_cards(channel_state &c, std::string_view body, bool taken, int64_t ms) {
    const std::string_view text = body.substr(0, body.find('\0'));
    const json_ptr root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    const cJSON *result = root ? cJSON_GetObjectItem(root.get(), "result") : nullptr;
    if (!cJSON_IsArray(result)) return;
    // A search, not a scan: 2500 cards read against 2500 mapped each answer.
    const auto mapped = [&c](int32_t id) {
        return std::binary_search(c.mapped_ids.begin(), c.mapped_ids.end(), id);
    };
    c.sent_ids.clear();
    for_each_card(
        result,
        [&](const card_members &m) {
            const int32_t id = m.card_id->valueint;
            c.sent_ids.push_back(id);
            if (!taken || mapped(id)) return;
            card_figures *f = card(c.figures.channel, id);
            if (!f) return;
            const bool numbers = cJSON_IsNumber(m.x) && cJSON_IsNumber(m.y);
            std::optional<position> at;
            if (numbers)
                at = position{static_cast<float>(m.x->valuedouble), static_cast<float>(m.y->valuedouble)};
            if (at && (!std::isfinite(at->x) || !std::isfinite(at->y))) at.reset();
            seen(*f, at, numbers, ms);
        },
        [&](const card_members &m) { c.sent_ids.push_back(m.card_id->valueint); });
    std::sort(c.sent_ids.begin(), c.sent_ids.end());
    c.sent_ids.erase(std::unique(c.sent_ids.begin(), c.sent_ids.end()), c.sent_ids.end());
    // A card seen above is followed already, or counted once as not followed.
    for (const int32_t id : c.sent_ids) {
        const auto followed = card_index_.find({c.figures.channel, id});
        card_figures *f = followed != card_index_.end() ? &figures_.cards[followed->second]
                          : taken && !mapped(id)        ? nullptr
                                                        : card(c.figures.channel, id);
        if (f) ++f->sent;
    }
}

// ---- what the record maker makes of the recording -------------------------------------------

// Kept until the answer's writes are known: only a body that holds cards
// beyond those written is read again.
void report_reader::answer_framed(const answer_record &r, std::string_view body) {
    channel_state *c = channel(r.channel);
    if (!c) return;
    c->body.assign(r.cards ? body : std::string_view());
    // The answer before this one is handed on already.
    c->recorded_round_trip_us = c->line_round_trip_us;
    c->line_round_trip_us.reset();
}

void report_reader::answer(const answer_record &r) {
    channel_state *followed = channel(r.channel);
    if (!followed) return;
    channel_figures &f = followed->figures;
    const int64_t ms = r.time_ms - figures_.start_epoch_ms;
    ++f.answers;
    ++f.statuses[r.status()];
    answer_bin &bin = f.timeline.at(ms);
    ++bin.answers;
    if (r.taken)
        ++f.delivered;
    else
        ++bin.not_delivered;
    // The plug-in may hold an answer before it hands it on: the round trip
    // ends with the answer's last bytes, not with the plug-in's verdict. The
    // answer line's own is to the microsecond; older recordings have the
    // lines' whole milliseconds only.
    std::optional<int64_t> took = followed->recorded_round_trip_us;
    followed->recorded_round_trip_us.reset();
    if (!took && r.round_trip) took = r.round_trip->count();
    if (took) {
        const uint64_t us = static_cast<uint64_t>(std::max<int64_t>(0, *took));
        f.round_trips.add(static_cast<int64_t>(us / 10));
        f.bars.add(us);
        ++bin.timed;
        bin.round_trip_sum_us += us;
        bin.round_trip_max_us = std::max(bin.round_trip_max_us, us);
    }
    if (r.taken) {
        written_cards(r, ms);
        if (values_) values_->answer(r);
    }
    // A body that holds just the mapped cards, every one written, was sent
    // as written; any other is read again.
    if (r.taken && r.cards == followed->mapped_cards && r.cards_written() == followed->mapped_cards) {
        for (std::size_t i = 0; i < r.points.size(); ++i)
            if (i == 0 || r.points[i].card != r.points[i - 1].card)
                if (card_figures *c = card(r.channel, r.points[i].card)) ++c->sent;
    } else if (r.cards) {
        body_cards(*followed, followed->body, r.taken, ms);
    }
}

void report_reader::connected(int32_t channel_no, int64_t ms) {
    if (channel_state *c = channel(channel_no)) {
        ++c->figures.connects;
        ++c->figures.links.at(ms - figures_.start_epoch_ms).connects;
    }
}

void report_reader::connect_failed(int32_t channel_no, int, std::string_view, int64_t ms) {
    if (channel_state *c = channel(channel_no)) {
        ++c->figures.connect_failures;
        ++c->figures.links.at(ms - figures_.start_epoch_ms).connect_failures;
    }
}

void report_reader::closed(int32_t channel_no, int reason, const stream_facts &, int64_t ms) {
    if (channel_state *c = channel(channel_no)) {
        ++c->figures.closes[recording::close_by(reason)];
        ++c->figures.links.at(ms - figures_.start_epoch_ms).closes;
    }
}

// ---- the recording's lines, as observations -------------------------------------------------

void report_reader::take_line(std::string_view text) {
    ++figures_.lines;
    // A blank line says nothing.
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    recording::recorded_line line;
    std::string why;
    if (!recording::read_line(text, line, why)) {
        not_understood();
        return;
    }
    figures_.end_ms = std::max(figures_.end_ms, line.ms);
    if (line.kind == recording::line_kind::start) {
        if (started_) return;  // one recording per file; a second start line is ignored
        started_ = true;
        format_ = line.format;
        figures_.program = line.program;
        figures_.start_epoch_ms = epoch_ms_of(line.time) - line.ms;
        for (const auto &[number, server] : line.channels) {
            channel_state *s = channel(number);
            if (s && s->figures.server.empty()) s->figures.server = server;
        }
        return;
    }
    channel_state *followed = line.channel && *line.channel >= 0 ? channel(*line.channel) : nullptr;
    if (!followed) {
        not_understood();
        return;
    }
    observe(*followed, line);
}

void report_reader::observe(channel_state &c, recording::recorded_line &line) {
    using recording::line_kind;
    observation o;
    o.channel = c.figures.channel;
    o.wall_ms = figures_.start_epoch_ms + line.ms;
    o.steady_us = line.ms * 1000;
    switch (line.kind) {
        case line_kind::sent:
            o.what = observed::sent;
            o.bytes = line.bytes;
            // Format 1 has no request lines: each bytes sent stood for one,
            // told after its write as the plug-in tells its monitor.
            if (format_ < 2) {
                maker_.take(o);
                o.what = observed::monitor;
                o.rx = false;
                o.caption = request_caption;
            }
            break;
        case line_kind::received:
            c.received += line.bytes.size();
            c.window.append(line.bytes);
            if (c.window.size() > 2 * recording::payload_window)
                c.window.erase(0, c.window.size() - recording::payload_window);
            if (format_ < 2 && c.since_answer.size() < answer_bytes_max)
                c.since_answer.append(line.bytes, 0, answer_bytes_max - c.since_answer.size());
            o.what = observed::received;
            o.bytes = line.bytes;
            break;
        case line_kind::connect:
            o.what = observed::connected;
            break;
        case line_kind::connect_failed:
            o.what = observed::connect_failed;
            o.code = errno_of_text(line.error);
            o.bytes = line.resolve;
            break;
        case line_kind::close:
            o.what = observed::closed;
            o.code = line.reason;
            c.since_answer.clear();
            break;
        case line_kind::request:
            o.what = observed::monitor;
            o.rx = false;
            o.caption = request_caption;
            break;
        case line_kind::answer:
            answer_line(c, line, o);
            return;
        case line_kind::written:
            written_line(c, line, o);
            return;
        case line_kind::log:
            o.what = observed::log_line;
            o.code = line.level;
            o.bytes = line.text;
            break;
        case line_kind::status:
            o.what = observed::status_written;
            o.appno = line.appno;
            o.code = line.value;
            break;
        default:
            return;
    }
    maker_.take(o);
    // An answer framed waits for its written line: its pass goes on.
    if (!c.answer_open) pass_done(c, o);
}

// The bytes the plug-in framed: where the line says they lie in what came,
// or its own, or (format 1) what came since the last answer.
std::string_view report_reader::payload_of(channel_state &c, const recording::recorded_line &line) const {
    if (line.payload_given) return line.bytes;
    if (line.payload_at) {
        const uint64_t window_start = c.received - c.window.size();
        if (*line.payload_at >= window_start && *line.payload_at + line.payload_length <= c.received)
            return std::string_view(c.window).substr(
                static_cast<std::size_t>(*line.payload_at - window_start),
                static_cast<std::size_t>(line.payload_length));
    }
    return c.since_answer;
}

// An answer line: the plug-in framed the bytes; with its points in the
// line (or no "written" line to come, for one it threw away) the pass ends there.
void report_reader::answer_line(channel_state &c, const recording::recorded_line &line, observation o) {
    const std::string payload(payload_of(c, line));
    o.what = observed::monitor;
    o.rx = true;
    o.caption = line.delivered ? std::string_view(answer_caption) : std::string_view(discarded_caption);
    o.bytes = payload;
    c.line_round_trip_us = line.round_trip_us;
    maker_.take(o);
    c.since_answer.clear();
    c.answer_open = true;
    if (line.has_points || !line.delivered) written_line(c, line, o);
}

// The points the pass wrote, and the end of that pass.
void report_reader::written_line(channel_state &c, const recording::recorded_line &line, observation o) {
    c.writes.clear();
    for (const recording::recorded_point &p : line.points) {
        const auto no = c.point_of.find({p.appno, p.card, p.axis});
        c.writes.push_back(
            {no == c.point_of.end() ? INT32_MIN : no->second, p.appno, p.card, p.axis, p.value});
    }
    if (!c.writes.empty()) {
        observation w = o;
        w.what = observed::points_written;
        w.bytes = {};
        w.points = c.writes;
        maker_.take(w);
    }
    c.answer_open = false;
    pass_done(c, o);
}

void report_reader::pass_done(channel_state &c, const observation &after) {
    observation done;
    done.what = observed::pass_done;
    done.channel = c.figures.channel;
    done.wall_ms = after.wall_ms;
    done.steady_us = after.steady_us;
    maker_.take(done);
}

std::string report_reader::verdict_of(const channel_state &c) const {
    // As --once judges: cards that no point maps lose no mapped value.
    const diagnosis *judge = judges_.of(c.figures.channel);
    const std::string now = judge ? judge->current_failure() : "ok";
    if (!c.entry) {
        const std::string chan = "chan " + std::to_string(c.figures.channel) + ": ";
        return chan +
               (config_ ? "not in the configuration"
                        : "no --config given, so which points are mapped is unknown") +
               (now == "ok" ? "" : "; problem: " + now);
    }
    return once_reason(values_->end_of(c.figures.channel, c.figures.answers, c.figures.delivered, now));
}

report_figures report_reader::finish(const std::string &file) {
    figures_.file = file;
    for (auto &c : channels_) {
        observation end;
        end.wall_ms = figures_.start_epoch_ms + figures_.end_ms;
        end.steady_us = figures_.end_ms * 1000;
        pass_done(*c, end);
        if (const diagnosis *judge = judges_.of(c->figures.channel)) c->figures.problems = judge->problems();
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
