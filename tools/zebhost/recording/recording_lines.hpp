// A recording's lines, written and read here and nowhere else: zebhost's
// recorder writes them, `zebhost report` and `uwb-sim --replay` read them.
// A recording is what zebhost observed, on disk, one JSON object a line:
//
//   {"time":T,"ms":0,"event":"start","format":2,"program":"zebhost
//   V","channels":[{"channel":1,"server":"h:p"}]}
//   {"time":T,"ms":M,"channel":1,"event":"connect"}
//   {"time":T,"ms":M,"channel":1,"event":"connect_failed","error":"Connection refused"}   (+ "resolve": the
//   resolver's words)
//   {"time":T,"ms":M,"channel":1,"event":"request"}                  the plug-in asked
//   {"time":T,"ms":M,"channel":1,"direction":"tx","bytes":BASE64}   bytes as sent
//   {"time":T,"ms":M,"channel":1,"direction":"rx","bytes":BASE64}   one read off the socket
//   {"time":T,"ms":M,"channel":1,"event":"close","by":"server"}      also "reset", "error" (+ "error"),
//   "zebhost"
//   {"time":T,"ms":M,"channel":1,"event":"answer","status":200,"delivered":true,"payload_at":N,"payload_length":L}
//   (+ "round_trip_us": from the request sent to the answer's last bytes, when a request waited for it)
//   {"time":T,"ms":M,"channel":1,"event":"written","points":[{"appno":10,"card":101,"axis":1,"value":37.64,"number":true}]}
//   {"time":T,"ms":M,"channel":1,"event":"log","level":"warn","text":"..."}   a line of the plug-in
//   {"time":T,"ms":M,"channel":1,"event":"status","appno":7,"value":0}        a status point changed
//
// "ms" counts from the start on the monotonic clock and paces a replay;
// "time" is the wall clock. The lines keep the order in which zebhost saw
// things happen: an answer's line comes as the plug-in frames it, its
// "written" line (the points the pass wrote) at the end of that pass, and
// the plug-in's lines about it between the two. An answer line that holds
// "points" itself stands for both. An answer is the bytes the plug-in framed:
// the payload_length bytes that begin payload_at bytes into what the
// channel received since the recording started (the rx lines), or, where
// they are not found there, its own "payload" in base64. "delivered" false:
// the plug-in threw it away. In "points" a value JSON has no number for is
// null beside "value_text"; "number" false: the member written was no JSON
// number and the plug-in wrote 0, and "member" says what it was.
//
// Format 1 (recordings without "format") has no request, log or status
// lines and no payload: a reader takes the first tx after an answer for the
// request and what came since the last answer for the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/zebhost/recording/gzip_stream.hpp"

namespace zebhost::recording {

inline constexpr int format = 2;
// No line is longer (the longest, an answer that writes every point of a
// full map, is under 3 MiB); a longer one is no line of a recording.
inline constexpr std::size_t line_max = 8u << 20;
// "ms" beyond a century is no time.
inline constexpr int64_t ms_max = 3'155'760'000'000;
// The received bytes a payload may lie in, counted back from the last:
// twice the plug-in's buffer and a head.
inline constexpr std::size_t payload_window = 2 * 102400 + 16384;

// `text` as a message may show it: on one line, bytes outside printable
// ASCII as \xNN, quotes and backslashes escaped, at most `most` of them.
std::string shown(std::string_view text, std::size_t most);

// Standard base64 (RFC 4648) with padding; decode is false for anything else.
std::string base64_encode(std::string_view bytes);
bool base64_decode(std::string_view text, std::string &out);

// How a connection ended, as a close line says it, and back: `reason` 0 the
// server closed, ECANCELED zebhost did, ECONNRESET a reset, else the errno
// of the loss, whose text "error" holds.
const char *close_by(int reason);
// -1 for a "by" no recording writes.
int close_reason(std::string_view by, std::string_view error);

enum class line_kind : uint8_t {
    start,
    sent,
    received,
    connect,
    connect_failed,
    close,
    request,
    answer,
    written,
    log,
    status,
    other
};

struct recorded_point {
    int32_t appno = 0, card = 0, axis = 0;
    float value = 0;
    double sent = 0;             // the member's number, for a value no float holds
    std::optional<bool> number;  // empty in recordings older than it
    std::string member;          // beside number false, where known
};

struct recorded_line {
    line_kind kind = line_kind::other;
    int64_t ms = 0;
    std::string time;
    std::optional<int32_t> channel;
    std::string bytes;  // sent, received; an answer's own payload
    // start
    int format = 1;
    std::string program;
    std::vector<std::pair<int32_t, std::string>> channels;
    // connect_failed, close
    std::string error, resolve, by;
    int reason = 0;
    // answer
    int status = 0;
    bool delivered = false;
    std::vector<recorded_point> points;  // answer (when has_points), written
    bool has_points = false;
    std::optional<uint64_t> payload_at;
    uint64_t payload_length = 0;
    bool payload_given = false;
    std::optional<int64_t> round_trip_us;  // empty in recordings older than it
    // log (level as zeb_log_level), status
    int level = 0;
    std::string text;
    int32_t appno = 0, value = 0;
};

// One line; false with `why` when it is no recording line. An unknown
// "event" reads as other, so that later lines do not stop older readers.
bool read_line(std::string_view text, recorded_line &out, std::string &why);

// The opening members of a line: `{"time":..,"ms":..` and the channel when
// there is one (any int32, negative ones too); the writer closes it with `}`
// and a line break.
void begin_line(std::string &out, std::string_view time, int64_t ms, std::optional<int32_t> channel);

// The lines of a file or a text in turn, each without its line break, at
// most line_max bytes each.
class line_reader {
public:
    enum class result { line, overlong, end, failed };
    // Reads `fd` (and closes it) in blocks, holding one line at a time;
    // gzip-compressed or not, as its first bytes say.
    explicit line_reader(int fd);
    // Reads `text`, compressed or not.
    explicit line_reader(std::string_view text);
    ~line_reader();
    line_reader(const line_reader &) = delete;
    line_reader &operator=(const line_reader &) = delete;

    // line: `line` holds it, valid until the next call, and `whole` says
    // whether its line break came (false only for the last); overlong: a
    // line past line_max was passed over; end; failed: `why` says it.
    result next(std::string_view &line, bool &whole, std::string &why);
    // The file's bytes read so far (compressed ones where it is compressed).
    uint64_t bytes_read() const { return read_; }
    // Once the end came: what a reader should be told of the file, such as a
    // compressed recording that was cut; empty for none.
    const std::string &note() const { return note_; }

private:
    bool refill(std::string &why);
    void note_end();

    int fd_ = -1;
    std::string_view text_;
    std::string line_;
    std::string block_;
    std::size_t at_ = 0;
    uint64_t read_ = 0;
    bool eof_ = false;
    bool first_ = true;
    std::unique_ptr<gzip_reader> gzip_;  // for a compressed recording
    std::string raw_;                    // its bytes as read
    std::string failed_;                 // why the compressed bytes read no further
    std::string note_;
};

}  // namespace zebhost::recording
