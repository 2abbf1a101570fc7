// What happens to a channel besides its answers, as the runner hands it
// forward beside the answer records: the connection's events and the
// diagnosis's problems starting and clearing. Like the records, events
// are made once and read by const reference; their fields stay stable.
#pragma once

#include <cstdint>
#include <string>

namespace zebhost {

enum class channel_event_type {
    connect,         // the TCP connection is up
    connect_failed,  // a connect or a name lookup failed; `text` says why
    close,           // the connection ended; `text` says how ("closed by the server", ...)
    problem_start,   // `kind` is the problem's stable key, `text` its line
    problem_clear,   // `kind` has stayed away long enough; `text` the clearing line
};

// "connect", "connect_failed", "close", "problem_start", "problem_clear".
const char *channel_event_name(channel_event_type type);

struct channel_event {
    channel_event_type type = channel_event_type::connect;
    int32_t channel = 0;
    // Wall clock in milliseconds since the Unix epoch.
    int64_t time_ms = 0;
    std::string kind;  // the problem's key; empty for connection events
    std::string text;  // one line, as zebhost logs it
    int level = 1;     // the zeb_log_level it is logged at (1: info)
};

}  // namespace zebhost
