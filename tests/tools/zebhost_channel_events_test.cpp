// The runner hands forward what happens on a channel as it happens: the
// connection's events and the problems the diagnosis starts, the bytes that
// pass, the values written into the status point. Consumers (ndjson, the
// metrics) see nothing else.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "plugin/protocol.h"
#include "support/runner_fixture.hpp"
#include "support/loopback_address.hpp"

namespace {

using namespace std::chrono_literals;
using uwb_test::canned_server;

// A loopback port held by a socket that does not listen: connects are refused.
class refused_port {
public:
    refused_port() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        const socklen_t len = uwb_test::loopback_address(AF_INET, 0, &ss);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) == 0) port_ = uwb_test::bound_port(fd_);
    }
    ~refused_port() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// runner_config's channel with status point 1 mirroring the communication state.
zebhost::host_config config_for(uint16_t port) {
    zebhost::host_config config = uwb_test::runner_config(port, uwb_test::both_axes_of(1), 5);
    zebhost::channel_entry &c = config.channels.front();
    c.task.attributes.push_back({"CommStateYxNo", "CommStateYxNo", false, 1, {}, {}});
    c.status = {{1}};
    return config;
}

// An event as the test compares it: its type and what matters of it.
std::string shown(const zebhost::channel_event &e) {
    std::string s = zebhost::channel_event_name(e.type);
    if (!e.kind.empty()) return s + " " + e.kind;
    return e.text.empty() ? s : s + ": " + e.text;
}

struct events_case {
    const char *name;
    const char *body;  // nullptr: no server, the port refuses
    bool close_after_answer;
    // Each in this order, others between them.
    std::vector<std::string> events;
    std::vector<std::string> status;  // "appno=value" as handed on
};

// How many of `wanted` appear in `seen` in their order.
std::size_t matched(const std::vector<std::string> &seen, const std::vector<std::string> &wanted) {
    std::size_t n = 0;
    for (const std::string &s : seen)
        if (n < wanted.size() && s == wanted[n]) ++n;
    return n;
}

const char good_answer[] = R"({"result":[{"card_id":101,"x":12.5,"y":0.1}]})";

// The status point says 1 (comm abnormal) until an answer came.
const events_case events_cases[] = {
    {"an_answer", good_answer, false, {"connect: connected"}, {"1=1", "1=0"}},
    {"an_exchange_the_server_ends",
     good_answer,
     true,
     {"connect: connected", "close: closed by the server"},
     {"1=1"}},
    {"an_answer_that_is_no_json",
     "<html>login</html>",
     false,
     {"connect: connected", "problem_start not_json"},
     {"1=1"}},
    // The status point says normal while no mapped value comes: from the third such answer on.
    {"answers_of_unmapped_cards_alone",
     R"({"result":[{"card_id":999,"x":1,"y":2}]})",
     false,
     {"connect: connected", "problem_start unmapped_cards", "problem_start no_values"},
     {"1=1", "1=0"}},
    {"a_port_that_refuses",
     nullptr,
     false,
     {"connect_failed: cannot connect: Connection refused", "problem_start refused"},
     {"1=1"}},
};

void PrintTo(const events_case &c, std::ostream *os) {
    *os << c.name;
}

class channel_events : public ::testing::TestWithParam<events_case> {};

TEST_P(channel_events, reach_the_sinks_in_the_order_they_happen) {
    const events_case &c = GetParam();
    std::unique_ptr<canned_server> server;
    refused_port refusing;
    uint16_t port = refusing.port();
    if (c.body) {
        server = std::make_unique<canned_server>(
            canned_server::options{.body = c.body, .close_after_answer = c.close_after_answer});
        ASSERT_TRUE(server->ok());
        port = server->port();
    }
    ASSERT_NE(port, 0);
    const zebhost::plugin_api api{zeb_protocol_create, zeb_protocol_loop, zeb_protocol_reset,
                                  zeb_protocol_free};
    const zebhost::host_config config = config_for(port);
    zebhost::observed_site site(config, api, [](int, const std::string &) {});
    zebhost::runner &host = site.host;
    zebhost::record_maker &records = site.records;
    std::vector<std::string> events, status;
    uint64_t sent = 0, received = 0, answer_bytes = 0, request_bytes = 0;
    std::optional<uint64_t> received_at_close, answer_bytes_at_close;
    records.add_event_sink([&](const zebhost::channel_event &e) {
        EXPECT_EQ(e.channel, 1);
        EXPECT_GT(e.time_ms, 0);
        if (e.type == zebhost::channel_event_type::close && !received_at_close) {
            received_at_close = received;
            answer_bytes_at_close = answer_bytes;
        }
        events.push_back(shown(e));
    });
    records.add_traffic_sink([&](int32_t channel, uint64_t out, uint64_t in) {
        EXPECT_EQ(channel, 1);
        EXPECT_TRUE(out == 0 || in == 0);
        sent += out;
        received += in;
    });
    records.add_status_sink([&](int32_t channel, int32_t appno, int32_t value) {
        EXPECT_EQ(channel, 1);
        status.push_back(std::to_string(appno) + "=" + std::to_string(value));
    });
    records.add_answer_sink([&](const zebhost::answer_record &a) { answer_bytes += a.bytes; });
    host.add_observer([&](const zebhost::observation &o) {
        if (o.what == zebhost::observed::monitor && !o.rx) request_bytes += o.bytes.size();
    });
    std::string error;
    ASSERT_TRUE(host.start(&error)) << error;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto all_came = [&] {
        return matched(events, c.events) == c.events.size() && matched(status, c.status) == c.status.size();
    };
    while (!all_came() && std::chrono::steady_clock::now() < deadline) {
        host.pass_due(zebhost::steady::now());
        host.wait(zebhost::steady::now() + 50ms, nullptr);
    }
    host.free_all();
    EXPECT_EQ(matched(events, c.events), c.events.size()) << ::testing::PrintToString(events);
    EXPECT_EQ(matched(status, c.status), c.status.size()) << ::testing::PrintToString(status);
    // A value is handed on when it changes, not on every pass's write.
    for (std::size_t i = 1; i < status.size(); ++i) EXPECT_NE(status[i], status[i - 1]);
    // The bytes handed on are the bytes that passed.
    EXPECT_EQ(sent, request_bytes);
    if (c.close_after_answer) {
        ASSERT_TRUE(received_at_close);
        EXPECT_EQ(received_at_close, answer_bytes_at_close);
        EXPECT_GT(*received_at_close, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, channel_events, ::testing::ValuesIn(events_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
