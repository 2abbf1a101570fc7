// HTTP framing as zebhost reads it: the responses of a byte stream however
// it is cut, when the start of each body is known, the fields of a head,
// the body of a whole response; which head each answer the plug-in frames
// takes; and what the answer record reads from an answer's bytes (its
// cards, which writes stand for a member that was no JSON number, and
// which cards the plug-in skipped for a missing one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/zebhost/records/answer_framing.hpp"
#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/records/http_stream.hpp"

namespace {

using zebhost::response_stream;

// The length is taken from the body itself, so a response built here always frames exactly.
// with_length("HTTP/1.1 200 OK", "{}") gives a 38-byte head and 2 body bytes, 40 in all, and
// several expected sizes further down rest on that. A case that needs a wrong, odd or absent
// length has to spell out its head by hand.
std::string with_length(const std::string &status_line, const std::string &body) {
    return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// Its head tells it apart from the 503 and 202 responses used below by status alone, which is how
// the tests see which response was framed or matched.
std::string ok(const std::string &body) {
    return with_length("HTTP/1.1 200 OK", body);
}
// Sends the body as one single chunk followed by the closing zero chunk. The body must not be
// empty: its size line would then read 0, which already ends the response, and the closing chunk
// after it would be stray bytes at the start of the next one.
std::string chunked(const std::string &body) {
    char size[16];
    // Chunk sizes are written in hex without a prefix. The 76 bytes of good_body become 4c; a
    // decimal 76 would be read as 118 bytes and swallow what follows.
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
           "\r\n0\r\n\r\n";
}
// 76 bytes long, so ok(good_body) is a 39-byte head plus 76, or 115 bytes. Cases that cut it at a
// fixed offset depend on these numbers: an edit to the text moves where the cut at 60 or at 30
// falls.
const std::string good_body =
    R"({"result":[{"card_id":101,"x":1.5,"y":2.5},{"card_id":102,"x":1.5,"y":2.5}]})";

// ---- the byte stream ------------------------------------------------------------------------

struct stream_case {
    // The name generator passed to the suite below turns this into the test's name, so it may hold
    // only letters, digits and underscores and must be unique within its suite, or googletest
    // refuses to register the tests. The same goes for the name in the other case types.
    const char *name;
    std::string bytes;
    std::vector<int> statuses;  // of the heads framed
    // What the stream must say once all the bytes are in and no close has come. It is true for
    // half a head, half a body and a body that runs to the close, and also for a stream whose
    // framing was given up on, as header_over_16_kb expects.
    bool in_response_after;
};

// Googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type. Without it a failure would print the raw bytes of the struct instead of the
// case's name. The overloads for the other case types do the same.
void PrintTo(const stream_case &c, std::ostream *os) {
    *os << c.name;
}

// The prefix at the instantiation makes this suite cases/response_stream_framing. That is why
// plain TESTs under the bare name can stand beside it although they use another fixture class; two
// fixture classes under one full suite name would fail the run.
class response_stream_framing : public ::testing::TestWithParam<stream_case> {};

// A socket may deliver a response in pieces of any size, so framing must depend on the bytes and
// not on the reads. Every case runs three times and must give the same heads and the same end
// state each time.
TEST_P(response_stream_framing, frames_the_same_heads_however_the_bytes_are_cut) {
    const stream_case &c = GetParam();
    // Whole puts several responses into one read. One byte puts a read boundary at every position,
    // inside each CRLF, size line and blank line. Seven gives pieces that hold the end of one
    // element and the start of the next.
    for (std::size_t cut : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
        // A new stream for each cut, because it carries state from read to read and the last run
        // may have ended in the middle of a response.
        response_stream s;
        std::vector<int> statuses;
        // A response can appear twice in the steps: once when its head is framed, with body_known
        // false, and once more when the start of its body is known. Keeping only the first kind
        // gives one status per head. The substr clamps the last piece, so the size need not be a
        // multiple of the cut.
        for (std::size_t i = 0; i < c.bytes.size(); i += cut)
            for (const zebhost::framing_step &step : s.take(std::string_view(c.bytes).substr(i, cut)).steps)
                if (!step.body_known) statuses.push_back(step.head.status);
        EXPECT_EQ(statuses, c.statuses) << "cut " << cut;
        EXPECT_EQ(s.in_response(), c.in_response_after) << "cut " << cut;
    }
}

// Nearly every case puts a second response behind the first, since a body ended at the wrong byte
// shows only in what is framed next. The chunk holding a blank line checks that the chunk's size
// ends it and not the blank line. half_a_body stops at byte 60, after the 39-byte head and 21 of
// 76 body bytes, so its head counts and the response stays open. header_over_16_kb never yields a
// head, even though its blank line does come.
INSTANTIATE_TEST_SUITE_P(
    cases, response_stream_framing,
    ::testing::Values(
        stream_case{"two_answers_with_length",
                    ok(good_body) + with_length("HTTP/1.1 503 Busy", "{}"),
                    {200, 503},
                    false},
        stream_case{"chunked_then_length", chunked(good_body) + ok("{}"), {200, 200}, false},
        stream_case{
            "chunked_with_trailer",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\n{}\r\n0\r\nX-T: 1\r\n\r\n" +
                ok("{}"),
            {200, 200},
            false},
        stream_case{"body_with_crlf_inside_chunk", chunked("{\r\n\r\n}") + ok("{}"), {200, 200}, false},
        stream_case{"no_content_after_204", "HTTP/1.1 204 No Content\r\n\r\n" + ok("{}"), {204, 200}, false},
        stream_case{"half_a_body", ok(good_body).substr(0, 60), {200}, true},
        stream_case{"half_a_head", "HTTP/1.1 200 OK\r\nContent-Le", {}, true},
        stream_case{"body_to_the_close", "HTTP/1.0 200 OK\r\n\r\n" + good_body, {200}, true},
        stream_case{"header_over_16_kb",
                    "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n{}",
                    {},
                    true}),
    [](const auto &info) { return std::string(info.param.name); });

// A stream whose framing is lost cannot find its way back on its own, as nothing marks where the
// next response starts. Only a close does that, so the state has to be reset there for the same
// object to serve the next connection.
TEST(response_stream_framing, a_close_ends_the_lost_stream_and_the_next_connection_frames_again) {
    response_stream s;
    // 20020 bytes without a blank line, past the 16384 bytes a head may have, so the stream gives
    // up inside the head before any response was framed.
    s.take("HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'));
    EXPECT_FALSE(s.close().cut) << "a stream given up on is not a known answer cut short";
    EXPECT_FALSE(s.in_response());
    // The steps are copied out of the result here, so they can be indexed below whatever becomes
    // of the object take() handed back.
    const auto steps = s.take(ok("{}")).steps;
    // An assertion that stops the test, because the next line indexes the first step and would
    // read past the end of an empty list.
    ASSERT_EQ(steps.size(), 2u) << "the head, then its body known";
    EXPECT_EQ(steps[0].head.status, 200);
}

// ---- real header sets, each followed by the next response on the connection ---------------

// The response that follows each header set: framed on its own only when
// the one before it ended where HTTP says.
const std::string next_body = R"({"next":1})";
// Status 202 appears in none of the header sets, so a 202 in the results can only be this
// response. It is 55 bytes long, a 45-byte head and 10 of body, which keeps a short body plus all
// of it under the limit on shown body bytes. next_body must stay defined above it, since globals
// of one file are initialised in the order they appear.
const std::string next_response = with_length("HTTP/1.1 202 Accepted", next_body);

// One chunk with its size line and closing CRLF but no end of the body, so that cases can join
// several chunks or put trailer fields behind them. The data must not be empty: the result would
// be the same bytes as last_chunk and end the body.
std::string chunk(const std::string &data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    // One operand has to be a std::string, since the size is a char array and two arrays or
    // literals cannot be joined with a plus.
    return size + std::string("\r\n") + data + "\r\n";
}
// The size line of 0 and the blank line that ends an empty trailer section. Cases with trailer
// fields write the 0 line themselves, because the fields belong between these two parts.
const std::string last_chunk = "0\r\n\r\n";

// What a body that runs to the close shows: its first bytes, the next
// response's among them.
std::string to_the_close(const std::string &body) {
    // With no usable end, the body takes in whatever follows, so the expected start includes the
    // next response. For a body of {} that is 2 + 55 = 57 bytes, shown whole; a longer one is cut
    // at the limit.
    return (body + next_response).substr(0, zebhost::framing_step::shown_body_bytes);
}

// A head of exactly `bytes` bytes, its blank line included, padded by a field.
std::string head_of_size(std::size_t bytes, const std::string &fields) {
    // The padding field's name and blank are part of the start, so that its size covers everything
    // but the padding and the closing bytes.
    const std::string start = "HTTP/1.1 200 OK\r\n" + fields + "X-Pad: ";
    // The 4 is the CRLF of the padding field and the blank line's CRLF. For 16384 bytes with a
    // Content-Length: 2 field the start is 43 bytes, which leaves 16337 of padding. The size asked
    // for must be at least that of the start plus 4, or the unsigned subtraction wraps and the
    // string constructor throws.
    return start + std::string(bytes - start.size() - 4, 'p') + "\r\n\r\n";
}
// A trailer field line of exactly `bytes` bytes, its CRLF included.
std::string trailer_line(std::size_t bytes) {
    // The 9 is the 7 bytes of the field's name, colon and blank plus the CRLF, so a line of 1024
    // bytes holds 1015 letters. Anything below 9 would wrap.
    return "X-Pad: " + std::string(bytes - 9, 't') + "\r\n";
}

const std::string gzip_bytes = "\x1f\x8b\x08\x00\x00\x00\x00\x00";

// Each case describes one response, with any interim ones before it, and what must be seen of it
// on a connection that carries on with next_response and is then closed.
struct header_set_case {
    const char *name;
    std::string response;  // as the server sends it: interim responses, the head, the body
    // Each response framed from it: its status and the start of its body.
    std::vector<std::pair<int, std::string>> framed;
    // false: its body runs to the close and takes in the next response's bytes.
    bool next_framed;
    // Being ended by the close is not the same as being cut by it. A body without a length is
    // complete when the connection closes, so this stays false; it is true only where a length or
    // chunk size promised more bytes than came.
    bool cut = false;  // the close cuts a response short
};

void PrintTo(const header_set_case &c, std::ostream *os) {
    *os << c.name;
}

class header_set : public ::testing::TestWithParam<header_set_case> {};

// Where a response ends can be seen only in where the next one starts. So each header set is
// followed by the same known response, which must either be framed on its own or vanish into the
// body or the lost stream before it.
TEST_P(header_set, frames_its_response_and_the_next_one_on_the_connection) {
    const header_set_case &c = GetParam();
    const std::string bytes = c.response + next_response;
    std::vector<std::pair<int, std::string>> want = c.framed;
    // When the response ends where its head says, the next one adds its own status and its whole
    // 10-byte body to what is expected. Otherwise its bytes must show up in no head at all.
    if (c.next_framed) want.emplace_back(202, next_body);
    std::vector<int> want_heads;
    // The expected heads come from the same list as the bodies. Every framed response must
    // therefore give its head once and its body start once, in the same order, and a head whose
    // body start never becomes known fails the case.
    for (const auto &[status, body] : want) want_heads.push_back(status);
    for (std::size_t cut : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
        response_stream s;
        std::vector<int> heads;
        std::vector<std::pair<int, std::string>> known;
        // Sorts the steps of one read, or of the close, into the two lists. It captures by
        // reference because the lists belong to the current cut and grow over many calls.
        const auto note = [&](const zebhost::stream_facts &f) {
            for (const zebhost::framing_step &step : f.steps)
                if (step.body_known)
                    known.emplace_back(step.head.status, step.body_start);
                else
                    heads.push_back(step.head.status);
        };
        for (std::size_t i = 0; i < bytes.size(); i += cut)
            note(s.take(std::string_view(bytes).substr(i, cut)));
        // The close can bring steps of its own: a body that runs to the close and is shorter than
        // the shown limit has its start known only now, so these steps have to be noted as well
        // before comparing.
        const zebhost::stream_facts &end = s.close();
        const bool was_cut = end.cut;
        note(end);
        EXPECT_EQ(heads, want_heads) << "cut " << cut;
        EXPECT_EQ(known, want) << "cut " << cut;
        EXPECT_EQ(was_cut, c.cut) << "cut " << cut;
    }
}

// Limits come in pairs one byte or digit apart. A length of 18 digits counts, so the close cuts
// the body it promised; one of 19 digits is no length, so the body simply ends with the close.
// Chunk sizes split the same way at 15 and 16 hex digits, except that 16 lose the framing. The
// 1024 bytes of a size or trailer line include its CRLF: 2; plus 1020 letters plus 2 is taken,
// 1021 letters are not. When the framing is lost after a head, the body start is still reported,
// with what had come of it.
INSTANTIATE_TEST_SUITE_P(
    cases, header_set,
    ::testing::Values(
        // Lengths
        header_set_case{
            "a_content_length_frames_the_body",
            "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: " +
                std::to_string(good_body.size()) + "\r\n\r\n" + good_body,
            {{200, good_body}},
            true},
        header_set_case{"a_content_length_in_lower_case_frames_the_same",
                        "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}",
                        {{200, "{}"}},
                        true},
        header_set_case{"a_content_length_in_capitals_frames_the_same",
                        "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\n{}",
                        {{200, "{}"}},
                        true},
        header_set_case{"a_content_length_with_blanks_around_its_value_frames_the_same",
                        "HTTP/1.1 200 OK\r\nContent-Length: \t 2 \t\r\n\r\n{}",
                        {{200, "{}"}},
                        true},
        header_set_case{"a_content_length_of_0_ends_the_response_at_its_head",
                        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                        {{200, ""}},
                        true},
        header_set_case{"a_content_length_that_is_no_number_leaves_the_body_to_the_close",
                        "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n{}",
                        {{200, to_the_close("{}")}},
                        false},
        header_set_case{"a_content_length_of_18_digits_waits_for_its_body",
                        "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n{}",
                        {{200, to_the_close("{}")}},
                        false,
                        true},
        header_set_case{"a_content_length_of_19_digits_is_no_length_and_the_body_runs_to_the_close",
                        "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n{}",
                        {{200, to_the_close("{}")}},
                        false},
        header_set_case{"http_1_0_without_a_length_runs_to_the_close",
                        "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n{}",
                        {{200, to_the_close("{}")}},
                        false},
        header_set_case{"a_field_named_x_content_length_is_no_length",
                        "HTTP/1.1 200 OK\r\nX-Content-Length: 2\r\n\r\n{}",
                        {{200, to_the_close("{}")}},
                        false},
        // Transfer codings
        header_set_case{
            "chunked_frames_its_chunks",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(good_body) + last_chunk,
            {{200, good_body}},
            true},
        header_set_case{"chunked_in_capitals_is_chunked",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n" + chunk("{}") + last_chunk,
                        {{200, "{}"}},
                        true},
        header_set_case{
            "gzip_then_chunked_is_chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunk(gzip_bytes) + last_chunk,
            {{200, gzip_bytes}},
            true},
        header_set_case{
            "gzip_then_chunked_without_a_blank_is_chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,chunked\r\n\r\n" + chunk(gzip_bytes) + last_chunk,
            {{200, gzip_bytes}},
            true},
        header_set_case{"codings_over_two_lines_that_end_in_chunked_are_chunked",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunk(gzip_bytes) + last_chunk,
                        {{200, gzip_bytes}},
                        true},
        header_set_case{
            "chunked_then_gzip_runs_to_the_close",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunk(gzip_bytes) + last_chunk,
            {{200, to_the_close(chunk(gzip_bytes) + last_chunk)}},
            false},
        header_set_case{"gzip_alone_runs_to_the_close",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + gzip_bytes,
                        {{200, to_the_close(gzip_bytes)}},
                        false},
        header_set_case{"chunks_decide_over_a_content_length_beside_them",
                        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunk("{}") + last_chunk,
                        {{200, "{}"}},
                        true},
        header_set_case{"chunk_extensions_are_left_out",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;name=value\r\n{\"\r\n"
                        "3 ; a=\"q\" ; b\r\na\":\r\n2\r\n1}\r\n0;last\r\n\r\n",
                        {{200, "{\"a\":1}"}},
                        true},
        header_set_case{"trailer_fields_end_at_their_blank_line",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n" +
                            chunk("{}") + "0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n",
                        {{200, "{}"}},
                        true},
        header_set_case{
            "chunk_sizes_in_hex_of_either_case",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nF\r\n" + std::string(15, 'F') +
                "\r\nf\r\n" + std::string(15, 'f') + "\r\nA\r\n" + std::string(10, 'A') + "\r\n9\r\n" +
                std::string(9, '9') + "\r\n" + last_chunk,
            {{200, std::string(15, 'F') + std::string(15, 'f') + std::string(10, 'A') + std::string(9, '9')}},
            true},
        header_set_case{"a_chunk_size_with_a_g_loses_the_framing",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ng\r\n{}\r\n" + last_chunk,
                        {{200, ""}},
                        false},
        header_set_case{"a_chunk_size_with_a_capital_g_loses_the_framing",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nG\r\n{}\r\n" + last_chunk,
                        {{200, ""}},
                        false},
        header_set_case{"a_chunk_size_of_15_hex_digits_waits_for_its_chunk",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n{}",
                        {{200, to_the_close("{}")}},
                        false,
                        true},
        header_set_case{"a_chunk_size_of_16_hex_digits_loses_the_framing",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n{}",
                        {{200, ""}},
                        false},
        header_set_case{"a_trailer_line_of_1024_bytes_is_taken",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("{}") + "0\r\n" +
                            trailer_line(1024) + "\r\n",
                        {{200, "{}"}},
                        true},
        header_set_case{"a_trailer_line_of_1025_bytes_loses_the_framing",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("{}") + "0\r\n" +
                            trailer_line(1025) + "\r\n",
                        {{200, "{}"}},
                        false},
        header_set_case{"a_chunk_size_line_of_1024_bytes_is_taken",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(1020, 'e') +
                            "\r\n{}\r\n" + last_chunk,
                        {{200, "{}"}},
                        true},
        header_set_case{"a_chunk_size_line_of_1025_bytes_loses_the_framing",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(1021, 'e') +
                            "\r\n{}\r\n" + last_chunk,
                        {{200, ""}},
                        false},
        // Responses without a body
        header_set_case{"a_204_with_a_content_length_reads_no_body",
                        "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
                        {{204, ""}},
                        true},
        header_set_case{"a_203_reads_its_body",
                        "HTTP/1.1 203 Non-Authoritative\r\nContent-Length: 2\r\n\r\n{}",
                        {{203, "{}"}},
                        true},
        header_set_case{"a_205_reads_its_body",
                        "HTTP/1.1 205 Reset Content\r\nContent-Length: 2\r\n\r\n{}",
                        {{205, "{}"}},
                        true},
        header_set_case{"a_304_with_a_content_length_reads_no_body",
                        "HTTP/1.1 304 Not Modified\r\nETag: \"a1\"\r\nContent-Length: " +
                            std::to_string(good_body.size()) + "\r\n\r\n",
                        {{304, ""}},
                        true},
        header_set_case{"a_304_that_says_chunked_reads_no_body",
                        "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
                        {{304, ""}},
                        true},
        header_set_case{"a_303_reads_its_body",
                        "HTTP/1.1 303 See Other\r\nContent-Length: 2\r\n\r\n{}",
                        {{303, "{}"}},
                        true},
        header_set_case{"a_305_reads_its_body",
                        "HTTP/1.1 305 Use Proxy\r\nContent-Length: 2\r\n\r\n{}",
                        {{305, "{}"}},
                        true},
        // Interim responses before the final one
        header_set_case{"a_100_continue_comes_before_the_final_response",
                        "HTTP/1.1 100 Continue\r\n\r\n" + ok(good_body),
                        {{100, ""}, {200, good_body}},
                        true},
        header_set_case{"a_status_of_99_is_no_interim_one_and_reads_its_body",
                        "HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\n{}",
                        {{99, "{}"}},
                        true},
        header_set_case{"a_102_processing_comes_before_the_final_response",
                        "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + ok("{}"),
                        {{102, ""}, {102, ""}, {200, "{}"}},
                        true},
        header_set_case{"a_103_with_link_fields_comes_before_the_final_response",
                        "HTTP/1.1 103 Early Hints\r\nLink: </floor.css>; rel=preload; as=style\r\n"
                        "Link: </floor.js>; rel=preload; as=script\r\n\r\n" +
                            ok("{}"),
                        {{103, ""}, {200, "{}"}},
                        true},
        header_set_case{"an_interim_response_with_a_content_length_reads_no_body",
                        "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n" + ok("{}"),
                        {{100, ""}, {200, "{}"}},
                        true},
        header_set_case{"a_status_of_199_is_interim",
                        "HTTP/1.1 199 Odd\r\n\r\n" + ok("{}"),
                        {{199, ""}, {200, "{}"}},
                        true},
        header_set_case{"a_status_of_200_reads_its_body",
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                        {{200, "{}"}},
                        true},
        // The head's size
        header_set_case{"a_head_of_16384_bytes_is_framed",
                        head_of_size(16384, "Content-Length: 2\r\n") + "{}",
                        {{200, "{}"}},
                        true},
        header_set_case{"a_head_of_16385_bytes_loses_the_framing",
                        head_of_size(16385, "Content-Length: 2\r\n") + "{}",
                        {},
                        false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- what the bytes show of the responses' sizes, and of a stream that is no HTTP -----------

struct size_case {
    // Sizes here are bytes on the wire, so chunk size lines and trailers add to them although the
    // body start leaves them out.
    const char *name;
    std::string bytes;
    uint64_t biggest;  // the largest response, its head and any chunk framing included
    bool cut;          // the close cuts a response short
    // How many bytes of the cut response had come, its head included; 0 where the close cut
    // nothing.
    uint64_t cut_bytes;
};

void PrintTo(const size_case &c, std::ostream *os) {
    *os << c.name;
}

class response_sizes : public ::testing::TestWithParam<size_case> {};

// Checks the sizes against the same three cuts, as a count kept per read instead of per response
// would be right only when everything comes in one piece.
TEST_P(response_sizes, count_every_byte_of_the_largest_and_of_one_the_close_cuts) {
    const size_case &c = GetParam();
    for (std::size_t cut : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
        response_stream s;
        // The maximum over all reads is what has to be the same for each cut; which read reports
        // it is left open. The close adds nothing to it, so a response without an end must be
        // counted as its bytes arrive.
        uint64_t biggest = 0;
        for (std::size_t i = 0; i < c.bytes.size(); i += cut)
            biggest = std::max(biggest, s.take(std::string_view(c.bytes).substr(i, cut)).biggest_response);
        const zebhost::stream_facts &end = s.close();
        EXPECT_EQ(biggest, c.biggest) << "cut " << cut;
        EXPECT_EQ(end.cut, c.cut) << "cut " << cut;
        EXPECT_EQ(end.cut_bytes, c.cut_bytes) << "cut " << cut;
    }
}

// 25 bytes. Put in front of the 40 bytes of ok("{}") it must leave the largest at 40 and not make
// it 65, as an interim response is one of its own.
const std::string continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";

// The largest and the cut response need not be the same one: after a whole response of 115 bytes,
// 30 bytes of a second give 115 and 30. Where the only response is cut at 60 bytes, both are 60. A
// stream that was given up on, or never was HTTP, keeps counting, 20020 and 300 bytes here, but
// the close cuts nothing in it since no response was known to be open.
INSTANTIATE_TEST_SUITE_P(
    cases, response_sizes,
    ::testing::Values(
        size_case{"the_first_of_two_is_the_larger", ok(good_body) + ok("{}"), ok(good_body).size(), false, 0},
        size_case{"the_second_of_two_is_the_larger", ok("{}") + ok(good_body), ok(good_body).size(), false,
                  0},
        size_case{"chunk_sizes_count", chunked(good_body), chunked(good_body).size(), false, 0},
        size_case{"an_interim_response_counts_apart", continue_100 + ok("{}"), ok("{}").size(), false, 0},
        size_case{"a_body_the_close_cuts", ok(good_body).substr(0, 60), 60, true, 60},
        size_case{"a_cut_response_after_a_larger_whole_one", ok(good_body) + ok("{}").substr(0, 30),
                  ok(good_body).size(), true, 30},
        size_case{"a_head_the_close_cuts", "HTTP/1.1 200 OK\r\nContent-Le", 27, true, 27},
        size_case{"a_body_that_runs_to_the_close_is_ended_by_it", "HTTP/1.0 200 OK\r\n\r\n" + good_body,
                  19 + good_body.size(), false, 0},
        size_case{"a_stream_given_up_on_counts_on", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), 20020,
                  false, 0},
        size_case{"bytes_that_are_no_http_count", std::string(300, 'x'), 300, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Pairs the first read of a connection with the text that should be reported for it.
struct not_http_case {
    const char *name;
    std::string bytes;  // the first bytes of a connection, in one read
    std::string shown;  // empty: they may be HTTP
};

void PrintTo(const not_http_case &c, std::ostream *os) {
    *os << c.name;
}

class not_http : public ::testing::TestWithParam<not_http_case> {};

// The whole input goes in as one read on a new stream, since the verdict is about how a connection
// begins.
TEST_P(not_http, shows_the_first_40_bytes_of_a_stream_that_is_no_http) {
    response_stream s;
    EXPECT_EQ(s.take(GetParam().bytes).not_http, GetParam().shown);
}

// Exactly 40 bytes with its CRLF, the most that is shown. The case that adds one byte must
// therefore give back this same text.
const std::string forty = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";

// The verdict falls as soon as a byte departs from the letters HTTP, compared in either case. HTTX
// differs in its fourth byte and is shown, while HTT could still become HTTP with the next read
// and must not be reported yet.
INSTANTIATE_TEST_SUITE_P(cases, not_http,
                         ::testing::Values(not_http_case{"a_line_of_40_bytes_whole", forty, forty},
                                           not_http_case{"the_first_40_of_41_bytes", forty + "x", forty},
                                           not_http_case{"a_tls_alert", "\x15\x03\x01\x00\x02\x02\x46",
                                                         "\x15\x03\x01\x00\x02\x02\x46"},
                                           not_http_case{"a_version_that_is_not_http", "HTTX/1.1 200 OK\r\n",
                                                         "HTTX/1.1 200 OK\r\n"},
                                           not_http_case{"http_in_lower_case_is_http", "http/1.1 200 OK\r\n",
                                                         ""},
                                           not_http_case{"the_start_of_http_may_be_http", "HTT", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// The report is made once so that a long foreign stream does not repeat it with each read. The
// close has to clear that mark, or a second bad connection on the same object would go unnoticed.
TEST(not_http, is_shown_once_a_connection) {
    response_stream s;
    EXPECT_EQ(s.take("SSH-2.0-a\r\n").not_http, "SSH-2.0-a\r\n");
    EXPECT_EQ(s.take("SSH-2.0-b\r\n").not_http, "") << "the same connection said so already";
    s.close();
    EXPECT_EQ(s.take("SSH-2.0-c\r\n").not_http, "SSH-2.0-c\r\n") << "a connection of its own";
}

// ---- when a body's start is known ---------------------------------------------------------

struct body_start_case {
    const char *name;
    std::string bytes;
    // Whether the connection is closed after the bytes. Two cases send the same 4 of 50 promised
    // body bytes with and without it, to show that the start becomes known because of the close
    // and not earlier.
    bool then_close;
    // Each response whose body start became known: its status and those bytes.
    std::vector<std::pair<int, std::string>> known;
    bool cut;  // the close cut a response
};

void PrintTo(const body_start_case &c, std::ostream *os) {
    *os << c.name;
}

class body_start : public ::testing::TestWithParam<body_start_case> {};

// Three events can make a body's start known: enough bytes have come, the response ended, or the
// connection did. Whichever is first must report it, and only once, so the list is compared as a
// whole for each cut.
TEST_P(body_start, is_known_once_its_bytes_came_or_the_response_or_the_connection_ended) {
    const body_start_case &c = GetParam();
    for (std::size_t cut : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
        response_stream s;
        std::vector<std::pair<int, std::string>> known;
        // Heads are passed over here; only the steps that make a body start known are kept, in the
        // order they come.
        const auto note = [&known](const zebhost::stream_facts &f) {
            for (const zebhost::framing_step &step : f.steps)
                if (step.body_known) known.emplace_back(step.head.status, step.body_start);
        };
        for (std::size_t i = 0; i < c.bytes.size(); i += cut)
            note(s.take(std::string_view(c.bytes).substr(i, cut)));
        // Stays false when the case does not close, so such a case must expect false.
        bool was_cut = false;
        if (c.then_close) {
            const zebhost::stream_facts &f = s.close();
            note(f);
            was_cut = f.cut;
            // The cut is given both for the close as a whole and on each step it returns, and the
            // two must agree. A cut head returns no step, so there only the flag of the whole can
            // tell.
            for (const zebhost::framing_step &step : f.steps) EXPECT_EQ(step.cut, f.cut) << "cut " << cut;
        }
        EXPECT_EQ(known, c.known) << "cut " << cut;
        EXPECT_EQ(was_cut, c.cut) << "cut " << cut;
    }
}

// Two letters make the limit visible: the first 120 bytes are all 100 of the first and 20 of the
// second. With a single letter, bytes taken from the wrong place would look the same.
const std::string long_body = std::string(100, 'a') + std::string(100, 'b');

// The long body is sent only up to byte 200 of the response, which is a 42-byte head and 158 of
// its 200 body bytes. Its start is thus known from the 120 bytes alone, with neither an end nor a
// close. Chunked bytes are reported joined: chunks of 3 and 2 bytes give the 5 bytes between the
// size lines. A head cut by the close reports no body start, as there is no status to give it to.
INSTANTIATE_TEST_SUITE_P(
    cases, body_start,
    ::testing::Values(
        body_start_case{"a_short_body_at_its_end",
                        with_length("HTTP/1.1 404 Not Found", "<b>no</b>") + ok("{}"),
                        false,
                        {{404, "<b>no</b>"}, {200, "{}"}},
                        false},
        body_start_case{"a_long_body_at_its_first_120_bytes",
                        with_length("HTTP/1.1 503 Busy", long_body).substr(0, 200),
                        false,
                        {{503, std::string(100, 'a') + std::string(20, 'b')}},
                        false},
        body_start_case{
            "chunk_sizes_left_out",
            "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n<b>\r\n2\r\nno\r\n0\r\n\r\n",
            false,
            {{404, "<b>no"}},
            false},
        body_start_case{"a_length_of_0_at_its_head_and_the_close_cuts_nothing",
                        with_length("HTTP/1.1 200 OK", ""),
                        true,
                        {{200, ""}},
                        false},
        body_start_case{"no_body_after_204", "HTTP/1.1 204 No Content\r\n\r\n", false, {{204, ""}}, false},
        body_start_case{"not_before_the_body_ends_or_the_close",
                        "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n<b>n",
                        false,
                        {},
                        false},
        body_start_case{"the_close_cuts_a_body_short",
                        "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n<b>n",
                        true,
                        {{404, "<b>n"}},
                        true},
        body_start_case{"the_close_ends_a_body_that_runs_to_it",
                        "HTTP/1.0 404 Not Found\r\n\r\n<b>no</b>",
                        true,
                        {{404, "<b>no</b>"}},
                        false},
        body_start_case{"a_cut_head_has_no_body", "HTTP/1.1 404 Not", true, {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- which head an answer the plug-in frames takes ------------------------------------------

struct framed_step {
    // Selects what a step does with its data: bytes are what the connection delivered, close ends
    // the connection and ignores the data, and answer looks up the head for bytes the plug-in
    // framed. The enum and the member share one name, so the values are written as
    // framed_step::bytes and so on.
    enum what { bytes, close, answer } what;
    std::string data;
    int status = 0;  // of the head the answer takes; 0: an empty head
};

struct answer_head_case {
    const char *name;
    // Run in order on one framing, so a step sees the heads left by those before it. Changing
    // their order changes what a case tests.
    std::vector<framed_step> steps;
};

void PrintTo(const answer_head_case &c, std::ostream *os) {
    *os << c.name;
}

class answer_head : public ::testing::TestWithParam<answer_head_case> {};

// The received bytes and the plug-in's answers are two views of one stream that need not be cut
// alike. The test feeds both in a given order and checks which of the framed heads each answer is
// matched with.
TEST_P(answer_head, is_the_one_http_framed_at_the_answers_first_byte) {
    zebhost::answer_framing framing;
    // Counted from 1 and only for the failure message, since one case may ask for several answers.
    int n = 0;
    for (const framed_step &s : GetParam().steps) {
        ++n;
        if (s.what == framed_step::bytes) {
            framing.received(s.data);
        } else if (s.what == framed_step::close) {
            framing.closed();
        } else {
            const zebhost::response_head head = framing.head_of(s.data);
            EXPECT_EQ(head.status, s.status) << "step " << n;
            const std::size_t end = s.data.find("\r\n\r\n");
            // A head that was found spans up to and including the blank line: in ok("{}") that
            // starts at byte 34, so 38. An empty head has 0 header bytes whatever blank line the
            // answer's data may hold.
            EXPECT_EQ(head.header_bytes, s.status == 0 ? 0 : end + 4) << "step " << n;
        }
    }
}

// The counterpart of ok with another status, so that a mix-up between two heads on one connection
// shows in the status.
std::string busy(const std::string &body) {
    return with_length("HTTP/1.1 503 Busy", body);
}
// The plug-in finds no length in it and never frames it.
const std::string lower_case_length = "HTTP/1.1 500 Oops\r\ncontent-length: 2\r\n\r\n{}";

// Heads of statuses 501 on, one response each, then answers of the oldest
// and of the latest: the oldest is found while the heads are no more than
// answer_framing::kept_heads.
std::vector<framed_step> statuses_from_501(int count) {
    // For a count of 8 this builds statuses 501 to 508, each fed as a read of its own, followed by
    // the two lookups.
    std::vector<framed_step> out;
    const int last = 500 + count;
    for (int status = 501; status <= last; ++status)
        out.push_back({framed_step::bytes, with_length("HTTP/1.1 " + std::to_string(status) + " X", "{}")});
    // The expectation follows the constant, so it holds if the limit changes; the case names,
    // which say eight and ninth, would not. The cast keeps both sides of the comparison signed.
    const bool oldest_kept = count <= static_cast<int>(zebhost::answer_framing::kept_heads);
    // The oldest must be asked for first. Matching an answer drops the heads older than it, so
    // asking for the latest before would lose the oldest at any count. A lookup that finds nothing
    // must in turn leave the later heads in place, which the second answer checks.
    out.push_back({framed_step::answer, with_length("HTTP/1.1 501 X", "{}"), oldest_kept ? 501 : 0});
    out.push_back({framed_step::answer, with_length("HTTP/1.1 " + std::to_string(last) + " X", "{}"), last});
    return out;
}

// Answers are matched by their first bytes. One that starts 30 bytes into a response finds no head
// and leaves the kept one for the next answer. One that holds two responses takes the head of the
// first. Once a later response is matched, a skipped earlier one can no longer be found, so heads
// cannot be matched backwards. Two responses with the same bytes cannot be told apart, which does
// no harm as their heads read the same.
INSTANTIATE_TEST_SUITE_P(
    cases, answer_head,
    ::testing::Values(answer_head_case{"each_answer_its_own",
                                       {{framed_step::bytes, ok("{}") + busy("{}")},
                                        {framed_step::answer, ok("{}"), 200},
                                        {framed_step::answer, busy("{}"), 503}}},
                      answer_head_case{"bytes_the_plugin_held_with_the_next_response_take_the_first",
                                       {{framed_step::bytes, ok("{}") + busy("{}")},
                                        {framed_step::answer, ok("{}") + busy("{}"), 200},
                                        {framed_step::answer, busy("{}"), 503}}},
                      answer_head_case{"an_answer_that_starts_mid_response_has_none",
                                       {{framed_step::bytes, ok(good_body)},
                                        {framed_step::answer, ok(good_body).substr(30), 0},
                                        {framed_step::answer, ok(good_body), 200}}},
                      answer_head_case{"a_response_the_plugin_skipped_is_dropped",
                                       {{framed_step::bytes, lower_case_length + ok("{}")},
                                        {framed_step::answer, ok("{}"), 200},
                                        {framed_step::answer, lower_case_length, 0}}},
                      answer_head_case{"a_head_outlives_the_close_for_the_bytes_shown_at_the_reset",
                                       {{framed_step::bytes, busy("{\"a\":1}").substr(0, 50)},
                                        {framed_step::close, ""},
                                        {framed_step::answer, busy("{\"a\":1}").substr(0, 50), 503}}},
                      answer_head_case{"a_head_of_the_same_bytes_reads_the_same",
                                       {{framed_step::bytes, busy("{}") + busy("{}")},
                                        {framed_step::answer, busy("{}") + busy("{}"), 503},
                                        {framed_step::bytes, busy("{}")},
                                        {framed_step::answer, busy("{}"), 503},
                                        {framed_step::answer, busy("{}"), 503}}},
                      answer_head_case{"eight_heads_are_kept", statuses_from_501(8)},
                      answer_head_case{"a_ninth_head_drops_the_oldest", statuses_from_501(9)},
                      answer_head_case{"after_a_skipped_response_the_next_head_is_found",
                                       {{framed_step::bytes, lower_case_length + ok("{}")},
                                        {framed_step::answer, ok("{}"), 200},
                                        {framed_step::bytes, busy("{}")},
                                        {framed_step::answer, busy("{}"), 503}}},
                      answer_head_case{"no_http_no_head",
                                       {{framed_step::bytes, "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
                                        {framed_step::answer, "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Names are matched in any letter case and blanks around a value are dropped, so content-encoding
// with two blanks before gzip and one after it still gives plain gzip. Both readings of the length
// agree on 12 here; length_field below covers where they part.
TEST(response_stream_framing, reads_the_fields_the_plugin_cares_about) {
    const zebhost::response_head h = zebhost::parse_head(
        "HTTP/1.0 404 Not Found\r\ncontent-encoding:  gzip \r\nTRANSFER-ENCODING: chunked\r\n"
        "content-length: 12\r\n\r\n");
    EXPECT_EQ(h.version, "HTTP/1.0");
    EXPECT_EQ(h.status, 404);
    EXPECT_EQ(h.content_encoding, "gzip");
    EXPECT_EQ(h.transfer_encoding, "chunked");
    EXPECT_EQ(h.content_length, 12u);
    EXPECT_EQ(h.length_as_plugin_reads, 12u);
}

// ---- what a head says -----------------------------------------------------------------------

struct head_case {
    const char *name;
    // Each field must bring its own CRLF, because the test adds just one more to form the blank
    // line that ends the head.
    std::string fields;  // after the status line, each with its CRLF
    bool compressed;
    bool chunked;
    // Has a default, so only the cases about the Connection field need to name it.
    bool close = false;  // the server ends the connection after it
    std::string status_line = "HTTP/1.1 200 OK";
};

void PrintTo(const head_case &c, std::ostream *os) {
    *os << c.name;
}

class head_facts : public ::testing::TestWithParam<head_case> {};

// These facts decide how the rest of a response can be read, and each comes from a list of codings
// or options rather than one plain value, so the cases vary the lists.
TEST_P(head_facts, say_whether_the_body_is_compressed_or_chunked_and_the_connection_ends) {
    const head_case &c = GetParam();
    const zebhost::response_head h = zebhost::parse_head(c.status_line + "\r\n" + c.fields + "\r\n");
    EXPECT_EQ(h.compressed(), c.compressed) << h.content_encoding;
    EXPECT_EQ(h.chunked(), c.chunked) << h.transfer_encoding;
    EXPECT_EQ(h.connection_close, c.close);
}

// Any coding other than identity makes a body compressed, wherever it stands in the list. Chunked
// looks at the last coding alone: gzip, chunked is chunked and chunked, gzip is not. A field given
// twice is read as one list in order of its lines, so the same rules hold across two lines. Names
// are compared whole, so x-chunked is not chunked and closed is not close, and in any letter case.
INSTANTIATE_TEST_SUITE_P(
    cases, head_facts,
    ::testing::Values(
        head_case{"nginx_with_gzip_on",
                  "Server: nginx/1.22.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                  "Connection: keep-alive\r\nContent-Encoding: gzip\r\n",
                  true, true},
        head_case{"identity_is_not_compressed", "Content-Encoding: identity\r\nContent-Length: 2\r\n", false,
                  false},
        head_case{"identity_in_capitals_is_not_compressed", "Content-Encoding: IDENTITY\r\n", false, false},
        head_case{"gzip_in_capitals_is_compressed", "Content-Encoding: GZIP\r\n", true, false},
        head_case{"gzip_then_identity_is_compressed", "Content-Encoding: gzip, identity\r\n", true, false},
        head_case{"identity_then_gzip_is_compressed", "Content-Encoding: identity, gzip\r\n", true, false},
        head_case{"brotli_is_compressed", "Content-Encoding: br\r\n", true, false},
        head_case{"identity_twice_is_not_compressed", "Content-Encoding: identity, identity\r\n", false,
                  false},
        head_case{"gzip_then_identity_over_two_lines_is_compressed",
                  "Content-Encoding: gzip\r\nContent-Encoding: identity\r\n", true, false},
        head_case{"an_empty_content_encoding_is_not_compressed", "Content-Encoding: \r\n", false, false},
        head_case{"no_content_encoding_is_not_compressed", "Content-Length: 2\r\n", false, false},
        head_case{"chunked_alone_is_chunked", "Transfer-Encoding: chunked\r\n", false, true},
        head_case{"gzip_then_chunked_is_chunked", "Transfer-Encoding: gzip, chunked\r\n", false, true},
        head_case{"chunked_then_gzip_is_not_chunked", "Transfer-Encoding: chunked, gzip\r\n", false, false},
        head_case{"chunked_over_two_lines_before_gzip_is_not_chunked",
                  "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false, false},
        head_case{"a_coding_whose_name_holds_chunked_is_not_chunked", "Transfer-Encoding: x-chunked\r\n",
                  false, false},
        head_case{"gzip_alone_is_not_chunked", "Transfer-Encoding: gzip\r\n", false, false},
        head_case{"no_transfer_encoding_is_not_chunked", "Content-Length: 2\r\n", false, false},
        head_case{"connection_close", "Connection: close\r\n", false, false, true},
        head_case{"connection_close_in_capitals", "CONNECTION: Close\r\n", false, false, true},
        head_case{"connection_keep_alive_does_not_close", "Connection: keep-alive\r\n", false, false, false},
        head_case{"close_among_the_connection_options", "Connection: keep-alive, close\r\n", false, false,
                  true},
        head_case{"connection_closed_is_no_close", "Connection: closed\r\n", false, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Where a redirect points, as the diagnosis names it.
struct location_case {
    const char *name;
    std::string fields;  // after the status line, each with its CRLF
    std::string location;
};

void PrintTo(const location_case &c, std::ostream *os) {
    *os << c.name;
}

class location_field : public ::testing::TestWithParam<location_case> {};

// The fields come after a 302, but the location is read from the field alone and not checked
// against the status here.
TEST_P(location_field, gives_where_a_redirect_points) {
    const location_case &c = GetParam();
    EXPECT_EQ(zebhost::parse_head("HTTP/1.1 302 Found\r\n" + c.fields + "\r\n").location, c.location);
}

// Only blanks at the ends are trimmed; the value is otherwise kept as sent, with %2F left
// undecoded. Of two fields the first counts, unlike the coding fields, which are joined.
// Content-Location ends in the same word but is another field, so the whole name has to match.
INSTANTIATE_TEST_SUITE_P(
    cases, location_field,
    ::testing::Values(
        location_case{"an_absolute_url", "Location: http://10.0.0.7:8080/a\r\n", "http://10.0.0.7:8080/a"},
        location_case{"spaces_around_it_are_left_out", "Location:   /login?next=%2F  \r\n",
                      "/login?next=%2F"},
        location_case{"in_lower_case", "location: /b\r\n", "/b"},
        location_case{"the_first_of_two_is_taken", "Location: /first\r\nLocation: /second\r\n", "/first"},
        location_case{"content_location_is_no_redirect", "Content-Location: /c\r\n", ""},
        location_case{"none_is_empty", "Content-Length: 0\r\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct status_line_case {
    const char *name;
    std::string status_line;
    std::string version;
    int status;  // 0: none could be read
};

void PrintTo(const status_line_case &c, std::ostream *os) {
    *os << c.name;
}

class status_line : public ::testing::TestWithParam<status_line_case> {};

// The version must come out even when no status can be read, so that a report can still say what
// the server spoke. A length field follows each line, to show that reading stops at the line's end
// and does not take a number from the next.
TEST_P(status_line, gives_the_version_and_the_status) {
    const status_line_case &c = GetParam();
    const zebhost::response_head h = zebhost::parse_head(c.status_line + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.status, c.status);
}

// A status may have three digits at most. 1000 therefore gives 0 and not its first three digits,
// 100, which would pass for an interim response without a body.
INSTANTIATE_TEST_SUITE_P(
    cases, status_line,
    ::testing::Values(status_line_case{"a_status_with_its_reason", "HTTP/1.1 404 Not Found", "HTTP/1.1", 404},
                      status_line_case{"a_status_without_a_reason", "HTTP/1.0 200", "HTTP/1.0", 200},
                      status_line_case{"a_status_of_999_is_read", "HTTP/1.1 999 Odd", "HTTP/1.1", 999},
                      status_line_case{"a_status_of_1000_is_none", "HTTP/1.1 1000 Odd", "HTTP/1.1", 0},
                      status_line_case{"a_status_that_is_no_number_is_none", "HTTP/1.1 OK", "HTTP/1.1", 0},
                      status_line_case{"no_status_at_all", "HTTP/1.1", "HTTP/1.1", 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct length_case {
    const char *name;
    std::string field;  // the length's field line, without its CRLF
    // The length HTTP gives the response; empty when the value is not plain digits, has more than
    // 18 of them, or belongs to another field.
    std::optional<uint64_t> length;
    // What the plug-in would make of the same line. Empty means it found no length at all, while 0
    // means it found the field but no digits where it looks for them.
    std::optional<uint32_t> plugin_reads;
};

void PrintTo(const length_case &c, std::ostream *os) {
    *os << c.name;
}

class length_field : public ::testing::TestWithParam<length_case> {};

// The two readings are checked side by side because they may differ, and a difference means the
// plug-in waits for another number of bytes than the server sends.
TEST_P(length_field, gives_the_length_and_the_one_the_plugin_reads) {
    const length_case &c = GetParam();
    const zebhost::response_head h = zebhost::parse_head("HTTP/1.1 200 OK\r\n" + c.field + "\r\n\r\n");
    EXPECT_EQ(h.content_length, c.length);
    EXPECT_EQ(h.length_as_plugin_reads, c.plugin_reads);
}

// The plug-in's reading starts one character after the colon. Without a blank that skips the 3 of
// 350 and leaves 50; with two blanks it lands on the second one and gives 0. It keeps 32 bits, so
// 999999999999999999 becomes 2808348671, its remainder by 2 to the power of 32. It needs the colon
// right behind the name but not the name at the line's start, so X-Content-Length gives it 350,
// while a blank before the colon gives it none.
INSTANTIATE_TEST_SUITE_P(
    cases, length_field,
    ::testing::Values(
        length_case{"with_one_blank", "Content-Length: 350", 350, 350},
        length_case{"without_a_blank", "Content-Length:350", 350, 50},
        length_case{"with_two_blanks", "Content-Length:  350", 350, 0},
        length_case{"in_lower_case", "content-length: 350", 350, 350},
        length_case{"with_a_blank_before_the_colon", "Content-Length : 350", 350, std::nullopt},
        length_case{"of_18_digits", "Content-Length: 999999999999999999", 999999999999999999u, 2808348671u},
        length_case{"of_19_digits_is_none", "Content-Length: 1000000000000000000", std::nullopt, 2808348672u},
        length_case{"with_a_sign_is_none", "Content-Length: +350", std::nullopt, 0},
        length_case{"empty_is_none", "Content-Length: ", std::nullopt, 0},
        length_case{"a_field_of_another_name_is_none_though_the_plugin_reads_it", "X-Content-Length: 350",
                    std::nullopt, 350}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the body of a whole response ------------------------------------------------------------

struct body_case {
    const char *name;
    // Has to contain a blank line, or the test stops before it reads a body.
    std::string response;
    std::string body;
};

void PrintTo(const body_case &c, std::ostream *os) {
    *os << c.name;
}

class response_body : public ::testing::TestWithParam<body_case> {};

// Unlike the stream tests, this works on a response already held as one string, so the body is
// whatever lies behind the head, cut or joined as the head says.
TEST_P(response_body, is_read_as_http_frames_it) {
    const body_case &c = GetParam();
    const std::size_t end = c.response.find("\r\n\r\n");
    // Has to stop the test: without a blank line the position is the largest size value, and
    // adding 4 would wrap to 3 and parse three bytes as a head.
    ASSERT_NE(end, std::string::npos);
    const zebhost::response_head head = zebhost::parse_head(std::string_view(c.response).substr(0, end + 4));
    // Room for a body that does not lie in one piece in the response, such as joined chunks. It is
    // declared outside the call so that it lives through the comparison.
    std::string scratch;
    EXPECT_EQ(zebhost::body_of(c.response, head, &scratch), c.body);
}

// Bytes past the length are left out, and a body shorter than its length gives what is there.
// Chunks of 2, 3 and 2 bytes join to {"a":1}. If any chunk is malformed or cut short, the body
// comes back exactly as it came, size lines included, and not as the part that could be joined, so
// a reader can see what was wrong with it.
INSTANTIATE_TEST_SUITE_P(
    cases, response_body,
    ::testing::Values(
        body_case{"cut_to_its_length", ok("{}") + "HTTP/1.1 200", "{}"},
        body_case{"shorter_than_its_length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{}", "{}"},
        body_case{"joined_from_its_chunks",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{\"\r\n3;x=1\r\na\":\r\n"
                  "2\r\n1}\r\n0\r\n\r\n",
                  "{\"a\":1}"},
        body_case{
            "joined_from_its_chunks_beside_a_content_length",
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
            "{}"},
        body_case{"joined_from_chunks_of_one_byte",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n", "{}"},
        body_case{"a_chunk_without_its_crlf_as_it_came",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n",
                  "2\r\n{}XX0\r\n\r\n"},
        body_case{"a_chunk_cut_short_as_it_came",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{}", "9\r\n{}"},
        body_case{"chunks_not_well_formed_as_they_came",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}", "zz\r\n{}"},
        body_case{"no_length_runs_to_the_end", "HTTP/1.0 200 OK\r\n\r\n{\"a\":1}", "{\"a\":1}"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- what the record reads from the bytes ---------------------------------------------------

struct count_case {
    const char *name;
    std::string bytes;
    uint32_t cards;
};

void PrintTo(const count_case &c, std::ostream *os) {
    *os << c.name;
}

class card_count : public ::testing::TestWithParam<count_case> {};

// The count runs over raw bytes, headers and all, without parsing JSON, so it also gives a number
// for an answer that was cut or is not valid.
TEST_P(card_count, counts_the_card_id_members_of_the_bytes) {
    EXPECT_EQ(zebhost::count_cards(GetParam().bytes), GetParam().cards);
}

// What counts is the name with both quotes, in any letter case; a colon is not needed. So
// my_card_id and card_idx give nothing, and a name cut off before its closing quote is not
// counted. The last case has an underscore as its very first piece and another as its very last
// byte, so that comparing backwards or forwards from either would leave the data.
INSTANTIATE_TEST_SUITE_P(
    answers, card_count,
    ::testing::Values(count_case{"nothing", "", 0}, count_case{"a_key_alone", R"("card_id")", 1},
                      count_case{"keys_in_any_letter_case", R"({"CARD_ID":1,"Card_Id":2})", 2},
                      count_case{"behind_the_headers",
                                 "HTTP/1.1 200 OK\r\nX_y: 1\r\n\r\n"
                                 R"({"result":[{"card_id":1},{"card_id":2}]})",
                                 2},
                      count_case{"other_ids_and_longer_names",
                                 R"({"floor_id":1,"card_idx":2,"my_card_id":3})", 0},
                      count_case{"no_opening_quote", R"(card_id":1)", 0},
                      count_case{"cut_at_the_end", R"({"card_id":1},{"card_i)", 1},
                      count_case{"underscores_at_both_ends", "_id\"x\"card_", 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct number_case {
    const char *name;
    std::string body;
    // The writes as the plug-in made them: card, axis, value.
    std::vector<zebhost::point_write> writes;
    // One entry for each write, in the same order: false where the written value does not come
    // from a JSON number. A written 0 is thereby told apart from a member that merely became 0.
    std::vector<bool> from_number;
    std::vector<std::string> members;  // member_kind_name of each
    std::vector<std::string> skipped;  // "card: x kind, y kind" of each card the plug-in skipped
};

void PrintTo(const number_case &c, std::ostream *os) {
    *os << c.name;
}

// Axis 1 is x and axis 2 is y in the cases below. The last value starts the write out as one made
// from a number, so a case that expects false proves that the body was read, and the case with a
// broken body expects it unchanged.
zebhost::point_write write_of(int32_t card, int32_t axis, float value) {
    return zebhost::point_write{0, 0, card, axis, value, true};
}

class values_from_numbers : public ::testing::TestWithParam<number_case> {};

// The writes alone cannot say whether a 0 was sent or stands for a string or null. The test gives
// the record the writes, lets mark_members read the body, and then checks the kinds it noted for
// the writes and for the cards that got none.
TEST_P(values_from_numbers, a_written_0_is_a_number_only_where_the_member_was_one) {
    const number_case &c = GetParam();
    zebhost::answer_record r;
    r.points = c.writes;
    // Card 999 is in none of the bodies. It must be gone from every result, also when the body is
    // no JSON, so the list has to be emptied before reading and not only when reading succeeds.
    r.skipped.push_back(
        {999, zebhost::member_kind::missing, zebhost::member_kind::missing});  // of an earlier answer
    zebhost::member_scratch scratch;
    zebhost::mark_members(r, c.body, scratch);
    std::vector<bool> got;
    std::vector<std::string> members, skipped;
    for (const zebhost::point_write &p : r.points) {
        got.push_back(p.from_number);
        members.push_back(zebhost::member_kind_name(p.member));
    }
    // Builds the text the cases compare with, for instance 5: x a number, y missing. The order
    // follows the elements of the body.
    for (const zebhost::card_kinds &k : r.skipped)
        skipped.push_back(std::to_string(k.id) + ": x " + zebhost::member_kind_name(k.x) + ", y " +
                          zebhost::member_kind_name(k.y));
    EXPECT_EQ(got, c.from_number);
    EXPECT_EQ(members, c.members);
    EXPECT_EQ(skipped, c.skipped);
    // The summary must be true exactly when no single write is false, so the expectation is
    // derived from the list and cannot contradict it.
    EXPECT_EQ(r.all_from_numbers(),
              std::find(c.from_number.begin(), c.from_number.end(), false) == c.from_number.end());
}

// Writes are paired with the body's elements in order, not by card alone: with card 5 twice, the
// second run of writes belongs to its second element, whose x is a string. An element that lacks x
// or y made no writes, so it goes to the skipped list and the pairing moves on. That is why the
// single write for card 5 beside an element without y is marked as a list, from the element after
// it. Null is present and does write 0. An element without a card_id is not listed at all.
INSTANTIATE_TEST_SUITE_P(
    answers, values_from_numbers,
    ::testing::Values(number_case{"strings_for_x_and_y",
                                  R"({"result":[{"card_id":101,"x":"38.17","y":"2"}]})",
                                  {write_of(101, 1, 0), write_of(101, 2, 0)},
                                  {false, false},
                                  {"a string", "a string"},
                                  {}},
                      number_case{"a_real_0_and_a_null",
                                  R"({"result":[{"card_id":101,"x":0,"y":null}]})",
                                  {write_of(101, 1, 0), write_of(101, 2, 0)},
                                  {true, false},
                                  {"a number", "null"},
                                  {}},
                      number_case{"members_named_in_other_case_first_match_counts",
                                  R"({"result":[{"card_id":7,"X":true,"x":1,"Y":0}]})",
                                  {write_of(7, 1, 0), write_of(7, 2, 0)},
                                  {false, true},
                                  {"a boolean", "a number"},
                                  {}},
                      number_case{"the_same_card_twice_each_run_its_own_element",
                                  R"({"result":[{"card_id":5,"x":0,"y":1},{"card_id":6,"x":1,"y":1},)"
                                  R"({"card_id":5,"x":"a","y":1}]})",
                                  {write_of(5, 1, 0), write_of(6, 1, 1), write_of(5, 1, 0)},
                                  {true, true, false},
                                  {"a number", "a number", "a string"},
                                  {}},
                      number_case{"elements_that_are_no_cards_are_skipped",
                                  R"({"result":[7,{"card_id":5,"x":1},{"card_id":5,"x":[],"y":2}]})",
                                  {write_of(5, 1, 0)},
                                  {false},
                                  {"a list"},
                                  {"5: x a number, y missing"}},
                      number_case{"a_missing_member_writes_nothing_a_null_one_writes_0",
                                  R"({"result":[{"card_id":101,"y":2},{"card_id":102,"x":null,"y":3},)"
                                  R"({"card_id":103,"x":"1"},{"card_id":104},{"x":1,"y":1}]})",
                                  {write_of(102, 1, 0), write_of(102, 2, 3)},
                                  {false, true},
                                  {"null", "a number"},
                                  {"101: x missing, y a number", "103: x a string, y missing",
                                   "104: x missing, y missing"}},
                      number_case{"a_body_that_is_no_json_leaves_them",
                                  "{\"result\":[",
                                  {write_of(5, 1, 0)},
                                  {true},
                                  {"a number"},
                                  {}}),
    [](const auto &info) { return std::string(info.param.name); });

struct question_case {
    const char *name;
    std::vector<zebhost::point_write> writes;
    uint32_t cards;         // "card_id" members in the body
    uint32_t mapped_cards;  // cards the channel maps
    // Whether the body has to be parsed to explain the writes. False spares the parsing when the
    // counts already show that nothing can be hidden.
    bool read;
};

void PrintTo(const question_case &c, std::ostream *os) {
    *os << c.name;
}

class members_in_question : public ::testing::TestWithParam<question_case> {};

// The record is filled by hand with just the writes and the card count, the parts that vary
// between cases, so no answer bytes are involved in the decision.
TEST_P(members_in_question, the_body_is_read_only_where_a_write_or_its_lack_may_hide_something) {
    const question_case &c = GetParam();
    zebhost::answer_record r;
    r.points = c.writes;
    r.cards = c.cards;
    EXPECT_EQ(zebhost::members_in_question(r, c.mapped_cards), c.read);
}

// The cases agree with one rule: read if a 0 was written, or if fewer distinct cards were written
// than the smaller of the two counts. One written, 2 in the body and 2 mapped gives 1 < 2, so
// read; with 1 in the body it is 1 < 1, so not. Two writes for card 5 are one card, enough for 1
// mapped among 40. With nothing mapped no write was due, so 3 cards without writes are no
// question.
INSTANTIATE_TEST_SUITE_P(
    answers, members_in_question,
    ::testing::Values(
        question_case{
            "every_mapped_card_written_from_values", {write_of(5, 1, 2.5f), write_of(6, 1, 1)}, 2, 2, false},
        question_case{"a_0_written", {write_of(5, 1, 0), write_of(6, 1, 1)}, 2, 2, true},
        question_case{"a_mapped_card_without_writes_and_a_card_more", {write_of(5, 1, 1)}, 2, 2, true},
        question_case{"a_mapped_card_absent_from_the_body", {write_of(5, 1, 1)}, 1, 2, false},
        question_case{
            "unmapped_cards_beside_every_mapped_one", {write_of(5, 1, 1), write_of(5, 2, 1)}, 40, 1, false},
        question_case{"nothing_written_cards_came", {}, 3, 1, true},
        question_case{"nothing_mapped", {}, 3, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
