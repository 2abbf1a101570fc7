// Whatever arrives on the channel, the instance keeps to its buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/plugin_fixture.hpp"

namespace {

using uwb_test::plugin_fixture;

// Feeds one instance 4000 passes of random fragments, noise and lost connections, and checks its
// state after every pass. piece() supplies the bytes, while the test moves the clock by 0 to 40 ms
// per step and sometimes closes the channel. Fields whose values are known from before the loop
// act as sentinels: a write past a neighbouring buffer would show up as a change in one of them.
class random_traffic : public plugin_fixture {
protected:
    // The fixed seed gives the same traffic on every run with the same standard library, so a
    // failing step number can be reproduced.
    std::mt19937 rng{20261222};

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // Pieces that steer the framing into its corners, mixed with noise.
    std::string piece() {
        static const char *const pieces[] = {
            "HTTP/1.1 200 OK\r\n",
            "http/1.1 404 x\r\n",
            "HTTP/1.0 200 OK\r\n",
            "Content-Length: ",
            "Content-Length:9999999999",
            "\r\n",
            "\r\n\r\n",
            "0\r\n\r\n",
            "1a\r\n",
            R"({"result":[{"card_id":101,"x":1.5,"y":2}]})",
            "{\"result\":",
            std::string(1, '\0').c_str(),
        };
        // Noise and long runs get one pick in four each; the framing fragments get the other two.
        switch (pick(0, 3)) {
            case 0: {
                std::string noise(static_cast<std::size_t>(pick(1, 40)), '\0');
                for (char &c : noise) c = static_cast<char>(pick(0, 255));
                return noise;
            }
            case 1:
                return std::string(static_cast<std::size_t>(pick(1000, 30000)),
                                   static_cast<char>(pick(0, 255)));
            default: {
                const int i = pick(0, 11);
                return i == 11 ? std::string(1, '\0') : std::string(pieces[i]);
            }
        }
    }
};

TEST_F(random_traffic, buffers_and_neighbouring_fields_stay_intact) {
    host.add_yc(device, 1, 10, 101, 1);
    host.add_yc(device, 2, 11, 101, 2);
    task.set_attr(0, "SendPeriod", 0);
    task.set_attr(1, "MsgWaitTimeout", 50);
    wire.set_open(true);
    host.keep_history(false);
    create();
    // Taken after create(), which fills these fields. The map is compared by address, the HTTP
    // settings byte by byte.
    const point_map_entry *map = state().map;
    const int32_t map_count = state().map_count;
    const http_settings http = state().http;

    int emptied = 0;  // deliveries and discards
    host.on_monitor = [&](const zeb::monitor_message &m) { emptied += m.dir == zeb::direction::rx; };
    int closes = 0;
    for (int step = 0; step < 4000; ++step) {
        if (pick(0, 1)) wire.push(piece());  // one read per pass: about as much arrives as is read
        host.clock().advance(static_cast<uint32_t>(pick(0, 40)));
        const int emptied_before = emptied;
        bool lost = false;
        // About 40 of the 4000 steps take this branch, well above the 10 closes required at the
        // end.
        if (pick(0, 99) == 0) {  // the connection goes: the host resets, or the pass finds it closed
            wire.set_open(false);
            if (pick(0, 1)) zeb_protocol_reset(handle, 0);
            // A pass that finds the channel closed returns 1 and reopens it, which is why the next
            // step can expect 0 without a set_open(true).
            ASSERT_EQ(pass(), 1);
            lost = true;
            ++closes;
        } else {
            ASSERT_EQ(pass(), 0);
        }
        if (lost || emptied != emptied_before) {
            // As after a full clear: every byte, the terminator's included.
            ASSERT_EQ(state().rx_len, 0) << step;
            for (std::size_t i = 0; i < sizeof state().rx_buf; ++i)
                ASSERT_EQ(state().rx_buf[i], 0) << step << " " << i;
        }
        ASSERT_GE(state().rx_len, 0) << step;
        // A completely full buffer is legal, because rx_buf has one spare byte for the terminator.
        ASSERT_LE(state().rx_len, UWB_RX_BUF_SIZE) << step;
        ASSERT_EQ(state().task_id, uwb_test::task_id);
        ASSERT_EQ(state().chan_no, uwb_test::chan_no);
        ASSERT_EQ(state().dev_no, uwb_test::dev_no);
        ASSERT_EQ(state().map, map);
        ASSERT_EQ(state().map_count, map_count);
        ASSERT_EQ(std::memcmp(&state().http, &http, sizeof http), 0);
        ASSERT_LT(std::strlen(state().monitor_label), sizeof state().monitor_label);
    }
    // Guards against a run that passes only because hardly anything was delivered or closed.
    EXPECT_GT(emptied, 20);
    EXPECT_GT(closes, 10);
}

}  // namespace
