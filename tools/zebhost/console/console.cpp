// Formatting of zebhost's output. Cards are shown as the plug-in maps them:
// a point with axis 1 holds the card's x, one with any other axis its y.
#include "tools/zebhost/console/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tools/zebhost/console/console_format.hpp"
#include "tools/zebhost/console/journal_stream.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/views/snapshot.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {
namespace {

using steady = std::chrono::steady_clock;
// The longest a standing table goes without a redraw while tick() is called often enough; a resize
// does not wait for it.
constexpr auto redraw_every = std::chrono::milliseconds(250);

// Five characters for each name keep the texts aligned. What is not debug, info or warning is
// shown as ERROR.
const char *level_name(int level) {
    switch (level) {
        case ZEB_LOG_DEBUG:
            return "DEBUG";
        case ZEB_LOG_INFO:
            return "INFO ";
        case ZEB_LOG_WARN:
            return "WARN ";
        default:
            return "ERROR";
    }
}

// A volatile sig_atomic_t is a type that a signal handler may write while the main flow reads it.
// tick() picks the flag up and clears it.
volatile std::sig_atomic_t resized = 0;

// Nothing but the flag is touched here, since drawing would call stdio, which a handler must not
// do. The C linkage fits what sigaction expects.
extern "C" void on_resize(int) {
    resized = 1;
}

// A resized terminal gets a fresh table at once rather than at the next
// redraw. SA_RESTART: the signal interrupts no read or write.
void watch_resizes() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_resize;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
}

std::string value_text(const std::optional<float> &v) {
    return v ? float_text(*v) : "-";
}

// Turns a reading into the texts that the table shows.
table_channel table_channel_of(const channel_reading &r) {
    table_channel c;
    // Assigning through the base copies the shared facts in one step, so a field added to
    // channel_facts comes along without a change here.
    static_cast<channel_facts &>(c) = r;
    c.server = shown_text(r.server);
    c.current = r.current;
    // One clock reading serves the next request and the ages of all cards, so a channel's figures
    // agree with each other. The ages count in seconds, hence the division by 1000.
    const int64_t now_ms = wall_ms();
    // A time of 0 means that no next request is known, and the text stays as table_channel sets
    // it.
    if (r.next_request_ms > 0) c.next_request = next_request_text(r.next_request_ms, now_ms);
    for (const channel_reading::card &k : r.cards)
        c.cards.push_back(table_card{k.id, value_text(k.x), value_text(k.y),
                                     age_text(k.written_s, static_cast<double>(now_ms) / 1000)});
    return c;
}

// The terminal's size now; 24 by 80 where `out` is none.
screen_size terminal_size(std::FILE *out) {
    winsize ws{};
    screen_size s;
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        s.rows = ws.ws_row;
        s.cols = ws.ws_col;
    }
    return s;
}

// Writes the parts one after another, which spares joining them into a new string for each answer.
void write_line(std::FILE *to, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    // An empty view may hold no pointer, which fwrite must not get.
    for (const std::string_view part : {a, b, c})
        if (!part.empty()) std::fwrite(part.data(), 1, part.size(), to);
    std::fputc('\n', to);
}

void json_number_or_null(std::string &out, bool has, long long v) {
    out += has ? std::to_string(v) : "null";
}

uint64_t answers_of(const std::vector<channel_reading> &readings) {
    uint64_t n = 0;
    for (const channel_reading &r : readings) n += r.answers;
    return n;
}

uint64_t taken_of(const std::vector<channel_reading> &readings) {
    uint64_t n = 0;
    for (const channel_reading &r : readings) n += r.taken;
    return n;
}

}  // namespace

console::console(options opts) : opts_(opts) {
    stderr_shares_screen_ = opts_.mode == output_mode::table && isatty(STDERR_FILENO);
    // Asked separately for the two streams, as one may go to the journal while the other goes to a
    // file or a pipe.
    log_to_journal_ = is_journal_stream(STDERR_FILENO);
    out_to_journal_ = is_journal_stream(fileno(opts_.out));
    // Only the table looks at the resize flag, so the other modes leave SIGWINCH as it is.
    if (opts_.mode == output_mode::table) watch_resizes();
}

void console::log(int level, const std::string &text) {
    if (level < opts_.min_level) return;
    // Runs after the level test, so a line that is not shown does not cost the table a redraw.
    if (stderr_shares_screen_) erase();
    // The journal stamps each line itself and takes its level from the prefix.
    std::string line = (log_to_journal_ ? std::string(journal_priority(level)) : iso8601_now() + " ") +
                       level_name(level) + " " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // The next tick() sees an erased table with dirty_ set and draws it again without waiting.
    if (stderr_shares_screen_) dirty_ = true;
}

void console::monitor(const zeb::monitor_view &m) {
    // The payload may be long, so it is not converted or escaped unless monitoring was asked for.
    if (!opts_.monitor) return;
    log(ZEB_LOG_INFO, "chan " + std::to_string(m.channel_no) +
                          (m.dir == zeb::direction::tx ? " tx " : " rx ") + gbk_to_utf8(m.caption) + " (" +
                          std::to_string(m.payload.size()) + " bytes): " + escape_bytes(m.payload));
}

void console::answer(const answer_record &answer) {
    // An answer that was not taken prints nothing in either of the line modes, but still marks the
    // table as out of date below.
    if (answer.taken && opts_.mode == output_mode::lines) {
        char time[iso8601_room];
        const std::string_view line = answer_line(answer, line_);
        // The journal adds its own time to each line, so a second one is left out there.
        if (out_to_journal_)
            write_line(opts_.out, line);
        else
            write_line(opts_.out, iso8601_now(time), " ", line);
        std::fflush(opts_.out);
    } else if (answer.taken && opts_.mode == output_mode::ndjson) {
        char time[iso8601_room];
        // The buffer is used again for each record, and clearing it keeps the last record out of
        // this line.
        ndjson_.clear();
        answer_ndjson(ndjson_, iso8601_now(time), answer);
        write_line(opts_.out, ndjson_);
        std::fflush(opts_.out);
    }
    dirty_ = true;
}

// Passes log lines and, when asked for, monitor traffic on to the methods that print them; other
// kinds of observation are ignored. For a log line `code` is its level.
void console::take(const observation &o) {
    if (o.what == observed::log_line) {
        const std::string text(o.bytes);
        // A server that closes after every answer has the plug-in log its reset
        // as often: shown like zebhost's own repeated lines, once and then summed.
        if (text.find(close_reset_log_text) != std::string::npos)
            log_repeatable(o.code, text);
        else
            log(o.code, text);
    } else if (o.what == observed::monitor && opts_.monitor) {
        monitor(
            zeb::monitor_view{o.rx ? zeb::direction::rx : zeb::direction::tx, o.channel, o.caption, o.bytes});
    }
}

// The summary may hand back no line, or several, for one event. What it holds back comes out later
// through tick().
void console::log_repeatable(int level, const std::string &text) {
    for (const summary_line &line : repeats_.event(level, text, repeat_summary::clock::now()))
        log(line.level, line.text);
}

void console::event(const channel_event &event) {
    const std::string chan = "chan " + std::to_string(event.channel) + ": ";
    switch (event.type) {
        case channel_event_type::connect:
            // A new connection forgets the last failure, so that the next outage is reported at
            // its own level again even if its text is the same.
            reported_.erase(event.channel);
            [[fallthrough]];
        case channel_event_type::close: {
            // A channel without an entry in opts_.servers is still logged, just without the
            // server's name.
            const auto server = opts_.servers.find(event.channel);
            log_repeatable(
                ZEB_LOG_INFO,
                chan + (server == opts_.servers.end() ? "" : shown_text(server->second) + ": ") + event.text);
            break;
        }
        case channel_event_type::connect_failed: {
            // A server that stays away is reported once, not on every retry.
            std::string &last = reported_[event.channel];
            // Compare before storing, or each failure would look like a repeat. The same text
            // three times running is logged at its own level once and then twice at debug; a
            // different text counts as new.
            const int level = last == event.text ? ZEB_LOG_DEBUG : event.level;
            last = event.text;
            const auto server = opts_.servers.find(event.channel);
            log_repeatable(
                level,
                chan + (server == opts_.servers.end() ? "" : shown_text(server->second) + ": ") + event.text);
            break;
        }
        default:
            log(event.level, chan + event.text);
    }
    // The record goes out whatever the lowest log level is, and with the event's own level
    // untouched, since only the log line above is toned down.
    if (opts_.mode != output_mode::ndjson) return;
    ndjson_.clear();
    event_ndjson(ndjson_, event);
    write_line(opts_.out, ndjson_);
    std::fflush(opts_.out);
}

void console::tick() {
    // Comes before the mode test so that held-back summaries appear in each mode. Logging may
    // erase the table, and the drawing below then restores it in the same call.
    for (const summary_line &line : repeats_.due(repeat_summary::clock::now())) log(line.level, line.text);
    if (opts_.mode != output_mode::table || !readings_) return;
    const auto now = steady::now();
    const bool resize = resized != 0;
    // Cleared before drawing, so a resize that arrives while draw() runs is kept for the next
    // tick.
    resized = 0;
    if (resize || now - drawn_at_ >= redraw_every || (dirty_ && drawn_lines_ == 0)) draw();
}

void console::finish(const std::vector<channel_reading> &end, const std::vector<channel_end> &values) {
    // Outside the table mode the summary goes to stderr, which leaves stdout to the answer lines,
    // records or dump that a program may be reading.
    std::FILE *to = stderr;
    if (opts_.mode == output_mode::table) {
        erase();
        to = opts_.out;
    }
    for (const std::string &line : summary_lines(end, values)) write_line(to, line);
    std::fflush(to);
}

void console::erase() {
    // Without this a count of 0 would still move the cursor up one line, as terminals read 0 as 1
    // there.
    if (drawn_lines_ == 0) return;
    std::fprintf(opts_.out, "\r\x1b[%dA\x1b[J", drawn_lines_);
    std::fflush(opts_.out);
    drawn_lines_ = 0;
}

// Lines are not cut here: table_layout() is given the terminal's size. Erasing moves up by the
// number of lines, so each of them must take exactly one row.
void console::draw() {
    const std::vector<std::string> lines = table_lines();
    std::string frame;
    // The old table is cleared in the same write that brings the new one, which avoids flicker.
    if (drawn_lines_ > 0) frame += "\r\x1b[" + std::to_string(drawn_lines_) + "A\x1b[J";
    for (const std::string &l : lines) frame += l + "\n";
    std::fwrite(frame.data(), 1, frame.size(), opts_.out);
    std::fflush(opts_.out);
    drawn_lines_ = static_cast<int>(lines.size());
    drawn_at_ = steady::now();
    dirty_ = false;
}

std::vector<std::string> console::table_lines() const {
    std::vector<table_channel> channels;
    // Read once, so that the totals and the channel rows describe the same moment. tick() has
    // checked that readings_ is set before it gets here.
    const std::vector<channel_reading> readings = readings_();
    for (const channel_reading &r : readings) channels.push_back(table_channel_of(r));
    return table_layout(channels, answers_of(readings), terminal_size(opts_.out));
}

namespace {

// A point written as 0 from a string is written, yet carries no value: the
// summary must not read as a good site where every value is 0.
std::string zeros_of(int32_t channel, const std::vector<channel_end> &values) {
    // The first entry for the channel decides. A channel that has no entry, or no such zeros, adds
    // nothing to its summary line; two of them add ", 2 of them as 0 from values that are not JSON
    // numbers".
    for (const channel_end &c : values) {
        if (c.channel != channel) continue;
        const auto zeros = std::count_if(c.values.begin(), c.values.end(), [](const mapped_value &v) {
            return v.got == value_source::not_number;
        });
        if (zeros == 0) return {};
        return ", " + std::to_string(zeros) + " of them as 0 from values that are not JSON numbers";
    }
    return {};
}

}  // namespace

std::vector<std::string> console::summary_lines(const std::vector<channel_reading> &end,
                                                const std::vector<channel_end> &values) const {
    // Measured on the steady clock, so setting the system's time during the run does not change
    // it.
    const double ran = std::chrono::duration<double>(steady::now() - started_).count();
    char head[96];
    std::snprintf(head, sizeof head, "zebhost ran %.1f s: %s", ran,
                  answers_text(answers_of(end), taken_of(end)).c_str());
    std::vector<std::string> lines{head};
    for (const channel_reading &r : end) {
        int mapped = 0, written = 0;
        for (const point_reading &p : r.points) {
            // Points without an appno are not in the plug-in's map and would make the site look
            // less complete than it is. Four points with an appno, three of them holding a value,
            // read "3 of 4 mapped points written".
            if (!p.appno) continue;
            ++mapped;
            written += p.value ? 1 : 0;
        }
        lines.push_back("chan " + std::to_string(r.number) + "  " + shown_text(r.server) + "  " +
                        answers_text(r.answers, r.taken) + "  " + std::to_string(written) + " of " +
                        std::to_string(mapped) + " mapped points written" + zeros_of(r.number, values));
        // The latest few, the latest last; --dump json has them all.
        std::vector<const problem_view *> latest;
        // Pointers spare copying the texts, and they stay valid because `end` is not changed here.
        for (const problem_view &p : r.diagnosis) latest.push_back(&p);
        // Problems last seen at the same time keep the order in which the diagnosis lists them.
        std::stable_sort(latest.begin(), latest.end(), [](const problem_view *a, const problem_view *b) {
            return a->last_ms < b->last_ms;
        });
        constexpr std::size_t shown = 5;
        // Of eight problems the first three go, which are the oldest after the sort, and five
        // remain.
        if (latest.size() > shown) latest.erase(latest.begin(), latest.end() - shown);
        if (latest.empty()) lines.push_back("  no problems seen");
        for (const problem_view *q : latest) {
            const problem_view &p = *q;
            lines.push_back(std::string("  ") + (p.active ? "problem" : "problem, cleared") + " (" +
                            std::to_string(p.count) + "x, last " + p.last + "): " + p.text);
        }
    }
    return lines;
}

// Works from the readings passed in alone. Each list puts its comma before every element but the
// first, so an empty one is still valid JSON.
std::string console::dump_json(const std::vector<channel_reading> &end) {
    std::string out = "{\"channels\":[";
    bool first_channel = true;
    for (const channel_reading &r : end) {
        if (!first_channel) out += ',';
        first_channel = false;
        out += "{\"number\":" + std::to_string(r.number) + ",\"answers\":" + std::to_string(r.answers) +
               ",\"taken\":" + std::to_string(r.taken) + ",\"points\":[";
        for (std::size_t i = 0; i < r.points.size(); ++i) {
            const point_reading &p = r.points[i];
            if (i) out += ',';
            out += "{\"appno\":";
            // The 0 only fills the argument: without an appno the flag makes the output null.
            json_number_or_null(out, p.appno.has_value(), p.appno.value_or(0));
            out += ",\"card\":" + std::to_string(p.card) + ",\"axis\":" + std::to_string(p.axis) + ',';
            // Both branches write the whole member, name included, so the comma before it belongs
            // to the line above.
            if (p.value)
                append_json_float(out, "value", *p.value);
            else
                out += "\"value\":null";
            out += ",\"writes\":" + std::to_string(p.writes) + "}";
        }
        out += "],\"status\":[";
        for (std::size_t i = 0; i < r.status.size(); ++i) {
            const status_view &p = r.status[i];
            if (i) out += ',';
            out += "{\"appno\":";
            json_number_or_null(out, p.appno >= 0, p.appno);
            out += ",\"value\":";
            json_number_or_null(out, p.value.has_value(), p.value.value_or(0));
            // A value without a label gives a null pointer, which must not reach json_quoted and
            // is written as null.
            const char *label = status_label(p);
            out += ",\"label\":" + (label ? json_quoted(label) : std::string("null")) + "}";
        }
        out += "],\"problems\":[";
        bool first_problem = true;
        for (const problem_view &p : r.diagnosis) {
            if (!first_problem) out += ',';
            first_problem = false;
            out += "{\"kind\":" + json_quoted(p.kind) + ",\"text\":" + json_quoted(p.text) +
                   ",\"count\":" + std::to_string(p.count) +
                   ",\"first\":" + json_quoted(iso_time(p.first_ms)) + ",\"last\":" + json_quoted(p.last) +
                   ",\"active\":" + (p.active ? "true" : "false") + "}";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

// The returned view lies in buf and is valid until the caller uses that again, as answer() does
// with line_ on the next answer.
std::string_view answer_line(const answer_record &answer, char (&buf)[answer_line_room]) {
    std::size_t n = 0;
    // snprintf stops at the end of buf; n may then pass it, and is clamped.
    auto put = [&](const char *fmt, auto... args) {
        // Once n has reached the end, nothing more is put; otherwise the remaining size would wrap
        // to a huge number.
        if (n < sizeof buf)
            n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, fmt, args...));
    };
    const uint32_t cards = answer.cards, mapped = answer.cards_written();
    const std::size_t written = answer.points.size();
    put("chan %d answer %llu: %u card%s, %u mapped, %zu point%s written", static_cast<int>(answer.channel),
        static_cast<unsigned long long>(answer.answer), cards, cards == 1 ? "" : "s", mapped, written,
        written == 1 ? "" : "s");
    // A card's writes come one after the other; of two for one axis the later shows.
    int shown = 0;
    // The loop has no step of its own: the inner one moves i over all points of one card, at least
    // one each time. Points for 101 x, 101 y and 102 x give two cards, the second with "y=-".
    for (std::size_t i = 0; i < written && shown < answer_line_cards;) {
        const int32_t card = answer.points[i].card;
        std::optional<float> x, y;
        // An axis that was not written in this answer stays empty and is shown as "-".
        for (; i < written && answer.points[i].card == card; ++i)
            (answer.points[i].axis == axis_x ? x : y) = answer.points[i].value;
        float_chars xs, ys;
        put("%s%d x=%s y=%s", shown == 0 ? "; " : ", ", static_cast<int>(card),
            x ? format_float(*x, xs) : "-", y ? format_float(*y, ys) : "-");
        ++shown;
    }
    // Twelve cards mapped with three shown give "(+9 more)".
    if (mapped > static_cast<uint32_t>(shown)) put(" (+%u more)", mapped - static_cast<uint32_t>(shown));
    // One byte of buf is always the closing null, so a cut line is at most one shorter than the
    // buffer.
    return std::string_view(buf, std::min(n, sizeof buf - 1));
}

}  // namespace zebhost
