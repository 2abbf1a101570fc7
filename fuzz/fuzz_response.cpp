// libFuzzer target: parse_respone and rx_body_text on arbitrary bytes.
//
// The input is framed in a heap buffer of exactly len + 1 bytes, so that the
// sanitizer catches any access outside buf[0..len]; the outputs start as
// sentinels so that the outputs each outcome writes can be checked. The input is
// then taken as a body in the receive buffer, both not chunked and chunked,
// and the chunked text is compared with the plain step-by-step reassembly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "http/response.h"
#include "plugin/protocol.h"
#include "tests/http/reference_reassembly.hpp"

namespace {

constexpr int32_t sentinel = -7777;
constexpr uint8_t flag_sentinel = 0xAB;

void require(bool holds) {
    if (!holds) std::abort();
}

void check_framing(const uint8_t *data, size_t size) {
    std::unique_ptr<char[]> buf(new char[size + 1]);
    std::memcpy(buf.get(), data, size);
    int32_t header_len = sentinel;
    int32_t body_len = sentinel;
    uint8_t chunked = flag_sentinel;
    const auto len = static_cast<int32_t>(size);
    const int32_t status = parse_respone(buf.get(), len, &header_len, &body_len, &chunked);

    require(buf[size] == '\0');
    require(header_len >= 0 && header_len <= len);
    require(header_len == 0 || std::memcmp(buf.get() + header_len - 4, "\r\n\r\n", 4) == 0);
    if (chunked == 0) return;  // framed by "Content-Length:": any 32-bit value
    if (chunked == flag_sentinel) {
        require(status == 400 && body_len == sentinel);  // wrong version, no length
        return;
    }
    require(chunked == 1);
    // By the chunk sizes, else by the first blank line behind the header.
    if (status == 200 && header_len > 0) {
        const std::string held(reinterpret_cast<const char *>(data), size);
        require(body_len == uwb_test::reference_chunked_body_len(held, static_cast<std::size_t>(header_len),
                                                                 UWB_BODY_INCOMPLETE));
    }
    if (body_len == UWB_BODY_INCOMPLETE || (status != 200 && body_len == 0)) return;
    require(status == 200 && body_len >= 4 && header_len + body_len <= len);
    require(std::memcmp(buf.get() + header_len + body_len - 4, "\r\n\r\n", 4) == 0);
}

channel_state *receive_state() {
    static channel_state *state = static_cast<channel_state *>(std::calloc(1, sizeof(channel_state)));
    return state;
}

void check_body(const uint8_t *data, size_t size, uint8_t chunked) {
    channel_state *state = receive_state();
    std::memcpy(state->rx_buf, data, size);
    state->rx_len = static_cast<int32_t>(size);
    const char *text = rx_body_text(state, chunked);
    require(text >= state->rx_buf && state->rx_len >= 0 && state->rx_len <= static_cast<int32_t>(size));
    const std::string got(text);
    require(text + got.size() <= state->rx_buf + state->rx_len);
    // Without a NUL among the bytes the text ends exactly at rx_len (a NUL
    // ends the text earlier, and only the text is moved down).
    if (!std::memchr(data, '\0', size)) require(text + got.size() == state->rx_buf + state->rx_len);
    if (!chunked) {
        require(text == state->rx_buf && state->rx_len == static_cast<int32_t>(size));
        return;
    }
    const auto expected =
        uwb_test::reference_body_text(std::string(reinterpret_cast<const char *>(data), size));
    require(got == expected.first && state->rx_len == expected.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UWB_RX_BUF_SIZE) return -1;  // more than the receive buffer ever holds
    check_framing(data, size);
    check_body(data, size, 0);
    check_body(data, size, 1);
    return 0;
}
