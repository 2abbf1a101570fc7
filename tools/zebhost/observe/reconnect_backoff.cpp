// The wait before a channel connects again, judged from how its last
// connect or connection went.
#include "tools/zebhost/observe/reconnect_backoff.hpp"

#include <algorithm>

namespace zebhost {

bool reconnect_backoff::may_connect(clock::time_point now) {
    judge_closed_connection();
    return now >= retry_at_;
}

void reconnect_backoff::connect_failed(clock::time_point now) {
    back_off(now);
}

void reconnect_backoff::connected(clock::time_point now) {
    opened_at_ = now;
    wrote_ = false;
    answered_ = false;
}

void reconnect_backoff::answered() {
    answered_ = true;
    delay_ms_ = opts_.first_delay_ms;
}

void reconnect_backoff::closed(clock::time_point now) {
    closed_at_ = now;
    close_unjudged_ = true;
}

void reconnect_backoff::back_off(clock::time_point from) {
    retry_at_ = from + std::chrono::milliseconds(delay_ms_);
    delay_ms_ = std::min(opts_.max_delay_ms, delay_ms_ * 2);
}

// A connection fails when it closes before any answer was noted on it, unless
// it was idle: nothing written on it and open for at least the first delay.
// An answer counts until the first look after the close, since its last
// bytes may be read in the very pass that finds the connection closed. So a
// server that closes after each answer (keep-alive off) is reconnected at
// once, and so is one that drops idle keep-alive connections between distant
// requests, where a grown delay would hold back the next request; one that
// closes on accept or on a request backs off.
void reconnect_backoff::judge_closed_connection() {
    if (!close_unjudged_) return;
    close_unjudged_ = false;
    if (answered_) return;
    if (!wrote_ && closed_at_ - opened_at_ >= std::chrono::milliseconds(opts_.first_delay_ms)) return;
    back_off(closed_at_);
}

}  // namespace zebhost
