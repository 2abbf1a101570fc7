// What zebhost knows of the plug-in it runs, in one place: the captions and
// log texts it watches for, the limits it judges answers against, how the
// plug-in reads a task's attributes and how it maps cards to points. The
// plug-in's own sources are the truth; tests/tools/zebhost_plugin_knowledge_test
// runs the real plug-in on the stand-in host and holds this file to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/config/config.hpp"

namespace zebhost {

// Captions of the traffic monitor, in GBK as the plug-in hands them over.
inline constexpr char request_caption[] =
    "\xc7\xeb\xc7\xf3\xca\xb5\xca\xb1\xb6\xa8\xce\xbb\xd0\xc5\xcf\xa2"; /* 请求实时定位信息 */
// A complete answer, handed to the position update.
inline constexpr char answer_caption[] = "\xbd\xd3\xca\xd5\xca\xfd\xbe\xdd"; /* 接收数据 */
// An answer of another status, thrown away once its wait ran out.
inline constexpr char discarded_caption[] =
    "\xbd\xd3\xca\xd5\xb4\xed\xce\xf3\xc7\xeb\xc7\xf3"; /* 接收错误请求 */

// Pieces of the plug-in's log lines that tell what happened.
inline constexpr char parse_failed_text[] = "\xbd\xe2\xce\xf6\xca\xa7\xb0\xdc"; /* 解析失败 */
inline constexpr char not_found_text[] = "\xc3\xbb\xd3\xd0\xd5\xd2\xb5\xbd";    /* 没有找到 */
inline constexpr char card_count_text[] = "\xbf\xa8\xca\xfd\xc1\xbf\xa3\xba";   /* 卡数量： */
inline constexpr char discard_log_text[] = "parse_request error =";
inline constexpr char buffer_full_log_text[] = "rxBuf is full";
inline constexpr char close_reset_log_text[] = "protocol reset, reason: close.";

// The plug-in names its channel in each of its log lines as "chanNo=N":
// N, or empty for a line without it.
inline constexpr char channel_log_key[] = "chanNo=";
std::optional<int32_t> channel_of_log_line(std::string_view text);

// How long the plug-in waits for an answer before it asks again.
inline constexpr int64_t response_window_ms = 2000;
// The receive buffer: a response longer than this is never framed.
inline constexpr uint64_t rx_buffer_bytes = 102400;
// The one path the plug-in asks for.
inline constexpr char request_path[] = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";

// The body length the plug-in reads from a response's header: at the first
// "Content-Length:" in any letter case (inside another field's name too, as
// in "X-Original-Content-Length:"), it skips the one character after the
// colon, then takes the decimal digits behind it, modulo 2^32. None without
// that name: the plug-in then takes the answer as chunked. A chunked answer
// loses nothing to the plug-in unless its sizes do not read (the plug-in then
// takes every CR LF in the data for a chunk end).
std::optional<uint32_t> plugin_length_of(std::string_view header);

// A point of axis 1 takes a card's x; a point of any other axis its y.
inline constexpr int32_t axis_x = 1;
constexpr char coordinate_of(int32_t axis) {
    return axis == axis_x ? 'x' : 'y';
}
// Of each card's points in map order, only this many are ever written.
inline constexpr std::size_t points_written_per_card = 2;

// The attribute indices the plug-in reads: 0 to 10.
constexpr int max_attributes = 11;

// The plug-in's attributes, as it matches them: exactly, letter case counting.
struct known_attribute {
    std::string_view name;
    bool is_text;
};
inline constexpr known_attribute known_attributes[] = {
    {"SendPeriod", false}, {"MsgWaitTimeout", false}, {"SendInterval", false}, {"CommStateYxNo", false},
    {"host", true},
};
const known_attribute *known_attribute_named(std::string_view name);

// What the plug-in uses where a task gives no attribute.
struct plugin_defaults {
    static constexpr int32_t send_period = 300;        // s; 0: ask as soon as an answer came
    static constexpr int32_t msg_wait_timeout = 1000;  // ms
    static constexpr int32_t send_interval = 1000;     // ms
    static constexpr int16_t comm_state_yx_no = -1;    // none
    static constexpr char host_line[] = "127.0.0.1:80";
};
// The time from one request to the next that a SendPeriod brings: the
// plug-in counts it in 32-bit milliseconds, so a negative period or one
// beyond 4294967 s wraps. 0: the next request goes out with the next pass
// after an answer.
constexpr uint32_t request_period_ms(int32_t send_period) {
    return static_cast<uint32_t>(send_period) * 1000u;
}

// The Host line holds at most this many bytes of the attribute's text.
inline constexpr std::size_t host_line_max_bytes = 63;

// What the plug-in takes from a task's attributes: later ones of a name over
// earlier ones, unknown names ignored, the defaults for the rest.
struct plugin_settings {
    int32_t send_period = plugin_defaults::send_period;
    int32_t msg_wait_timeout = plugin_defaults::msg_wait_timeout;
    int32_t send_interval = plugin_defaults::send_interval;
    int16_t comm_state_yx_no = plugin_defaults::comm_state_yx_no;  // the attribute's low 16 bits
    // The Host line's text in GBK, as the request carries it, and its
    // UTF-8 reading for show.
    std::string host_line_gbk{plugin_defaults::host_line};
    std::string host_line{plugin_defaults::host_line};
    bool host_given = false;  // a non-empty host attribute set the line
};
plugin_settings settings_of(const task_entry &task);

// A telemetry point as the plug-in's map holds it: the points with an appno,
// sorted by card, axis and appno. Of each card only the first two are ever
// written, the one with axis 1 with x and any other with y.
struct map_point {
    std::size_t index = 0;  // into channel_entry::telemetry
    int32_t no = 0;
    int32_t card = 0;
    char coordinate = 'x';  // 'x' or 'y', what the plug-in writes into it
    bool written = false;   // among the card's first two
};
std::vector<map_point> plugin_map(const channel_entry &channel);

}  // namespace zebhost
