// Response framing: version, status, header length and body length
// of the response held in the receive buffer, and the body text for the JSON
// parser with a chunked body reassembled in place, by its chunk sizes where
// they read. Nothing is allocated and nothing is logged; no byte outside
// buf[0..len] is read or written.
#include "http/response.h"

#include <cstring>

#include "instance/channel_state.h"

namespace {

constexpr int32_t version_token_max = 11;
constexpr int32_t status_token_max = 127;
constexpr char content_length_name[] = "Content-Length:";
constexpr int32_t content_length_name_len = sizeof content_length_name - 1;
constexpr char content_length_folded[] = "content-length:";
constexpr int32_t content_length_hyphen = 7;
constexpr int32_t content_length_value_offset = 16;  // the name, then one skipped character
constexpr int32_t chunked_tail = 7;                  // CR LF, "0" CR LF, CR LF

// A view of the text: the bytes from the first one up to the first NUL.
struct text_view {
    const char *bytes;
    int32_t len;
};

// Offset of the first `needle` (of `n` bytes) that begins at or after `from`
// and lies wholly inside the text, or -1.
int32_t find(text_view text, int32_t from, const char *needle, int32_t n) {
    while (from <= text.len - n) {
        const void *hit = memchr(text.bytes + from, needle[0], static_cast<size_t>(text.len - n - from + 1));
        if (!hit) return -1;
        const auto at = static_cast<int32_t>(static_cast<const char *>(hit) - text.bytes);
        if (memcmp(text.bytes + at, needle, static_cast<size_t>(n)) == 0) return at;
        from = at + 1;
    }
    return -1;
}

int32_t find_crlf(text_view text, int32_t from) {
    return find(text, from, "\r\n", 2);
}
int32_t find_blank_line(text_view text, int32_t from) {
    return find(text, from, "\r\n\r\n", 4);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// As isspace in the C locale: blank, tab, LF, VT, FF, CR.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The value of a hex digit, or -1.
int32_t hex_value(char c) {
    if (is_digit(c)) return c - '0';
    const char lower = to_lower(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The first "Content-Length:" in any letter case in `text`, or -1. The scan
// goes by the name's hyphen, which memchr finds fast.
int32_t find_folded_content_length(text_view text) {
    int32_t from = content_length_hyphen;
    while (from < text.len) {
        const void *hit = memchr(text.bytes + from, '-', static_cast<size_t>(text.len - from));
        if (!hit) return -1;
        const auto hyphen = static_cast<int32_t>(static_cast<const char *>(hit) - text.bytes);
        const int32_t at = hyphen - content_length_hyphen;
        bool same = text.len - at >= content_length_name_len;
        for (int32_t i = 0; same && i < content_length_name_len; ++i)
            same = to_lower(text.bytes[at + i]) == content_length_folded[i];
        if (same) return at;
        from = hyphen + 1;
    }
    return -1;
}

// The length field: its name in any letter case in the header (all of the
// text while the header end is missing), else "Content-Length:" exactly
// anywhere behind it. Letter case is ignored in the header only: a body with
// negative numbers holds a hyphen in every one, and the framing runs over the
// whole text on every pass while an answer arrives.
int32_t find_content_length(text_view text, int32_t header_len) {
    const int32_t header_end = header_len == 0 ? text.len : header_len;
    const int32_t in_header = find_folded_content_length(text_view{text.bytes, header_end});
    if (in_header >= 0) return in_header;
    return find(text, header_end, content_length_name, content_length_name_len);
}

// The Content-Length value: the digits that begin one character after the colon, wrapping
// modulo 2^32 (unsigned arithmetic, then the two's-complement reading).
int32_t content_length_value(text_view text, int32_t name_at) {
    // When the text ends at the colon or at the skipped character, no digit is read.
    int32_t i =
        text.len - name_at >= content_length_value_offset ? name_at + content_length_value_offset : text.len;
    uint32_t value = 0;
    for (; i < text.len && is_digit(text.bytes[i]); ++i)
        value = value * 10u + static_cast<uint32_t>(text.bytes[i] - '0');
    return static_cast<int32_t>(value);
}

// The version token is at most 11 characters up to the
// first blank (0x20) or the end of the text. Returns its length when it is
// "HTTP/1.1" (ASCII case ignored), else -1.
int32_t matching_version(text_view text) {
    constexpr char expected[] = "http/1.1";
    constexpr int32_t expected_len = sizeof expected - 1;
    int32_t n = 0;
    while (n < version_token_max && n < text.len && text.bytes[n] != ' ') ++n;
    if (n != expected_len) return -1;
    for (int32_t i = 0; i < n; ++i)
        if (to_lower(text.bytes[i]) != expected[i]) return -1;
    return n;
}

// The status token begins right after the blank that ended
// the version token and runs to the next blank or the end of the text, at most
// 127 characters; it is read as strtol would (white space, sign, digits, 0
// without digits), saturating as the 32-bit target's strtol does.
int32_t status_code(text_view text, int32_t version_len) {
    if (version_len >= text.len) return 0;  // the version token ended at the end of the text
    const int32_t begin = version_len + 1;
    int32_t end = begin;
    while (end - begin < status_token_max && end < text.len && text.bytes[end] != ' ') ++end;
    int32_t i = begin;
    while (i < end && is_space(text.bytes[i])) ++i;
    const bool negative = i < end && text.bytes[i] == '-';
    if (i < end && (text.bytes[i] == '-' || text.bytes[i] == '+')) ++i;
    const uint32_t limit = negative ? 2147483648u : 2147483647u;
    uint32_t value = 0;
    for (; i < end && is_digit(text.bytes[i]); ++i) {
        const auto digit = static_cast<uint32_t>(text.bytes[i] - '0');
        value = value > (limit - digit) / 10u ? limit : value * 10u + digit;
    }
    return negative ? static_cast<int32_t>(0u - value) : static_cast<int32_t>(value);
}

// ---- a chunked body by its chunk sizes ----

// How the chunk sizes read over the text: to the end of the body (the last
// chunk and the blank line behind it or its trailers), past the text's end,
// or not at all.
enum class chunk_reading { whole, runs_past, unreadable };

struct chunked_extent {
    chunk_reading reading;
    int32_t end;  // whole: just past the closing CR LF
};

// Above anything the buffer holds: a size beyond it stops counting here.
constexpr int32_t chunk_size_cap = 0x7FFFFF;

struct chunk_line {
    chunk_reading reading;
    int32_t size;  // whole: the chunk's size, its data right after the line
    int32_t data;
};

// The chunk-size line at `at`: hex digits, then optional blanks and an
// extension (";" to the CR LF), then CR LF.
chunk_line read_chunk_line(text_view text, int32_t at) {
    int32_t size = 0;
    int32_t i = at;
    for (int32_t digit; i < text.len && (digit = hex_value(text.bytes[i])) >= 0; ++i)
        size = size > chunk_size_cap / 16 ? chunk_size_cap : size * 16 + digit;
    if (i == text.len) return {chunk_reading::runs_past, 0, 0};
    if (i == at) return {chunk_reading::unreadable, 0, 0};
    while (i < text.len && (text.bytes[i] == ' ' || text.bytes[i] == '\t')) ++i;
    if (i < text.len && text.bytes[i] == ';') {
        i = find_crlf(text, i);
        if (i < 0) return {chunk_reading::runs_past, 0, 0};
    }
    if (text.len - i < 2)
        return {i == text.len || text.bytes[i] == '\r' ? chunk_reading::runs_past : chunk_reading::unreadable,
                0, 0};
    if (text.bytes[i] != '\r' || text.bytes[i + 1] != '\n') return {chunk_reading::unreadable, 0, 0};
    return {chunk_reading::whole, size, i + 2};
}

// Reads the chunked body that begins at `at`, handing each chunk's data
// (offset, size) to `on_data` in order.
template <typename on_data_fn>
chunked_extent read_chunked(text_view text, int32_t at, on_data_fn on_data) {
    for (;;) {
        const chunk_line line = read_chunk_line(text, at);
        if (line.reading != chunk_reading::whole) return {line.reading, 0};
        at = line.data;
        if (line.size == 0) break;
        if (text.len - at < line.size) return {chunk_reading::runs_past, 0};
        on_data(at, line.size);
        at += line.size;
        // The CR LF that closes the data.
        if (text.len - at < 2) {
            const bool prefix = at == text.len || text.bytes[at] == '\r';
            return {prefix ? chunk_reading::runs_past : chunk_reading::unreadable, 0};
        }
        if (text.bytes[at] != '\r' || text.bytes[at + 1] != '\n') return {chunk_reading::unreadable, 0};
        at += 2;
    }
    // Trailer lines, if any, up to the blank line.
    for (;;) {
        const int32_t eol = find_crlf(text, at);
        if (eol < 0) return {chunk_reading::runs_past, 0};
        if (eol == at) return {chunk_reading::whole, at + 2};
        at = eol + 2;
    }
}

chunked_extent read_chunked(text_view text, int32_t at) {
    return read_chunked(text, at, [](int32_t, int32_t) {});
}

// The body length of a response without "Content-Length:": by the chunk
// sizes where they read, so that a CR LF in the data does not end the body
// early; else up to and including the first blank line behind the header.
int32_t chunked_body_length(text_view text, int32_t header_len, int32_t status) {
    if (header_len == 0) return UWB_BODY_INCOMPLETE;
    if (status != 200) return 0;
    const chunked_extent body = read_chunked(text, header_len);
    if (body.reading == chunk_reading::whole) return body.end - header_len;
    if (body.reading == chunk_reading::runs_past) return UWB_BODY_INCOMPLETE;
    const int32_t end = find_blank_line(text, header_len);
    return end < 0 ? UWB_BODY_INCOMPLETE : end + 4 - header_len;
}

// ---- a chunked body by its separators ----

// Removes the separators of a chunked body (the loop of rx_body_text)
// from text[data_start..end), end being the terminator's index; returns the
// count of bytes removed.
//
// The plain loop searches again from the data start after every removal and
// moves the rest of the text each time, quadratic in the worst case. This
// pass gives the same bytes in linear time: the text kept in front of the
// write index w holds no CR LF, since each search found the first one there,
// so the next first CR LF either straddles the kept text's last byte (a CR at
// w - 1, the LF at the read index r) or lies wholly in the unread rest.
int32_t remove_separators(char *text, int32_t data_start, int32_t end) {
    const text_view view{text, end};
    int32_t w = data_start;
    int32_t r = data_start;
    int32_t removed = 0;
    for (;;) {
        const bool straddles = w > data_start && text[w - 1] == '\r' && text[r] == '\n';
        int32_t after_first = r + 1;  // read index just past the first CR LF
        if (!straddles) {
            const int32_t first = find_crlf(view, r);
            if (first < 0) break;
            memmove(text + w, text + r, static_cast<size_t>(first - r));
            w += first - r;
            r = first;
            after_first = first + 2;
        }
        const int32_t second = find_crlf(view, after_first);
        if (second < 0) break;
        // From the first CR to the second CR, plus 2.
        removed += (second - r) + 2 + (straddles ? 1 : 0);
        if (straddles) --w;
        r = second + 2;
    }
    memmove(text + w, text + r, static_cast<size_t>(end - r + 1));  // the rest, terminator included
    return removed;
}

// An empty body text: rx_len 0 and the NUL at the front of rx_buf.
char *empty_text(channel_state *state) {
    uwb::rx_shorten(state, 0, true);
    return state->rx_buf;
}

// The text of the body that rx_buf holds without the separator rule:
// drops the last 7 bytes held, skips the first line and removes every CR LF,
// next line and CR LF.
char *separators_removed(channel_state *state) {
    char *buf = state->rx_buf;
    // Fewer than the 7 closing bytes, or no chunk-size line to skip once they
    // are dropped, leaves no body to find: the text is empty rather than
    // whatever the held bytes happen to spell.
    if (state->rx_len < chunked_tail) return empty_text(state);
    uwb::rx_shorten(state, state->rx_len - chunked_tail, true);
    const auto end = static_cast<int32_t>(strnlen(buf, static_cast<size_t>(state->rx_len)));
    const int32_t size_line = find_crlf(text_view{buf, end}, 0);
    if (size_line < 0) return empty_text(state);
    const int32_t data_start = size_line + 2;
    // The separators' removal moves the terminator along with the text.
    uwb::rx_shorten(state, state->rx_len - remove_separators(buf, data_start, end), false);
    return buf + data_start;
}

// The text of a chunked body whose sizes read to its end within the first
// `held` bytes: the chunks' data joined in place behind the first size line,
// where the first chunk's data already are; bytes behind the body are left out.
char *joined_chunks(channel_state *state, int32_t held) {
    char *buf = state->rx_buf;
    int32_t data_start = -1;
    int32_t w = 0;
    read_chunked(text_view{buf, held}, 0, [&](int32_t at, int32_t size) {
        if (data_start < 0) data_start = w = at;
        if (at != w) memmove(buf + w, buf + at, static_cast<size_t>(size));
        w += size;
    });
    if (data_start < 0) return empty_text(state);  // only the last chunk: no data
    uwb::rx_shorten(state, w, true);
    return buf + data_start;
}

}  // namespace

extern "C" {

int32_t parse_respone(char *buf, int32_t len, int32_t *header_len, int32_t *body_len, uint8_t *chunked) {
    // A negative len leaves no byte that may be touched: as without a buffer.
    if (!buf || len < 0) return -1;
    buf[len] = '\0';
    const void *nul = memchr(buf, '\0', static_cast<size_t>(len));
    const text_view text{buf, nul ? static_cast<int32_t>(static_cast<const char *>(nul) - buf) : len};

    const int32_t header_end = find_blank_line(text, 0);
    const int32_t header = header_end < 0 ? 0 : header_end + 4;
    if (header_len) *header_len = header;

    const int32_t version_len = matching_version(text);
    const int32_t name_at = find_content_length(text, header);
    if (name_at >= 0) {
        if (body_len) *body_len = header == 0 ? UWB_BODY_INCOMPLETE : content_length_value(text, name_at);
        if (chunked) *chunked = 0;
        return version_len < 0 ? 400 : status_code(text, version_len);
    }
    if (version_len < 0) return 400;
    const int32_t status = status_code(text, version_len);
    if (body_len) *body_len = chunked_body_length(text, header, status);
    if (chunked) *chunked = 1;
    return status;
}

char *rx_body_text(channel_state *state, uint8_t chunked) {
    if (!state) return nullptr;
    // Exported: an rx_len outside the buffer gives an empty text.
    if (state->rx_len < 0 || state->rx_len > UWB_RX_BUF_SIZE) return empty_text(state);
    char *buf = state->rx_buf;
    if (!chunked) {
        uwb::rx_shorten(state, state->rx_len, true);
        return buf;
    }
    const auto held = static_cast<int32_t>(strnlen(buf, static_cast<size_t>(state->rx_len)));
    if (read_chunked(text_view{buf, held}, 0).reading == chunk_reading::whole)
        return joined_chunks(state, held);
    return separators_removed(state);
}

}  // extern "C"

namespace uwb {

response_frame frame_response(channel_state *state) {
    response_frame frame{};
    frame.status =
        parse_respone(state->rx_buf, state->rx_len, &frame.header_len, &frame.body_len, &frame.chunked);
    return frame;
}

}  // namespace uwb
