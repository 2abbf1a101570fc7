// The lines of `zebhost --check` for one channel, from zebhost's model of
// the plug-in.
#include "tools/zebhost/config/check_report.hpp"

#include "tools/zebhost/config/config_checks.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {
namespace {

std::string quoted(std::string_view text) {
    return "\"" + shown_text(text) + "\"";
}

// " (default)" appears only when the attribute is absent and the value equals the fallback. An
// attribute that spells out the default value is shown without the mark, and so is a differing
// value.
std::string setting_text(const char *name, int32_t value, const char *unit, int32_t fallback, bool given) {
    return std::string(name) + " " + std::to_string(value) + unit +
           (given || value != fallback ? "" : " (default)");
}

// Compares the name as written in the configuration, byte for byte, so a name in another letter
// case does not count as given.
bool given(const task_entry &task, std::string_view name) {
    for (const attr_entry &a : task.attributes)
        if (a.name == name) return true;
    return false;
}

// Items after `head`, as many to a line as fit in about 100 columns.
void wrapped(std::vector<std::string> *lines, const std::string &head,
             const std::vector<std::string> &items) {
    std::string line = head;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The semicolon is part of the item before its length is tested, so it cannot push a line
        // past the limit.
        const std::string item = items[i] + (i + 1 < items.size() ? ";" : "");
        // Lengths are bytes. A line of 90 takes an item of 9 (90 + 1 + 9 = 100), while an item of
        // 10 starts a new line. The test for more than 4 keeps a bare indent from being pushed as
        // a line when one item alone is too long.
        if (line.size() + 1 + item.size() > 100 && line.size() > 4) {
            lines->push_back(line);
            line = "   ";
        }
        line += " " + item;
    }
    lines->push_back(line);
}

}  // namespace

std::vector<std::string> channel_summary(const channel_entry &c) {
    std::vector<std::string> lines;
    lines.push_back("chan " + std::to_string(c.number) + ": server " + shown_text(c.server) + ", device " +
                    std::to_string(c.device) + ", task " + std::to_string(c.task.id) + " " +
                    quoted(c.task.name));
    const plugin_settings s = settings_of(c.task);
    const task_entry &t = c.task;
    lines.push_back("  settings: " +
                    setting_text("SendPeriod", s.send_period, " s", plugin_defaults::send_period,
                                 given(t, "SendPeriod")) +
                    ", " +
                    setting_text("MsgWaitTimeout", s.msg_wait_timeout, " ms",
                                 plugin_defaults::msg_wait_timeout, given(t, "MsgWaitTimeout")) +
                    ", " +
                    setting_text("SendInterval", s.send_interval, " ms", plugin_defaults::send_interval,
                                 given(t, "SendInterval")) +
                    ", Host line " + quoted(s.host_line) + (s.host_given ? "" : " (default)"));

    const std::vector<map_point> map = plugin_map(c);
    std::vector<std::string> cards, never;
    std::size_t card_count = 0, written = 0;
    // Each pass takes one run of neighbouring entries with the same card, so card_count relies on
    // plugin_map keeping a card's points together. The inner loop accepts at least map[begin], so
    // end moves on and the loop finishes.
    for (std::size_t begin = 0, end = 0; begin < map.size(); begin = end) {
        ++card_count;
        std::string item = std::to_string(map[begin].card) + ":";
        bool x = false, y = false;
        for (end = begin; end < map.size() && map[end].card == map[begin].card; ++end) {
            const map_point &p = map[end];
            // An unwritten point sets neither x nor y and is not counted, so its card can still be
            // listed with "no x" or "no y".
            if (!p.written) {
                never.push_back("point " + std::to_string(p.no) + " (card " + std::to_string(p.card) + ")");
                continue;
            }
            ++written;
            // The first written point follows the colon, later ones a comma. Card 7 with x on
            // point 12 alone becomes "7: x point 12, no y".
            item += std::string(x || y ? ", " : " ") + p.coordinate + " point " + std::to_string(p.no);
            (p.coordinate == 'x' ? x : y) = true;
        }
        if (!x) item += ", no x";
        if (!y) item += ", no y";
        cards.push_back(item);
    }
    if (map.empty())
        lines.push_back("  cards: none (no telemetry point has an appno): nothing will be written");
    else
        wrapped(
            &lines,
            "  cards: " + std::to_string(card_count) + " on " + std::to_string(written) + " points:", cards);
    if (!never.empty()) wrapped(&lines, "  never written:", never);
    std::vector<std::string> unmapped;
    // read_telemetry accepts 0 to 32767 for a given appno, so a negative one here means the field
    // was left out.
    for (const yc_entry &p : c.telemetry)
        if (p.appno < 0) unmapped.push_back(std::to_string(p.no));
    if (!unmapped.empty()) wrapped(&lines, "  without appno, not mapped: points", unmapped);

    if (s.comm_state_yx_no < 0)
        lines.push_back("  status: no CommStateYxNo, no status point mirrors the communication state");
    else if (names_status_point(c, s.comm_state_yx_no))
        lines.push_back("  status: point appno " + std::to_string(s.comm_state_yx_no) +
                        " mirrors the communication state (0 comm normal, 1 comm abnormal)");
    else
        lines.push_back("  status: CommStateYxNo " + std::to_string(s.comm_state_yx_no) +
                        " names no status point of this channel");
    return lines;
}

}  // namespace zebhost
