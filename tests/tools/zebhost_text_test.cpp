// How zebhost shows the plug-in's bytes: GBK as UTF-8 with undecodable bytes
// escaped, control bytes escaped in log text, traffic as printable ASCII.
#include <gtest/gtest.h>

#include <string>

#include "tools/zebhost/text.hpp"

namespace {

struct text_case {
    const char *name;
    std::string (*convert)(std::string_view);
    std::string in;
    std::string out;
};

class zebhost_text : public ::testing::TestWithParam<text_case> {};

TEST_P(zebhost_text, shows_the_bytes_as_expected) {
    EXPECT_EQ(GetParam().convert(GetParam().in), GetParam().out);
}

using zebhost::escape_bytes;
using zebhost::escape_controls;
using zebhost::gbk_to_utf8;

INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_text,
    ::testing::Values(
        // GBK into UTF-8.
        text_case{"gbk_ascii_unchanged", gbk_to_utf8, "chanNo=1, reason: close.", "chanNo=1, reason: close."},
        text_case{"gbk_caption", gbk_to_utf8, "\xbd\xd3\xca\xd5\xca\xfd\xbe\xdd" /* 接收数据 */, "接收数据"},
        text_case{"gbk_full_width_colon", gbk_to_utf8,
                  "UWB\xbf\xa8\xca\xfd\xc1\xbf\xa3\xba"
                  "3" /* UWB卡数量：3 */,
                  "UWB卡数量：3"},
        text_case{"gbk_invalid_byte_shown_and_decoding_goes_on", gbk_to_utf8,
                  "\xff"
                  "a\xc9\xe8\xb1\xb8" /* 0xff, a, 设备 */,
                  "\\xffa设备"},
        text_case{"gbk_character_cut_short_at_the_end", gbk_to_utf8, "ok\xc9", "ok\\xc9"},
        // Log text: controls escaped, UTF-8 kept.
        text_case{"log_line_breaks", escape_controls, "a\r\nb\tc", "a\\r\\nb\\tc"},
        text_case{"log_other_controls", escape_controls, std::string("x\x01\x7f\0y", 5), "x\\x01\\x7f\\x00y"},
        text_case{"log_utf8_kept", escape_controls, "设备 \\ ok", "设备 \\ ok"},
        // Traffic: printable ASCII only.
        text_case{"traffic_http_head", escape_bytes, "HTTP/1.1 200 OK\r\n\r\n{}",
                  "HTTP/1.1 200 OK\\r\\n\\r\\n{}"},
        text_case{"traffic_high_bytes", escape_bytes, "\xbd\xd3~", "\\xbd\\xd3~"},
        text_case{"traffic_backslash_doubled", escape_bytes, "a\\b", "a\\\\b"},
        text_case{"traffic_nul_and_delete", escape_bytes, std::string("\0\x7f", 2), "\\x00\\x7f"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
