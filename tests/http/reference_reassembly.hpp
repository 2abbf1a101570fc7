// Plain models of the chunked body's text, to check rx_body_text against
// (tests, fuzzer); they are slow on purpose.
//
// reference_reassembly is the separator rule step by step: drop the last 7
// bytes held, skip the first line, then after every removal search again from
// the data start and move the rest down. It is what the plug-in did for every
// chunked body before it read chunk sizes, and what it still does for a body
// whose sizes do not read to its end.
//
// reference_read_chunks reads the chunk sizes, one line at a time, for the
// body text and the framing's body length.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace uwb_test {

// The body text and the final rx_len for the bytes `held`; the empty text and
// rx_len 0 where the plug-in mends the open cases (fewer than 7 bytes, or no
// CR LF once they are dropped).
inline std::pair<std::string, int32_t> reference_reassembly(const std::string &held) {
    auto rx_len = static_cast<int32_t>(held.size());
    if (rx_len < 7) return {"", 0};
    rx_len -= 7;
    std::string text = held.substr(0, static_cast<std::size_t>(rx_len));
    text = text.substr(0, text.find('\0'));
    const std::size_t first = text.find("\r\n");
    if (first == std::string::npos) return {"", 0};
    const std::size_t data_start = first + 2;
    for (;;) {
        const std::size_t a = text.find("\r\n", data_start);
        if (a == std::string::npos) break;
        const std::size_t b = text.find("\r\n", a + 2);
        if (b == std::string::npos) break;
        const std::size_t separator = b - a + 2;
        text.erase(a, separator);
        rx_len -= static_cast<int32_t>(separator);
    }
    return {text.substr(data_start), rx_len};
}

// How a chunked body's sizes read over a text, line by line: to the body's
// end (the last chunk and the blank line behind it or its trailers), past the
// text's end (what is there can still become such a body), or not at all.
enum class reference_reading { whole, runs_past, unreadable };

struct reference_chunks {
    reference_reading reading = reference_reading::unreadable;
    std::size_t end = 0;                         // whole: just past the closing CR LF
    std::size_t data_start = std::string::npos;  // the first chunk's data
    std::string data;                            // the chunks' data joined
};

// Reads the chunked body that begins at `at` of `text` (a size line: hex
// digits, blanks, an extension from ";", then CR LF).
inline reference_chunks reference_read_chunks(const std::string &text, std::size_t at) {
    using reading = reference_reading;
    reference_chunks out;
    const auto ends = [&out](reading r) {
        out.reading = r;
        return out;
    };
    for (;;) {
        const std::size_t eol = text.find("\r\n", at);
        const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        std::size_t digits = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        const std::size_t rest_at = line.find_first_not_of(" \t", digits);
        const std::string rest = digits == 0 || rest_at == std::string::npos ? "" : line.substr(rest_at);
        if (eol == std::string::npos) {  // the text ends inside the line
            const bool prefix =
                digits == line.size() || (digits > 0 && (rest.empty() || rest[0] == ';' || rest == "\r"));
            return ends(prefix ? reading::runs_past : reading::unreadable);
        }
        if (digits == 0 || (!rest.empty() && rest[0] != ';')) return ends(reading::unreadable);
        // More than 8 hex digits of size (leading zeros aside) is more than a buffer holds.
        const std::size_t significant = line.find_first_not_of('0');
        const bool huge = significant < digits && digits - significant > 8;
        const std::size_t size = huge ? std::string::npos : std::stoull(line.substr(0, digits), nullptr, 16);
        at = eol + 2;
        if (size == 0) break;
        if (huge || text.size() - at < size) return ends(reading::runs_past);
        if (out.data_start == std::string::npos) out.data_start = at;
        out.data += text.substr(at, size);
        at += size;
        const std::string after = text.substr(at, 2);
        if (after != "\r\n")
            return ends(after.empty() || after == "\r" ? reading::runs_past : reading::unreadable);
        at += 2;
    }
    for (;;) {
        const std::size_t eol = text.find("\r\n", at);
        if (eol == std::string::npos) return ends(reading::runs_past);
        if (eol == at) break;
        at = eol + 2;
    }
    out.end = at + 2;
    return ends(reading::whole);
}

// The chunks' data joined and rx_len behind them (the first size line
// counted) when the sizes read to the body's end within the text (the bytes
// up to the first NUL); else nothing. A body without data gives the empty
// text and rx_len 0.
inline std::optional<std::pair<std::string, int32_t>> reference_dechunked(const std::string &held) {
    const reference_chunks body = reference_read_chunks(held.substr(0, held.find('\0')), 0);
    if (body.reading != reference_reading::whole) return std::nullopt;
    if (body.data.empty()) return std::make_pair(std::string(), 0);
    return std::make_pair(body.data, static_cast<int32_t>(body.data_start + body.data.size()));
}

// The body length parse_respone gives a status-200 response without a length
// whose header ends at `header_len` (not 0): by the sizes where they read to
// the end, the incomplete mark while they run past the text, else up to the
// first blank line behind the header (the mark without one).
inline int32_t reference_chunked_body_len(const std::string &held, std::size_t header_len,
                                          int32_t incomplete) {
    const std::string text = held.substr(0, held.find('\0'));
    const reference_chunks body = reference_read_chunks(text, header_len);
    if (body.reading == reference_reading::whole) return static_cast<int32_t>(body.end - header_len);
    if (body.reading == reference_reading::runs_past) return incomplete;
    const std::size_t blank = text.find("\r\n\r\n", header_len);
    return blank == std::string::npos ? incomplete : static_cast<int32_t>(blank + 4 - header_len);
}

// What rx_body_text gives for a chunked body: by its sizes where they read to
// its end, else by the separator rule.
inline std::pair<std::string, int32_t> reference_body_text(const std::string &held) {
    if (auto by_sizes = reference_dechunked(held)) return *by_sizes;
    return reference_reassembly(held);
}

}  // namespace uwb_test
