// A TCP channel that shows the diagnosis what passes on it: every received
// byte, and the connects, failures and closes, as they happen. When
// recording, the recorder sees the same, and the bytes sent too; the events
// go on to whoever the runner hands them to.
#pragma once

#include <memory>

#include "platform/tcp_channel.hpp"
#include "tools/zebhost/channel_event.hpp"
#include "tools/zebhost/diagnosis.hpp"
#include "tools/zebhost/recorder.hpp"

namespace zebhost {

class watched_channel final : public zeb::channel_backend {
public:
    // `recording` and `events` may be empty; `channel` is the number they know it by.
    watched_channel(std::unique_ptr<zeb::tcp_channel> tcp, diagnosis &watcher, recorder *recording = nullptr,
                    int channel = 0, channel_event_sink events = {});

    bool is_open() override;
    void open() override;
    int read(char *dst, int room) override;
    int write(const char *bytes, int len) override;

    // While held, a read takes nothing off the socket, as if nothing came.
    void hold_reads(bool on) { reads_held_ = on; }

private:
    // Turns the channel's counters and phase since the last look into events.
    void look();
    void hand_on(channel_event e, int64_t now_ms);

    std::unique_ptr<zeb::tcp_channel> tcp_;
    diagnosis &watcher_;
    recorder *recording_;
    int channel_;
    channel_event_sink events_;
    int seen_connects_ = 0;
    int seen_failures_ = 0;
    bool was_connected_ = false;
    bool reads_held_ = false;
};

}  // namespace zebhost
