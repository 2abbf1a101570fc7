// What the stand-in platform passes on and keeps of the plug-in's log lines,
// monitor messages and writes, and what it leaves undone when nobody looks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/zebmdi.h"
#include "host/zebsys.h"
#include "platform/zeb_platform.hpp"

namespace {

class observation : public ::testing::Test {
protected:
    zeb::platform host;
    zeb::task &task = host.add_task(7, "uwb1");
    zeb::device &device = host.add_device(3, task);
    zeb::channel &channel = host.add_scripted_channel(5);
};

// %n stores the count of bytes formatted so far: it shows whether a line
// went through the formatter at all.
struct level_case {
    const char *name;
    int min_level;
    int line_level;
    bool formatted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; a failing case is then printed by name instead of as raw bytes.
void PrintTo(const level_case &c, std::ostream *os) {
    *os << c.name;
}

class log_level_filter : public observation, public ::testing::WithParamInterface<level_case> {};

// Any level other than debug, info or warn goes out as an error line.
void log_at(int level, const char *fmt, int *count) {
    switch (level) {
        case ZEB_LOG_DEBUG:
            zeb_log_debug(fmt, count);
            break;
        case ZEB_LOG_INFO:
            zeb_log_info(fmt, count);
            break;
        case ZEB_LOG_WARN:
            zeb_log_warn(fmt, count);
            break;
        default:
            zeb_log_error(fmt, count);
    }
}

// The count starts at -1, a value %n cannot store. "abc%n" sets it to 3 if the formatter ran, so
// an untouched -1 proves the line was dropped before formatting, not merely left out of the log.
TEST_P(log_level_filter, a_line_below_the_minimum_is_neither_formatted_nor_passed_on) {
    const level_case &c = GetParam();
    host.set_min_log_level(c.min_level);
    int seen = 0;
    host.on_log = [&](const zeb::log_line &) { ++seen; };
    int count = -1;
    log_at(c.line_level, "abc%n", &count);
    if (c.formatted) {
        EXPECT_EQ(count, 3);
        ASSERT_EQ(host.logs().size(), 1u);
        EXPECT_EQ(host.logs()[0].text, "abc");
        EXPECT_EQ(host.logs()[0].level, c.line_level);
        EXPECT_EQ(seen, 1);
    } else {
        EXPECT_EQ(count, -1) << "the line was formatted";
        EXPECT_TRUE(host.logs().empty());
        EXPECT_EQ(seen, 0);
    }
}

// Covers lines below, at and above the minimum: a line at exactly the minimum is kept. The names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    levels, log_level_filter,
    ::testing::Values(level_case{"debug_kept_by_default", ZEB_LOG_DEBUG, ZEB_LOG_DEBUG, true},
                      level_case{"debug_under_info", ZEB_LOG_INFO, ZEB_LOG_DEBUG, false},
                      level_case{"info_at_info", ZEB_LOG_INFO, ZEB_LOG_INFO, true},
                      level_case{"warn_under_error", ZEB_LOG_ERROR, ZEB_LOG_WARN, false},
                      level_case{"error_at_error", ZEB_LOG_ERROR, ZEB_LOG_ERROR, true},
                      level_case{"error_over_debug", ZEB_LOG_DEBUG, ZEB_LOG_ERROR, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(observation, the_view_callback_sees_the_plugins_own_bytes_and_the_copy_equals_them) {
    const char caption[] = "cap";
    const char bytes[] = "a\0b";  // a payload may hold NUL bytes
    std::vector<zeb::monitor_view> views;
    std::vector<zeb::monitor_message> copies;
    host.on_monitor_view = [&](const zeb::monitor_view &v) { views.push_back(v); };
    host.on_monitor = [&](const zeb::monitor_message &m) { copies.push_back(m); };
    // The length is 3 although the array holds 4 bytes: the literal's own terminator is not part
    // of the payload.
    zeb_msg_put_rx(channel.object(), caption, bytes, 3);
    // With no channel object the message is still reported, under channel number -1 and with empty
    // views.
    zeb_msg_put_tx(nullptr, nullptr, nullptr, 0);

    ASSERT_EQ(views.size(), 2u);
    // Compares addresses, not contents. The stored views can be read here only because both arrays
    // live until the test ends.
    EXPECT_EQ(views[0].payload.data(), bytes) << "the view must not be a copy";
    EXPECT_EQ(views[0].caption.data(), caption);
    EXPECT_EQ(views[0].dir, zeb::direction::rx);
    EXPECT_EQ(views[0].channel_no, 5);
    EXPECT_EQ(views[1].dir, zeb::direction::tx);
    EXPECT_EQ(views[1].channel_no, -1);
    EXPECT_TRUE(views[1].caption.empty());
    EXPECT_TRUE(views[1].payload.empty());

    ASSERT_EQ(copies.size(), 2u);
    ASSERT_EQ(host.monitor().size(), 2u);
    // as_const gives both pointers the same const type, which the braced list needs to deduce its
    // element type.
    for (const zeb::monitor_message *kept : {&std::as_const(copies[0]), &host.monitor()[0]}) {
        // Without the explicit length the expected string would end at the NUL and be just "a".
        EXPECT_EQ(kept->payload, std::string("a\0b", 3));
        EXPECT_EQ(kept->caption, "cap");
        EXPECT_EQ(kept->channel_no, 5);
    }
}

// The callback reads the value from the point itself, so a callback fired before the store would
// record the old value. Writing y before x shows that events follow the order of writes, not of
// registration.
TEST_F(observation, the_write_callback_sees_each_write_after_the_point_took_it) {
    zeb::yc_point &x = host.add_yc(device, 1, 10, 101, 1);
    zeb::yc_point &y = host.add_yc(device, 2, 11, 101, 2);
    std::vector<std::pair<const zeb::yc_point *, float>> seen;
    host.on_yc_write = [&](const zeb::yc_point &p) { seen.emplace_back(&p, p.last.value); };
    const zeb_timestamp ts{1, 2};
    // 7 is the fixture's task and 11 the number y was added with, so this lookup must find y.
    zeb_yc_set_float(zeb_yc_by_task_appno(7, 11), 2.5f, 0, &ts);
    zeb_yc_set_float(zeb_yc_by_task_appno(7, 10), -1.0f, 0, &ts);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, &y);
    EXPECT_EQ(seen[0].second, 2.5f);
    EXPECT_EQ(seen[1].first, &x);
    EXPECT_EQ(seen[1].second, -1.0f);
}

// The real clock's millisecond counter starts where it is told, not at the
// machine's uptime, and runs at the monotonic clock's pace from there.
namespace clocks {

struct clock_start_case {
    const char *name;
    uint32_t start_ms;
};

void PrintTo(const clock_start_case &c, std::ostream *os) {
    *os << c.name;
}

class real_clock_start : public ::testing::TestWithParam<clock_start_case> {};

TEST_P(real_clock_start, counts_from_its_start_at_the_monotonic_pace) {
    using steady = std::chrono::steady_clock;
    const steady::time_point before = steady::now();
    zeb::real_clock c(GetParam().start_ms);
    const uint32_t first = c.msec();
    // Both readings of the steady clock enclose the counter's start and first read, so the counter
    // cannot have advanced further. The extra 1 makes up for the cast, which cuts off a part of a
    // millisecond.
    const auto bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - before).count() + 1;
    // Unsigned subtraction keeps the difference right across the wrap: from a start of 4294967290,
    // a counter that reads 2 has advanced 8.
    EXPECT_LE(static_cast<uint32_t>(first - GetParam().start_ms), static_cast<uint32_t>(bound));
    // It moves on, wrapping at 2^32 as the host's counter does.
    const steady::time_point deadline = steady::now() + std::chrono::seconds(10);
    // The deadline ends the loop if the counter stands still, and the check below then fails
    // instead of the test hanging.
    while (static_cast<uint32_t>(c.msec() - GetParam().start_ms) < 20 && steady::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(static_cast<uint32_t>(c.msec() - GetParam().start_ms), 20u);
}

// The last start wraps after 6 ms, well within the 20 ms waited for.
INSTANTIATE_TEST_SUITE_P(starts, real_clock_start,
                         ::testing::Values(clock_start_case{"as_just_after_boot", 0},
                                           clock_start_case{"as_after_a_week_up",
                                                            zeb::real_clock::up_for_a_week_ms},
                                           clock_start_case{"just_before_the_wrap", UINT32_MAX - 5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(real_clock_default, starts_a_week_in_so_a_day_long_period_lets_the_first_request_out) {
    zeb::platform host;
    host.use_real_clock();
    const uint32_t now = zeb_get_msec();
    EXPECT_GE(now, zeb::real_clock::up_for_a_week_ms);
    // The plug-in's last send starts at 0: the longest SendPeriod --check
    // takes without a warning, a day, has passed already.
    EXPECT_GE(now - 0u, 86400u * 1000u);
    // And the wrap is weeks away.
    EXPECT_GT(UINT32_MAX - now, 21u * 24 * 3600 * 1000);
}

}  // namespace clocks
}  // namespace
