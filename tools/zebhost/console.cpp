// Formatting of zebhost's output. Cards are shown as the plug-in maps them:
// a point with axis 1 holds the card's x, one with any other axis its y.
#include "tools/zebhost/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tools/zebhost/snapshot.hpp"
#include "tools/zebhost/text.hpp"

namespace zebhost {
namespace {

using steady = std::chrono::steady_clock;
constexpr auto redraw_every = std::chrono::milliseconds(250);

// The names are padded to five characters so that the texts behind them line up. A level outside
// the three named cases shows as ERROR.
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

// Local wall-clock time. strftime returns the length it wrote, and the milliseconds are added from
// there, cut rather than rounded.
std::string now_text() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1'000'000);
    return buf;
}

// A card without a point for this axis (null) and a point not yet written both show as "-".
std::string value_text(const zeb::yc_point *p) {
    return p && p->has_value ? float_text(p->last.value) : "-";
}

// Seconds since the later write of the card's points, or "-".
std::string age_text(const card_points &c) {
    // -1 stands for no write seen. Either point may be null, so each is tested before its time
    // counts.
    double last = -1;
    for (const zeb::yc_point *p : {c.x, c.y})
        if (p && p->has_value) last = std::max(last, p->last.ts.sec + p->last.ts.usec / 1e6);
    if (last < 0) return "-";
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char buf[32];
    // A write at 10.5 s seen at 12.0 s gives "1.5s". A wall clock set back could make the age
    // negative, which is shown as 0.0.
    std::snprintf(buf, sizeof buf, "%.1fs", std::max(0.0, ts.tv_sec + ts.tv_nsec / 1e9 - last));
    return buf;
}

// Pairs of appno and value: a point 0 holding 1 and an unwritten point 3 give "0=1 3=-". A
// negative appno shows as "-" too.
std::string status_text(const instance &in) {
    std::string out;
    for (const zeb::yx_point *p : in.yx) {
        if (!out.empty()) out += ' ';
        out += (p->appno >= 0 ? std::to_string(p->appno) : std::string("-")) + "=" +
               (p->has_value ? std::to_string(p->value) : std::string("-"));
    }
    return out.empty() ? "none" : out;
}

std::string diagnosis_text(const instance &in) {
    // The exact text "ok" is what tells a good state from a problem here, so this must follow any
    // change to what current() returns.
    const std::string now = in.diag->current();
    return now == "ok" ? now : "problem: " + now;
}

// The 80 applies where stdout is no terminal or reports a width of 0.
int terminal_width() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// JSON has no NaN or infinity, so those become null just like a missing value. Without as_float
// the fraction is dropped, which suits the appnos and status values passed that way.
void json_number_or_null(std::string &out, bool has, double v, bool as_float) {
    if (!has || !std::isfinite(v)) {
        out += "null";
    } else if (as_float) {
        out += float_text(static_cast<float>(v));
    } else {
        out += std::to_string(static_cast<long long>(v));
    }
}

// Texts are UTF-8 already; only the quote, the backslash and controls need escapes.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

console::console(options opts) : opts_(opts) {
    // Log lines can run into the table only when both go to a terminal, so the erasing in log() is
    // limited to that case.
    stderr_shares_screen_ = opts_.mode == output_mode::table && isatty(STDERR_FILENO);
}

void console::log(int level, const std::string &text) {
    if (level < opts_.min_level) return;
    // The table has to go before the line is written, or the line would land below it and the next
    // redraw would move up by the wrong number of rows.
    if (stderr_shares_screen_) erase();
    std::string line = now_text() + " " + level_name(level) + " " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // With the table erased and dirty_ set, the next tick() draws at once instead of waiting for
    // the interval.
    if (stderr_shares_screen_) dirty_ = true;
}

void console::monitor(const zeb::monitor_view &m) {
    // Leaving here saves converting and escaping the payload when no one asked for it.
    if (!opts_.monitor) return;
    log(ZEB_LOG_INFO, "chan " + std::to_string(m.channel_no) +
                          (m.dir == zeb::direction::tx ? " tx " : " rx ") + gbk_to_utf8(m.caption) + " (" +
                          std::to_string(m.payload.size()) + " bytes): " + escape_bytes(m.payload));
}

void console::answer(const instance &in) {
    if (opts_.mode == output_mode::lines) {
        // The view points into line_, so it has to be written out before the next answer reuses
        // that buffer.
        const std::string_view line = answer_line(in, line_);
        std::fwrite(line.data(), 1, line.size(), opts_.out);
        std::fputc('\n', opts_.out);
        // Flushing per answer lets a reader on a pipe see the line at once rather than when the
        // buffer fills.
        std::fflush(opts_.out);
    }
    dirty_ = true;
}

void console::tick() {
    if (opts_.mode != output_mode::table || !runner_) return;
    const auto now = steady::now();
    // A standing table waits for the interval even when new answers came, which bounds the redraw
    // rate. An erased or never drawn one comes back at the next tick.
    if (now - drawn_at_ >= redraw_every || (dirty_ && drawn_lines_ == 0)) draw();
}

void console::finish() {
    if (opts_.mode == output_mode::table && runner_) draw();
}

void console::erase() {
    // With no table there is nothing to move over, and terminals take a count of 0 as 1, which
    // would clear a line that is not the table's.
    if (drawn_lines_ == 0) return;
    // Back to the first column, up by the table's lines, then clear to the end of the screen. The
    // flush makes this reach the terminal before a log line does.
    std::fprintf(opts_.out, "\r\x1b[%dA\x1b[J", drawn_lines_);
    std::fflush(opts_.out);
    drawn_lines_ = 0;
}

void console::draw() {
    const std::vector<std::string> lines = table_lines();
    // One column is left free, so 80 columns give lines of 79. drawn_lines_ counts lines, and one
    // that wrapped would take more rows than the next erase moves up. The width is never set below
    // 20.
    const std::size_t width = static_cast<std::size_t>(std::max(20, terminal_width() - 1));
    std::string frame;
    // The erasing goes into the same write as the new table, so that the screen is not left blank
    // between the two.
    if (drawn_lines_ > 0) frame += "\r\x1b[" + std::to_string(drawn_lines_) + "A\x1b[J";
    for (const std::string &l : lines) frame += (l.size() > width ? l.substr(0, width) : l) + "\n";
    std::fwrite(frame.data(), 1, frame.size(), opts_.out);
    std::fflush(opts_.out);
    drawn_lines_ = static_cast<int>(lines.size());
    drawn_at_ = steady::now();
    dirty_ = false;
}

// runner_ is used without a test; tick() and finish() make sure it is attached before they call
// draw().
std::vector<std::string> console::table_lines() const {
    std::vector<std::string> lines;
    lines.push_back("zebhost  " + std::to_string(runner_->total_answers()) + " answers  (Ctrl-C stops)");
    for (const auto &in : runner_->instances()) {
        lines.push_back("chan " + std::to_string(in->entry->number) + "  " + in->entry->server + "  link " +
                        link_text(*in) + "  answers " + std::to_string(in->answers) + "  status " +
                        status_text(*in) + "  " + diagnosis_text(*in));
        char row[160];
        std::snprintf(row, sizeof row, "  %10s %14s %14s %8s", "card", "x", "y", "age");
        lines.push_back(row);
        for (const card_points &c : cards_of(*in)) {
            // The widths match the heading row above, so change both together. The temporary
            // strings behind c_str() live until the end of this statement, which is long enough
            // for snprintf.
            std::snprintf(row, sizeof row, "  %10d %14s %14s %8s", c.card, value_text(c.x).c_str(),
                          value_text(c.y).c_str(), age_text(c).c_str());
            lines.push_back(row);
        }
    }
    return lines;
}

// Needs attach() first, as runner_ is not tested. Separators are written before every element but
// the first, so empty lists come out as [].
std::string console::dump_json() const {
    std::string out = "{\"channels\":[";
    bool first_channel = true;
    for (const auto &in : runner_->instances()) {
        if (!first_channel) out += ',';
        first_channel = false;
        out += "{\"number\":" + std::to_string(in->entry->number) +
               ",\"answers\":" + std::to_string(in->answers) + ",\"points\":[";
        for (std::size_t i = 0; i < in->yc.size(); ++i) {
            const zeb::yc_point &p = *in->yc[i];
            if (i) out += ',';
            out += "{\"appno\":";
            // A negative appno means that the point has none and is given as null.
            json_number_or_null(out, p.appno >= 0, p.appno, false);
            out +=
                ",\"card\":" + std::to_string(p.ext1) + ",\"axis\":" + std::to_string(p.ext2) + ",\"value\":";
            // A point never written gives null, which keeps it apart from one written as 0.
            json_number_or_null(out, p.has_value, p.last.value, true);
            out += ",\"writes\":" + std::to_string(p.write_count) + "}";
        }
        out += "],\"status\":[";
        for (std::size_t i = 0; i < in->yx.size(); ++i) {
            const zeb::yx_point &p = *in->yx[i];
            if (i) out += ',';
            out += "{\"appno\":";
            json_number_or_null(out, p.appno >= 0, p.appno, false);
            out += ",\"value\":";
            json_number_or_null(out, p.has_value, p.value, false);
            out += "}";
        }
        out += "],\"problems\":[";
        bool first_problem = true;
        for (const problem &p : in->diag->problems()) {
            if (!first_problem) out += ',';
            first_problem = false;
            out += "{\"kind\":" + json_string(p.kind) + ",\"text\":" + json_string(p.text) +
                   ",\"count\":" + std::to_string(p.count) + ",\"last\":" + json_string(iso_time(p.last_ms)) +
                   ",\"active\":" + (p.active ? "true" : "false") + "}";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

// The result is a view into the caller's buf and holds only until that buffer changes. A line too
// long for it is cut.
std::string_view answer_line(const instance &in, char (&buf)[answer_line_room]) {
    const answer_summary &a = in.answer;
    std::size_t n = 0;
    // snprintf stops at the end of buf; n may then pass it, and is clamped.
    auto put = [&](const char *fmt, auto... args) {
        // The test also keeps `sizeof buf - n` from wrapping below zero. With 100 bytes, a text of
        // 20 put at 90 takes n to 110; later calls then add nothing and the result is 99
        // characters.
        if (n < sizeof buf)
            n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, fmt, args...));
    };
    put("chan %d answer %llu: %u card%s, %u mapped, %u point%s written", static_cast<int>(in.entry->number),
        static_cast<unsigned long long>(in.answers), a.cards, a.cards == 1 ? "" : "s", a.cards_mapped,
        a.points_written, a.points_written == 1 ? "" : "s");
    for (int i = 0; i < a.kept; ++i) {
        const answer_summary::card &c = a.first[i];
        // Each coordinate needs its own room, because both texts are in use in the one call below.
        float_chars x, y;
        put("%s%d x=%s y=%s", i == 0 ? "; " : ", ", static_cast<int>(c.id), c.x ? format_float(*c.x, x) : "-",
            c.y ? format_float(*c.y, y) : "-");
    }
    // With 12 cards mapped and 3 kept the line ends in "(+9 more)".
    if (a.cards_mapped > static_cast<uint32_t>(a.kept))
        put(" (+%u more)", a.cards_mapped - static_cast<uint32_t>(a.kept));
    return std::string_view(buf, std::min(n, sizeof buf - 1));
}

}  // namespace zebhost
