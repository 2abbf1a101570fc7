// The instance's lifetime through the entry points the host calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/plugin_fixture.hpp"

namespace {

using uwb_test::plugin_fixture;
using uwb_test::signed_name;

class entry_points : public plugin_fixture {};

// Holds for n equal to 0 as well; the caller must see to it that n bytes are readable from the
// pointer.
bool all_zero(const uint8_t *bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

TEST_F(entry_points, new_handle_holds_version_identities_and_zero_host_bytes) {
    // The clock is set before create() so that last_rx_sec below can be told from a field merely
    // left at zero.
    host.clock().set_sec(1234567);
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(handle->task, task.object());
    EXPECT_EQ(handle->device, device.number_address());
    EXPECT_EQ(handle->channel, channel.object());
    // Nine characters and their terminator fill bytes 0 to 9, so the check for trailing zeros
    // starts at offset 10.
    EXPECT_STREQ(handle->version, "3.2.6.1.4");
    // The version field keeps zeros behind its terminator.
    EXPECT_TRUE(all_zero(reinterpret_cast<const uint8_t *>(handle->version) + 10, UWB_VERSION_SIZE - 10));
    EXPECT_EQ(handle->link_up, 0);
    EXPECT_EQ(handle->last_rx_sec, 1234567u);
    EXPECT_TRUE(all_zero(handle->host_a, sizeof handle->host_a));
    EXPECT_TRUE(all_zero(handle->host_b, sizeof handle->host_b));
    EXPECT_TRUE(all_zero(handle->host_c, sizeof handle->host_c));

    ASSERT_NE(handle->state, nullptr);
    EXPECT_EQ(state().handle, handle);
    EXPECT_EQ(state().task_id, uwb_test::task_id);
    EXPECT_EQ(state().chan_no, uwb_test::chan_no);
    EXPECT_EQ(state().dev_no, uwb_test::dev_no);
    EXPECT_EQ(state().rx_len, 0);
    EXPECT_EQ(state().awaiting_reply, 0);
    EXPECT_EQ(state().tx_msec, 0u);
}

// The handle keeps the address of the device number, while the state holds the number itself.
// Changing the number behind that address must therefore leave dev_no as it was at creation.
TEST_F(entry_points, identities_are_copied_once_at_creation) {
    create();
    *device.number_address() = 99;
    EXPECT_EQ(state().dev_no, uwb_test::dev_no);
}

// Each call leaves out one argument and passes the others valid, so the null result can be put
// down to that argument.
TEST_F(entry_points, missing_device_or_channel_gives_no_instance) {
    EXPECT_EQ(zeb_protocol_create(task.object(), nullptr, channel.object()), nullptr);
    EXPECT_EQ(zeb_protocol_create(task.object(), device.number_address(), nullptr), nullptr);
    // Nothing was read from the host: no attributes were asked for.
    EXPECT_TRUE(task.attr_read_log().empty());
    EXPECT_TRUE(host.logs().empty());
}

TEST_F(entry_points, null_handles_are_ignored) {
    zeb_protocol_reset(nullptr, 0);
    zeb_protocol_free(nullptr);
    protocol_free(nullptr);
    set_commstate(nullptr);
    EXPECT_TRUE(host.logs().empty());
}

// Value-initialisation leaves the state pointer null. The result 1 is also what a closed pass
// returns; the count of open calls tells the two apart, since here the channel is not even asked
// to open.
TEST_F(entry_points, loop_without_state_reports_not_run) {
    protocol_handle bare{};
    bare.channel = channel.object();
    EXPECT_EQ(zeb_protocol_loop(&bare), 1);
    EXPECT_EQ(wire.open_calls(), 0);
}

// A communication state set on the task and the value the status point must then receive: 1 gives
// 0, and the other states tried (0, 2 and -1) give 1.
struct comm_case {
    int comm_state;
    int32_t status_value;
};

// GoogleTest allows just letters, digits and underscores in a parameter's name, so a state such as
// -1 cannot go in with its minus sign.
std::string row_name(const comm_case &c) {
    return signed_name(c.comm_state) + "_gives_" + std::to_string(c.status_value);
}

void PrintTo(const comm_case &c, std::ostream *os) {
    *os << row_name(c);
}

class comm_state_mirror : public plugin_fixture, public ::testing::WithParamInterface<comm_case> {};

TEST_P(comm_state_mirror, status_point_is_written_on_open_and_closed_passes) {
    // The point and the attribute naming its number must be in place before create(), which binds
    // comm_state_yx.
    zeb::yx_point &status = host.add_yx(device, 4);
    task.set_attr(0, "CommStateYxNo", 4);
    task.set_comm_state(GetParam().comm_state);
    create();
    ASSERT_EQ(state().comm_state_yx, reinterpret_cast<zeb_yx *>(&status));

    // Keeps the channel closed after the first pass has asked for it to open, so that set_open()
    // alone decides when the open pass comes.
    wire.set_opens_on_request(false);
    EXPECT_EQ(pass(), 1);  // closed
    wire.set_open(true);
    EXPECT_EQ(pass(), 0);  // open
    // One write for each pass: the value is written again on the second pass although it has not
    // changed.
    ASSERT_EQ(status.writes.size(), 2u);
    for (const auto &w : status.writes) EXPECT_EQ(w.value, GetParam().status_value);
}

INSTANTIATE_TEST_SUITE_P(states, comm_state_mirror,
                         ::testing::Values(comm_case{1, 0}, comm_case{0, 1}, comm_case{2, 1},
                                           comm_case{-1, 1}),
                         [](const auto &info) { return row_name(info.param); });

TEST_F(entry_points, without_bound_status_point_nothing_is_mirrored) {
    zeb::yx_point &status = host.add_yx(device, 4);
    create();  // CommStateYxNo defaults to -1
    pass();
    EXPECT_TRUE(status.writes.empty());
}

TEST_F(entry_points, closed_channel_pass_asks_to_open_and_does_nothing_else) {
    create();
    // Both flags are raised and bytes are left waiting, so that the pass has something to clear
    // and something it must not read.
    state().awaiting_reply = 1;
    handle->link_up = 1;
    wire.push("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(wire.open_calls(), 1);
    EXPECT_EQ(wire.read_calls(), 0);
    EXPECT_TRUE(wire.sent().empty());
    EXPECT_TRUE(host.monitor().empty());
    EXPECT_EQ(state().awaiting_reply, 0);
    EXPECT_EQ(handle->link_up, 0);
    EXPECT_EQ(state().rx_len, 0);
}

TEST_F(entry_points, every_closed_pass_asks_to_open_again) {
    // If a request took effect, the following passes would find the channel open and have no
    // reason to ask again.
    wire.set_opens_on_request(false);
    create();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(), 1);
    EXPECT_EQ(wire.open_calls(), 3);
}

TEST_F(entry_points, open_channel_pass_runs_both_halves) {
    wire.set_open(true);
    task.set_attr(0, "SendPeriod", 0);
    create();
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(wire.open_calls(), 0);
    EXPECT_EQ(wire.read_calls(), 1);
}

TEST_F(entry_points, each_half_starts_with_an_empty_monitor_label) {
    wire.set_open(true);
    create();  // the send period of 300 s keeps the sending half from setting a caption
    // Planted after create(), so it is the pass that must have cleared it.
    std::strcpy(state().monitor_label, "left over");
    pass();
    EXPECT_STREQ(state().monitor_label, "");
}

struct reset_case {
    int32_t reason;
    const char *line;  // expected info line after the prefix, or null
    bool empties;      // reason 0: the connection is gone, and so are its bytes
};

void PrintTo(const reset_case &c, std::ostream *os) {
    *os << signed_name(c.reason);
}

class reset_reasons : public plugin_fixture, public ::testing::WithParamInterface<reset_case> {};

TEST_P(reset_reasons, reset_clears_flags_and_logs_its_reason_and_only_a_close_drops_the_bytes) {
    host.clock().set_sec(100);
    create();
    state().awaiting_reply = 1;
    handle->link_up = 1;
    // Ten characters copied without a terminator; rx_len alone says how many bytes are held, so
    // the two must agree.
    std::memcpy(state().rx_buf, "HTTP/1.1 2", 10);
    state().rx_len = 10;
    // Distinct marker values: a reset must leave both times alone, whatever its reason, while
    // last_rx_sec moves from 100 to the new clock value of 200.
    state().tx_msec = 4444;
    state().rx_start_msec = 5555;
    const point_map_entry *map_before = state().map;
    // Drops whatever create() logged, so that the lines counted below come from the reset.
    host.clear_history();
    host.clock().set_sec(200);

    zeb_protocol_reset(handle, GetParam().reason);

    EXPECT_EQ(handle->link_up, 0);
    EXPECT_EQ(state().awaiting_reply, 0);
    EXPECT_EQ(handle->last_rx_sec, 200u);
    if (GetParam().empties) {
        EXPECT_EQ(state().rx_len, 0);
        // The bytes themselves must be wiped, not just the length set to 0. The string is built
        // with an explicit count because a literal of zeros would end at its first one.
        EXPECT_EQ(std::memcmp(state().rx_buf, std::string(10, '\0').data(), 10), 0);
    } else {
        EXPECT_EQ(state().rx_len, 10);
        EXPECT_EQ(std::memcmp(state().rx_buf, "HTTP/1.1 2", 10), 0);
    }
    EXPECT_EQ(state().tx_msec, 4444u);
    EXPECT_EQ(state().rx_start_msec, 5555u);
    EXPECT_EQ(state().map, map_before);

    auto info = lines(ZEB_LOG_INFO);
    if (GetParam().line) {
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0], prefix() + GetParam().line);
    } else {
        EXPECT_TRUE(info.empty());
    }
}

// Reason 0 is the one case that empties the buffer, and reason 2 logs no info line. The other
// values, -1 included, share the timeout wording, whose space before the full stop is part of the
// text compared.
INSTANTIATE_TEST_SUITE_P(reasons, reset_reasons,
                         ::testing::Values(reset_case{0, ", protocol reset, reason: close.", true},
                                           reset_case{2, nullptr, false},
                                           reset_case{1, ", protocol reset, reason:timeout .", false},
                                           reset_case{3, ", protocol reset, reason:timeout .", false},
                                           reset_case{-1, ", protocol reset, reason:timeout .", false}),
                         [](const auto &info) { return signed_name(info.param.reason); });

TEST_F(entry_points, reset_for_reason_2_rereads_the_attributes_and_logs_them) {
    create();
    // Changed after creation, so the configuration still holds the old period until the reset
    // reads the attributes again.
    task.set_attr(1, "SendPeriod", 42);
    host.clear_history();
    zeb_protocol_reset(handle, 2);
    EXPECT_EQ(state().config.send_period, 42);
    EXPECT_EQ(lines(ZEB_LOG_DEBUG).size(), 4u);
}

TEST_F(entry_points, other_reasons_leave_the_configuration) {
    create();
    task.set_attr(1, "SendPeriod", 42);
    zeb_protocol_reset(handle, 0);
    zeb_protocol_reset(handle, 1);
    // 300 is the default taken at creation, when SendPeriod was not yet set; the 42 set later must
    // not show after either reset.
    EXPECT_EQ(state().config.send_period, 300);
}

}  // namespace
