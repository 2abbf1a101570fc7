// Words and rules the diagnosis shares between its files: what it quotes
// and how far, how problems rank, which ones an answer or a connect ends.
#pragma once

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost::diagnosis_words {

// The plug-in's GBK log texts as its lines reach the diagnosis, in UTF-8.
inline const std::string parse_failed_utf8 = gbk_to_utf8(parse_failed_text);
inline const std::string not_found_utf8 = gbk_to_utf8(not_found_text);

inline constexpr const char *position_path = request_path;
inline constexpr std::size_t shown_body_bytes = 40;
inline constexpr std::size_t shown_value_bytes = 20;
inline constexpr std::size_t shown_cards = 5;
inline constexpr std::size_t shown_bad_values = 3;
inline constexpr std::size_t max_pending_requests = 64;
// The widest range of point numbers told apart without sorting an answer's writes.
inline constexpr int64_t max_stamped_points = 1 << 16;
// nginx's answer to plain HTTP on a port that listens with ssl.
inline constexpr std::string_view https_page_text = "The plain HTTP request was sent to HTTPS port";

// A TLS record's header: content type 20 to 23, then version 3.x.
inline bool is_tls_record(std::string_view bytes) {
    if (bytes.size() < 3) return false;
    const auto type = static_cast<unsigned char>(bytes[0]), major = static_cast<unsigned char>(bytes[1]),
               minor = static_cast<unsigned char>(bytes[2]);
    return type >= 20 && type <= 23 && major == 3 && minor <= 4;
}

// A JSON value as a short escaped text, for naming it in a line.
inline std::string shown_value(const cJSON *value) {
    char *printed = cJSON_PrintUnformatted(value);
    std::string text = printed ? printed : "?";
    cJSON_free(printed);
    if (text.size() > shown_value_bytes) text = text.substr(0, shown_value_bytes) + "...";
    return escape_bytes(text);
}

inline const char *json_type_name(const cJSON *value) {
    if (cJSON_IsNumber(value)) return "a number";  // a body that is one number
    if (cJSON_IsString(value)) return "a string";
    if (cJSON_IsBool(value)) return "a boolean";
    if (cJSON_IsNull(value)) return "null";
    if (cJSON_IsArray(value)) return "a list";
    if (cJSON_IsObject(value)) return "an object";
    return "not a number";
}

inline std::string text_list(const std::vector<std::string> &items, std::size_t shown) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += (i ? ", " : "") + items[i];
    if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
    return out;
}

inline std::string id_list(const std::vector<int32_t> &ids, std::size_t shown) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < ids.size() && i < shown; ++i) items.push_back(std::to_string(ids[i]));
    std::string out = text_list(items, shown);
    if (ids.size() > shown) out += " and " + std::to_string(ids.size() - shown) + " more";
    return out;
}

// A card_id the plug-in cannot read as it came: a number beyond 32 bits,
// which cJSON's valueint holds at -2147483648 or 2147483647.
inline bool id_beyond_int32(const cJSON *card_id) {
    return cJSON_IsNumber(card_id) &&
           (card_id->valuedouble >= 2147483648.0 || card_id->valuedouble < -2147483648.0);
}

// Texts joined as "a, b and c", the first `shown` of them, then "and N more".
inline std::string joined_list(const std::vector<std::string> &items, std::size_t shown) {
    std::string out;
    const std::size_t n = std::min(items.size(), shown);
    for (std::size_t i = 0; i < n; ++i)
        out += (i == 0 ? "" : i + 1 == n && items.size() <= shown ? " and " : ", ") + items[i];
    if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
    return out;
}

// The local time of day of an event, as the console's lines show it: 10:42:13.
inline std::string time_of_day(int64_t ms) {
    return iso_time(ms).substr(11, 8);
}

inline std::string seconds_text(int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

// Every kind of problem, in the order the table names them first: what
// stops every answer, then what loses some, then what is wrong inside the
// answers. "status_" stands for status_N, N the answers' status.
inline constexpr const char *problem_kinds[] = {
    "unresolved",       "refused",        "unreachable",      "connect_timeout",
    "connect_failed",   "https",          "not_http",         "http_1_0",
    "http_version",     "compressed",     "length_misread",   "status_",
    "too_large",        "reset",          "connection_error", "closed_mid_answer",
    "closed_no_answer", "no_answer",      "empty_body",       "json_comments",
    "not_json",         "no_result",      "result_not_list",  "not_numbers",
    "card_id_beyond",   "repeated_cards", "skipped_cards",    "missing_cards",
    "frozen_positions", "no_values",      "unmapped_cards"};

inline int rank_of(const std::string &kind) {
    for (std::size_t i = 0; i < std::size(problem_kinds); ++i)
        if (kind.rfind(problem_kinds[i], 0) == 0) return static_cast<int>(i);
    return static_cast<int>(std::size(problem_kinds));
}

// Cards that no point maps are another channel's on a shared server as
// often as a mistake: no mapped value is lost by them.
inline bool loses_values(const std::string &kind) {
    return kind != "unmapped_cards";
}

inline bool is_status_kind(const std::string &kind) {
    return kind.rfind("status_", 0) == 0;
}
inline bool is_connect_kind(const std::string &kind) {
    return kind == "unresolved" || kind == "refused" || kind == "unreachable" || kind == "connect_timeout" ||
           kind == "connect_failed";
}
// A body the plug-in cannot parse, by what it holds instead.
inline bool is_unparsed_kind(const std::string &kind) {
    return kind == "empty_body" || kind == "json_comments" || kind == "not_json";
}
// Ended by a good answer: the losses of single answers and what a single
// answer got wrong.
inline bool is_cleared_by_good_answer(const std::string &kind) {
    return kind == "reset" || kind == "connection_error" || kind == "closed_mid_answer" ||
           kind == "closed_no_answer" || kind == "too_large" || is_unparsed_kind(kind) || kind == "no_result" ||
           kind == "result_not_list";
}

}  // namespace zebhost::diagnosis_words
