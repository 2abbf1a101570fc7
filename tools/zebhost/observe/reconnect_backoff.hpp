// When zebhost lets a channel connect again. The host's channel connects
// whenever the plug-in asks; a server that refuses, or takes the
// connection and closes it unanswered, would then be asked several hundred
// times a second. So a failure makes the next connect wait, 1 s doubling to
// 30 s, and an answer starts the wait again from 1 s.
#pragma once

#include <chrono>

namespace zebhost {

class reconnect_backoff {
public:
    using clock = std::chrono::steady_clock;
    struct options {
        int first_delay_ms = 1000;
        int max_delay_ms = 30000;
    };

    reconnect_backoff() : reconnect_backoff(options{}) {}
    explicit reconnect_backoff(options opts) : opts_(opts), delay_ms_(opts.first_delay_ms) {}

    // Whether a connect may start at `now`; judges the connection that
    // closed last, once, first.
    bool may_connect(clock::time_point now);

    void connect_failed(clock::time_point now);
    void connected(clock::time_point now);
    // Bytes were written on the open connection.
    void wrote() { wrote_ = true; }
    // A whole answer arrived: the connection served, so its close is no
    // failure and the wait starts again from the first delay.
    void answered();
    void closed(clock::time_point now);

    // The wait that the next failure would bring.
    int next_delay_ms() const { return delay_ms_; }

private:
    void back_off(clock::time_point from);
    void judge_closed_connection();

    options opts_;
    int delay_ms_;
    clock::time_point retry_at_{};
    // The connection now open or last closed.
    clock::time_point opened_at_{};
    clock::time_point closed_at_{};
    bool wrote_ = false;
    bool answered_ = false;
    bool close_unjudged_ = false;
};

}  // namespace zebhost
