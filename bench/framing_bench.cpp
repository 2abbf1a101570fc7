// The framing of a 100 KB response : parse_respone on a full
// receive buffer, the repeated framing while such a response arrives, and
// rx_body_text on a chunked body, against the plain step-by-step loop of the
// separator rule.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "http/response.h"
#include "plugin/protocol.h"

namespace {

constexpr std::size_t full = UWB_RX_BUF_SIZE;

struct free_state {
    void operator()(channel_state *s) const { std::free(s); }
};
using state_ptr = std::unique_ptr<channel_state, free_state>;

state_ptr new_state() {
    return state_ptr(static_cast<channel_state *>(std::calloc(1, sizeof(channel_state))));
}

// A compact JSON-like filler without CR LF, with a minus sign in every coordinate.
std::string filler(std::size_t n) {
    const std::string card = "{\"card_id\":1234,\"x\":-12.5,\"y\":-7.25},";  // floors centred on 0
    std::string out;
    while (out.size() < n) out += card;
    out.resize(n);
    return out;
}

const std::string header = "HTTP/1.1 200 OK\r\nServer: sim\r\nContent-Type: application/json\r\n";

// A complete response of exactly 102400 bytes framed by Content-Length.
std::string length_response() {
    std::string head = header + "Content-Length: 000000\r\n\r\n";  // six digits, as the value has
    const std::string value = std::to_string(full - head.size());
    head.replace(head.find("000000"), 6, value);
    return head + filler(full - head.size());
}

// A chunked body of at most `size` bytes, closing sequence included, in chunks
// of `chunk` bytes, the last one shorter. With `sizes_lie` the last one's size
// line says `chunk` too: the sizes do not read to the end, and the separator
// rule gives the text.
std::string chunked_body(std::size_t size, std::size_t chunk, bool sizes_lie = false) {
    const std::string closing = "\r\n0\r\n\r\n";
    std::string body;
    for (;;) {
        const std::size_t line_bytes = std::snprintf(nullptr, 0, "%zx\r\n", chunk) + (body.empty() ? 0 : 2);
        const std::size_t used = body.size() + line_bytes + closing.size();
        if (used >= size) break;
        const std::size_t data = std::min(chunk, size - used);
        char size_line[24];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", sizes_lie ? chunk : data);
        body += (body.empty() ? "" : "\r\n") + std::string(size_line) + filler(data);
    }
    return body + closing;
}

std::string chunked_response() {
    const std::string head = header + "Transfer-Encoding: chunked\r\n\r\n";
    return head + chunked_body(full - head.size(), 8192);
}

void frame_buffer(benchmark::State &run, const std::string &bytes) {
    state_ptr state = new_state();
    std::memcpy(state->rx_buf, bytes.data(), bytes.size());
    int32_t header_len = 0;
    int32_t body_len = 0;
    uint8_t chunked = 0;
    for (auto _ : run) {
        benchmark::DoNotOptimize(parse_respone(state->rx_buf, static_cast<int32_t>(bytes.size()), &header_len,
                                               &body_len, &chunked));
        benchmark::ClobberMemory();
    }
    run.SetBytesProcessed(static_cast<int64_t>(run.iterations() * bytes.size()));
}

void BM_frame_content_length_100k(benchmark::State &run) {
    frame_buffer(run, length_response());
}
void BM_frame_chunked_100k(benchmark::State &run) {
    frame_buffer(run, chunked_response());
}

// Still incomplete: the closing blank line is missing, so the sizes run past the bytes held.
void BM_frame_incomplete_chunked_100k(benchmark::State &run) {
    std::string bytes = chunked_response();
    bytes.resize(full - 2);
    frame_buffer(run, bytes);
}

// The poll cycle frames the buffer from its first byte on every pass while a
// response arrives: here in reads of 1460 bytes until 100 KB are held.
void BM_frame_as_it_arrives_1460(benchmark::State &run) {
    const std::string bytes = chunked_response();
    state_ptr state = new_state();
    std::memcpy(state->rx_buf, bytes.data(), bytes.size());
    int32_t header_len = 0;
    int32_t body_len = 0;
    uint8_t chunked = 0;
    for (auto _ : run) {
        for (std::size_t held = 1460; held < bytes.size() + 1460; held += 1460) {
            const auto len = static_cast<int32_t>(std::min(held, bytes.size()));
            const char saved = state->rx_buf[len];
            benchmark::DoNotOptimize(parse_respone(state->rx_buf, len, &header_len, &body_len, &chunked));
            state->rx_buf[len] = saved;  // the terminator would be overwritten by the next read
        }
    }
    run.SetBytesProcessed(static_cast<int64_t>(run.iterations() * bytes.size()));
}

// The plain loop: search again from the data start after every
// removal and move the rest down. The baseline for rx_body_text.
void literal_body_text(channel_state *state) {
    state->rx_len -= 7;
    char *buf = state->rx_buf;
    buf[state->rx_len] = '\0';
    char *data = std::strstr(buf, "\r\n");
    if (!data) return;
    data += 2;
    for (;;) {
        char *a = std::strstr(data, "\r\n");
        if (!a) break;
        char *b = std::strstr(a + 2, "\r\n");
        if (!b) break;
        const std::size_t separator = static_cast<std::size_t>(b - a) + 2;
        std::memmove(a, a + separator, std::strlen(a + separator) + 1);
        state->rx_len -= static_cast<int32_t>(separator);
    }
}

template <bool literal>
void body_text(benchmark::State &run, const std::string &body) {
    state_ptr state = new_state();
    for (auto _ : run) {
        std::memcpy(state->rx_buf, body.data(), body.size());  // the reassembly works in place
        state->rx_len = static_cast<int32_t>(body.size());
        if constexpr (literal) {
            literal_body_text(state.get());
        } else {
            benchmark::DoNotOptimize(rx_body_text(state.get(), 1));
        }
        benchmark::ClobberMemory();
    }
    run.SetBytesProcessed(static_cast<int64_t>(run.iterations() * body.size()));
}

// The copy into the buffer alone, to subtract from the two below.
void BM_copy_100k(benchmark::State &run) {
    const std::string body = chunked_body(full, 8192);
    state_ptr state = new_state();
    for (auto _ : run) {
        std::memcpy(state->rx_buf, body.data(), body.size());
        benchmark::ClobberMemory();
    }
    run.SetBytesProcessed(static_cast<int64_t>(run.iterations() * body.size()));
}

// A body of 100 KB in chunks of range(0) bytes.
void BM_body_text_chunked(benchmark::State &run) {
    body_text<false>(run, chunked_body(full, static_cast<std::size_t>(run.range(0))));
}
void BM_body_text_chunked_literal(benchmark::State &run) {
    body_text<true>(run, chunked_body(full, static_cast<std::size_t>(run.range(0))));
}
// The same with the last size line lying: the sizes are read up to it, then
// the separator rule runs.
void BM_body_text_chunked_sizes_lie(benchmark::State &run) {
    body_text<false>(run, chunked_body(full, static_cast<std::size_t>(run.range(0)), true));
}

// The worst case for the plain loop: data made of CR LF pairs, one separator
// per 4 bytes (its size line says 1, so the separator rule runs).
std::string crlf_body() {
    std::string body = "1\r\n";
    while (body.size() < full - 9) body += "\r\n";
    return body + "\r\n0\r\n\r\n";
}
void BM_body_text_all_crlf(benchmark::State &run) {
    body_text<false>(run, crlf_body());
}
void BM_body_text_all_crlf_literal(benchmark::State &run) {
    body_text<true>(run, crlf_body());
}

}  // namespace

BENCHMARK(BM_frame_content_length_100k);
BENCHMARK(BM_frame_chunked_100k);
BENCHMARK(BM_frame_incomplete_chunked_100k);
BENCHMARK(BM_frame_as_it_arrives_1460);
BENCHMARK(BM_copy_100k);
BENCHMARK(BM_body_text_chunked)->Arg(8192)->Arg(512)->Arg(64);
BENCHMARK(BM_body_text_chunked_literal)->Arg(8192)->Arg(512)->Arg(64);
BENCHMARK(BM_body_text_chunked_sizes_lie)->Arg(8192)->Arg(512)->Arg(64);
BENCHMARK(BM_body_text_all_crlf);
BENCHMARK(BM_body_text_all_crlf_literal)->Iterations(3);
