// Response framing: tables of raw byte strings through
// parse_respone, and the body text of rx_body_text with the chunked reassembly.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>

#include "http/response.h"
#include "plugin/protocol.h"
#include "support/http_fixture.hpp"
#include "tests/http/reference_reassembly.hpp"

using namespace std::string_literals;

namespace uwb_test {
namespace {

constexpr int32_t untouched = -7777;      // sentinel of header_len and body_len
constexpr uint8_t untouched_flag = 0xAB;  // sentinel of chunked
// Lies outside uint8_t, so it cannot be mixed up with a flag the parser wrote; the table test
// translates it to untouched_flag.
constexpr int expect_untouched = -1;      // in a table: chunked not written
constexpr int32_t incomplete = UWB_BODY_INCOMPLETE;

struct framing {
    int32_t status;
    int32_t header_len;
    int32_t body_len;
    uint8_t chunked;
    bool terminated;  // the NUL went to buf[len]
};

// Frames `bytes` in a heap buffer of exactly len + 1 bytes, so that the
// sanitizer sees any access outside buf[0..len]; the outputs start as sentinels.
framing frame(const std::string &bytes) {
    const std::size_t len = bytes.size();
    std::unique_ptr<char[]> buf(new char[len + 1]);
    std::memcpy(buf.get(), bytes.data(), len);
    // A byte other than NUL goes where the terminator belongs, so `terminated` is true only if the
    // parser wrote it. The copy above leaves the string's own NUL behind.
    buf[len] = 'Z';
    framing f{0, untouched, untouched, untouched_flag, false};
    f.status = parse_respone(buf.get(), static_cast<int32_t>(len), &f.header_len, &f.body_len, &f.chunked);
    f.terminated = buf[len] == '\0';
    return f;
}

// 17 bytes with its CR LF. A blank line straight after it gives the header length of 19 seen in
// many cases below.
const std::string ok = "HTTP/1.1 200 OK\r\n";
const std::string json = "{\"result\":[{\"card_id\":7,\"x\":1.5,\"y\":2.5}]}";  // 42 bytes, no CR LF
// A chunked body in two chunks, of 26 and 16 bytes of `json`.
const std::string two_chunk_body =
    "1a\r\n" + json.substr(0, 26) + "\r\n10\r\n" + json.substr(26) + "\r\n0\r\n\r\n";

// `data` chunked in the pieces given, size lines in lower-case hex, then the
// last chunk with `trailers` (each line ending in CR LF) and the blank line.
std::string chunked_body(std::initializer_list<std::string> pieces, const std::string &trailers = "") {
    std::string body;
    for (const std::string &piece : pieces) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        body += size + "\r\n"s + piece + "\r\n";
    }
    return body + "0\r\n" + trailers + "\r\n";
}

// JSON as pretty-printing servers write it, with CR LF line ends.
const std::string indented_json =
    "{\r\n  \"result\": [\r\n    {\r\n      \"card_id\": 7,\r\n      \"x\": 1.5,\r\n      \"y\": 2.5\r\n    "
    "}\r\n  ]\r\n}";
const std::string card_lines[] = {"{\"result\":[\r\n", "{\"card_id\":7,\"x\":1,\"y\":2},\r\n",
                                  "{\"card_id\":8,\"x\":3,\"y\":4},\r\n",
                                  "{\"card_id\":9,\"x\":5,\"y\":6}\r\n", "]}\r\n"};

struct frame_case {
    const char *name;
    std::string bytes;
    int32_t status;
    int32_t header_len;
    // The length the header announces or the chunked body found, not the bytes received;
    // `incomplete` when the end cannot be found yet.
    int32_t body_len;
    int chunked;  // 0, 1 or expect_untouched
};

void PrintTo(const frame_case &c, std::ostream *os) {
    *os << c.name;
}

class framing_table : public ::testing::TestWithParam<frame_case> {};

TEST_P(framing_table, frames_the_bytes) {
    const frame_case &c = GetParam();
    const framing f = frame(c.bytes);
    EXPECT_TRUE(f.terminated);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.header_len, c.header_len);
    EXPECT_EQ(f.body_len, c.body_len);
    // The cast to int makes a failure print the flag as a number instead of a character.
    EXPECT_EQ(static_cast<int>(f.chunked), c.chunked == expect_untouched ? untouched_flag : c.chunked);
}

INSTANTIATE_TEST_SUITE_P(
    content_length, framing_table,
    ::testing::Values(
        frame_case{"value_42", ok + "Content-Length: 42\r\n\r\n" + json, 200, 39, 42, 0},
        frame_case{"value_42_header_only", ok + "Content-Length: 42\r\n\r\n", 200, 39, 42, 0},
        frame_case{"no_blank_skips_the_first_digit", ok + "Content-Length:42\r\n\r\n", 200, 38, 2, 0},
        frame_case{"two_blanks_give_0", ok + "Content-Length:  42\r\n\r\n", 200, 40, 0, 0},
        frame_case{"no_digit_gives_0", ok + "Content-Length: x\r\n\r\n", 200, 38, 0, 0},
        frame_case{"sign_is_no_digit", ok + "Content-Length: +5\r\n\r\n", 200, 39, 0, 0},
        frame_case{"huge_value_wraps", ok + "Content-Length: 4294967338\r\n\r\n", 200, 47, 42, 0},
        frame_case{"twenty_digits_wrap", ok + "Content-Length: 99999999999999999999\r\n\r\n", 200, 57,
                   1661992959, 0},
        frame_case{"wraps_to_negative", ok + "Content-Length: 2147483648\r\n\r\n", 200, 47, INT32_MIN, 0},
        frame_case{"wraps_to_minus_1", ok + "Content-Length: 4294967295\r\n\r\n", 200, 47, -1, 0},
        frame_case{"text_ends_at_the_colon", ok + "\r\nContent-Length:", 200, 19, 0, 0},
        frame_case{"text_ends_at_the_skipped_char", ok + "\r\nContent-Length: ", 200, 19, 0, 0},
        frame_case{"nul_right_after_the_colon", ok + "\r\nContent-Length:\0"s + "123", 200, 19, 0, 0},
        frame_case{"nul_at_the_skipped_char_hides_digits", ok + "\r\nContent-Length: \0"s + "123", 200, 19, 0,
                   0},
        frame_case{"digits_end_at_the_text_end", ok + "\r\nContent-Length: 12", 200, 19, 12, 0},
        frame_case{"only_in_the_body", ok + "\r\n{\"note\":\"Content-Length: 5\"}", 200, 19, 5, 0},
        frame_case{"not_at_a_line_start", ok + "X-Content-Length: 7\r\n\r\n", 200, 40, 7, 0},
        frame_case{"first_of_two_wins", ok + "Content-Length: 3\r\nContent-Length: 9\r\n\r\n", 200, 57, 3, 0},
        frame_case{"header_end_missing", ok + "Content-Length: 42\r\n", 200, 0, incomplete, 0},
        frame_case{"chunked_with_length_is_framed_by_it",
                   ok + "Transfer-Encoding: chunked\r\nContent-Length: 59\r\n\r\n" + two_chunk_body, 200, 67,
                   59, 0},
        frame_case{"404_with_length", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 404, 45,
                   9, 0},
        // The name in any letter case, with the same value rules.
        frame_case{"lower_case_name", ok + "content-length: 42\r\n\r\n" + json, 200, 39, 42, 0},
        frame_case{"upper_case_name", ok + "CONTENT-LENGTH: 42\r\n\r\n" + json, 200, 39, 42, 0},
        frame_case{"mixed_case_name", ok + "content-Length: 42\r\n\r\n" + json, 200, 39, 42, 0},
        frame_case{"lower_case_name_without_a_blank_skips_the_first_digit", ok + "content-length:42\r\n\r\n",
                   200, 38, 2, 0},
        frame_case{"lower_case_name_first_of_two_wins", ok + "content-length: 3\r\nContent-Length: 9\r\n\r\n",
                   200, 57, 3, 0},
        frame_case{"lower_case_name_with_chunking_is_framed_by_the_length",
                   ok + "transfer-encoding: chunked\r\ncontent-length: 59\r\n\r\n" + two_chunk_body, 200, 67,
                   59, 0},
        frame_case{"name_at_the_text_start", "content-length: 5\r\n\r\nhello", 400, 21, 5, 0},
        frame_case{"lower_case_name_while_the_header_end_is_missing", ok + "content-length: 42\r\n", 200, 0,
                   incomplete, 0},
        // Behind the header only the exact spelling is found, as it always was.
        frame_case{"lower_case_name_only_in_the_body_is_not_found",
                   ok + "\r\n{\"note\":\"content-length: 5\"}", 200, 19, incomplete, 1},
        frame_case{"name_cut_by_the_text_end", ok + "\r\ncontent-length", 200, 19, incomplete, 1},
        frame_case{"name_missing_its_first_letter", ok + "ontent-Length: 5\r\n\r\nhello", 200, 37, incomplete,
                   1},
        frame_case{"name_spelled_otherwise", ok + "Content_Length: 5\r\n\r\nhello", 200, 38, incomplete, 1},
        frame_case{"minus_signs_before_the_name", ok + "X-A: -1-2--\r\ncontent-length: 2\r\n\r\nok", 200, 51,
                   2, 0}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    chunked, framing_table,
    ::testing::Values(
        frame_case{"two_chunks", ok + "\r\n" + two_chunk_body, 200, 19, 59, 1},
        frame_case{"two_chunks_with_bytes_after", ok + "\r\n" + two_chunk_body + "HTTP/1.1 200 OK\r\n\r\n",
                   200, 19, 59, 1},
        frame_case{"closing_blank_line_missing", ok + "\r\n" + two_chunk_body.substr(0, 57), 200, 19,
                   incomplete, 1},
        frame_case{"blank_line_right_after_the_header", ok + "\r\n\r\n\r\n", 200, 19, 4, 1},
        frame_case{"no_body_yet", ok + "\r\n", 200, 19, incomplete, 1},
        frame_case{"404_without_length", "HTTP/1.1 404 Not Found\r\n\r\n", 404, 26, 0, 1},
        frame_case{"404_without_header_end", "HTTP/1.1 404 Not Found\r\n", 404, 0, incomplete, 1},
        frame_case{"exactly_12_bytes", "HTTP/1.1 200", 200, 0, incomplete, 1},
        frame_case{"nul_hides_a_later_header_end", ok + "X-A: a\0b\r\n\r\n"s + json, 200, 0, incomplete, 1},
        frame_case{"nul_hides_the_closing_blank_line", ok + "\r\n" + "1\r\na\0\r\n0\r\n\r\n"s, 200, 19,
                   incomplete, 1},
        frame_case{"nul_hides_a_later_content_length", ok + "\r\n\0Content-Length: 5"s, 200, 19, incomplete,
                   1},
        // By the chunk sizes: a blank line inside the data does not end the body.
        frame_case{"blank_line_inside_the_data", ok + "\r\n" + "6\r\nab\r\n\r\n\r\n3\r\nefg\r\n0\r\n\r\n",
                   200, 19, 24, 1},
        frame_case{"blank_line_inside_the_data_rest_missing", ok + "\r\n" + "6\r\nab\r\n\r\n\r\n3\r\nef", 200,
                   19, incomplete, 1},
        frame_case{"crlf_at_a_chunk_end_rest_missing", ok + "\r\n" + "4\r\nab\r\n\r\n3\r\n", 200, 19,
                   incomplete, 1},
        frame_case{"crlf_at_a_chunk_start_rest_missing", ok + "\r\n" + "4\r\n\r\nab\r\n", 200, 19, incomplete,
                   1},
        frame_case{"trailers", ok + "\r\n" + "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-N: 2\r\n\r\n", 200, 19, 31, 1},
        frame_case{"trailers_not_yet_ended", ok + "\r\n" + "3\r\nabc\r\n0\r\nX-Sum: 1\r\n", 200, 19,
                   incomplete, 1},
        frame_case{"extension_and_upper_case_hex", ok + "\r\n" + "A;n=\"v\"\r\n0123456789\r\n0\r\n\r\n", 200,
                   19, 26, 1},
        // Sizes that lie: a longer one is waited for, others give the first blank line.
        frame_case{"size_longer_than_its_data", ok + "\r\n" + "20\r\nabc\r\n0\r\n\r\n", 200, 19, incomplete,
                   1},
        frame_case{"size_shorter_than_its_data", ok + "\r\n" + "2\r\nabc\r\n0\r\n\r\n", 200, 19, 13, 1},
        frame_case{"size_not_hex", ok + "\r\n" + "zz\r\nab\r\n\r\n3\r\nefg\r\n0\r\n\r\n", 200, 19, 10, 1},
        frame_case{"size_with_a_word_behind", ok + "\r\n" + "3 x\r\nab\r\n\r\nc\r\n0\r\n\r\n", 200, 19, 11,
                   1}),
    [](const auto &info) { return std::string(info.param.name); });

// The version is compared without regard to case, and only a blank ends it. Another version gives
// 400; header_len is still set, but body_len and flag are written only if a Content-Length is
// found. The code allows leading white space and a sign, and saturates at the int32 limits. A
// second blank makes an empty code, hence status 0. With 126 tabs in front, only the "2" of 201
// fits into the 127-character token, so the status is 2.
INSTANTIATE_TEST_SUITE_P(
    status_line, framing_table,
    ::testing::Values(
        frame_case{"http_1_0_without_length", "HTTP/1.0 200 OK\r\n\r\n", 400, 19, untouched,
                   expect_untouched},
        frame_case{"http_1_0_with_length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 400, 38, 5,
                   0},
        frame_case{"http_1_0_with_length_no_header_end", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", 400, 0,
                   incomplete, 0},
        frame_case{"lower_case_version", "http/1.1 200 OK\r\n\r\n\r\n\r\n", 200, 19, 4, 1},
        frame_case{"mixed_case_version", "Http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, 38, 0, 0},
        frame_case{"two_blanks_give_status_0", "HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n", 0, 39, 0, 0},
        frame_case{"two_blanks_chunked", "HTTP/1.1  200 OK\r\n\r\n", 0, 20, 0, 1},
        frame_case{"code_ends_the_line", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, 35, 2, 0},
        frame_case{"status_204", "HTTP/1.1 204 No Content\r\n\r\n", 204, 27, 0, 1},
        frame_case{"status_500_with_a_body_and_blank_line", "HTTP/1.1 500 Oops\r\n\r\nab\r\n\r\n", 500, 21, 0,
                   1},
        frame_case{"empty_version_token", " HTTP/1.1 200 OK\r\n\r\n", 400, 20, untouched, expect_untouched},
        frame_case{"stray_crlf_in_front", "\r\nHTTP/1.1 200 OK\r\n\r\n", 400, 21, untouched,
                   expect_untouched},
        frame_case{"crlf_does_not_end_the_version", "HTTP/1.1\r\n200 OK\r\n\r\n", 400, 20, untouched,
                   expect_untouched},
        frame_case{"tab_does_not_end_the_version", "HTTP/1.1\t200 OK\r\n\r\n", 400, 19, untouched,
                   expect_untouched},
        frame_case{"longer_version", "HTTP/1.11 200 OK\r\n\r\n", 400, 20, untouched, expect_untouched},
        frame_case{"version_cut_at_11", "HTTP/1.1XXXXXXXX 200 OK\r\n\r\n", 400, 27, untouched,
                   expect_untouched},
        frame_case{"version_alone", "HTTP/1.1", 0, 0, incomplete, 1},
        frame_case{"version_and_blank", "HTTP/1.1 ", 0, 0, incomplete, 1},
        frame_case{"empty_text", "", 400, 0, untouched, expect_untouched},
        frame_case{"leading_nul", "\0HTTP/1.1 200 OK\r\n\r\n"s, 400, 0, untouched, expect_untouched},
        frame_case{"code_without_digits", "HTTP/1.1 OK\r\n\r\n", 0, 15, 0, 1},
        frame_case{"negative_code", "HTTP/1.1 -5 X\r\n\r\n", -5, 17, 0, 1},
        frame_case{"plus_sign", "HTTP/1.1 +200 OK\r\n\r\n\r\n\r\n", 200, 20, 4, 1},
        frame_case{"white_space_before_the_code", "HTTP/1.1 \t\r\n200 OK\r\n\r\n\r\n\r\n", 200, 22, 4, 1},
        frame_case{"huge_code_saturates", "HTTP/1.1 99999999999 OK\r\n\r\n", INT32_MAX, 27, 0, 1},
        frame_case{"huge_negative_code_saturates", "HTTP/1.1 -99999999999 OK\r\n\r\n", INT32_MIN, 28, 0, 1},
        frame_case{"code_2147483647", "HTTP/1.1 2147483647 OK\r\n\r\n", INT32_MAX, 26, 0, 1},
        frame_case{"code_digits_then_letters", "HTTP/1.1 200OK\r\n\r\n\r\n\r\n", 200, 18, 4, 1},
        // The status token holds at most 127 characters: the code behind 127 tabs is not read.
        frame_case{"code_past_the_token_limit", "HTTP/1.1 " + std::string(127, '\t') + "200 OK", 0, 0,
                   incomplete, 1},
        frame_case{"code_at_the_token_limit", "HTTP/1.1 " + std::string(126, '\t') + "201 OK", 2, 0,
                   incomplete, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(parse_respone, no_buffer_gives_minus_1_and_writes_nothing) {
    int32_t header_len = untouched;
    int32_t body_len = untouched;
    uint8_t chunked = untouched_flag;
    EXPECT_EQ(parse_respone(nullptr, 12, &header_len, &body_len, &chunked), -1);
    EXPECT_EQ(header_len, untouched);
    EXPECT_EQ(body_len, untouched);
    EXPECT_EQ(chunked, untouched_flag);
}

TEST(parse_respone, negative_len_is_taken_as_no_buffer) {
    char buf[16] = "HTTP/1.1 200 OK";
    int32_t header_len = untouched;
    int32_t body_len = untouched;
    uint8_t chunked = untouched_flag;
    // A negative length must not be used as an index: the terminator would land in front of the
    // buffer. The text is compared afterwards to show that nothing was written.
    EXPECT_EQ(parse_respone(buf, -1, &header_len, &body_len, &chunked), -1);
    EXPECT_EQ(std::string(buf), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_len, untouched);
    EXPECT_EQ(body_len, untouched);
    EXPECT_EQ(chunked, untouched_flag);
}

TEST(parse_respone, missing_output_places_are_skipped) {
    std::string bytes = ok + "Content-Length: 2\r\n\r\nok";
    // Each output pointer may be null on its own account; the status still comes back as the
    // return value.
    EXPECT_EQ(parse_respone(bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, nullptr, nullptr),
              200);
}

TEST(parse_respone, nul_goes_to_len_even_inside_the_bytes) {
    std::string bytes = ok + "Content-Length: 2\r\n\r\nokEXTRA";
    int32_t header_len = 0;
    int32_t body_len = 0;
    uint8_t chunked = 9;
    // 38 is the header alone: 17 for the status line, 19 for the length line, 2 for the blank
    // line. The body's "o" at index 38 is overwritten, so a caller that holds more bytes than it
    // passes loses one. The body length of 2 comes from the header, although no body byte lies
    // within len.
    EXPECT_EQ(parse_respone(bytes.data(), 38, &header_len, &body_len, &chunked), 200);
    EXPECT_EQ(bytes[38], '\0');
    EXPECT_EQ(header_len, 38);
    EXPECT_EQ(body_len, 2);
}

// ---- with the receive buffer ----------------------------------------------------------------

class response_framing : public http_fixture {
protected:
    framing frame_held() {
        framing f{0, untouched, untouched, untouched_flag, false};
        f.status = parse_respone(state.rx_buf, state.rx_len, &f.header_len, &f.body_len, &f.chunked);
        // Reads one index past the held bytes, which is still inside rx_buf when the buffer is
        // full because of its spare byte.
        f.terminated = state.rx_buf[state.rx_len] == '\0';
        return f;
    }
};

TEST_F(response_framing, buffer_of_exactly_102400_bytes_with_a_length) {
    const std::string header = ok + "Content-Length: 102357\r\n\r\n";
    ASSERT_EQ(header.size(), 43u);
    // 43 header bytes and 102357 body bytes fill all 102400, so there is no free byte left within
    // the nominal size.
    hold(header + std::string(UWB_RX_BUF_SIZE - header.size(), 'b'));
    // The state starts zeroed, so without this mark a terminator that was not written would go
    // unnoticed.
    state.rx_buf[UWB_RX_BUF_SIZE] = 'Z';
    const framing f = frame_held();
    EXPECT_TRUE(f.terminated) << "the terminator goes into the spare byte";
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.header_len + f.body_len, UWB_RX_BUF_SIZE);
    EXPECT_EQ(f.chunked, 0);

    // rx_body_text works from the front of rx_buf, so the header has to be removed first. The
    // offset it needs is the header_len that the framing step returned.
    moveCode(&state, f.header_len);
    const char *text = rx_body_text(&state, f.chunked);
    EXPECT_EQ(text, state.rx_buf);
    EXPECT_EQ(std::strlen(text), static_cast<std::size_t>(f.body_len));
}

TEST_F(response_framing, buffer_of_exactly_102400_bytes_chunked) {
    const std::string header = ok + "\r\n";
    const std::string size_line = "18fe0\r\n";
    // What is left after 19 header bytes, 7 for the size line and 7 for the closing sequence:
    // 102400 - 33 = 102367 data bytes.
    const std::size_t data = UWB_RX_BUF_SIZE - header.size() - size_line.size() - 7;
    hold(header + size_line + std::string(data, 'd') + "\r\n0\r\n\r\n");
    ASSERT_EQ(state.rx_len, UWB_RX_BUF_SIZE);
    const framing f = frame_held();
    EXPECT_TRUE(f.terminated);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.header_len, 19);
    EXPECT_EQ(f.body_len, UWB_RX_BUF_SIZE - 19);
    EXPECT_EQ(f.chunked, 1);

    moveCode(&state, f.header_len);
    const char *text = rx_body_text(&state, f.chunked);
    // The text is not moved to the front; the pointer skips the size line, 7 bytes in. Whoever
    // uses the result has to take this pointer and not rx_buf.
    EXPECT_EQ(text, state.rx_buf + size_line.size());
    EXPECT_EQ(std::string(text), std::string(data, 'd'));
}

// ---- rx_body_text ----------------------------------------------------------------

class body_text : public http_fixture {
protected:
    // The body text after rx_body_text, checked to end where rx_len says the text ends.
    std::string take(const std::string &body, uint8_t chunked) {
        // Copies no terminator, so bytes from an earlier call may follow the new ones until
        // rx_body_text ends the text itself.
        hold(body);
        const char *text = rx_body_text(&state, chunked);
        EXPECT_NE(text, nullptr);
        if (!text) return {};
        EXPECT_GE(state.rx_len, 0);
        EXPECT_GE(text, state.rx_buf);
        // The pointer may equal the end, which is how an empty text after a size line looks.
        EXPECT_LE(text, state.rx_buf + state.rx_len);
        EXPECT_EQ(state.rx_buf[state.rx_len], '\0');
        // rx_len counts the bytes up to the end of the text (a NUL among the
        // bytes ends the text earlier).
        if (body.find('\0') == std::string::npos) {
            // rx_len is measured from the start of rx_buf and not from the text, so the skipped
            // size line counts too.
            EXPECT_EQ(static_cast<std::size_t>(text - state.rx_buf) + std::strlen(text),
                      static_cast<std::size_t>(state.rx_len));
        }
        return text;
    }
};

TEST_F(body_text, not_chunked_is_the_buffer_ended_at_rx_len) {
    // Puts non-zero bytes behind the five held. In a zeroed buffer "hello" would look terminated
    // even if nothing had ended it.
    std::memset(state.rx_buf, 'g', 64);
    hold("hello");
    EXPECT_EQ(rx_body_text(&state, 0), state.rx_buf);
    EXPECT_EQ(std::string(state.rx_buf), "hello");
    EXPECT_EQ(state.rx_len, 5);
}

TEST_F(body_text, not_chunked_keeps_crlf_and_size_lines) {
    // With the flag at 0 the body is passed through as it stands, so the flag from parse_respone
    // has to come along with the buffer.
    EXPECT_EQ(take(two_chunk_body, 0), two_chunk_body);
    EXPECT_EQ(state.rx_len, 59);
}

TEST_F(body_text, two_chunks_59_to_42_bytes) {
    ASSERT_EQ(two_chunk_body.size(), 59u);
    hold(two_chunk_body);
    const char *text = rx_body_text(&state, 1);
    EXPECT_EQ(text, state.rx_buf + 4) << "the data start after the first size line";
    // Of 59 bytes the last 7 go, leaving 52; the 6-byte separator between the chunks goes next,
    // leaving 46. The first size line stays in the count, so the text itself is 46 - 4 = 42 bytes.
    EXPECT_EQ(state.rx_len, 46);
    EXPECT_EQ(state.rx_buf[46], '\0');
    EXPECT_EQ(std::string(text), json);
    EXPECT_EQ(std::strlen(text), 42u);
}

TEST_F(body_text, two_chunks_after_framing_and_move_code) {
    // Runs the steps in the order they depend on: framing finds the 32 header bytes, moveCode
    // removes them, and rx_body_text joins the chunks.
    hold(ok + "Server: sim\r\n\r\n" + two_chunk_body);
    int32_t header_len = 0;
    int32_t body_len = 0;
    uint8_t chunked = 0;
    ASSERT_EQ(parse_respone(state.rx_buf, state.rx_len, &header_len, &body_len, &chunked), 200);
    EXPECT_EQ(body_len, 59);
    // With nothing behind the response, header and body account for every byte held: 32 + 59 = 91.
    EXPECT_EQ(state.rx_len, header_len + body_len);
    moveCode(&state, header_len);
    EXPECT_EQ(std::string(rx_body_text(&state, chunked)), json);
}

struct body_case {
    const char *name;
    std::string body;
    std::string text;
};

void PrintTo(const body_case &c, std::ostream *os) {
    *os << c.name;
}

class chunked_table : public body_text, public ::testing::WithParamInterface<body_case> {};

TEST_P(chunked_table, reassembles_in_place) {
    const body_case &c = GetParam();
    EXPECT_EQ(take(c.body, 1), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    rx_body_text, chunked_table,
    ::testing::Values(
        body_case{"single_chunk", "2a\r\n" + json + "\r\n0\r\n\r\n", json},
        body_case{"three_chunks", "2\r\nab\r\n3\r\ncde\r\n1;ext=1\r\nf\r\n0\r\n\r\n", "abcdef"},
        // Read by the sizes, CR LFs inside the data stay.
        body_case{"crlf_inside_the_data", "6\r\nab\r\ncd\r\n3\r\nefg\r\n0\r\n\r\n", "ab\r\ncdefg"},
        body_case{"crlf_at_the_end_of_the_data", "5\r\nabc\r\n\r\n0\r\n\r\n", "abc\r\n"},
        body_case{"indented_json_in_one_chunk", chunked_body({indented_json}), indented_json},
        body_case{"indented_json_in_chunks_of_16",
                  chunked_body({indented_json.substr(0, 16), indented_json.substr(16, 16),
                                indented_json.substr(32, 16), indented_json.substr(48)}),
                  indented_json},
        body_case{"one_card_per_line_a_chunk_each",
                  chunked_body({card_lines[0], card_lines[1], card_lines[2], card_lines[3], card_lines[4]}),
                  card_lines[0] + card_lines[1] + card_lines[2] + card_lines[3] + card_lines[4]},
        body_case{"crlf_at_a_chunk_start", chunked_body({"ab", "\r\ncd", "\r\n"}), "ab\r\ncd\r\n"},
        body_case{"crlf_split_over_two_chunks", chunked_body({"ab\r", "\ncd"}), "ab\r\ncd"},
        body_case{"chunks_of_a_crlf_only", chunked_body({"\r\n", "\r\n", "x"}), "\r\n\r\nx"},
        body_case{"trailers_are_left_out", chunked_body({"abc", "de"}, "X-Sum: 5\r\nX-Note: a\r\nb\r\n"),
                  "abcde"},
        body_case{"upper_case_hex",
                  "1A\r\n" + json.substr(0, 26) + "\r\n10\r\n" + json.substr(26) + "\r\n0\r\n\r\n", json},
        body_case{"leading_zeros",
                  "001a\r\n" + json.substr(0, 26) + "\r\n0010\r\n" + json.substr(26) + "\r\n000\r\n\r\n",
                  json},
        body_case{"extension_on_every_size_line",
                  "3;a=1\r\nabc\r\n2;name=\"quoted value\";b\r\nde\r\n0;last\r\n\r\n", "abcde"},
        body_case{"blanks_before_an_extension", "3 \t;a=1\r\nabc\r\n2 \r\nde\r\n0\r\n\r\n", "abcde"},
        // Bytes held behind the end of the body are not part of its text.
        body_case{"bytes_after_the_end_are_left_out", "3\r\nabc\r\n0\r\n\r\nXY\r\nZ\r\nWVUTSRQ", "abc"},
        body_case{"start_of_another_response_after_the_end", two_chunk_body + "HTTP/1.1 200 OK\r\n\r\n",
                  json},
        // Sizes that do not read to the end keep the separator rule: the last
        // 7 bytes dropped, every CR LF taken for a chunk end.
        body_case{"size_shorter_than_its_data", "5\r\nab\r\ncd\r\n3\r\nefg\r\n0\r\n\r\n", "ab3\r\nefg"},
        body_case{"size_longer_than_its_data", "10\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", "abcdef"},
        body_case{"size_past_the_bytes_held", "20\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", "abcdef"},
        body_case{"size_past_any_buffer", "fffffffffff\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", "abcdef"},
        body_case{"size_not_hex", "g\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", "abcd"},
        body_case{"size_with_a_word_behind", "3 x\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", "abcd"},
        body_case{"size_line_without_its_lf", "3\rabc\r\n1\r\nd\r\n0\r\n\r\n", "1\r\nd"},
        body_case{"data_without_their_crlf", "3\r\nabcX1\r\nd\r\n0\r\n\r\n", "abcX1\r\nd"},
        body_case{"trailers_not_ended", "3\r\nabc\r\n0\r\nX-Sum: 5\r\nX-N", "abcX-Sum:"},
        // A CR left at the end of the kept text and the LF that follows a
        // removed separator make a new CR LF.
        body_case{"cr_and_lf_meet_over_a_separator", "2\r\na\r\r\n2\r\n\nb\r\n0\r\n\r\n", "a\r\nb"},
        body_case{"cr_and_lf_meet_then_are_removed", "2\r\na\r\r\n2\r\n\nb\r\nc\r\nd\r\n0\r\n\r\n",
                  "ac\r\nd"},
        body_case{"size_line_only", "0\r\n\r\n\r\n", ""},
        body_case{"exactly_the_7_closing_bytes_and_a_size_line", "1\r\n\r\n0\r\n\r\n", ""},
        // Fewer than 7 bytes, or no CR LF once they are dropped: no body to find, an empty text.
        body_case{"empty_chunked_body_of_5", "0\r\n\r\n", ""}, body_case{"blank_line_of_4", "\r\n\r\n", ""},
        body_case{"nothing_held", "", ""}, body_case{"six_bytes", "abcdef", ""},
        body_case{"exactly_7_bytes", "\r\n0\r\n\r\n", ""},
        body_case{"no_crlf_after_dropping_7", "abcdef\r\n0\r\n\r\n", ""},
        body_case{"nul_before_the_size_line_end", "ab\0\r\nxyz\r\n0\r\n\r\n"s, ""},
        body_case{"nul_inside_the_data", "3\r\nab\0\r\nq\r\nr\r\n0\r\n\r\n"s, "ab"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(body_text, short_chunked_body_never_makes_rx_len_negative) {
    // Covers every length below the 7 bytes that are dropped at the end; subtracting without a
    // check would leave rx_len between -7 and -1.
    for (int n = 0; n < 7; ++n) {
        SCOPED_TRACE(n);
        hold(std::string(static_cast<std::size_t>(n), '\r'));
        const char *text = rx_body_text(&state, 1);
        EXPECT_EQ(text, state.rx_buf);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(state.rx_len, 0);
    }
}

TEST_F(body_text, rx_len_outside_the_buffer_gives_an_empty_text) {
    // The first values past either end and the extremes of the type. UWB_RX_BUF_SIZE itself is
    // left out because a full buffer is valid.
    for (int32_t bad : {-1, -7, INT32_MIN, UWB_RX_BUF_SIZE + 1, INT32_MAX}) {
        for (uint8_t chunked : {0, 1}) {
            SCOPED_TRACE(testing::Message() << bad << " chunked " << int(chunked));
            // A well-formed body lies in the buffer, so an empty result must come from rejecting
            // rx_len. The 12 bytes are 11 of body and the NUL.
            std::memcpy(state.rx_buf, "1\r\nx\r\n0\r\n\r\n", 12);
            // Set directly, since hold() can only produce lengths that fit the buffer.
            state.rx_len = bad;
            const char *text = rx_body_text(&state, chunked);
            EXPECT_EQ(text, state.rx_buf);
            EXPECT_STREQ(text, "");
            // The bad length is replaced, not just ignored, so later code that reads rx_len finds
            // a usable value.
            EXPECT_EQ(state.rx_len, 0);
        }
    }
}

TEST(rx_body_text, no_state_gives_null) {
    EXPECT_EQ(rx_body_text(nullptr, 0), nullptr);
    EXPECT_EQ(rx_body_text(nullptr, 1), nullptr);
}

// `held` as the body of a status-200 response without a length, framed and
// reassembled as the plain readings say.
class chunked_readings : public body_text {
protected:
    testing::AssertionResult reads_as_the_plain_readings(const std::string &held) {
        const std::string response = ok + "\r\n" + held;
        const int32_t body_len = frame(response).body_len;
        const int32_t expected_len = reference_chunked_body_len(response, ok.size() + 2, incomplete);
        const auto expected = reference_body_text(held);
        hold(held);
        const std::string text = rx_body_text(&state, 1);
        if (body_len == expected_len && text == expected.first && state.rx_len == expected.second)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << testing::PrintToString(held) << ": body length " << body_len << " (" << expected_len
               << "), text " << testing::PrintToString(text) << " (" << testing::PrintToString(expected.first)
               << "), rx_len " << state.rx_len << " (" << expected.second << ")";
    }
};

// Random bytes, some of them chunked bodies by chance, framed and reassembled:
// by the sizes where they read to the end, else by the first blank line and
// the separator rule.
TEST_F(chunked_readings, of_random_bytes_agree_with_the_plain_readings) {
    std::mt19937 random(20240611u);
    const char alphabet[] = {'\r', '\n', 'a', '0', '\r', '\n', 'b', ';', ' ', '\r', '\n', '1', '\0'};
    for (int round = 0; round < 20000; ++round) {
        std::string held(random() % (round % 10 == 0 ? 300 : 48), ' ');
        const std::size_t letters = round % 3 == 0 ? sizeof alphabet : sizeof alphabet - 1;  // NULs at times
        for (char &c : held) c = alphabet[random() % letters];
        ASSERT_TRUE(reads_as_the_plain_readings(held));
    }
}

// Chunked bodies of random data (CR LFs among it), with extensions and
// trailers at times, then cut short, mangled at one byte or followed by more
// bytes: framed and reassembled as the plain readings say.
TEST_F(chunked_readings, of_chunked_bodies_cut_and_mangled_agree_with_the_plain_readings) {
    std::mt19937 random(20270104u);
    const char alphabet[] = {'\r', '\n', 'a', '0', ' ', ';', 'F', '\0'};
    const auto letters = [&](std::size_t n, bool nul) {
        std::string out(n, ' ');
        for (char &c : out) c = alphabet[random() % (nul ? sizeof alphabet : sizeof alphabet - 1)];
        return out;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string held;
        const std::size_t chunks = random() % 5;
        for (std::size_t i = 0; i <= chunks; ++i) {
            const std::size_t size = i == chunks ? 0 : random() % 20 + 1;
            char line[16];
            std::snprintf(line, sizeof line, random() % 2 ? "%zx" : "%zX", size);
            held +=
                line + std::string(random() % 4 == 0 ? ";e=" + letters(random() % 4, false) : "") + "\r\n";
            if (size) held += letters(size, round % 7 == 0) + "\r\n";
        }
        if (random() % 4 == 0) held += "X-T: " + letters(random() % 6, false) + "\r\n";
        held += "\r\n";
        switch (random() % 4) {
            case 0:
                held.resize(random() % (held.size() + 1));
                break;
            case 1:
                held[random() % held.size()] = alphabet[random() % sizeof alphabet];
                break;
            case 2:
                held += letters(random() % 12, false);
                break;
        }
        ASSERT_TRUE(reads_as_the_plain_readings(held));
    }
}

// ---- chunked bodies whose data hold no CR LF: as before sizes were read ----

// What the framing gave a chunked response of status 200 before it read
// chunk sizes: the body up to the first blank line behind the header.
int32_t blank_line_body_len(const std::string &held, int32_t header_len) {
    if (header_len == 0) return incomplete;
    const std::size_t end = held.find("\r\n\r\n", static_cast<std::size_t>(header_len));
    return end == std::string::npos ? incomplete : static_cast<int32_t>(end + 4) - header_len;
}

class unchanged_for_data_without_crlf : public body_text {
protected:
    std::mt19937 random{20270103u};

    std::size_t below(std::size_t n) { return random() % n; }

    // A JSON answer with blanks, tabs and lone CRs and LFs between its tokens,
    // and no CR LF anywhere.
    std::string json_answer() {
        static const char *const space[] = {"", "", " ", "\t", "\n", "\r", "\n\r", " \n"};
        const auto gap = [&] { return std::string(space[below(std::size(space))]); };
        std::string text = "{" + gap() + "\"result\":" + gap() + "[";
        const std::size_t cards = below(12);
        for (std::size_t i = 0; i < cards; ++i) {
            text += (i ? "," : "") + gap() + "{\"card_id\":" + std::to_string(100 + below(900)) + "," +
                    gap() + "\"x\":" + std::to_string(below(6000)) + "." + std::to_string(below(100)) +
                    ",\"y\":-" + std::to_string(below(40)) + gap() + "}";
        }
        text += gap() + "]" + gap() + "}" + gap();
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
        return text;
    }

    // A size line in either letter case, at times with leading zeros, an extension or blanks.
    std::string size_line(std::size_t size) {
        static const char *const extensions[] = {"",    "",          "", ";a=1", ";name=\"quoted value\"",
                                                 " ;x", "\t;e1;e2=v"};
        char hex[24];
        std::snprintf(hex, sizeof hex, below(2) ? "%zx" : "%zX", size);
        const std::string zeros(below(4) == 0 ? below(3) + 1 : 0, '0');
        return zeros + hex + extensions[below(std::size(extensions))] + "\r\n";
    }

    std::string chunked(const std::string &data) {
        const std::size_t most = below(3) == 0 ? data.size() + 1 : below(40) + 1;
        std::string body;
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t size = std::min(below(most) + 1, data.size() - at);
            body += size_line(size) + data.substr(at, size) + "\r\n";
            at += size;
        }
        // The last chunk as the separator rule drops it: its 7 closing bytes
        // are all it ever read right.
        return body + "0\r\n\r\n";
    }
};

// The framing on every prefix as the response arrives, and the text and
// rx_len of the whole body, are those of the separator rule: so a pass sees
// the same framing, shows the same bytes and hands the same text to the
// position update, and every host call is as before.
TEST_F(unchanged_for_data_without_crlf, framing_text_and_rx_len_are_those_of_the_separator_rule) {
    const std::string header = ok + "Transfer-Encoding: chunked\r\n\r\n";
    for (int round = 0; round < 3000; ++round) {
        const std::string data = json_answer();
        const std::string body = chunked(data);
        ASSERT_EQ(reference_dechunked(body),
                  std::make_pair(data, static_cast<int32_t>(body.find("\r\n") + 2 + data.size())))
            << "the sizes read: " << testing::PrintToString(body);

        const std::string response = header + body;
        for (std::size_t held = 12; held <= response.size(); ++held) {
            const std::string bytes = response.substr(0, held);
            const framing f = frame(bytes);
            ASSERT_EQ(f.status, 200);
            ASSERT_EQ(f.chunked, 1);
            ASSERT_EQ(f.body_len, blank_line_body_len(bytes, f.header_len)) << testing::PrintToString(bytes);
        }

        const auto expected = reference_reassembly(body);
        hold(body);
        const std::string text = rx_body_text(&state, 1);
        ASSERT_EQ(text, expected.first) << testing::PrintToString(body);
        ASSERT_EQ(text, data);
        ASSERT_EQ(state.rx_len, expected.second) << testing::PrintToString(body);
    }
}

}  // namespace
}  // namespace uwb_test
