// HTTP framing as HTTP frames it, apart from the plug-in's narrower
// reading: the facts of a response's head, the body of a whole response,
// and the responses of a connection's byte stream as they come. Each
// channel's received bytes are framed here once (answer_framing); the
// diagnosis judges what it finds, and each answer record takes its head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zebhost {

// What the status line and header fields of one response say.
struct response_head {
    std::string version;  // the status line's first token, as sent
    int status = 0;
    // The codings as listed, the lines of a field that came on several joined by ", ".
    std::string content_encoding;
    std::string transfer_encoding;
    std::optional<uint64_t> content_length;
    // The body length as the plug-in reads it, where it finds one.
    std::optional<uint32_t> length_as_plugin_reads;
    // "close" among the Connection options: the server ends the connection after it.
    bool connection_close = false;
    // The first Location field's value, trimmed: where a redirect points;
    // empty without one.
    std::string location;
    std::size_t header_bytes = 0;

    // A content coding other than identity among them.
    bool compressed() const;
    // "chunked" as the last transfer coding, the one that frames the body.
    bool chunked() const;
};

// One step of the framing of a stream, in the order of the bytes.
struct framing_step {
    // false: `head` just completed, its bytes as they came in `header`.
    // true: the start of its body is known: shown_body_bytes of it came, the
    // response ended, or the connection closed.
    bool body_known = false;
    // With body_known: the connection closed before the response ended.
    bool cut = false;
    response_head head;
    std::string header;
    // The first body bytes (chunk sizes left out), at most shown_body_bytes.
    std::string body_start;

    static constexpr std::size_t shown_body_bytes = 120;
};

// What a stretch of a connection's bytes, or its end, showed of the
// responses in it.
struct stream_facts {
    std::span<const framing_step> steps;
    // The first bytes of a stream that is no HTTP, given once: with the
    // bytes that showed it.
    std::string_view not_http;
    // The size of the largest response that these bytes ended or added to.
    uint64_t biggest_response = 0;
    // At the end of the connection: a response was in progress, and the
    // bytes of it that came (a body that runs to the close is ended by the
    // close instead, and a stream given up on is no known response).
    bool cut = false;
    uint64_t cut_bytes = 0;
};

// Frames responses out of the raw byte stream of one connection, as HTTP
// frames it, keeping at most one header's bytes.
class response_stream {
public:
    static constexpr std::size_t max_header_bytes = 16 * 1024;

    // Takes the next bytes.
    const stream_facts &take(std::string_view bytes);
    // The connection ended; the next bytes start a connection of their own.
    const stream_facts &close();
    bool in_response() const { return phase_ != phase::head || !head_.empty(); }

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

    std::size_t take_head(std::string_view bytes);
    std::size_t take_body(std::string_view bytes);
    void start_body(const response_head &head);
    void end_response();
    framing_step &next_step();
    void keep_body(std::string_view bytes);
    void body_known(bool cut = false);

    phase phase_ = phase::head;
    std::string head_;  // header bytes so far, or the current chunk-size or trailer line
    uint64_t remaining_ = 0;
    uint64_t response_bytes_ = 0;  // of the response in progress, header included
    bool not_http_seen_ = false;
    std::string not_http_;
    // The response whose body start is still coming: its head, and the
    // body bytes so far.
    bool body_open_ = false;
    response_head open_head_;
    std::string open_body_;
    // The steps of the last take() or close(): the first steps_used_ of
    // them; the others keep their room for the next.
    std::vector<framing_step> steps_;
    std::size_t steps_used_ = 0;
    stream_facts facts_;
};

// Parses the header text up to and including its blank line.
response_head parse_head(std::string_view header);

// The body of one whole response (head included in `response`), as HTTP
// reads it: joined from its chunks when chunked, else cut to its
// Content-Length, else joined from its chunks where it is made of them. A
// body that is no well-formed chunked one is given as it came. `scratch` holds the
// joined chunks, so the view lives as long as it and `response`.
std::string_view body_of(std::string_view response, const response_head &head, std::string *scratch);

// ASCII letters compared without case.
bool equal_folded(std::string_view a, std::string_view b);

}  // namespace zebhost
