// The chunked reassembly step by step, in its plain form:
// drop the last 7 bytes held, skip the first line, then after every
// removal search again from the data start and move the rest down. A model to
// check rx_body_text against (tests, fuzzer); it is slow on purpose.
#pragma once

#include <cstdint>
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

}  // namespace uwb_test
