// How zebhost shows the plug-in's bytes: GBK as UTF-8 with undecodable bytes
// escaped, control bytes escaped in log text, traffic as printable ASCII;
// outside texts in messages as one bounded line; configuration texts in GBK.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tools/zebhost/text/text.hpp"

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

std::string shown(std::string_view text) {
    return zebhost::shown_text(text);
}
std::string shown_in_10(std::string_view text) {
    return zebhost::shown_text(text, 10);
}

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
        text_case{"traffic_nul_and_delete", escape_bytes, std::string("\0\x7f", 2), "\\x00\\x7f"},
        // Outside texts in messages: one line, nothing a terminal acts on.
        text_case{"shown_forged_line_and_screen_clear", shown, "abc\nzebhost: forged line\x1b[2J",
                  "abc\\nzebhost: forged line\\x1b[2J"},
        text_case{"shown_utf8_kept", shown, "定位1 ok", "定位1 ok"},
        text_case{"shown_c1_control_as_its_bytes", shown,
                  "a\xc2\x9b"
                  "2Jb" /* U+009B CSI */,
                  "a\\xc2\\x9b2Jb"},
        text_case{"shown_bytes_that_are_no_utf8", shown, "a\xff\xc3(\xed\xa0\x80" /* lone surrogate */,
                  "a\\xff\\xc3(\\xed\\xa0\\x80"},
        text_case{"shown_backslash_doubled", shown, "C:\\n", "C:\\\\n"},
        text_case{"shown_cut_with_an_ellipsis", shown_in_10, "0123456789abc", "0123456789…"},
        text_case{"shown_of_the_bound_not_cut", shown_in_10, "0123456789", "0123456789"},
        text_case{"shown_cut_never_inside_an_escape", shown_in_10, "012345678\n9", "012345678…"},
        text_case{"shown_cut_never_inside_a_character", shown_in_10, "012345678定", "012345678…"}),
    [](const auto &info) { return std::string(info.param.name); });

struct gbk_case {
    const char *name;
    std::string utf8;
    bool held;
    std::string gbk;
};

class zebhost_to_gbk : public ::testing::TestWithParam<gbk_case> {};

TEST_P(zebhost_to_gbk, converts_what_gbk_holds_and_refuses_the_rest) {
    const gbk_case &c = GetParam();
    std::string gbk = "untouched";
    EXPECT_EQ(zebhost::utf8_to_gbk(c.utf8, &gbk), c.held);
    EXPECT_EQ(gbk, c.held ? c.gbk : "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_to_gbk,
    ::testing::Values(gbk_case{"ascii", "SendPeriod", true, "SendPeriod"},
                      gbk_case{"task_name", "定位1", true,
                               "\xb6\xa8\xce\xbb"
                               "1"},
                      gbk_case{"caption", "接收数据", true, "\xbd\xd3\xca\xd5\xca\xfd\xbe\xdd"},
                      gbk_case{"empty", "", true, ""},
                      // What GBK lacks, though GB18030 has it: the converter is GBK proper.
                      gbk_case{"emoji", "uwb\xf0\x9f\x98\x80" /* U+1F600 */, false, ""},
                      gbk_case{"cjk_extension_b", "\xf0\xa0\x80\x80" /* U+20000 */, false, ""},
                      gbk_case{"latin_n_with_grave", "\xc7\xb9" /* U+01F9 */, false, ""},
                      gbk_case{"no_utf8", "a\xff", false, ""},
                      gbk_case{"character_cut_short", "\xe5\xae", false, ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- times ----------------------------------------------------------------------------------

struct zone_case {
    const char *tz;
    timespec at;
    const char *text;
};

class zebhost_iso_time : public ::testing::TestWithParam<zone_case> {
protected:
    void SetUp() override {
        const char *old = std::getenv("TZ");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", GetParam().tz, 1);
        tzset();
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST_P(zebhost_iso_time, is_rfc_3339_with_milliseconds_and_the_offset_in_both_forms) {
    char buf[zebhost::iso8601_room];
    EXPECT_EQ(zebhost::iso8601_time(GetParam().at, buf), GetParam().text);
    EXPECT_EQ(zebhost::iso8601_time(GetParam().at), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    cases, zebhost_iso_time,
    ::testing::Values(zone_case{"UTC0", {1, 250'000'000}, "1970-01-01T00:00:01.250+00:00"},
                      // Milliseconds are cut, not rounded up into the next second.
                      zone_case{"UTC0", {59, 999'999'999}, "1970-01-01T00:00:59.999+00:00"},
                      zone_case{"CST-8", {1714564800, 7'000'000}, "2024-05-01T20:00:00.007+08:00"},
                      zone_case{"NST+3:30", {0, 0}, "1969-12-31T20:30:00.000-03:30"},
                      zone_case{"NPT-5:45", {1798761599, 0}, "2027-01-01T05:44:59.000+05:45"}));

}  // namespace
