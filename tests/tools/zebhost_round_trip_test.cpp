// An answer's round trip runs from when its request began to leave to the
// answer's last bytes. The plug-in tells the monitor only after its write,
// and a loaded machine can sit between the two for longer than the server
// waits, so the monitor's time is the start only when nothing was written.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/records/record_maker.hpp"

namespace {

using zebhost::observed;

const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"result\":[]}";
const std::string request = "GET /x HTTP/1.1\r\n\r\n";

// One step of a channel's stream, at `us` on the monotonic clock.
struct step {
    observed what;
    int64_t us;
    bool rx = false;  // for a monitor message: the answer's, else the request's
};

struct round_trip_case {
    const char *name;
    std::vector<step> steps;
    std::vector<std::optional<int64_t>> round_trips_us;  // of each answer, in order
};

void PrintTo(const round_trip_case &c, std::ostream *os) {
    *os << c.name;
}

const round_trip_case round_trip_cases[] = {
    {"from_the_write_not_the_monitor_after_it",
     {{observed::sent, 1000},
      {observed::monitor, 6000},
      {observed::received, 31000},
      {observed::monitor, 31500, true}},
     {30000}},
    {"from_the_first_of_a_request_written_in_parts",
     {{observed::sent, 1000},
      {observed::sent, 3000},
      {observed::monitor, 4000},
      {observed::received, 40000},
      {observed::monitor, 40100, true}},
     {39000}},
    {"from_the_monitor_when_nothing_was_written",
     {{observed::monitor, 6000}, {observed::received, 31000}, {observed::monitor, 31500, true}},
     {25000}},
    {"each_request_from_its_own_write",
     {{observed::sent, 1000},
      {observed::monitor, 2000},
      {observed::received, 31000},
      {observed::monitor, 31100, true},
      {observed::sent, 32000},
      {observed::monitor, 39000},
      {observed::received, 62000},
      {observed::monitor, 62100, true}},
     {30000, 30000}},
    {"a_write_before_a_close_starts_no_later_request",
     {{observed::sent, 1000},
      {observed::closed, 2000},
      {observed::connected, 3000},
      {observed::monitor, 5000},
      {observed::received, 35000},
      {observed::monitor, 35100, true}},
     {30000}},
};

class round_trip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(round_trip, starts_when_the_request_began_to_leave) {
    const round_trip_case &c = GetParam();
    zebhost::host_config config;
    zebhost::channel_entry channel;
    channel.number = 1;
    channel.host = "127.0.0.1";
    config.channels.push_back(channel);
    zebhost::record_maker maker(config);
    std::vector<std::optional<int64_t>> seen;
    maker.add_answer_sink([&](const zebhost::answer_record &a) {
        seen.push_back(a.round_trip ? std::optional<int64_t>(a.round_trip->count()) : std::nullopt);
    });
    for (const step &s : c.steps) {
        zebhost::observation o;
        o.what = s.what;
        o.channel = 1;
        o.steady_us = s.us;
        o.wall_ms = s.us / 1000;
        o.rx = s.rx;
        if (s.what == observed::sent || (s.what == observed::monitor && !s.rx)) o.bytes = request;
        if (s.what == observed::received || (s.what == observed::monitor && s.rx)) o.bytes = response;
        if (s.what == observed::monitor)
            o.caption = s.rx ? zebhost::answer_caption : zebhost::request_caption;
        if (s.what == observed::closed) o.code = ECONNRESET;
        maker.take(o);
        if (s.what == observed::monitor && s.rx) {
            zebhost::observation done;
            done.what = observed::pass_done;
            done.channel = 1;
            done.steady_us = s.us;
            maker.take(done);
        }
    }
    EXPECT_EQ(seen, c.round_trips_us);
}

INSTANTIATE_TEST_SUITE_P(cases, round_trip, ::testing::ValuesIn(round_trip_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
