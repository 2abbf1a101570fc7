// The report's figures as JSON, and the page that carries them with its
// style, script and charting library inline.
#include <cmath>
#include <cstdio>

#include "tools/zebhost/recording/recorder.hpp"
#include "tools/zebhost/report/report.hpp"
#include "tools/zebhost/report/report_assets.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

namespace {

// Builds one JSON object member by member; the caller writes the braces.
class json_out {
public:
    // Turns the finished figures into one JSON object, and that object into a self-contained page.
    // Each part of the report has a function that returns its own JSON text, and report_json nests
    // these texts; report_page then puts the result into the embedded template together with the
    // other assets. The building tool is json_out, which appends to a string owned by the caller
    // and keeps only a reference to it, so the string must outlive it. It also remembers whether a
    // comma is due, so each JSON object needs a json_out of its own.
    explicit json_out(std::string &to) : out_(to) {}
    // Writes the comma that separates this member from the one before, then the name. The name is
    // not escaped, so it must hold no quote, backslash or control character.
    json_out &key(const char *name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return *this;
    }
    // There are overloads for three integer types. A uint32_t fits none of them exactly and would
    // make the call ambiguous, so it needs a cast.
    json_out &num(const char *name, uint64_t v) { return raw(name, std::to_string(v)); }
    json_out &num(const char *name, int64_t v) { return raw(name, std::to_string(v)); }
    json_out &num(const char *name, int v) { return raw(name, std::to_string(v)); }
    json_out &real(const char *name, double v) { return raw(name, real_text(v)); }
    json_out &text(const char *name, std::string_view v) { return raw(name, json_quoted(v)); }
    json_out &flag(const char *name, bool v) { return raw(name, v ? "true" : "false"); }
    // The value goes in as it is and must already be valid JSON: a number, a quoted string, null,
    // or a finished array or object. The typed members above all end here.
    json_out &raw(const char *name, const std::string &v) {
        key(name);
        out_ += v;
        return *this;
    }
    static std::string real_text(double v) {
        // JSON has no notation for NaN or infinity.
        if (!std::isfinite(v)) return "null";
        char buf[40];
        // Six significant digits: 1234567 becomes 1.23457e+06, which is still a JSON number.
        std::snprintf(buf, sizeof buf, "%.6g", v);
        return buf;
    }

private:
    std::string &out_;
    bool first_ = true;
};

// To the centimetre, without trailing zeros: 12.5, not 12.500000.
std::string metres(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
    std::string t = buf;
    while (t.back() == '0') t.pop_back();
    // The loop above stops at the point, so 100.00 is now "100." and loses only the point; its own
    // zeros are kept. A small negative value such as -0.001 ends as "-0" and is written as 0.
    if (t.back() == '.') t.pop_back();
    return t == "-0" ? "0" : t;
}

// `write` appends the text of one item to the string it is given; brackets and commas are added
// here. An empty vector gives [].
template <typename T, typename F>
std::string array_of(const std::vector<T> &items, F write) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        write(out, items[i]);
    }
    return out + "]";
}

// `ms` counts from the start of the recording, not from the epoch.
std::string time_of(const report_figures &f, int64_t ms) {
    return json_quoted(iso_time(f.start_epoch_ms + ms));
}

// Hundredths of a millisecond, or microseconds, as milliseconds to every
// digit they hold: 0.3, 40, 1310.71, 70000.64.
std::string ms_of(uint64_t v, double per_ms) {
    char buf[40];
    // Fifteen digits are what a double holds reliably: 30 hundredths come out as 0.3, where
    // seventeen digits would show 0.29999999999999999.
    std::snprintf(buf, sizeof buf, "%.15g", static_cast<double>(v) / per_ms);
    return buf;
}
std::string ms_of_hundredths(uint64_t v) {
    return ms_of(v, 100.0);
}
std::string ms_of_us(uint64_t v) {
    return ms_of(v, 1000.0);
}

// This ms_histogram is filled with hundredths of a millisecond, not whole ones, so each value read
// from it has to go through ms_of_hundredths. The bars count in microseconds.
std::string round_trip_json(const ms_histogram &h, const round_trip_bars &bars) {
    std::string out = "{";
    json_out o(out);
    o.num("count", h.count());
    // Without a timed answer the percentiles would all read 0, so these members are left out and a
    // reader of the JSON must expect that.
    if (h.count()) {
        o.raw("min", ms_of_hundredths(h.min())).raw("p50", ms_of_hundredths(h.percentile(50)));
        o.raw("p90", ms_of_hundredths(h.percentile(90))).raw("p95", ms_of_hundredths(h.percentile(95)));
        o.raw("p99", ms_of_hundredths(h.percentile(99))).raw("max", ms_of_hundredths(h.max()));
    }
    // Each bucket is [from, to, count], with `to` just past the bucket.
    o.raw("histogram", array_of(h.buckets(), [](std::string &s, const ms_histogram::bucket &b) {
              s += "[" + ms_of_hundredths(b.from) + "," + ms_of_hundredths(b.to) + "," +
                   std::to_string(b.count) + "]";
          }));
    // From the first bar that holds answers to the last.
    std::size_t first = 0, last = round_trip_bars::count;
    while (first < round_trip_bars::count && bars.at(first) == 0) ++first;
    while (last > first && bars.at(last - 1) == 0) --last;
    // Empty bars between the two ends are kept, so neighbours in the list stay neighbours on the
    // scale. If no bar holds anything, `first` runs to the end and the list is [].
    std::string list = "[";
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) list += ',';
        // A bar ends where the next one begins: bar 5 runs from 70 to 100 us and is written as
        // [0.07,0.1,n]. The last bar has no next one, so its end is null.
        const std::string to =
            i + 1 < round_trip_bars::count ? ms_of_us(round_trip_bars::from_us(i + 1)) : std::string("null");
        list +=
            "[" + ms_of_us(round_trip_bars::from_us(i)) + "," + to + "," + std::to_string(bars.at(i)) + "]";
    }
    o.raw("bars", list + "]");
    return out + "}";
}

// Bins carry no time of their own: a bin's place in the list times bin_ms is its start, so with a
// bin_ms of 5000 the bin at index 4 starts at 20000 ms. Empty bins must therefore stay in the
// list.
std::string timeline_json(const time_bins<answer_bin> &t) {
    std::string out = "{";
    json_out o(out);
    o.num("bin_ms", t.width_ms());
    o.raw("bins", array_of(t.bins(), [](std::string &s, const answer_bin &b) {
              s += "{";
              // A fresh json_out knows nothing of the text already in `s`, so its first member
              // gets no comma. Mean and maximum cover only the answers that were timed: 3 of them
              // with a sum of 4500 us give 1.5 ms, and none gives null instead of a division by
              // zero.
              json_out(s)
                  .num("answers", b.answers)
                  .num("not_delivered", b.not_delivered)
                  .raw("round_trip_mean_ms",
                       b.timed ? json_out::real_text(static_cast<double>(b.round_trip_sum_us) / 1000.0 /
                                                     static_cast<double>(b.timed))
                               : "null")
                  .raw("round_trip_max_ms", b.timed ? ms_of_us(b.round_trip_max_us) : "null");
              s += "}";
          }));
    return out + "}";
}

// These bins widen independently of those in the timeline, so the two bin_ms values of one channel
// can differ.
std::string links_json(const time_bins<link_bin> &t) {
    std::string out = "{";
    json_out o(out);
    o.num("bin_ms", t.width_ms());
    o.raw("bins", array_of(t.bins(), [](std::string &s, const link_bin &b) {
              s += "{";
              json_out(s)
                  .num("connects", b.connects)
                  .num("connect_failures", b.connect_failures)
                  .num("closes", b.closes);
              s += "}";
          }));
    return out + "}";
}

std::string channel_json(const report_figures &f, const channel_figures &c) {
    std::string out = "{";
    json_out o(out);
    o.num("channel", c.channel)
        .text("server", c.server)
        .num("answers", c.answers)
        .num("delivered", c.delivered);
    std::string statuses = "[";
    // The length tells whether a comma is due: above 1, something already follows the opening
    // bracket.
    for (const auto &[status, count] : c.statuses)
        statuses += (statuses.size() > 1 ? ",{" : "{") + std::string("\"status\":") + std::to_string(status) +
                    ",\"count\":" + std::to_string(count) + "}";
    o.raw("statuses", statuses + "]");
    o.raw("round_trip_ms", round_trip_json(c.round_trips, c.bars));
    o.raw("timeline", timeline_json(c.timeline));
    o.num("connects", c.connects).num("connect_failures", c.connect_failures);
    std::string closes = "{";
    json_out by(closes);
    for (const auto &[how, count] : c.closes) by.num(how.c_str(), count);
    o.raw("closes", closes + "}");
    o.raw("links", links_json(c.links));
    // Unlike the times of a card, those of a problem count from the epoch. They go to iso_time
    // unchanged, and the start is subtracted for the offsets: a start of 1000 and a first_ms of
    // 4000 give 3000.
    o.raw("problems", array_of(c.problems, [&](std::string &s, const problem &p) {
              s += "{";
              json_out(s)
                  .text("kind", p.kind)
                  .text("brief", p.brief)
                  .text("text", p.text)
                  .num("count", p.count)
                  .raw("first", json_quoted(iso_time(p.first_ms)))
                  .raw("last", json_quoted(iso_time(p.last_ms)))
                  .num("first_ms", p.first_ms - f.start_epoch_ms)
                  .num("last_ms", p.last_ms - f.start_epoch_ms)
                  .flag("active", p.active);
              s += "}";
          }));
    return out + "}";
}

std::string card_json(const report_figures &f, const card_figures &c) {
    std::string out = "{";
    json_out o(out);
    o.num("channel", c.channel)
        .num("card", c.card)
        .flag("mapped", c.mapped)
        .num("updates", c.updates)
        .num("sent", c.sent);
    // A card without updates has no first or last time, so the members are missing rather than 0,
    // which would read as the start of the recording.
    if (c.updates) {
        o.raw("first_seen", time_of(f, c.first_ms)).raw("last_seen", time_of(f, c.last_ms));
        o.num("first_ms", c.first_ms).num("last_ms", c.last_ms);
    }
    // Gaps are counted in whole milliseconds and need no conversion, unlike the round trips.
    if (c.gaps.count()) o.num("gap_median_ms", c.gaps.percentile(50)).num("gap_max_ms", c.gaps.max());
    o.num("outside_floor", c.outside_floor).num("not_numbers", c.not_numbers);
    o.raw("trail", array_of(c.trail, [](std::string &s, const position &p) {
              s += "[" + metres(p.x) + "," + metres(p.y) + "]";
          }));
    return out + "}";
}

std::string floor_json(const report_figures &f) {
    if (!f.floor) return "null";
    std::string out = "{";
    json_out o(out);
    o.real("width", f.floor->width).real("height", f.floor->height).flag("image", !f.floor->image.empty());
    // The grid is written as one flat list, so the column and row counts go with it for the page
    // to divide it up.
    if (!f.density.empty()) {
        o.num("density_cols", f.density_cols).num("density_rows", f.density_rows);
        o.raw("density", array_of(f.density, [](std::string &s, uint32_t n) { s += std::to_string(n); }));
    }
    return out + "}";
}

// An empty reason means that the verdict is a pass. A recording without channels fails even though
// it has no verdict to say so.
bool passes(const report_figures &f) {
    if (f.channels.empty()) return false;
    for (const channel_verdict &v : f.verdicts)
        if (!v.reason.empty()) return false;
    return true;
}

// The view points into the embedded data and costs no copy. An unknown url gives an empty view.
std::string_view asset(std::string_view url) {
    for (std::size_t i = 0; i < report_files::embedded_file_count; ++i)
        if (url == report_files::embedded_files[i].url) return report_files::embedded_files[i].bytes;
    return {};
}

// The markers stand in the page in this order; each is looked for behind what
// the one before put in, so that no inserted text is taken for a marker.
void replace(std::string &page, std::size_t *from, std::string_view marker, std::string_view with) {
    // If the marker is not found, page and position stay as they are and the next marker is
    // searched from the same place. Otherwise the search moves past the inserted text: a
    // nine-character marker at 100 replaced by 5000 characters continues at 5100.
    const std::size_t at = page.find(marker, *from);
    if (at == std::string::npos) return;
    page.replace(at, marker.size(), with);
    *from = at + with.size();
}

}  // namespace

std::string report_json(const report_figures &f) {
    std::string out = "{";
    json_out o(out);
    o.text("file", f.file).text("program", f.program);
    o.raw("started", time_of(f, 0)).raw("ended", time_of(f, f.end_ms)).num("duration_ms", f.end_ms);
    o.num("lines", f.lines).num("bad_lines", f.bad_lines);
    if (f.bad_lines) o.num("first_bad_line", f.first_bad_line);
    o.flag("configured", f.configured);
    std::string verdict = "{";
    json_out v(verdict);
    v.flag("ok", passes(f));
    std::vector<std::string> reasons;
    for (const channel_verdict &c : f.verdicts)
        if (!c.reason.empty()) reasons.push_back(c.reason);
    // Added here because no verdict can carry it; with it, a failed verdict has at least one
    // reason in the list.
    if (f.channels.empty()) reasons.push_back("the recording holds no channel");
    v.raw("reasons", array_of(reasons, [](std::string &s, const std::string &r) { s += json_quoted(r); }));
    o.raw("verdict", verdict + "}");
    o.raw("floor", floor_json(f));
    o.raw("channels",
          array_of(f.channels, [&](std::string &s, const channel_figures &c) { s += channel_json(f, c); }));
    o.raw("cards", array_of(f.cards, [&](std::string &s, const card_figures &c) { s += card_json(f, c); }));
    std::string never = "[", unmapped = "[";
    for (const card_figures &c : f.cards) {
        const std::string item =
            "{\"channel\":" + std::to_string(c.channel) + ",\"card\":" + std::to_string(c.card) + "}";
        // A card lands in one of the lists only when configuration and recording disagree: mapped
        // but without updates, or updated but not mapped.
        if (c.mapped && c.updates == 0) never += (never.size() > 1 ? "," : "") + item;
        if (!c.mapped && c.updates > 0) unmapped += (unmapped.size() > 1 ? "," : "") + item;
    }
    o.raw("mapped_never_seen", never + "]").raw("unmapped_seen", unmapped + "]");
    o.num("cards_not_followed", f.cards_not_followed);
    return out + "}";
}

std::string report_page(const report_figures &f, const std::string &plan) {
    std::string page(asset("report.html"));
    // Inside a script element only "</" could end it early; in JSON a '<' stands only in strings.
    std::string figures = report_json(f);
    // The replacement is a JSON escape that a parser reads back as '<', so the strings keep their
    // meaning. It holds no '<' itself, so the search can go on from the same position without
    // looping forever.
    for (std::size_t at = 0; (at = figures.find('<', at)) != std::string::npos;)
        figures.replace(at, 1, "\\u003c");
    // The marker gets a valid value in either case: a quoted data URL, or null if there is no plan
    // or no floor to lay it on.
    std::string image = "null";
    if (!plan.empty() && f.floor)
        image = json_quoted("data:" + f.floor->image_type + ";base64," + base64_encode(plan));
    // `from` is carried through all five calls, so their order must match the order of the markers
    // in report.html. A marker that stands earlier than the one before it would be passed over and
    // remain in the page.
    std::size_t from = 0;
    replace(page, &from, "/*style*/", asset("report.css"));
    replace(page, &from, "/*chart.js*/", asset("chart.min.js"));
    replace(page, &from, "/*figures*/", figures);
    replace(page, &from, "/*plan*/", image);
    replace(page, &from, "/*script*/", asset("report.js"));
    return page;
}

}  // namespace zebhost
