// HTTP framing as HTTP frames it, apart from the plug-in's narrower
// reading: the facts of a response's head, the body of a whole response,
// and the responses of a connection's byte stream as they come. The runner
// reads each answer's head here once; the diagnosis frames the socket's
// stream here to see what the plug-in never delivers.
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
    std::string content_encoding;
    std::string transfer_encoding;
    std::optional<uint64_t> content_length;
    // The plug-in finds the body length only under this exact spelling.
    bool length_spelled_as_plugin_reads = false;
    bool connection_close = false;  // "Connection: close": the server ends the connection after it
    std::size_t header_bytes = 0;

    // A Content-Encoding other than identity.
    bool compressed() const;
    // "chunked" among the transfer codings.
    bool chunked() const;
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
    // Beside each head of the last take(): the first body bytes that came in
    // the same take, at most shown_body_bytes of them (chunk sizes left out).
    static constexpr std::size_t shown_body_bytes = 120;
    std::span<const std::string> body_starts() const { return {bodies_.data(), bodies_used_}; }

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
    std::vector<std::string> bodies_;   // beside heads_, the first bodies_used_ of them;
    std::size_t bodies_used_ = 0;       // the others keep their room for the next take()
    void keep_body(std::string_view bytes);
};

// Parses the header text up to and including its blank line.
response_head parse_head(std::string_view header);

// The body of one whole response (head included in `response`), as HTTP
// reads it: cut to its Content-Length, or else joined from its chunks. A
// body that is no well-formed chunked one is given as it came. `scratch` holds the
// joined chunks, so the view lives as long as it and `response`.
std::string_view body_of(std::string_view response, const response_head &head, std::string *scratch);

// ASCII letters compared without case.
bool equal_folded(std::string_view a, std::string_view b);

}  // namespace zebhost
