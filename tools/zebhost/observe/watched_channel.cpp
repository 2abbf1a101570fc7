// The channel's counters and phase read after each call, so that every
// event is told in the pass it happened in.
#include "tools/zebhost/observe/watched_channel.hpp"

#include <chrono>

namespace zebhost {

watched_channel::watched_channel(std::unique_ptr<zeb::tcp_channel> tcp, observation_sink tell,
                                 reconnect_backoff::options backoff)
    : tcp_(std::move(tcp)), backoff_(backoff), tell_(std::move(tell)) {}

void watched_channel::tell(observed what, std::string_view bytes, int32_t code, int64_t steady_us) {
    if (!tell_) return;
    observation o;
    o.what = what;
    o.bytes = bytes;
    o.code = code;
    o.steady_us = steady_us;
    tell_(o);
}

bool watched_channel::is_open() {
    const bool open = tcp_->is_open();
    look();
    return open;
}

void watched_channel::open() {
    // A connect or a lookup under way is only looked at, never held back.
    const bool busy = tcp_->resolving() || tcp_->connecting() || tcp_->connected();
    if (busy || backoff_.may_connect(reconnect_backoff::clock::now())) tcp_->open();
    look();
}

int watched_channel::read(char *dst, int room) {
    if (reads_held_) return 0;
    const int n = tcp_->read(dst, room);
    if (n > 0) tell(observed::received, std::string_view(dst, static_cast<std::size_t>(n)));
    look();
    return n;
}

int watched_channel::write(const char *bytes, int len) {
    // Timed from before the write: the server may have the request, and
    // start its wait, before the write returns.
    const int64_t before_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
    const int n = tcp_->write(bytes, len);
    if (n > 0) backoff_.wrote();
    // What the channel took leaves as it was taken, if not at once.
    if (n > 0) tell(observed::sent, std::string_view(bytes, static_cast<std::size_t>(n)), 0, before_us);
    look();
    return n;
}

void watched_channel::look() {
    const reconnect_backoff::clock::time_point now = reconnect_backoff::clock::now();
    if (tcp_->connect_failures() != seen_failures_) {
        seen_failures_ = tcp_->connect_failures();
        backoff_.connect_failed(now);
        tell(observed::connect_failed, tcp_->resolve_error(), tcp_->last_error());
    }
    if (tcp_->connects() != seen_connects_) {
        seen_connects_ = tcp_->connects();
        backoff_.connected(now);
        tell(observed::connected);
        was_connected_ = true;
    }
    if (was_connected_ && !tcp_->connected()) {
        was_connected_ = false;
        backoff_.closed(now);
        tell(observed::closed, {}, tcp_->close_reason());
    }
}

}  // namespace zebhost
