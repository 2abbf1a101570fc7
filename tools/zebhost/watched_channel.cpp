// The channel's counters and phase read after each call, so that every
// event reaches the diagnosis in the pass it happened in.
#include "tools/zebhost/watched_channel.hpp"

#include <cerrno>

namespace zebhost {

watched_channel::watched_channel(std::unique_ptr<zeb::tcp_channel> tcp, answer_framing &framing,
                                 diagnosis &watcher, recorder *recording, int channel,
                                 reconnect_backoff::options backoff, traffic_sink traffic)
    : tcp_(std::move(tcp)),
      backoff_(backoff),
      framing_(framing),
      watcher_(watcher),
      recording_(recording),
      channel_(channel),
      traffic_(std::move(traffic)) {}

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
    if (n > 0) {
        last_read_at_ = std::chrono::steady_clock::now();
        const std::string_view bytes(dst, static_cast<std::size_t>(n));
        watcher_.bytes_framed(framing_.received(bytes), wall_ms());
        if (recording_) recording_->received(channel_, bytes);
        if (traffic_) traffic_(0, bytes.size());
    }
    look();
    return n;
}

int watched_channel::write(const char *bytes, int len) {
    const int n = tcp_->write(bytes, len);
    if (n > 0) backoff_.wrote();
    // What the channel took leaves as it was taken, if not at once.
    if (n > 0 && recording_) recording_->sent(channel_, std::string_view(bytes, static_cast<std::size_t>(n)));
    if (n > 0 && traffic_) traffic_(static_cast<uint64_t>(n), 0);
    look();
    return n;
}

void watched_channel::look() {
    const int64_t now = wall_ms();
    const reconnect_backoff::clock::time_point steady_now = reconnect_backoff::clock::now();
    if (tcp_->connect_failures() != seen_failures_) {
        seen_failures_ = tcp_->connect_failures();
        backoff_.connect_failed(steady_now);
        if (!tcp_->resolve_error().empty())
            watcher_.resolve_failed(tcp_->resolve_error(), now);
        else
            watcher_.connect_failed(tcp_->last_error(), now);
        if (recording_) recording_->connect_failed(channel_, tcp_->last_error());
    }
    if (tcp_->connects() != seen_connects_) {
        seen_connects_ = tcp_->connects();
        backoff_.connected(steady_now);
        watcher_.connected(now);
        if (recording_) recording_->connected(channel_);
        was_connected_ = true;
    }
    if (was_connected_ && !tcp_->connected()) {
        was_connected_ = false;
        backoff_.closed(steady_now);
        // zebhost's own close is no fault of the server.
        const int reason = tcp_->close_reason();
        watcher_.closed(reason == ECANCELED ? 0 : reason, framing_.closed(), now);
        if (recording_) recording_->closed(channel_, reason);
    }
}

}  // namespace zebhost
