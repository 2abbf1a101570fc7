// A TCP channel that shows the diagnosis what passes on it: every received
// byte, and the connects, failures and closes, as they happen.
#pragma once

#include <memory>

#include "platform/tcp_channel.hpp"
#include "tools/zebhost/diagnosis.hpp"

namespace zebhost {

class watched_channel final : public zeb::channel_backend {
public:
    watched_channel(std::unique_ptr<zeb::tcp_channel> tcp, diagnosis &watcher);

    bool is_open() override;
    void open() override;
    int read(char *dst, int room) override;
    int write(const char *bytes, int len) override;

private:
    // Turns the channel's counters and phase since the last look into events.
    void look();

    std::unique_ptr<zeb::tcp_channel> tcp_;
    diagnosis &watcher_;
    int seen_connects_ = 0;
    int seen_failures_ = 0;
    bool was_connected_ = false;
};

}  // namespace zebhost
