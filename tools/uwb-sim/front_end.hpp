// A way of putting the simulator's answers on the wire.
#pragma once

#include <memory>
#include <string>

#include "replay.hpp"
#include "simulator.hpp"

namespace uwb_sim {

class front_end {
public:
    virtual ~front_end() = default;
    // Returns the port bound, or -1.
    virtual int bind(const std::string &address, int port) = 0;
    // Serves until stop(); stops on its own once --max-requests is reached.
    virtual void run() = 0;
    // Callable from any thread, also before run() and more than once.
    virtual void stop() = 0;
    virtual bool stop_requested() const = 0;
};

// cpp-httplib, HTTP/1.1 with keep-alive.
std::unique_ptr<front_end> make_httplib_front(simulator &sim);
// A plain socket server that answers with an HTTP/1.0 status line and closes every connection.
std::unique_ptr<front_end> make_http10_front(simulator &sim);

struct replay_options {
    // 1 the recorded pace, 2 twice as fast, 0 no waits at all.
    double speed = 1.0;
    // Start over after the last answer instead of answering 503.
    bool loop = false;
    // 0: no limit.
    std::uint64_t max_requests = 0;
};
// A plain socket server that sends the answers of a recording, byte for byte, one per request.
std::unique_ptr<front_end> make_replay_front(replay_script script, replay_options options);

}  // namespace uwb_sim
