// Turning the plug-in's bytes into lines a terminal shows: GBK texts into
// UTF-8, control bytes and undecodable bytes into visible escapes; and the
// configuration's UTF-8 texts into the GBK that the host holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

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

// How much a message shows of a configuration text, of a file's path and
// of an error text from elsewhere (dlerror, the command line parser).
constexpr std::size_t shown_text_max = 80;
constexpr std::size_t shown_path_max = 200;
constexpr std::size_t shown_error_max = 200;

// A text from outside (configuration, file names, dlerror) for a message:
// one line whatever it holds. Control bytes, C1 controls and bytes that are
// no UTF-8 as \r, \n, \t or \xNN, the backslash doubled, and cut after
// at most `max` bytes of that (never inside an escape or a character) with
// "…" behind.
std::string shown_text(std::string_view text, std::size_t max = shown_text_max);

// The configuration's UTF-8 as GBK, the gateway's encoding; false when the
// text is no valid UTF-8 or holds a character that GBK has not.
bool utf8_to_gbk(std::string_view utf8, std::string *gbk);
// The shortest text that reads back as the same float (at most 9 digits),
// into a buffer of the caller's, for paths that must not allocate.
using float_chars = char[32];
const char *format_float(float v, float_chars &buf);
std::string float_text(float v);

// A point's value as a JSON member, for every value a point can hold:
// `"key":12.5`, or, for what JSON has no number for, null beside the text
// that says which: `"key":null,"key_text":"inf"` ("-inf", "nan"). -0 and
// the float extremes are numbers. The caller writes the comma before it.
void append_json_float(std::string &out, std::string_view key, float v);
// "inf", "-inf" or "nan"; empty for a finite value.
const char *non_finite_text(float v);

// A JSON string literal, quotes included. Bytes that are no valid UTF-8
// become U+FFFD, so that the result is always valid JSON.
std::string json_quoted(std::string_view text);

// Wall-clock time as ISO 8601 in local time with its UTC offset, to the
// millisecond: 2024-12-23T12:04:05.120+08:00.
std::string iso8601_time(const timespec &realtime);
std::string iso8601_now();
// The same into `buf`, for paths that must not allocate: the text, which
// always fits (iso8601_room holds the longest with its terminating NUL).
constexpr std::size_t iso8601_room = 40;
std::string_view iso8601_time(const timespec &realtime, char (&buf)[iso8601_room]);
std::string_view iso8601_now(char (&buf)[iso8601_room]);
// The same for milliseconds since the Unix epoch.
std::string iso_time(int64_t ms);

// The wall clock in milliseconds since the Unix epoch, as the events take it.
int64_t wall_ms();

// "1 answer", "12 answers", and ", 9 taken" behind where the plug-in took
// fewer than came: an answer is every response it framed.
std::string answers_text(uint64_t answers, uint64_t taken);

// Card ids as runs: "104-105", "101, 103-105, 200"; sorted, each once, the
// first `shown` runs named and the rest counted ("and 3 more cards").
std::string id_runs(std::vector<int32_t> ids, std::size_t shown);

// A wait in the unit that reads best: "45 s", "12 min", "5.0 h", "49.7 days".
std::string wait_text(int64_t ms);

}  // namespace zebhost
