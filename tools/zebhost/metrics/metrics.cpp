// The metrics room: counters kept per channel under one lock, and the
// exposition text written family by family, each with its HELP and TYPE.
#include "tools/zebhost/metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zebhost {
namespace {

// Shortest text that reads back as the same double; Prometheus reads
// "+Inf" and "NaN" as such.
std::string number_text(double v) {
    // NaN and the infinities are spelled out here because std::to_chars would write them as "nan"
    // and "inf".
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    // std::to_chars adds no terminating zero, so the string's end is taken from r.ptr. The
    // shortest form of a double needs at most 24 characters, which fits the buffer.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Length of the UTF-8 character at the start of `s`, 0 when it is none
// (overlong forms, surrogates and code points beyond U+10FFFF included).
std::size_t utf8_length(std::string_view s) {
    // The cast keeps bytes from 0x80 up positive where char is signed; without it the range tests
    // below would fail for them.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The size is checked before the byte is read, so a character cut off at the end of the text
    // gives 0 rather than a read past it.
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
    // Reads the first byte unchecked, so the text must not be empty; metrics_label_value() calls
    // this only while some text is left.
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms. A continuation byte
    // without a lead matches no range and ends at the last return.
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
        if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xf0 && b(1) < 0x90) return 0;   // overlong
        if (c == 0xf4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// One metric family: its samples are gathered first, so that a family
// without any is left out whole rather than shown as a bare header.
class family {
public:
    family(std::string &out, std::string_view name, std::string_view type, std::string_view help)
        : out_(out), name_(name), type_(type), help_(help) {}
    // The header and samples reach the output only when the object ends. That is why the render
    // methods put families in blocks of their own: the closing brace fixes the order of the
    // families, and the text must not be returned while one is still alive.
    ~family() {
        if (samples_.empty()) return;
        out_.append("# HELP ").append(name_).append(" ").append(help_).append("\n");
        out_.append("# TYPE ").append(name_).append(" ").append(type_).append("\n");
        out_.append(samples_);
    }
    // A copy would write the same family a second time when it ends.
    family(const family &) = delete;
    family &operator=(const family &) = delete;

    // `suffix` goes after the name ("_bucket"); `extra` is more labels, escaped already.
    void add(const std::string &labels, std::string_view extra, const std::string &value,
             std::string_view suffix = {}) {
        // With labels channel="1", extra le="0.5", value 3 and suffix _bucket, the line is the
        // name, then _bucket{channel="1",le="0.5"} 3. With neither labels nor extra the braces are
        // left out.
        samples_.append(name_).append(suffix);
        if (!labels.empty() || !extra.empty()) {
            samples_.append("{").append(labels);
            if (!labels.empty() && !extra.empty()) samples_.append(",");
            samples_.append(extra).append("}");
        }
        samples_.append(" ").append(value).append("\n");
    }
    // Whole numbers go through std::to_string, so large counters stay exact instead of being
    // rounded by a double.
    void add(const std::string &labels, uint64_t value) { add(labels, {}, std::to_string(value)); }

private:
    std::string &out_;
    // These are views, so the texts passed in must outlive the object; the callers pass literals.
    std::string_view name_, type_, help_;
    std::string samples_;
};

}  // namespace

std::string metrics_label_value(std::string_view text) {
    std::string out;
    // A lower bound only: escapes and replacement characters make the result longer than the text.
    out.reserve(text.size());
    while (!text.empty()) {
        const char c = text.front();
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (const std::size_t n = utf8_length(text); n > 0) {
            // A valid character is copied whole and skipped whole, so its later bytes are not
            // mistaken for stray ones.
            out.append(text.substr(0, n));
            text.remove_prefix(n);
            continue;
        } else {
            // Only one byte is dropped for each replacement, so reading resumes at the next byte.
            // A three-byte character cut after its second byte gives two replacement characters.
            out += "\xef\xbf\xbd";  // U+FFFD
        }
        text.remove_prefix(1);
    }
    return out;
}

std::string_view status_class(int status) {
    static constexpr std::string_view classes[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    // This guards the index below: 404 / 100 - 1 is 3, the "4xx" entry, while 0 or 600 would fall
    // outside the table.
    if (status < 100 || status > 599) return "other";
    return classes[status / 100 - 1];
}

metrics::metrics(int64_t process_start_ms) : process_start_ms_(process_start_ms) {}

void metrics::add_channel(int32_t number, std::string server, std::vector<int32_t> mapped_points,
                          uint32_t period_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    channel fresh;
    fresh.number = number;
    fresh.period_ms = period_ms;
    fresh.labels = "channel=\"" + std::to_string(number) + "\"";
    fresh.server = std::move(server);
    // answered() finds points by binary search, so the list must be sorted. Duplicates go too,
    // since the search would reach only the first of them and the unwritten count would never come
    // down to 0: 7, 3, 7 becomes 3, 7 with 2 unwritten.
    std::sort(mapped_points.begin(), mapped_points.end());
    mapped_points.erase(std::unique(mapped_points.begin(), mapped_points.end()), mapped_points.end());
    fresh.mapped = std::move(mapped_points);
    // The flags lie beside the sorted points, index for index, so they are sized only after the
    // duplicates are gone.
    fresh.mapped_written.assign(fresh.mapped.size(), false);
    fresh.mapped_unwritten = fresh.mapped.size();
    // The usual classes are there from the start, so that a rate over them
    // has a first sample before the first answer of its class.
    for (std::string_view c : {"2xx", "3xx", "4xx", "5xx"}) fresh.answers.push_back({std::string(c), 0});
    // Adding a number that is there already replaces the whole entry, so its counters start again
    // from zero.
    if (channel *old = find(number))
        *old = std::move(fresh);
    else
        channels_.push_back(std::move(fresh));
}

void metrics::remove_channel(int32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown number is no error. Once a channel is gone, its later events, traffic and answers
    // find no entry and are dropped.
    std::erase_if(channels_, [number](const channel &c) { return c.number == number; });
}

// The caller must hold the lock, and may use the pointer only while holding it, because adding or
// removing a channel changes the container it points into.
metrics::channel *metrics::find(int32_t number) {
    for (channel &c : channels_)
        if (c.number == number) return &c;
    return nullptr;
}

void metrics::take(const channel_event &e) {
    using type = channel_event_type;
    std::lock_guard<std::mutex> lock(mutex_);
    channel *c = find(e.channel);
    if (!c) return;
    switch (e.type) {
        case type::connect:
            ++c->connects;
            c->link_up = true;
            break;
        case type::connect_failed:
            ++c->connect_failures;
            c->link_up = false;
            break;
        case type::close:
            ++c->closes;
            c->link_up = false;
            break;
        case type::problem_start:
            problem_started(*c, e.kind);
            break;
        case type::problem_clear:
            // The entry stays after a clear, with its count of starts, so the active gauge goes to
            // 0 instead of vanishing.
            for (problem_count &p : c->problems)
                if (p.kind == e.kind) p.active = false;
            break;
    }
}

void metrics::traffic(int32_t number, uint64_t sent, uint64_t received) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (channel *c = find(number)) {
        // The amounts are added up, so callers must pass the bytes since their last call and not
        // running totals.
        c->sent_bytes += sent;
        c->received_bytes += received;
    }
}

void metrics::status_point(int32_t number, int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (channel *c = find(number)) c->status_value = value;
}

void metrics::answered(const answer_record &a) {
    std::lock_guard<std::mutex> lock(mutex_);
    channel *c = find(a.channel);
    if (!c) return;
    const std::string_view cls = status_class(a.status());
    auto counted = std::find_if(c->answers.begin(), c->answers.end(),
                                [cls](const answer_class &k) { return k.name == cls; });
    // A class outside the four set up by add_channel(), "1xx" or "other", gets its entry with its
    // first answer. The iterator is taken from insert() because growing the list can invalidate
    // the old one.
    if (counted == c->answers.end()) counted = c->answers.insert(c->answers.end(), {std::string(cls), 0});
    ++counted->count;
    if (a.round_trip) {
        // A negative time counts as 0; cast to unsigned for the sum below, it would become a huge
        // number.
        const int64_t us = std::max<int64_t>(0, a.round_trip->count());
        // The first bound not less than the time is chosen, so a time equal to a bound falls in
        // that bound's bucket, as "le" demands. With bounds of 1000 and 5000, 5000 goes to slot 1
        // and 5001 to slot 2, the extra slot behind the last bound.
        const auto bound = std::lower_bound(round_trip_bounds_us.begin(), round_trip_bounds_us.end(), us);
        ++c->round_trip[static_cast<std::size_t>(bound - round_trip_bounds_us.begin())];
        c->round_trip_sum_us += static_cast<uint64_t>(us);
    }
    c->last_cards = a.cards;
    for (const point_write &w : a.points) {
        const auto at = std::lower_bound(c->mapped.begin(), c->mapped.end(), w.point);
        // lower_bound gives the next larger point when this one is not mapped, so equality has to
        // be tested too. Writes to other points are not counted.
        if (at == c->mapped.end() || *at != w.point) continue;
        ++c->mapped_writes;
        c->last_mapped_ms = a.time_ms;
        const auto i = static_cast<std::size_t>(at - c->mapped.begin());
        // The flag lets a point lower the unwritten count just once, however often it is written,
        // so the count cannot fall below zero.
        if (!c->mapped_written[i]) {
            c->mapped_written[i] = true;
            --c->mapped_unwritten;
        }
    }
}

// Runs under the lock that take() holds already; locking the mutex again here would be an error,
// as it is not recursive.
void metrics::problem_started(channel &c, std::string_view kind) {
    auto p = std::find_if(c.problems.begin(), c.problems.end(),
                          [kind](const problem_count &k) { return k.kind == kind; });
    if (p == c.problems.end()) p = c.problems.insert(c.problems.end(), {std::string(kind), false, 0});
    // A start while it is active already is the same problem going on.
    if (p->active) return;
    // Start, start, clear, start counts 2: the second start finds the problem active, and the
    // third comes after the clear.
    p->active = true;
    ++p->started;
}

void metrics::build(std::string version, std::string plugin_version) {
    // Until this has been called both versions are empty, and render_info() leaves the build
    // family out.
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = std::move(version);
    plugin_version_ = std::move(plugin_version);
}

std::string metrics::render() const {
    // One lock is held for the whole text, so that the families agree with each other. The render
    // helpers take no lock themselves and rely on this one.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    {
        family f(out, "process_start_time_seconds", "gauge",
                 "Start time of the process since the Unix epoch in seconds.");
        // The cast comes before the division, which keeps the milliseconds: 1500 gives 1.5.
        f.add({}, {}, number_text(static_cast<double>(process_start_ms_) / 1000));
    }
    render_info(out);
    render_gauges(out);
    render_counters(out);
    render_round_trip(out);
    render_problems(out);
    return out;
}

void metrics::render_info(std::string &out) const {
    {
        family f(out, "zebhost_build_info", "gauge",
                 "Always 1: zebhost's release, and the version of the plug-in it runs once known.");
        std::string labels;
        if (!version_.empty()) labels = "version=\"" + metrics_label_value(version_) + "\"";
        // The comma is needed only when the release stands before it; either version may be there
        // without the other.
        if (!plugin_version_.empty())
            labels += (labels.empty() ? "" : ",") +
                      ("plugin_version=\"" + metrics_label_value(plugin_version_) + "\"");
        if (!labels.empty()) f.add(labels, 1);
    }
    family f(out, "zebhost_channel_info", "gauge", "Always 1: the server the channel is configured to poll.");
    for (const channel &c : channels_)
        f.add(c.labels + ",server=\"" + metrics_label_value(c.server) + "\"", 1);
}

void metrics::render_gauges(std::string &out) const {
    {
        family f(out, "zebhost_link_up", "gauge",
                 "1 while the channel's TCP connection to its server is open.");
        for (const channel &c : channels_) f.add(c.labels, c.link_up ? 1 : 0);
    }
    {
        family f(out, "zebhost_status_point_value", "gauge",
                 "The value last written into the channel's status point: 0 comm normal, 1 comm abnormal.");
        // The test asks whether a value was ever written, not whether it is 0, so a normal status
        // of 0 is shown.
        for (const channel &c : channels_)
            if (c.status_value) f.add(c.labels, {}, std::to_string(*c.status_value));
    }
    {
        family f(out, "zebhost_last_answer_cards", "gauge", "Cards in the channel's last answer.");
        for (const channel &c : channels_)
            if (c.last_cards) f.add(c.labels, *c.last_cards);
    }
    {
        // An alert on the age of the last write needs the pace of the writes.
        family f(
            out, "zebhost_send_period_seconds", "gauge",
            "The time from one of the plug-in's requests to the next, from the task's SendPeriod; 0: the "
            "next goes out as soon as an answer came.");
        for (const channel &c : channels_)
            f.add(c.labels, {}, number_text(static_cast<double>(c.period_ms) / 1000));
    }
    {
        family f(out, "zebhost_mapped_points", "gauge",
                 "Telemetry points of the channel that the plug-in writes (its mapped points).");
        // This is the count without duplicates, so a point mapped twice counts once here and in
        // the gauge of points never written.
        for (const channel &c : channels_) f.add(c.labels, c.mapped.size());
    }
    {
        family f(out, "zebhost_mapped_points_never_written", "gauge",
                 "Mapped points that have not been written since the channel started.");
        for (const channel &c : channels_) f.add(c.labels, c.mapped_unwritten);
    }
    {
        family f(
            out, "zebhost_last_mapped_value_timestamp_seconds", "gauge",
            "When a mapped point was last written, in seconds since the Unix epoch; absent until the first.");
        for (const channel &c : channels_)
            if (c.last_mapped_ms)
                f.add(c.labels, {}, number_text(static_cast<double>(*c.last_mapped_ms) / 1000));
    }
}

void metrics::render_counters(std::string &out) const {
    {
        family f(
            out, "zebhost_answers_total", "counter",
            "Answers received, by the class of their HTTP status (other: no status that could be read).");
        // The channels are the inner loops throughout, since the samples of one family have to
        // stand together under its one header. Class names come from fixed texts and need no
        // escaping.
        for (const channel &c : channels_)
            for (const answer_class &k : c.answers)
                f.add(c.labels, "class=\"" + k.name + "\"", std::to_string(k.count));
    }
    {
        family f(out, "zebhost_mapped_point_writes_total", "counter",
                 "Writes into the channel's mapped points.");
        for (const channel &c : channels_) f.add(c.labels, c.mapped_writes);
    }
    {
        family f(out, "zebhost_sent_bytes_total", "counter", "Bytes sent to the server.");
        for (const channel &c : channels_) f.add(c.labels, c.sent_bytes);
    }
    {
        family f(out, "zebhost_received_bytes_total", "counter", "Bytes received from the server.");
        for (const channel &c : channels_) f.add(c.labels, c.received_bytes);
    }
    {
        family f(out, "zebhost_connects_total", "counter", "Connections made to the server.");
        for (const channel &c : channels_) f.add(c.labels, c.connects);
    }
    {
        family f(out, "zebhost_closes_total", "counter",
                 "Connections to the server that ended, by either side.");
        for (const channel &c : channels_) f.add(c.labels, c.closes);
    }
    {
        family f(out, "zebhost_connect_failures_total", "counter",
                 "Connection attempts that failed, a server name that could not be resolved included.");
        for (const channel &c : channels_) f.add(c.labels, c.connect_failures);
    }
}

void metrics::render_round_trip(std::string &out) const {
    family f(out, "zebhost_exchange_round_trip_seconds", "histogram",
             "Time from a request sent to its answer complete.");
    for (const channel &c : channels_) {
        // Each slot holds only its own times, while the format wants running totals: slots 2, 0, 1
        // are written as 2, 2, 3. The total starts again for each channel.
        uint64_t below = 0;
        for (std::size_t i = 0; i < c.round_trip.size(); ++i) {
            below += c.round_trip[i];
            // The bounds are kept in microseconds and shown in seconds, so 5000 becomes 0.005. The
            // slot behind the last bound takes "+Inf".
            const std::string le = i < round_trip_bounds_us.size()
                                       ? number_text(static_cast<double>(round_trip_bounds_us[i]) / 1e6)
                                       : "+Inf";
            f.add(c.labels, "le=\"" + le + "\"", std::to_string(below), "_bucket");
        }
        f.add(c.labels, {}, number_text(static_cast<double>(c.round_trip_sum_us) / 1e6), "_sum");
        // After the loop the running total covers all slots, so the count equals the "+Inf"
        // bucket, as a histogram requires.
        f.add(c.labels, {}, std::to_string(below), "_count");
    }
}

void metrics::render_problems(std::string &out) const {
    {
        family f(out, "zebhost_problem_active", "gauge",
                 "1 while a problem of this kind is active on the channel, 0 once it cleared.");
        // A kind first appears when its problem first starts; a channel that never had one adds no
        // sample.
        for (const channel &c : channels_)
            for (const problem_count &p : c.problems)
                f.add(c.labels, "kind=\"" + metrics_label_value(p.kind) + "\"", p.active ? "1" : "0");
    }
    {
        family f(out, "zebhost_problems_total", "counter",
                 "Times a problem of this kind began on the channel.");
        // Reads the same entries as the gauge above, so each kind shown there has its count here
        // as well.
        for (const channel &c : channels_)
            for (const problem_count &p : c.problems)
                f.add(c.labels, "kind=\"" + metrics_label_value(p.kind) + "\"", std::to_string(p.started));
    }
}

}  // namespace zebhost
