// zebhost's runner and console in the test's own process, on the plug-in
// linked into the test, with one channel to a canned_server: what zebhost's
// run loop does, open to inspection between the passes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/protocol.h"
#include "support/canned_server.hpp"
#include "tools/zebhost/console/console.hpp"
#include "tools/zebhost/judge/observed_site.hpp"
#include "tools/zebhost/views/runner_reading.hpp"

namespace uwb_test {

using namespace std::chrono_literals;

struct mapped_point {
    int32_t card;
    int32_t axis;
};

// Channel 1 to 127.0.0.1:port, task "uwb1" asking as soon as an answer
// came, one telemetry point for each of `points` (appno from 10 on).
inline zebhost::host_config runner_config(uint16_t port, const std::vector<mapped_point> &points, int loop_ms,
                                          std::vector<zebhost::attr_entry> more = {}) {
    zebhost::channel_entry c;
    c.number = 1;
    c.host = "127.0.0.1";
    c.port = port;
    c.server = c.host + ":" + std::to_string(port);
    c.device = 1;
    c.task.id = 1;
    c.task.name = c.task.name_gbk = "uwb1";
    c.task.attributes = {{"SendPeriod", "SendPeriod", false, 0, {}, {}},
                         {"host", "host", true, 0, c.server, c.server}};
    c.task.attributes.insert(c.task.attributes.end(), more.begin(), more.end());
    for (std::size_t i = 0; i < points.size(); ++i)
        c.telemetry.push_back(zebhost::yc_entry{static_cast<int32_t>(i + 1), static_cast<int16_t>(10 + i),
                                                points[i].card, points[i].axis});
    zebhost::host_config config;
    config.loop_ms = loop_ms;
    config.channels.push_back(std::move(c));
    return config;
}

// x and y of cards 101, 102, ...
inline std::vector<mapped_point> both_axes_of(int cards) {
    std::vector<mapped_point> points;
    for (int i = 0; i < cards; ++i) {
        points.push_back({101 + i, 1});
        points.push_back({101 + i, 2});
    }
    return points;
}

// {"result":[...]} with cards 101, 102, ... at x = i + 0.5, y = 2 i.
inline std::string answer_of(int cards) {
    std::string body = R"({"result":[)";
    for (int i = 0; i < cards; ++i) {
        if (i) body += ',';
        body += R"({"card_id":)" + std::to_string(101 + i) + R"(,"x":)" + std::to_string(i) + R"(.5,"y":)" +
                std::to_string(2 * i) + "}";
    }
    return body + "]}";
}

class runner_fixture : public ::testing::Test {
protected:
    // The server and the runner on it; the console prints lines into `lines`.
    void start(canned_server::options server_opts, const std::vector<mapped_point> &points, int loop_ms,
               std::vector<zebhost::attr_entry> attributes = {}) {
        server = std::make_unique<canned_server>(std::move(server_opts));
        ASSERT_TRUE(server->ok());
        lines = std::tmpfile();
        ASSERT_NE(lines, nullptr);
        zebhost::console::options view;
        view.mode = zebhost::output_mode::lines;
        view.out = lines;
        out = std::make_unique<zebhost::console>(view);
        config = runner_config(server->port(), points, loop_ms, attributes);
        site = std::make_unique<zebhost::observed_site>(
            config, api, [this](int, const std::string &text) { logs.push_back(text); });
        host = &site->host;
        // The plug-in's own lines go where the runner's go.
        host->add_observer([this](const zebhost::observation &o) {
            if (o.what == zebhost::observed::log_line) logs.emplace_back(o.bytes);
        });
        out->attach([this] { return zebhost::read_channels(*host, &site->judges); });
        host->set_min_log_level(ZEB_LOG_INFO);
        site->records.add_answer_sink([this](const zebhost::answer_record &a) {
            if (keep_records) records.push_back(a);
            out->answer(a);
        });
        if (before_start) before_start(*site, config);
        std::string error;
        ASSERT_TRUE(host->start(&error)) << error;
    }

    void TearDown() override {
        if (host) host->free_all();
        site.reset();
        host = nullptr;
        if (lines) std::fclose(lines);
    }

    zebhost::instance &channel() { return *host->instances().front(); }

    // One turn of zebhost's run loop: the due passes, then a wait of at
    // most `patience`. False when the wait ended on no event.
    bool turn(std::chrono::milliseconds patience = 20000ms) {
        host->pass_due(zebhost::steady::now());
        host->wait(zebhost::steady::now() + patience, nullptr);
        return channel().pass_now;
    }

    // Turns until `answers` answers came in all; false when a wait ended on
    // no event (zebhost would have slept a whole loop_ms) or the turns ran out.
    bool run_on_events(uint64_t answers, int max_turns) {
        for (int i = 0; i < max_turns && host->total_taken() < answers; ++i)
            if (!turn()) return false;
        return host->total_taken() >= answers;
    }

    std::string printed() {
        std::fflush(lines);
        std::rewind(lines);
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, lines)) > 0;) text.append(buf, n);
        return text;
    }

    const zebhost::plugin_api api{zeb_protocol_create, zeb_protocol_loop, zeb_protocol_reset,
                                  zeb_protocol_free};
    std::unique_ptr<canned_server> server;
    std::FILE *lines = nullptr;
    std::unique_ptr<zebhost::console> out;
    zebhost::host_config config;
    std::unique_ptr<zebhost::observed_site> site;
    zebhost::runner *host = nullptr;
    std::vector<std::string> logs;
    // Set before start(): called with the site and its configuration before
    // the runner starts, to add sinks of its own.
    std::function<void(zebhost::observed_site &, const zebhost::host_config &)> before_start;
    bool keep_records = false;                    // set before start()
    std::vector<zebhost::answer_record> records;  // then every record handed on, in order
};

}  // namespace uwb_test
