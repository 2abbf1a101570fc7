// The diagnosis of one channel: what went wrong, read from what the host
// sees (the bytes on the socket, the connection's events, the monitor
// messages and the plug-in's log lines), never from the plug-in's state.
//
// Every event carries its time in milliseconds since the Unix epoch, so a
// test drives the clock. Each problem gives one warn line when it starts
// and one when it clears, however many answers show it in between.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/config.hpp"
#include "tools/zebhost/plugin_knowledge.hpp"
#include "tools/zebhost/text.hpp"

struct cJSON;

namespace zebhost {

struct problem {
    std::string kind;   // stable key: "compressed", "status_404", "refused", ...
    std::string text;   // one line for a field engineer: the cause and the fix
    std::string brief;  // a few words for the table's channel line
    uint64_t count = 0;
    int64_t first_ms = 0;
    int64_t last_ms = 0;
    bool active = false;
    // Since when an active problem has stayed away; -1 while it goes on.
    int64_t clearing_since_ms = -1;
};

struct diagnosis_line {
    int level;  // a zeb_log_level
    std::string text;
};

// What the status line and header fields of one response say.
struct response_head {
    std::string version;  // the status line's first token, as sent
    int status = 0;
    std::string content_encoding;
    std::string transfer_encoding;
    std::optional<uint64_t> content_length;
    // The plug-in finds the body length only under this exact spelling.
    bool length_spelled_as_plugin_reads = false;
    bool connection_close = false;  // "Connection: close": the server ends the connection after it
    std::size_t header_bytes = 0;
};

// Frames responses out of the raw byte stream of one connection, as HTTP
// frames them, keeping at most one header's bytes.
class response_stream {
public:
    static constexpr std::size_t max_header_bytes = 16 * 1024;

    // Takes the next bytes; returns the heads completed by them, in order.
    const std::vector<response_head> &take(std::string_view bytes);
    // The connection ended: true when a response was in progress (and for a
    // body that runs to the close, that close ends it).
    bool close();
    bool in_response() const { return phase_ != phase::head || !head_.empty(); }
    // Bytes of the response in progress so far, header included.
    uint64_t response_bytes() const { return response_bytes_; }
    // The size of the largest response that the last take() ended or added to.
    uint64_t biggest_response() const { return biggest_; }
    // The first bytes of a stream that is no HTTP, once seen.
    const std::string &not_http_bytes() const { return not_http_; }

private:
    enum class phase {
        head,
        body_length,
        chunk_size,
        chunk_data,
        chunk_data_end,
        trailer,
        body_to_close,
        lost
    };

    std::size_t take_head(std::string_view bytes, std::vector<response_head> *heads);
    std::size_t take_body(std::string_view bytes);
    void start_body(const response_head &head);
    void end_response();

    phase phase_ = phase::head;
    std::string head_;  // header bytes so far, or the current chunk-size or trailer line
    uint64_t remaining_ = 0;
    uint64_t response_bytes_ = 0;
    uint64_t biggest_ = 0;
    std::string not_http_;
    std::vector<response_head> heads_;  // of the last take()
};

// Parses the header text up to and including its blank line.
response_head parse_head(std::string_view header);

class diagnosis {
public:
    // The plug-in's response window and receive buffer.
    static constexpr int64_t response_window_ms = zebhost::response_window_ms;
    static constexpr uint64_t rx_buffer_bytes = zebhost::rx_buffer_bytes;
    // A mapped card absent from this many answers in a row is missing.
    static constexpr int missing_after_answers = 3;
    // A problem clears once it has stayed away this long: a server that fails
    // every other answer gives one start line, not one per flip.
    static constexpr int64_t settle_ms = 10000;
    // Once a channel runs well, at most one answer in this time is parsed again.
    static constexpr int64_t analysis_interval_ms = 1000;

    explicit diagnosis(const channel_entry &channel);

    void request_sent(int64_t now_ms);
    void bytes_received(std::string_view bytes, int64_t now_ms);
    // The rx monitor message of a framed answer (caption 接收数据): the whole response.
    void answer_delivered(std::string_view response, int64_t now_ms);
    // The rx monitor message of an answer thrown away (caption 接收错误请求).
    void answer_discarded(std::string_view response, int64_t now_ms);
    // One of the plug-in's log lines, in UTF-8.
    void plugin_line(int level, std::string_view text, int64_t now_ms);
    void connect_failed(int error, int64_t now_ms);
    // The server's host name could not be looked up; `why` says what the resolver said.
    void resolve_failed(const std::string &why, int64_t now_ms);
    void connected(int64_t now_ms);
    // The connection ended: 0 when the peer closed it, else the errno.
    void closed(int error, int64_t now_ms);
    void tick(int64_t now_ms);

    // Every problem seen so far, active or cleared, in the order they first came.
    const std::vector<problem> &problems() const { return problems_; }
    // "ok", or the most important active problem in a few words.
    std::string current() const;
    // The lines to log since the last call.
    std::vector<diagnosis_line> take_lines();

private:
    struct pending_request {
        int64_t sent_ms;
        bool head_seen = false;
        bool counted_late = false;
    };
    struct mapped_card {
        std::vector<int32_t> points;  // point numbers
        int answers_without = 0;
    };

    void note_time(int64_t now_ms) { now_ms_ = now_ms; }
    void raise(const std::string &kind, std::string brief, std::string text, int64_t now_ms);
    // Starts the settling of an active problem; settle() ends it.
    void clear(const std::string &kind);
    void settle(int64_t now_ms);
    void clear_now(problem &p);
    void clear_where(bool (*match)(const std::string &kind));
    bool active(const std::string &kind) const;
    problem *find(const std::string &kind);

    void judge_head(const response_head &head, int64_t now_ms);
    void judge_body(std::string_view body, int64_t now_ms);
    void judge_cards(const cJSON *result, int64_t now_ms);
    void answer_ended(int64_t now_ms);

    std::string server_;
    std::map<int32_t, mapped_card> mapped_;
    response_stream stream_;
    // Oldest first; a vector keeps its room, where a deque would allocate as
    // requests come and go.
    std::vector<pending_request> pending_;
    int analysed_answers_ = 0;
    int64_t analysed_ms_ = 0;       // when an answer was last parsed
    bool close_announced_ = false;  // the last answer said the server closes after it
    std::vector<problem> problems_;
    std::vector<diagnosis_line> lines_;
    int64_t now_ms_ = 0;  // of the event in hand
};

// The wall clock in milliseconds since the Unix epoch, as the events take it.
int64_t wall_ms();

}  // namespace zebhost
