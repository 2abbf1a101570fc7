// What happens on a channel between its answers, handed forward by the
// runner as it happens: the connection's events, the bytes that pass, the
// problems the diagnosis starts and clears, and the writes into the status
// point. With the answer records, that is all a consumer (metrics, ndjson)
// needs to know of a channel.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace zebhost {

struct channel_event {
    enum class type {
        connected,
        connect_failed,  // a name that did not resolve included
        closed,
        sent,
        received,
        problem_started,
        problem_cleared,
        status_written,
    };
    type what = type::connected;
    int32_t channel = 0;
    int64_t time_ms = 0;            // wall clock, milliseconds since the Unix epoch
    int error = 0;                  // connect_failed, closed: the errno; 0 when the peer closed
    uint64_t bytes = 0;             // sent, received
    std::string_view problem = {};  // problem_started, problem_cleared: the problem's kind
    int32_t value = 0;              // status_written: the value written
    int32_t appno = 0;              // status_written: the status point's appno
};

using channel_event_sink = std::function<void(const channel_event &)>;

}  // namespace zebhost
