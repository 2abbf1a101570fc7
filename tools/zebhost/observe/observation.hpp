// What the runner sees of one channel while it drives the plug-in, as plain
// events in the order they happen: bytes on the socket, the connection's
// life, the traffic monitor, the plug-in's log lines and its point writes.
// The runner emits them and does nothing else with them; the record maker
// turns them into answer records, and a recording keeps them on disk.
//
// An observation lives for the call that hands it on: its views point into
// the runner's buffers. A consumer copies what it keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace zebhost {

enum class observed : uint8_t {
    sent,            // `bytes` went out on the socket
    received,        // `bytes` came off it (one read)
    connected,       // the TCP connection is up
    connect_failed,  // `code` the errno; `bytes` the resolver's words when the name did not resolve
    closed,          // `code`: 0 the server closed, ECANCELED zebhost did, else the errno of the loss
    monitor,         // a traffic-monitor message: `rx`, `caption` (GBK), `bytes` its payload
    log_line,        // a line of the plug-in: `code` its level, `bytes` its UTF-8 text; `channel` 0
    points_written,  // telemetry writes, one after the other as the plug-in made them: `points`
    status_written,  // a status point's value when first written or changed: `appno`, `code`
    pass_done,       // the plug-in's pass of the channel ended
};

// One telemetry write.
struct observed_point {
    int32_t no = 0;
    int32_t appno = 0;
    int32_t card = 0;
    int32_t axis = 0;
    float value = 0;
};

struct observation {
    observed what = observed::pass_done;
    int32_t channel = 0;
    // Wall clock, milliseconds since the Unix epoch, and the monotonic clock
    // in microseconds (round trips are told by it).
    int64_t wall_ms = 0;
    int64_t steady_us = 0;
    std::string_view bytes;
    int32_t code = 0;
    bool rx = false;
    std::string_view caption;
    int32_t appno = 0;
    // A run of writes with nothing else observed between them: an answer
    // of 2500 cards makes 5000, handed on as one observation.
    std::span<const observed_point> points;
};

using observation_sink = std::function<void(const observation &)>;

}  // namespace zebhost
