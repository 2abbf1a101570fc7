// The card-to-point map built from the device's telemetry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "support/plugin_fixture.hpp"

namespace {

using uwb_test::plugin_fixture;
using uwb_test::signed_name;

using row = std::tuple<int32_t, int32_t, int16_t>;  // card, axis, appno

// Points have to be registered on the host before create(), which builds the table; a point added
// afterwards does not appear in it by itself.
class point_map_test : public plugin_fixture {
protected:
    std::vector<row> map_rows() {
        std::vector<row> out;
        // map_count bounds the loop, so a null map with a count of 0 gives an empty vector without
        // being read.
        for (int32_t i = 0; i < state().map_count; ++i)
            out.emplace_back(state().map[i].card_id, state().map[i].axis, state().map[i].appno);
        return out;
    }
};

TEST_F(point_map_test, entries_sort_by_card_then_axis_then_appno) {
    // The arguments after the device are point number, application number, card and axis, so this
    // point becomes the row {7, 2, 4}.
    host.add_yc(device, 1, 4, 7, 2);
    host.add_yc(device, 2, 9, 3, 1);
    host.add_yc(device, 3, 5, 7, 1);
    host.add_yc(device, 4, 2, 7, 1);
    create();
    // The two rows for card 7, axis 1 tie on the first two keys: appno 2 comes before 5 although
    // its point, number 4, is walked after number 3.
    EXPECT_EQ(map_rows(), (std::vector<row>{{3, 1, 9}, {7, 1, 2}, {7, 1, 5}, {7, 2, 4}}));
}

TEST_F(point_map_test, points_without_application_number_are_left_out) {
    host.add_yc(device, 1, 1, 50, 1);
    host.add_yc(device, 2, -1, 40, 1);
    host.add_yc(device, 3, 3, 30, 2);
    host.add_yc(device, 4, -1, 20, 1);
    host.add_yc(device, 5, 5, 10, 1);
    host.add_yc(device, 6, 0, 60, 2);  // appno 0 is an application number like any other
    create();
    EXPECT_EQ(map_rows(), (std::vector<row>{{10, 1, 5}, {30, 2, 3}, {50, 1, 1}, {60, 2, 0}}));
}

TEST_F(point_map_test, negative_cards_and_axes_sort_first) {
    host.add_yc(device, 1, 1, 3, 1);
    host.add_yc(device, 2, 2, -5, 1);
    host.add_yc(device, 3, 3, 3, 0);
    host.add_yc(device, 4, 4, 3, -2);
    create();
    EXPECT_EQ(map_rows(), (std::vector<row>{{-5, 1, 2}, {3, -2, 4}, {3, 0, 3}, {3, 1, 1}}));
}

TEST_F(point_map_test, walk_asks_the_maximum_before_every_step) {
    host.add_yc(device, 1, 1, 1, 1);
    host.add_yc(device, 2, 2, 1, 2);
    host.add_yc(device, 3, 3, 2, 1);
    create();
    // Three points need three steps, and one more query ends the walk: 3 + 1 = 4 maximum queries
    // against 3 point reads.
    EXPECT_EQ(device.max_no_calls, 4);
    EXPECT_EQ(device.ext_reads, 3);
    EXPECT_EQ(state().map_count, 3);
}

TEST_F(point_map_test, maximum_that_grows_during_the_walk_is_followed) {
    host.add_yc(device, 1, 1, 1, 1);
    // Room for three entries is claimed up front, because the count limits the table and only one
    // point exists when create() starts.
    device.override_count(3);
    // The maximum queries themselves create the later points. A walk that asked just once would
    // not reach call 2, so point 3 would not exist and its row would be absent.
    device.on_max_no = [this](int call) {
        if (call == 1) host.add_yc(device, 2, 2, 1, 2);
        if (call == 2) host.add_yc(device, 3, 3, 2, 1);
    };
    create();
    EXPECT_EQ(map_rows(), (std::vector<row>{{1, 1, 1}, {1, 2, 2}, {2, 1, 3}}));
}

TEST_F(point_map_test, gaps_in_point_numbers_are_walked_and_skipped) {
    host.add_yc(device, 2, 1, 1, 1);
    host.add_yc(device, 6, 2, 1, 2);
    create();
    // The walk takes every number from 2 to 6, which is five reads; the gaps 3, 4 and 5 cost a
    // read each but add no row.
    EXPECT_EQ(device.ext_reads, 5);
    EXPECT_EQ(map_rows(), (std::vector<row>{{1, 1, 1}, {1, 2, 2}}));
}

TEST_F(point_map_test, minimum_above_maximum_takes_no_step) {
    // No points: the host reports minimum 0 and maximum -1, while the count
    // says there is room for two.
    device.override_count(2);
    create();
    // The count of 2 decides that a table is allocated, while the walk decides how many entries
    // are valid, so a table with 0 entries is a normal result.
    EXPECT_NE(state().map, nullptr);
    EXPECT_EQ(state().map_count, 0);
    EXPECT_EQ(device.ext_reads, 0);
    EXPECT_EQ(init_point(&state()), 1);
}

// The host reporting fewer points than it walks must never make the build
// write past the table.
struct capacity_case {
    int count;
    int kept;
};

std::string row_name(const capacity_case &c) {
    return "count_" + signed_name(c.count);
}

void PrintTo(const capacity_case &c, std::ostream *os) {
    *os << row_name(c);
}

class map_capacity : public plugin_fixture, public ::testing::WithParamInterface<capacity_case> {};

TEST_P(map_capacity, qualifying_points_beyond_the_count_are_left_out) {
    // Cards fall from 9 to 6 as point numbers rise, so sorted order is the reverse of the walk.
    // With a count of 2, points 1 and 2 stay although the cards of points 3 and 4 would sort ahead
    // of them.
    for (int no = 1; no <= 4; ++no) host.add_yc(device, no, static_cast<int16_t>(no), 10 - no, 1);
    device.override_count(GetParam().count);
    create();
    EXPECT_EQ(state().map_count, GetParam().kept);
    EXPECT_EQ(state().map == nullptr, GetParam().count <= 0);
    // The first points of the walk are the ones kept.
    for (int32_t i = 0; i < state().map_count; ++i) EXPECT_LE(state().map[i].appno, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(counts, map_capacity,
                         ::testing::Values(capacity_case{2, 2}, capacity_case{0, 0}, capacity_case{1, 1},
                                           capacity_case{-3, 0}, capacity_case{3, 3}, capacity_case{4, 4},
                                           capacity_case{9, 4}),
                         [](const auto &info) { return row_name(info.param); });

TEST_F(point_map_test, rebuild_releases_the_old_table) {
    host.add_yc(device, 1, 1, 1, 1);
    create();
    EXPECT_EQ(init_point(&state()), 1);
    EXPECT_EQ(state().map_count, 1);
}

TEST_F(point_map_test, reset_for_reason_2_keeps_the_map) {
    host.add_yc(device, 1, 1, 1, 1);
    create();
    const point_map_entry *before = state().map;
    host.add_yc(device, 2, 2, 1, 2);
    // Point 2 exists before the reset, so a rebuild would raise the count to 2; the same address
    // and a count of 1 show that none took place.
    zeb_protocol_reset(handle, 2);
    EXPECT_EQ(state().map, before);
    EXPECT_EQ(state().map_count, 1);
}

TEST(point_compare_test, missing_entries_sort_last) {
    point_map_entry e{1, 1, 1};
    EXPECT_EQ(point_compare(nullptr, &e), 1);
    EXPECT_EQ(point_compare(&e, nullptr), -1);
    EXPECT_EQ(point_compare(nullptr, nullptr), 1);
}

TEST(point_compare_test, keys_compare_in_order_and_signed) {
    struct compare_case {
        point_map_entry left, right;
        int sign;
    };
    const compare_case cases[] = {
        {{1, 3, 9}, {0, 7, 0}, -1},                  // card decides before axis and appno
        {{1, 7, 9}, {9, 7, 0}, 1},                   // then axis
        {{1, 7, 2}, {2, 7, 2}, -1},                  // then appno
        {{2, 7, 2}, {2, 7, 2}, 0},                   // all equal
        {{0, -5, 0}, {0, 3, 0}, -1},                 // negative card first
        {{0, 3, -1}, {0, 3, 0}, -1},                 // negative axis first
        {{0, INT32_MIN, 0}, {0, INT32_MAX, 0}, -1},  // no overflow on the extremes
        {{0, INT32_MAX, 0}, {0, INT32_MIN, 0}, 1},
        {{0, 3, INT32_MIN}, {0, 3, INT32_MAX}, -1},
        {{0, 3, INT32_MAX}, {0, 3, INT32_MIN}, 1},
    };
    for (const auto &c : cases) {
        const int r = point_compare(&c.left, &c.right);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.left.card_id << "/" << c.right.card_id;
    }
}

class yc_lookup : public plugin_fixture {
protected:
    void SetUp() override {
        host.add_yc(device, 1, 4, 7, 2);
        host.add_yc(device, 2, 9, 3, 1);
        host.add_yc(device, 3, 5, 7, 1);
        host.add_yc(device, 4, 2, 7, 1);
        create();
    }
};

TEST_F(yc_lookup, finds_the_first_entry_above_the_given_axis) {
    struct lookup_case {
        int32_t card, axis;
        bool found;
        row expected;
    };
    // The axis must be strictly greater: (7, 1) passes over both axis 1 entries to {7, 2, 4}. The
    // search stays within the card, so (7, 2) and the absent card 4 find nothing.
    const lookup_case cases[] = {
        {7, 0, true, {7, 1, 2}}, {7, 1, true, {7, 2, 4}},  {7, 2, false, {}},
        {4, 0, false, {}},       {3, -9, true, {3, 1, 9}},
    };
    for (const auto &c : cases) {
        const point_map_entry *e = get_yc_point(&state(), c.card, c.axis);
        ASSERT_EQ(e != nullptr, c.found) << c.card << "," << c.axis;
        if (e) {
            EXPECT_EQ(row(e->card_id, e->axis, e->appno), c.expected);
        }
    }
}

TEST_F(point_map_test, lookup_without_table_gives_nothing) {
    create();
    EXPECT_EQ(state().map, nullptr);
    EXPECT_EQ(get_yc_point(&state(), 0, -1), nullptr);
    EXPECT_EQ(get_yc_point(nullptr, 0, -1), nullptr);
}

}  // namespace
