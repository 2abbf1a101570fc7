// The checks of a configuration: names near a known attribute, periods the
// plug-in counts otherwise than meant, the status point, and the card map
// as the plug-in builds it.
#include "tools/zebhost/config/config_checks.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {
namespace {

// Text from the configuration goes through shown_text() before it enters a message, as
// host_config::warnings promises.
std::string quoted(std::string_view text) {
    return "\"" + shown_text(text) + "\"";
}

// Compares byte by byte, so texts of different byte length never match. The cast to unsigned char
// is needed because std::tolower is undefined for negative values, which the bytes of non-ASCII
// UTF-8 text have where char is signed.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Edits between two names, letter case aside.
std::size_t edits_between(std::string_view a, std::string_view b) {
    // Levenshtein distance kept in a single row: after round i, row[j] is the number of edits that
    // turn the first i characters of `a` into the first j of `b`. Two swapped letters count as two
    // edits, so "hots" is 2 away from "host".
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The value up and to the left of the current cell. It has to be saved before row[0] is
        // overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the next column's diagonal, so it is kept before the assignment
            // below replaces it.
            const std::size_t above = row[j];
            const bool same = same_letters(a.substr(i - 1, 1), b.substr(j - 1, 1));
            // The cheapest of dropping a character of `a`, inserting one of `b`, or going on from
            // the diagonal, which costs nothing when the two characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known name that `name` most likely meant: the same letters in another
// case, or one or two typing slips away; empty when none is that close.
std::string_view meant_attribute(std::string_view name) {
    // The whole table is searched for a match in another case first. With one loop, an earlier
    // entry two edits away could win over a later one that differs only in case.
    for (const known_attribute &k : known_attributes)
        if (same_letters(k.name, name)) return k.name;
    // The first entry within two edits is taken, in table order. "post" is one edit from "host",
    // for example.
    for (const known_attribute &k : known_attributes)
        if (edits_between(k.name, name) <= 2) return k.name;
    return {};
}

// "1", "1 and 2", "1, 2 and 3".
std::string and_list(const std::vector<std::string> &items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before item i: with three items, i = 1 adds ", " and i = 2, the last,
        // adds " and ".
        if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

std::string points_text(const std::vector<std::string> &numbers) {
    return (numbers.size() == 1 ? "point " : "points ") + and_list(numbers);
}

std::string status_appnos_text(const channel_entry &c) {
    std::vector<std::string> appnos;
    for (const yx_entry &p : c.status)
        if (p.appno >= 0) appnos.push_back(std::to_string(p.appno));
    // Covers a channel without status points as well as one whose points all have appno -1, so
    // and_list() gets at least one number below.
    if (appnos.empty()) return "the channel has no status point with an appno";
    return "its status points have appno " + and_list(appnos);
}

// A wait as a user reads it: seconds to a tenth below a minute, then
// minutes, hours or days.
std::string duration_text(uint32_t ms) {
    char text[32];
    // 1500 ms gives "1.5 s" and 90000 ms gives "1 min", since the integer division drops the rest.
    // Minutes run on to just under two hours and hours to just under two days, so 7200000 ms gives
    // "2.0 h".
    if (ms < 60000)
        std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    else if (ms < 2 * 3600000u)
        std::snprintf(text, sizeof text, "%u min", static_cast<unsigned>(ms / 60000));
    else if (ms < 2 * 86400000u)
        std::snprintf(text, sizeof text, "%.1f h", ms / 3600000.0);
    else
        std::snprintf(text, sizeof text, "%.1f days", ms / 86400000.0);
    return text;
}

// The attribute of `name` that the plug-in takes (the last), or -1.
int taken_attribute(const std::vector<attr_entry> &list, std::string_view name) {
    // The loop runs to the end on purpose: a later attribute of the same name overwrites the
    // index, which is how the last one wins.
    int taken = -1;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) taken = static_cast<int>(i);
    return taken;
}

// Periods that run but not as meant: a period outside 0 to a day, whose
// wait the plug-in counts in wrapping milliseconds, and an answer wait
// beyond the window after which the plug-in asks again.
void check_timing(const warning_sink &warn, const std::vector<attr_entry> &list, const std::string &attrs) {
    constexpr int32_t day_s = 86400;
    if (const int i = taken_attribute(list, "SendPeriod"); i >= 0) {
        const int32_t period = list[static_cast<std::size_t>(i)].integer;
        // The wait comes from request_period_ms() and not from the written seconds, so the message
        // shows what the plug-in will really count.
        const std::string waits =
            "the plug-in waits " + duration_text(request_period_ms(period)) + " between requests; ";
        // Both 0 and 86400 pass without a warning; only values outside that range are reported.
        if (period < 0)
            warn(member_path(index_path(attrs, i), "value"),
                 "SendPeriod " + std::to_string(period) + " is below 0: " + waits +
                     "use 0 to ask again as soon as an answer came, or the seconds from 1 to 86400");
        else if (period > day_s)
            warn(member_path(index_path(attrs, i), "value"), "SendPeriod " + std::to_string(period) +
                                                                 " s is more than a day: " + waits +
                                                                 "use the seconds from 1 to 86400");
    }
    if (const int i = taken_attribute(list, "MsgWaitTimeout"); i >= 0) {
        const int32_t wait = list[static_cast<std::size_t>(i)].integer;
        // A wait equal to the window is still fine, which is why the advice reads "or less".
        if (wait > response_window_ms)
            warn(member_path(index_path(attrs, i), "value"),
                 "MsgWaitTimeout " + std::to_string(wait) + " ms is beyond the plug-in's " +
                     std::to_string(response_window_ms) +
                     " ms response window: it asks again while it still holds an answer it does not "
                     "take, and the answers behind that one are thrown away with it; use " +
                     std::to_string(response_window_ms) + " or less");
    }
}

// The loop judges each attribute by its name. The timing and status point checks after it look at
// values, and only at the last attribute of a name, so the value of an overridden duplicate is not
// judged.
void check_attributes(const warning_sink &warn, const channel_entry &c, const std::string &path) {
    const std::string attrs = member_path(member_path(path, "task"), "attributes");
    const std::vector<attr_entry> &list = c.task.attributes;
    // Index of the last CommStateYxNo, the same choice taken_attribute() makes; -1 while none is
    // found.
    int comm_state = -1;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const attr_entry &a = list[i];
        const std::string where = index_path(attrs, static_cast<int>(i));
        const std::string label = "attribute " + std::to_string(i) + " " + quoted(a.name);
        if (!known_attribute_named(a.name)) {
            const std::string_view meant = meant_attribute(a.name);
            warn(member_path(where, "name"),
                 label + " is not known to the plug-in (letter case counts): " +
                     (meant.empty()
                          ? "it knows SendPeriod, MsgWaitTimeout, SendInterval, CommStateYxNo and host"
                          : "did you mean " + quoted(meant) + "?"));
            // An unknown name gets this one warning and skips the duplicate check, because the
            // plug-in takes no value from it.
            continue;
        }
        for (std::size_t j = 0; j < i; ++j)
            if (list[j].name == a.name) {
                warn(member_path(where, "name"), label + " sets " + a.name + " again after attribute " +
                                                     std::to_string(j) + ": the plug-in takes the last one");
                // One warning per repeated attribute is enough: with the same name at 0, 1 and 2,
                // attribute 2 is reported against 0 only.
                break;
            }
        if (a.name == "CommStateYxNo") comm_state = static_cast<int>(i);
    }
    check_timing(warn, list, attrs);
    if (comm_state < 0) return;
    const std::string where = member_path(index_path(attrs, comm_state), "value");
    const int32_t given = list[static_cast<std::size_t>(comm_state)].integer;
    const int16_t taken = settings_of(c.task).comm_state_yx_no;
    // 65537 is taken as 1 and 40000 as -25536. In the second case the test below is skipped, since
    // the value taken is negative.
    if (given != taken)
        warn(where, "CommStateYxNo " + std::to_string(given) + " is taken as " + std::to_string(taken) +
                        ": the plug-in keeps its low 16 bits");
    // The sign is tested first because -1 also marks a status point without an appno, which
    // names_status_point() would otherwise match.
    if (taken >= 0 && !names_status_point(c, taken))
        warn(where, "CommStateYxNo " + std::to_string(taken) + " names no status point of this channel (" +
                        status_appnos_text(c) + "): the communication state is shown nowhere");
}

std::string axis_name(int32_t axis) {
    return "axis " + std::to_string(axis) + " (" + coordinate_of(axis) + ")";
}

// Works in two passes: the first looks at each point as configured, the second at the map
// plugin_map() builds from them, card by card.
void check_map(const warning_sink &warn, const channel_entry &c, const std::string &path) {
    const std::string tele = member_path(path, "telemetry");
    for (std::size_t i = 0; i < c.telemetry.size(); ++i) {
        const yc_entry &p = c.telemetry[i];
        // 2 is the axis zebhost suggests for y; the plug-in takes any other.
        if (p.appno < 0 || p.axis == axis_x || p.axis == 2) continue;
        warn(member_path(index_path(tele, static_cast<int>(i)), "axis"),
             "point " + std::to_string(p.no) + " (card " + std::to_string(p.card) + ") has axis " +
                 std::to_string(p.axis) +
                 ", which takes y: the plug-in writes x into axis 1 and y into any other; use 1 for x or 2 "
                 "for y");
    }
    // Each map entry carries the index of its point in c.telemetry, which leads back to the
    // configured axis and to the field a warning names.
    const std::vector<map_point> map = plugin_map(c);
    // Each round handles one card as the range [begin, end), relying on the map keeping a card's
    // entries together. Entries for cards 101, 101, 102 give [0, 2) and [2, 3). `end` is not
    // reset, so the next card starts where this one stopped.
    for (std::size_t begin = 0, end = 0; begin < map.size(); begin = end) {
        const int32_t card = map[begin].card;
        while (end < map.size() && map[end].card == card) ++end;
        // The map holds a card's entries by axis, so entries of one axis stand together.
        for (std::size_t a = begin, b = begin; a < end; a = b) {
            const int32_t axis = c.telemetry[map[a].index].axis;
            std::vector<std::string> same;
            // The entry at `a` matches its own axis, so `b` moves on by at least one and the
            // enclosing loop ends.
            for (b = a; b < end && c.telemetry[map[b].index].axis == axis; ++b)
                same.push_back(std::to_string(map[b].no));
            // The warning names the axis field of the last point in the group, and its text lists
            // every point that shares the card and axis.
            if (same.size() > 1)
                warn(member_path(index_path(tele, static_cast<int>(map[b - 1].index)), "axis"),
                     points_text(same) + (same.size() == 2 ? " both" : " all") + " take card " +
                         std::to_string(card) + " with " + axis_name(axis));
        }
        // Up to two entries is within what the plug-in writes for a card. Two points on the same
        // axis have already been reported above.
        if (end - begin <= 2) continue;
        std::vector<std::string> all, never;
        for (std::size_t k = begin; k < end; ++k) {
            all.push_back(std::to_string(map[k].no));
            if (!map[k].written) never.push_back(std::to_string(map[k].no));
        }
        // With points 1, 2 and 5 on a card and 5 not written, the text lists "1, 2 and 5" and ends
        // with "point 5 is never written".
        warn(tele, "card " + std::to_string(card) + " has " + std::to_string(all.size()) + " points (" +
                       and_list(all) +
                       "): the plug-in writes only its first two, in the order axis, appno; " +
                       points_text(never) + (never.size() == 1 ? " is" : " are") + " never written");
    }
}

}  // namespace

// An empty path is the top level and gets no leading dot. Together with index_path() this builds
// "channels", then "channels[0]", then "channels[0].task".
std::string member_path(const std::string &path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string index_path(const std::string &path, int i) {
    return path + "[" + std::to_string(i) + "]";
}

// An appno of -1 would match points that have none, so the caller has to rule out negative numbers
// first.
bool names_status_point(const channel_entry &c, int16_t appno) {
    for (const yx_entry &p : c.status)
        if (p.appno == appno) return true;
    return false;
}

// Compares the parsed host and port, not the `server` text. Host names are compared as text,
// letter case aside, and are not resolved, so a name and its address count as two servers.
bool same_server(const channel_entry &a, const channel_entry &b) {
    return a.port == b.port && same_letters(a.host, b.host) &&
           settings_of(a.task).host_line_gbk == settings_of(b.task).host_line_gbk;
}

// A warning, not an error: two gateways' worth of points on one server may
// be meant, say while one gateway takes over from another.
void check_shared_cards(const std::vector<channel_entry> &channels, std::size_t index,
                        const std::string &path, const warning_sink &warn) {
    const channel_entry &c = channels[index];
    // Keeps the map's order, because the binary search below needs ascending card numbers.
    // Repeated cards do no harm there.
    std::vector<int32_t> mine;
    for (const map_point &p : plugin_map(c)) mine.push_back(p.card);
    // Looks only at earlier channels, so a pair is reported once, when the later of the two is
    // checked.
    for (std::size_t j = 0; j < index; ++j) {
        const channel_entry &other = channels[j];
        if (!same_server(c, other)) continue;
        std::vector<int32_t> both;
        for (const map_point &p : plugin_map(other))
            if (std::binary_search(mine.begin(), mine.end(), p.card)) both.push_back(p.card);
        // std::unique removes only neighbouring repeats, which is enough for cards in map order:
        // 101, 101, 102, 102 from x and y points becomes 101, 102.
        both.erase(std::unique(both.begin(), both.end()), both.end());
        if (both.empty()) continue;
        const std::string runs = id_runs(both, 5);
        const bool one = both.size() == 1;
        warn(member_path(path, "telemetry"),
             (one ? "card " : "cards ") + runs + (one ? " is" : " are") + " mapped in channels " +
                 std::to_string(other.number) + " and " + std::to_string(c.number) + " of the same server " +
                 shown_text(c.server) + request_path + ": each channel writes " + (one ? "it" : "them") +
                 " from the same answers");
    }
}

// Holds the checks that need one channel alone; check_shared_cards() is separate because it needs
// the whole list.
void check_channel(const channel_entry &channel, const std::string &path, const warning_sink &warn) {
    check_attributes(warn, channel, path);
    check_map(warn, channel, path);
}

}  // namespace zebhost
