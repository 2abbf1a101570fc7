// A TCP channel that shows the diagnosis what passes on it: every received
// byte as HTTP's framing (answer_framing) finds it, and the connects,
// failures and closes, as they happen. When
// recording, the recorder sees the same, and the bytes sent too; the count
// of bytes each way goes to whoever the runner tallies them for. It holds
// the plug-in's connects back after failures, as reconnect_backoff says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/tcp_channel.hpp"
#include "tools/zebhost/answer_framing.hpp"
#include "tools/zebhost/diagnosis.hpp"
#include "tools/zebhost/reconnect_backoff.hpp"
#include "tools/zebhost/recorder.hpp"

namespace zebhost {

class watched_channel final : public zeb::channel_backend {
public:
    // Bytes sent and received as they pass, one of the two 0.
    using traffic_sink = std::function<void(uint64_t sent, uint64_t received)>;

    // `recording` and `traffic` may be empty; `channel` is the number it records under.
    watched_channel(std::unique_ptr<zeb::tcp_channel> tcp, answer_framing &framing, diagnosis &watcher,
                    recorder *recording = nullptr, int channel = 0, reconnect_backoff::options backoff = {},
                    traffic_sink traffic = {});

    bool is_open() override;
    void open() override;
    int read(char *dst, int room) override;
    int write(const char *bytes, int len) override;

    // While held, a read takes nothing off the socket, as if nothing came.
    void hold_reads(bool on) { reads_held_ = on; }

    // When the last bytes came off the socket: an answer the plug-in holds
    // before it hands it on was complete then.
    std::chrono::steady_clock::time_point last_read_at() const { return last_read_at_; }

    // A whole answer arrived on the channel: its connection served.
    void note_answer() { backoff_.answered(); }
    const reconnect_backoff &backoff() const { return backoff_; }

private:
    // Turns the channel's counters and phase since the last look into events.
    void look();

    std::unique_ptr<zeb::tcp_channel> tcp_;
    reconnect_backoff backoff_;
    answer_framing &framing_;
    diagnosis &watcher_;
    recorder *recording_;
    int channel_;
    traffic_sink traffic_;
    int seen_connects_ = 0;
    int seen_failures_ = 0;
    bool was_connected_ = false;
    bool reads_held_ = false;
    std::chrono::steady_clock::time_point last_read_at_{};
};

}  // namespace zebhost
