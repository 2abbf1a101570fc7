// Defaults, the task's attributes over them, and the re-read on reset.
#include <gtest/gtest.h>

#include <string>

#include "support/plugin_fixture.hpp"

namespace {

using uwb_test::plugin_fixture;
using uwb_test::signed_name;

// The device word 设备 in GBK, as the configuration lines carry it.
const std::string device_word = "\xc9\xe8\xb1\xb8";

// Checks configuration from both sides: the values stored in the state, and the debug lines that
// report them. The expected lines are spelled out here, so a change of wording or order in the
// plug-in fails these tests.
class channel_config_test : public plugin_fixture {
protected:
    // Keeps the order of logging, so comparing the result with expected_lines checks the number,
    // order and full text of the lines at once.
    std::vector<std::string> config_lines() const {
        std::vector<std::string> out;
        for (const auto &l : lines(ZEB_LOG_DEBUG))
            if (l.find(",config,") != std::string::npos) out.push_back(l);
        return out;
    }
    static std::string line(const std::string &what) {
        return prefix() + ", httpclient_UWB_m,config," + device_word + "(" +
               std::to_string(uwb_test::dev_no) + ")," + what;
    }
    // The order of the lines is part of the expectation. The first two values are in milliseconds,
    // the period is in seconds and the point number has no unit.
    std::vector<std::string> expected_lines(int interval, int wait, int period, int yx_no) const {
        return {line("SendInterval = " + std::to_string(interval) + " ms"),
                line("MsgWaitTimeout = " + std::to_string(wait) + " ms"),
                line("SendPeriod = " + std::to_string(period) + " s"),
                line("CommStateYxNo = " + std::to_string(yx_no))};
    }
};

TEST_F(channel_config_test, task_without_attributes_runs_on_the_defaults) {
    create();
    const channel_config &c = state().config;
    EXPECT_EQ(c.send_period, 300);
    EXPECT_EQ(c.msg_wait_timeout, 1000);
    EXPECT_EQ(c.send_interval, 1000);
    EXPECT_EQ(c.comm_state_yx_no, -1);
    // The default address goes only into the request's host; the configured host stays empty until
    // an attribute supplies one.
    EXPECT_STREQ(c.host, "");
    EXPECT_STREQ(state().http.host, "127.0.0.1:80");
    EXPECT_STREQ(state().http.user_agent, "crul/7.35.0");
    EXPECT_STREQ(state().http.http_version, "HTTP/1.1");
    EXPECT_EQ(state().comm_state_yx, nullptr);
    EXPECT_EQ(config_lines(), expected_lines(1000, 1000, 300, -1));
    EXPECT_EQ(host.logs().size(), 4u);  // nothing else is logged at creation
}

// Zero and negative values are stored as given, not corrected. Both mean something in a pass: a
// period of 0 skips the wait between requests, and a message wait of 0 or less counts as elapsed
// at once.
TEST_F(channel_config_test, attributes_override_defaults_and_show_in_the_lines) {
    task.set_attr(0, "SendInterval", 50);
    task.set_attr(3, "MsgWaitTimeout", -5);
    task.set_attr(4, "SendPeriod", 0);
    create();
    EXPECT_EQ(state().config.send_interval, 50);
    EXPECT_EQ(state().config.msg_wait_timeout, -5);
    EXPECT_EQ(state().config.send_period, 0);
    EXPECT_EQ(config_lines(), expected_lines(50, -5, 0, -1));
}

// Two attributes of the same name are both applied in index order, so the 20 at index 7 replaces
// the 10 at index 2.
TEST_F(channel_config_test, higher_index_overrides_lower) {
    task.set_attr(2, "SendPeriod", 10);
    task.set_attr(7, "SendPeriod", 20);
    create();
    EXPECT_EQ(state().config.send_period, 20);
}

// Covers letter case, a leading blank and a trailing blank. "Host" with a capital fails as well,
// because the name looked for is "host".
TEST_F(channel_config_test, names_must_match_exactly) {
    task.set_attr(0, "sendperiod", 5);
    task.set_attr(1, "SENDPERIOD", 6);
    task.set_attr(2, " SendPeriod", 7);
    task.set_attr(3, "SendPeriod ", 8);
    task.set_attr_text(4, "Host", "10.0.0.1:90");
    create();
    EXPECT_EQ(state().config.send_period, 300);
    EXPECT_STREQ(state().http.host, "127.0.0.1:80");
}

TEST_F(channel_config_test, only_indices_0_to_10_are_read) {
    create();
    // Exactly one read per index also shows that creation goes through the attributes once, not
    // once per setting.
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(task.attr_reads(i), 1) << "index " << i;
    for (int index : task.attr_read_log()) EXPECT_LE(index, 10);
}

// The number as the attribute holds it, and what is left after storing it in 16 signed bits.
struct yx_no_case {
    int32_t value;
    int16_t stored;
};

std::string row_name(const yx_no_case &c) {
    return "value_" + signed_name(c.value);
}

void PrintTo(const yx_no_case &c, std::ostream *os) {
    *os << row_name(c);
}

class comm_state_yx_no : public plugin_fixture, public ::testing::WithParamInterface<yx_no_case> {};

TEST_P(comm_state_yx_no, keeps_the_low_16_bits_signed) {
    zeb::yx_point &point = host.add_yx(device, 4464);
    zeb::yx_point &zero = host.add_yx(device, 0);
    task.set_attr(5, "CommStateYxNo", GetParam().value);
    create();
    EXPECT_EQ(state().config.comm_state_yx_no, GetParam().stored);
    zeb_yx *expected = GetParam().stored == 4464 ? reinterpret_cast<zeb_yx *>(&point)
                       : GetParam().stored == 0  ? reinterpret_cast<zeb_yx *>(&zero)
                                                 : nullptr;
    EXPECT_EQ(state().comm_state_yx, expected);
    const std::string last = lines(ZEB_LOG_DEBUG).back();
    EXPECT_NE(last.find("CommStateYxNo = " + std::to_string(GetParam().stored)), std::string::npos) << last;
}

INSTANTIATE_TEST_SUITE_P(values, comm_state_yx_no,
                         ::testing::Values(yx_no_case{65535, -1}, yx_no_case{65536, 0},
                                           yx_no_case{70000, 4464}, yx_no_case{4464, 4464},
                                           yx_no_case{32767, 32767}, yx_no_case{32768, -32768},
                                           yx_no_case{9, 9}, yx_no_case{0, 0}, yx_no_case{-1, -1}),
                         [](const auto &info) { return row_name(info.param); });

// The number is kept even though no point carries it; only the binding stays null.
TEST_F(channel_config_test, missing_status_point_binds_nothing) {
    task.set_attr(0, "CommStateYxNo", 8);
    create();
    EXPECT_EQ(state().config.comm_state_yx_no, 8);
    EXPECT_EQ(state().comm_state_yx, nullptr);
}

// The length of the text given, and how much of it must survive.
struct host_case {
    std::size_t length;
    std::size_t kept;
};

std::string row_name(const host_case &c) {
    return "length_" + std::to_string(c.length);
}

void PrintTo(const host_case &c, std::ostream *os) {
    *os << row_name(c);
}

class host_attribute : public plugin_fixture, public ::testing::WithParamInterface<host_case> {};

TEST_P(host_attribute, host_text_is_kept_up_to_63_characters) {
    std::string text;
    for (std::size_t i = 0; i < GetParam().length; ++i) text += static_cast<char>('a' + i % 26);
    task.set_attr_text(6, "host", text);
    create();
    const std::string kept = text.substr(0, GetParam().kept);
    EXPECT_EQ(std::string(state().config.host), kept);
    EXPECT_EQ(std::string(state().http.host), GetParam().kept ? kept : "127.0.0.1:80");
    if (kept.size() > 1) {  // the host text never reaches the log; one letter stands anywhere
        for (const auto &l : host.logs()) EXPECT_EQ(l.text.find(kept), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(lengths, host_attribute,
                         ::testing::Values(host_case{63, 63}, host_case{64, 63}, host_case{70, 63},
                                           host_case{0, 0}, host_case{1, 1}, host_case{17, 17}),
                         [](const auto &info) { return row_name(info.param); });

// The attribute without text stands at the higher index, so it would win if it counted as a value;
// the address from index 0 must survive it.
TEST_F(channel_config_test, host_without_text_changes_nothing) {
    task.set_attr_text(0, "host", "10.1.2.3:8080");
    task.set_attr_null_text(1, "host");
    create();
    EXPECT_STREQ(state().config.host, "10.1.2.3:8080");
    EXPECT_STREQ(state().http.host, "10.1.2.3:8080");
}

// Reason 2 runs init_config without init_default_config, so a setting whose attribute is gone
// keeps its last value instead of returning to 300 seconds or the default address.
TEST_F(channel_config_test, reread_keeps_values_whose_attribute_disappeared) {
    task.set_attr(0, "SendPeriod", 10);
    task.set_attr_text(1, "host", "10.1.2.3:8080");
    create();
    task.clear_attrs();
    // Drops the lines logged at creation, so that config_lines below sees only those of the
    // re-read.
    host.clear_history();
    zeb_protocol_reset(handle, 2);
    EXPECT_EQ(state().config.send_period, 10);
    EXPECT_STREQ(state().http.host, "10.1.2.3:8080");
    EXPECT_EQ(config_lines(), expected_lines(1000, 1000, 10, -1));
}

// The stored number and the binding part ways here: the number becomes -1, while the point found
// earlier stays bound and goes on being written.
TEST_F(channel_config_test, reread_with_negative_number_keeps_the_bound_status_point) {
    zeb::yx_point &point = host.add_yx(device, 5);
    task.set_attr(0, "CommStateYxNo", 5);
    create();
    task.set_attr(0, "CommStateYxNo", -1);
    host.clear_history();
    zeb_protocol_reset(handle, 2);
    EXPECT_EQ(state().config.comm_state_yx_no, -1);
    EXPECT_EQ(config_lines().back(), expected_lines(1000, 1000, 300, -1).back());
    // Each pass of the loop writes the communication state once, before it looks at the channel,
    // so two passes make two writes.
    pass();
    pass();
    EXPECT_EQ(point.writes.size(), 2u);
}

// Both points exist, so the test tells a binding that moved to number 6 from one that stayed at 5.
TEST_F(channel_config_test, reread_binds_a_new_status_point) {
    host.add_yx(device, 5);
    zeb::yx_point &other = host.add_yx(device, 6);
    task.set_attr(0, "CommStateYxNo", 5);
    create();
    task.set_attr(0, "CommStateYxNo", 6);
    zeb_protocol_reset(handle, 2);
    EXPECT_EQ(state().comm_state_yx, reinterpret_cast<zeb_yx *>(&other));
}

// The HTTP version and user agent are fixed texts. Both spellings of the agent's name are tried,
// so that neither can slip in as a setting.
TEST_F(channel_config_test, request_texts_ignore_attributes) {
    task.set_attr_text(0, "http_version", "HTTP/1.0");
    task.set_attr_text(1, "user_agent", "x");
    task.set_attr_text(2, "UserAgent", "x");
    create();
    EXPECT_STREQ(state().http.http_version, "HTTP/1.1");
    EXPECT_STREQ(state().http.user_agent, "crul/7.35.0");
}

// No instance is created, so a line in the log could only come from these two calls; they must
// return before logging or touching the state.
TEST_F(channel_config_test, null_state_is_ignored) {
    init_default_config(nullptr);
    init_config(nullptr);
    EXPECT_TRUE(host.logs().empty());
}

}  // namespace
