// Turning the plug-in's bytes into lines a terminal shows: GBK texts into
// UTF-8, control bytes and undecodable bytes into visible escapes.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace zebhost {

// GBK into UTF-8; a byte that is no GBK (or cuts a character short) is
// shown as \xNN and decoding goes on behind it.
std::string gbk_to_utf8(std::string_view gbk);

// Control bytes as \r, \n, \t or \xNN; every other byte as it is, so that
// UTF-8 text stays readable.
std::string escape_controls(std::string_view text);

// Traffic as printable ASCII: \r, \n, \t, \\ and \xNN for every byte
// outside 0x20 to 0x7e.
std::string escape_bytes(std::string_view bytes);

// The shortest text that reads back as the same float (at most 9 digits).
std::string float_text(float v);

// A JSON string literal, quotes included. Bytes that are no valid UTF-8
// become U+FFFD, so that the result is always valid JSON.
std::string json_quoted(std::string_view text);

// Wall-clock time as ISO 8601 in local time with its UTC offset, to the
// millisecond: 2024-12-23T12:04:05.120+08:00.
std::string iso8601_time(const timespec &realtime);
std::string iso8601_now();

}  // namespace zebhost
