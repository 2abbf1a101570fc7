// The live table's layout and the JSON per answer.
#include "tools/zebhost/console/console_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/zebhost/text/text.hpp"

namespace zebhost {
namespace {

// The code point of the UTF-8 sequence at the start of `s` and its length;
// a byte that starts none counts as one character of its own.
char32_t next_code_point(std::string_view s, std::size_t *len) {
    const auto b = static_cast<unsigned char>(s[0]);
    const std::size_t n = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    if (n > s.size()) {
        *len = 1;
        return b;
    }
    char32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xc0) != 0x80) {
            *len = 1;
            return b;
        }
        cp = (cp << 6) | (c & 0x3f);
    }
    *len = n;
    return cp;
}

// Hangul, CJK and full-width forms: the characters a card or server name
// from a Chinese site may hold take two columns.
int columns_of(char32_t cp) {
    const bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) ||
                      (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
                      (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
                      (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x20000 && cp <= 0x3fffd);
    return wide ? 2 : 1;
}

std::string status_text(const std::vector<status_view> &status) {
    if (status.empty()) return "none";
    std::string out;
    for (const status_view &s : status) {
        if (!out.empty()) out += ", ";
        out += (s.appno >= 0 ? std::to_string(s.appno) : std::string("-")) + "=" +
               (s.value ? std::to_string(*s.value) : std::string("-"));
        if (const char *label = status_label(s)) out += std::string(" ") + label;
    }
    return out;
}

std::string card_row(int32_t channel, const table_card &c) {
    char row[160];
    std::snprintf(row, sizeof row, "  %4d %10d %14s %14s %8s", static_cast<int>(channel),
                  static_cast<int>(c.id), c.x.c_str(), c.y.c_str(), c.age.c_str());
    return row;
}

// Rows for each channel's cards out of `rows`, one at a time in turn, so
// that a channel with few cards leaves its share to the others.
std::vector<std::size_t> share_rows(const std::vector<table_channel> &channels, std::size_t rows) {
    std::vector<std::size_t> shares(channels.size(), 0);
    for (bool gave = true; gave && rows > 0;) {
        gave = false;
        for (std::size_t i = 0; i < channels.size() && rows > 0; ++i) {
            if (shares[i] == channels[i].cards.size()) continue;
            ++shares[i];
            --rows;
            gave = true;
        }
    }
    return shares;
}

std::string more_cards_line(const std::vector<table_channel> &channels,
                            const std::vector<std::size_t> &shown) {
    std::size_t hidden = 0;
    std::string each;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const std::size_t left = channels[i].cards.size() - shown[i];
        hidden += left;
        if (left == 0) continue;
        each += (each.empty() ? "" : ", ") + std::string("chan ") + std::to_string(channels[i].number) +
                ": " + std::to_string(left);
    }
    std::string line = "  +" + std::to_string(hidden) + " more card" + (hidden == 1 ? "" : "s");
    // Which channels they belong to, when there are several to tell apart.
    if (channels.size() > 1) line += " (" + each + ")";
    return line + "; a taller terminal shows more";
}

void append_cards(std::vector<std::string> &lines, const std::vector<table_channel> &channels,
                  std::size_t rows) {
    std::size_t total = 0;
    for (const table_channel &c : channels) total += c.cards.size();
    if (total == 0 || rows == 0) return;
    if (rows == 1) {
        lines.push_back(more_cards_line(channels, std::vector<std::size_t>(channels.size(), 0)));
        return;
    }
    char heading[160];
    std::snprintf(heading, sizeof heading, "  %4s %10s %14s %14s %8s", "chan", "card", "x", "y", "age");
    lines.push_back(heading);
    --rows;
    // All of them, or one row less and the line that counts the rest.
    const std::vector<std::size_t> shown = share_rows(channels, total <= rows ? rows : rows - 1);
    for (std::size_t i = 0; i < channels.size(); ++i)
        for (std::size_t k = 0; k < shown[i]; ++k)
            lines.push_back(card_row(channels[i].number, channels[i].cards[k]));
    if (total > rows) lines.push_back(more_cards_line(channels, shown));
}

}  // namespace

std::string channel_state_line(const table_channel &c) {
    // The wait for the next request goes before the problem, so that a line
    // cut to an 80-column terminal still says it.
    return "chan " + std::to_string(c.number) + "  link " + c.link + "  answers " +
           std::to_string(c.answers) +
           (c.taken == c.answers ? "" : " (" + std::to_string(c.taken) + " taken)") +
           (c.next_request.empty() ? "" : "  next request " + c.next_request) + "  status " +
           status_text(c.status) + "  " + (c.current == "ok" ? c.current : "problem: " + c.current) + "  " +
           c.server;
}

std::vector<std::string> table_layout(const std::vector<table_channel> &channels, uint64_t total_answers,
                                      screen_size screen) {
    const std::size_t budget = static_cast<std::size_t>(std::max(screen.rows - 1, 1));
    const std::size_t width = static_cast<std::size_t>(std::max(screen.cols - 1, 1));
    std::vector<std::string> lines;
    lines.push_back("zebhost  " + std::to_string(total_answers) + " answers  (Ctrl-C stops)");
    // The state lines come before any card; on a terminal too short for all
    // of them, the last row says how many are hidden.
    const std::size_t room = budget - 1;
    const std::size_t states = channels.size() <= room ? channels.size() : room == 0 ? 0 : room - 1;
    for (std::size_t i = 0; i < states; ++i) lines.push_back(channel_state_line(channels[i]));
    if (states < channels.size()) {
        if (room > 0) lines.push_back("+" + std::to_string(channels.size() - states) + " more channels");
    } else {
        append_cards(lines, channels, budget - lines.size());
    }
    for (std::string &l : lines) l = fit_columns(l, width);
    return lines;
}

std::string next_request_text(int64_t at_ms, int64_t now_ms) {
    const int64_t left = std::max<int64_t>(0, at_ms - now_ms);
    const bool far = left > 72000000;  // beyond the day: the date too
    return "in " + wait_text(left) + ", at " + iso_time(at_ms).substr(far ? 0 : 11, far ? 19 : 8);
}

std::string age_text(double written_s, double now_s) {
    if (written_s < 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs", std::max(0.0, now_s - written_s));
    return buf;
}

std::string fit_columns(std::string_view line, std::size_t cols) {
    std::size_t used = 0, at = 0;
    while (at < line.size()) {
        std::size_t len = 1;
        const int w = columns_of(next_code_point(line.substr(at), &len));
        if (used + static_cast<std::size_t>(w) > cols) break;
        used += static_cast<std::size_t>(w);
        at += len;
    }
    return std::string(line.substr(0, at));
}

void answer_ndjson(std::string &out, std::string_view time, const answer_record &answer) {
    out += "{\"type\":\"answer\",\"time\":" + json_quoted(time) +
           ",\"channel\":" + std::to_string(answer.channel) + ",\"answer\":" + std::to_string(answer.answer) +
           ",\"status\":" + std::to_string(answer.status()) + ",\"cards\":" + std::to_string(answer.cards) +
           ",\"round_trip_ms\":";
    if (answer.round_trip) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(answer.round_trip->count()) / 1000.0);
        out += ms;
    } else {
        out += "null";
    }
    out += ",\"points\":";
    append_points_json(out, answer.points);
    out += '}';
}

void event_ndjson(std::string &out, const channel_event &event) {
    out += "{\"type\":\"" + std::string(channel_event_name(event.type)) +
           "\",\"time\":" + json_quoted(iso_time(event.time_ms)) +
           ",\"channel\":" + std::to_string(event.channel);
    if (!event.kind.empty()) out += ",\"kind\":" + json_quoted(event.kind);
    out += ",\"text\":" + json_quoted(event.text) + "}";
}

}  // namespace zebhost
