// A TCP channel that tells what passes on it, as it happens: the bytes sent
// and received, the connects, failures and closes, as observations for the
// runner to hand on. It holds the plug-in's connects back after failures,
// as reconnect_backoff says.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/tcp_channel.hpp"
#include "tools/zebhost/observe/observation.hpp"
#include "tools/zebhost/observe/reconnect_backoff.hpp"

namespace zebhost {

class watched_channel final : public zeb::channel_backend {
public:
    // `tell` gets each observation without its channel and times: the runner stamps them.
    watched_channel(std::unique_ptr<zeb::tcp_channel> tcp, observation_sink tell,
                    reconnect_backoff::options backoff = {});

    bool is_open() override;
    void open() override;
    int read(char *dst, int room) override;
    int write(const char *bytes, int len) override;

    // While held, a read takes nothing off the socket, as if nothing came.
    void hold_reads(bool on) { reads_held_ = on; }

    // A whole answer arrived on the channel: its connection served.
    void note_answer() { backoff_.answered(); }
    const reconnect_backoff &backoff() const { return backoff_; }

private:
    // Turns the channel's counters and phase since the last look into observations.
    void look();
    // `steady_us` where the observation's time is not now (0: now).
    void tell(observed what, std::string_view bytes = {}, int32_t code = 0, int64_t steady_us = 0);

    std::unique_ptr<zeb::tcp_channel> tcp_;
    reconnect_backoff backoff_;
    observation_sink tell_;
    int seen_connects_ = 0;
    int seen_failures_ = 0;
    bool was_connected_ = false;
    bool reads_held_ = false;
};

}  // namespace zebhost
