// The channel's counters and phase read after each call, so that every
// event reaches the diagnosis in the pass it happened in.
#include "tools/zebhost/watched_channel.hpp"

#include <cerrno>

namespace zebhost {

watched_channel::watched_channel(std::unique_ptr<zeb::tcp_channel> tcp, diagnosis &watcher)
    : tcp_(std::move(tcp)), watcher_(watcher) {}

bool watched_channel::is_open() {
    errno = 0;
    const bool open = tcp_->is_open();
    look(errno);
    return open;
}

void watched_channel::open() {
    tcp_->open();
    look(0);
}

// The channel keeps only its last error, which a second reset with the same
// errno would leave as it was; errno itself tells this close's cause, since
// a recv that returns 0 and the close behind it leave errno alone.
int watched_channel::read(char *dst, int room) {
    errno = 0;
    const int n = tcp_->read(dst, room);
    const int error = errno;
    if (n > 0) watcher_.bytes_received(std::string_view(dst, static_cast<std::size_t>(n)), wall_ms());
    look(error);
    return n;
}

int watched_channel::write(const char *bytes, int len) {
    errno = 0;
    const int n = tcp_->write(bytes, len);
    look(errno);
    return n;
}

void watched_channel::look(int close_error) {
    const int64_t now = wall_ms();
    if (tcp_->connect_failures() != seen_failures_) {
        seen_failures_ = tcp_->connect_failures();
        watcher_.connect_failed(tcp_->last_error(), now);
    }
    if (tcp_->connects() != seen_connects_) {
        seen_connects_ = tcp_->connects();
        watcher_.connected(now);
        was_connected_ = true;
    }
    if (was_connected_ && !tcp_->connected()) {
        was_connected_ = false;
        watcher_.closed(close_error, now);
    }
}

}  // namespace zebhost
