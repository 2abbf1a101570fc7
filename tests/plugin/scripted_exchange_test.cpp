// One instance doing its whole job on a scripted channel: request out,
// response in, card positions in the telemetry points.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/plugin_fixture.hpp"

namespace {

using uwb_test::plugin_fixture;

// Plays a plugin instance's whole poll: a pass sends the request, an HTTP answer is pushed into
// the scripted channel in slices, and later passes read and parse it until card positions land in
// telemetry points. SetUp puts the points and attributes in place before a test calls create(),
// because the instance builds its map and configuration from them. The parameterised class reuses
// that setup and sends the same two cards with different chunking, header case and read sizes.
// Time moves by hand, so the send period and the reply window depend on the tests' own clock
// steps.
class scripted_exchange : public plugin_fixture {
protected:
    void SetUp() override {
        // The last three arguments are application number, card and axis. Axis 1 takes x and axis
        // 2 takes y, so card 101 feeds points 10 and 11 and card 102 feeds 12 and 13.
        host.add_yc(device, 1, 10, 101, 1);
        host.add_yc(device, 2, 11, 101, 2);
        host.add_yc(device, 3, 12, 102, 1);
        host.add_yc(device, 4, 13, 102, 2);
        status = &host.add_yx(device, 1);
        task.set_attr(0, "SendPeriod", 1);
        task.set_attr(1, "CommStateYxNo", 1);
        task.set_attr_text(2, "host", "127.0.0.1:18080");
        // The period is 1 s and the last send time starts at 0, so 1000 - 0 >= 1000 makes the
        // first request due as soon as the channel is open.
        host.clock().set_msec(1000);
    }
    zeb::yx_point *status = nullptr;
};

TEST_F(scripted_exchange, chunked_answer_reaches_the_points_with_one_timestamp) {
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(pass(), 1);  // closed: the first pass opens the channel
    EXPECT_EQ(pass(), 0);
    ASSERT_EQ(wire.writes().size(), 1u);
    EXPECT_NE(wire.writes()[0].find("\r\nHost: 127.0.0.1:18080\r\n"), std::string::npos);

    const std::string json =
        R"({"result":[{"card_id":101,"x":12.25,"y":-3.5,"battery":80},{"card_id":102,"x":0.5,"y":7}]})";
    const std::string size_line = [&] {
        char hex[16];
        // The JSON is 90 bytes, so the first chunk holds 70 and announces 46 in hex; the last 20
        // bytes follow under the fixed size 14, also hex.
        std::snprintf(hex, sizeof hex, "%zx", json.size() - 20);
        return std::string(hex);
    }();
    // Two chunks, split across reads at awkward places.
    const std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line + "\r\n" +
                            json.substr(0, json.size() - 20) + "\r\n14\r\n" + json.substr(json.size() - 20) +
                            "\r\n0\r\n\r\n";
    // The 154 bytes take 12 passes and 120 ms. Slices of 13 cut through the header and the chunks,
    // and no point may be written from a partial body.
    for (std::size_t at = 0; at < raw.size(); at += 13) {
        host.clock().advance(10);
        wire.push(raw.substr(at, 13));
        pass();
    }

    ASSERT_EQ(host.yc_writes().size(), 4u);
    const float expected[] = {12.25f, -3.5f, 0.5f, 7.0f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(host.yc_writes()[i].appno, 10 + i);
        EXPECT_EQ(host.yc_writes()[i].value, expected[i]);
        EXPECT_EQ(host.yc_writes()[i].ts.sec, host.yc_writes()[0].ts.sec);
        EXPECT_EQ(host.yc_writes()[i].ts.usec, host.yc_writes()[0].ts.usec);
    }
    EXPECT_EQ(handle->link_up, 1);
    EXPECT_EQ(state().awaiting_reply, 0);
    EXPECT_EQ(state().rx_len, 0);
    EXPECT_EQ(status->value, 0);  // the task reports a normal communication state
    // A normal exchange logs only the card count.
    ASSERT_EQ(host.logs().size(), 5u);
    // The literal is split before the 2 because a hex escape takes in every hex digit that follows
    // it: joined up, the last escape would swallow the 2.
    EXPECT_NE(host.logs().back().text.find("\xbf\xa8\xca\xfd\xc1\xbf\xa3\xba"
                                           "2"),
              std::string::npos);

    // The next request waits for the send period.
    pass();
    EXPECT_EQ(wire.writes().size(), 1u);
    // The request left at 1000 and the slices brought the clock to 1120; another 1000 ms gives
    // 2120, past the due time of 2000.
    host.clock().advance(1000);
    pass();
    EXPECT_EQ(wire.writes().size(), 2u);
}

TEST_F(scripted_exchange, answers_with_content_length_update_the_points_each_time) {
    create();
    wire.set_open(true);
    // Each round sends on its first pass and takes the answer on its second. The full period added
    // at the end makes the next request due, so requests leave at 1000, 2000 and 3000 ms.
    for (int round = 0; round < 3; ++round) {
        pass();
        const std::string json = R"({"result":[{"card_id":101,"x":)" + std::to_string(round) + R"(,"y":1}]})";
        wire.push("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(json.size()) + "\r\n\r\n" + json);
        pass();
        host.clock().advance(1000);
    }
    EXPECT_EQ(wire.writes().size(), 3u);
    auto *x = host.find_yc(uwb_test::task_id, 10);
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->writes.size(), 3u);
    EXPECT_EQ(x->writes[2].value, 2.0f);
}

// ---- answers as servers that speak HTTP/1.1 correctly send them ----

// `pieces` chunked one piece a chunk, behind a header that says so.
std::string chunked_answer(const std::vector<std::string> &pieces) {
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string &piece : pieces) {
        char size[16];
        // Sizes are upper-case hex here: the 30-byte line of card 101 gets 1E. A piece must not be
        // empty, since a size of 0 marks the end of the body.
        std::snprintf(size, sizeof size, "%zX", piece.size());
        raw += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return raw + "0\r\n\r\n";
}

// The JSON of cards 101 and 102 at (1, 2) and (3, 4), one line each, CR LF line ends.
const std::vector<std::string> card_lines = {"{\"result\":[\r\n", "{\"card_id\":101,\"x\":1,\"y\":2},\r\n",
                                             "{\"card_id\":102,\"x\":3,\"y\":4}\r\n", "]}\r\n"};
const std::string indented =
    "{\r\n  \"result\": [\r\n    {\r\n      \"card_id\": 101,\r\n      \"x\": 1,\r\n      \"y\": 2\r\n    "
    "},\r\n"
    "    {\r\n      \"card_id\": 102,\r\n      \"x\": 3,\r\n      \"y\": 4\r\n    }\r\n  ]\r\n}\r\n";

std::string joined(const std::vector<std::string> &pieces) {
    std::string all;
    for (const std::string &piece : pieces) all += piece;
    return all;
}

std::vector<std::string> pieces_of(const std::string &text, std::size_t size) {
    std::vector<std::string> pieces;
    // The last piece may be shorter: the 159 bytes of indented JSON give nine pieces of 16 and one
    // of 15. The size must not be 0, or the loop would not advance.
    for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
    return pieces;
}

struct site_answer {
    const char *name;
    std::string raw;
    std::size_t read_bytes;  // the answer arrives in reads of this many bytes
};

void PrintTo(const site_answer &a, std::ostream *os) {
    *os << a.name;
}

class site_answers : public scripted_exchange, public ::testing::WithParamInterface<site_answer> {};

TEST_P(site_answers, write_every_card) {
    const site_answer &a = GetParam();
    create();
    wire.set_open(true);
    pass();
    ASSERT_EQ(wire.writes().size(), 1u);
    for (std::size_t at = 0; at < a.raw.size(); at += a.read_bytes) {
        // The slowest case, 270 bytes in reads of 5, needs 54 passes and 540 ms, so the answer is
        // whole before the 2000 ms reply window can close.
        host.clock().advance(10);
        wire.push(a.raw.substr(at, a.read_bytes));
        pass();
    }
    // The exact count also catches an answer delivered twice, and the ASSERT keeps the loop below
    // from indexing past the end.
    ASSERT_EQ(host.yc_writes().size(), 4u) << "every card's x and y";
    const float expected[] = {1, 2, 3, 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(host.yc_writes()[i].appno, 10 + i);
        EXPECT_EQ(host.yc_writes()[i].value, expected[i]);
    }
    EXPECT_EQ(lines(ZEB_LOG_ERROR), std::vector<std::string>{});
    EXPECT_EQ(lines(ZEB_LOG_WARN), std::vector<std::string>{});
    EXPECT_EQ(state().awaiting_reply, 0);
    EXPECT_EQ(state().rx_len, 0);
}

INSTANTIATE_TEST_SUITE_P(
    over_http_1_1, site_answers,
    ::testing::Values(
        site_answer{"one_card_per_line_a_chunk_each_at_once", chunked_answer(card_lines), 4096},
        // A line's CR LF and the chunk's make a blank line at the end of each
        // chunk: the answer is not taken before its last chunk.
        site_answer{"one_card_per_line_a_chunk_each_in_reads_of_7", chunked_answer(card_lines), 7},
        site_answer{"one_card_per_line_in_one_chunk", chunked_answer({joined(card_lines)}), 4096},
        site_answer{"indented_json_in_chunks_of_16", chunked_answer(pieces_of(indented, 16)), 4096},
        site_answer{"indented_json_in_chunks_of_16_in_reads_of_5", chunked_answer(pieces_of(indented, 16)),
                    5},
        site_answer{
            "lower_case_content_length",
            "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(indented.size()) + "\r\n\r\n" + indented,
            4096},
        site_answer{"upper_case_content_length_in_reads_of_9",
                    "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(joined(card_lines).size()) +
                        "\r\n\r\n" + joined(card_lines),
                    9}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
