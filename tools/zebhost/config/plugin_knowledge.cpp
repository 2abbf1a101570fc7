// The plug-in's attribute reading and map building, as zebhost models them.
#include "tools/zebhost/config/plugin_knowledge.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "tools/zebhost/text/text.hpp"

namespace zebhost {

// Only the first "chanNo=" counts. from_chars stops at the first character that is no digit, so
// "chanNo=12," gives 12, while a key with no number behind it, or with one beyond 32 bits, gives
// empty.
std::optional<int32_t> channel_of_log_line(std::string_view text) {
    const std::size_t at = text.find(channel_log_key);
    if (at == std::string_view::npos) return std::nullopt;
    // The array's size counts its closing null, hence the one taken off.
    const char *from = text.data() + at + sizeof channel_log_key - 1;
    int32_t n = 0;
    if (std::from_chars(from, text.data() + text.size(), n).ec != std::errc()) return std::nullopt;
    return n;
}

std::optional<uint32_t> plugin_length_of(std::string_view header) {
    static constexpr std::string_view name = "content-length:";
    const auto found = std::search(
        header.begin(), header.end(), name.begin(), name.end(),
        [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
    if (found == header.end()) return std::nullopt;
    // "Content-Length: 52" reads 52, but "Content-Length:52" reads 2, because the skipped
    // character is then a digit. A header that ends at the colon puts `at` past the end and gives
    // 0.
    std::size_t at = static_cast<std::size_t>(found - header.begin()) + name.size() + 1;  // one skipped
    uint32_t value = 0;
    for (; at < header.size() && header[at] >= '0' && header[at] <= '9'; ++at)
        value = value * 10u + static_cast<uint32_t>(header[at] - '0');
    return value;
}

const known_attribute *known_attribute_named(std::string_view name) {
    for (const known_attribute &k : known_attributes)
        if (k.name == name) return &k;
    return nullptr;
}

plugin_settings settings_of(const task_entry &task) {
    plugin_settings s;
    std::string host_gbk;
    for (const attr_entry &a : task.attributes) {
        if (a.name == "SendPeriod") s.send_period = a.integer;
        if (a.name == "MsgWaitTimeout") s.msg_wait_timeout = a.integer;
        if (a.name == "SendInterval") s.send_interval = a.integer;
        // 65535 becomes -1, the same as the default for no point.
        if (a.name == "CommStateYxNo")
            s.comm_state_yx_no = static_cast<int16_t>(static_cast<uint16_t>(a.integer & 0xFFFF));
        // A later host replaces an earlier one even when it is empty, so the test below sees just
        // the last.
        if (a.name == "host") host_gbk = a.text_gbk.substr(0, host_line_max_bytes);
    }
    // An empty text, given last, leaves the default line.
    if (!host_gbk.empty()) {
        s.host_line_gbk = host_gbk;
        s.host_line = gbk_to_utf8(host_gbk);
        s.host_given = true;
    }
    return s;
}

std::vector<map_point> plugin_map(const channel_entry &channel) {
    std::vector<map_point> map;
    for (std::size_t i = 0; i < channel.telemetry.size(); ++i) {
        const yc_entry &p = channel.telemetry[i];
        if (p.appno < 0) continue;
        // The index is kept because sorting moves the entries, and the comparison looks up axis
        // and appno through it.
        map.push_back({i, p.no, p.card, coordinate_of(p.axis), false});
    }
    std::sort(map.begin(), map.end(), [&](const map_point &a, const map_point &b) {
        const yc_entry &l = channel.telemetry[a.index], &r = channel.telemetry[b.index];
        return std::tie(l.card, l.axis, l.appno) < std::tie(r.card, r.axis, r.appno);
    });
    // This relies on the sort having put a card's points side by side. For cards 5, 5, 5, 7 the
    // flags are true, true, false, true.
    for (std::size_t i = 0; i < map.size(); ++i)
        map[i].written = i < points_written_per_card || map[i - points_written_per_card].card != map[i].card;
    return map;
}

}  // namespace zebhost
