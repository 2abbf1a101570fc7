// Plain models of the chunked body's text, to check rx_body_text against
// (tests, fuzzer); they are slow on purpose.
//
// reference_reassembly is the separator rule step by step: drop the last 7
// bytes held, skip the first line, then after every removal search again from
// the data start and move the rest down. It is what the plug-in did for every
// chunked body before it read chunk sizes, and what it still does for a body
// whose sizes do not read to its end.
//
// reference_dechunked reads the chunk sizes, one line at a time.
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

// The chunks' data joined and rx_len behind them (the first size line
// counted), when every size line reads as hex (blanks and an extension after
// it allowed) and the chunks run to the last one and the blank line behind it
// or its trailers within the text (the bytes up to the first NUL); else
// nothing. A body without data gives the empty text and rx_len 0.
inline std::optional<std::pair<std::string, int32_t>> reference_dechunked(const std::string &held) {
    const std::string text = held.substr(0, held.find('\0'));
    std::string data;
    std::size_t data_start = std::string::npos;
    std::size_t at = 0;
    for (;;) {
        const std::size_t eol = text.find("\r\n", at);
        if (eol == std::string::npos) return std::nullopt;
        const std::string line = text.substr(at, eol - at);
        std::size_t digits = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        if (digits == 0) return std::nullopt;
        const std::size_t after = line.find_first_not_of(" \t", digits);
        if (after != std::string::npos && line[after] != ';') return std::nullopt;
        // More than 8 hex digits of size (leading zeros aside) is more than a buffer holds.
        const std::size_t significant = line.find_first_not_of('0');
        if (significant < digits && digits - significant > 8) return std::nullopt;
        const std::size_t size = std::stoull(line.substr(0, digits), nullptr, 16);
        at = eol + 2;
        if (size == 0) break;
        if (text.size() - at < size + 2 || text.compare(at + size, 2, "\r\n") != 0) return std::nullopt;
        if (data_start == std::string::npos) data_start = at;
        data += text.substr(at, size);
        at += size + 2;
    }
    for (;;) {
        const std::size_t eol = text.find("\r\n", at);
        if (eol == std::string::npos) return std::nullopt;
        if (eol == at) break;
        at = eol + 2;
    }
    if (data.empty()) return std::make_pair(std::string(), 0);
    return std::make_pair(data, static_cast<int32_t>(data_start + data.size()));
}

// What rx_body_text gives for a chunked body: by its sizes where they read to
// its end, else by the separator rule.
inline std::pair<std::string, int32_t> reference_body_text(const std::string &held) {
    if (auto by_sizes = reference_dechunked(held)) return *by_sizes;
    return reference_reassembly(held);
}

}  // namespace uwb_test
