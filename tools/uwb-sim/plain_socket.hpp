// What the fronts that answer on plain sockets share: listening, sending,
// the request line, and a close that does not destroy the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "front_end.hpp"

namespace uwb_sim {

// A listening IPv4 socket on address:port (0 picks a port); -1 on failure.
// `bound` is the port it listens on.
int listen_on(const std::string &address, int port, int &bound);

// A connection accepted within `wait_ms`, set up as both fronts serve it
// (TCP_NODELAY, and a send that gives up after 5 s); -1 when none came.
int accept_within(int listen_fd, int wait_ms);

// Milliseconds left until `deadline`, at least 0.
int ms_until(std::chrono::steady_clock::time_point deadline);

bool send_all(int fd, std::string_view data);

struct request_line {
    std::string method;
    std::string path;  // the target without its query
};

// The request line at the start of a request head.
bool parse_request_line(std::string_view head, request_line &out);

// Half-closes and reads what the peer still sends, so that close() does not turn into a
// reset that could destroy the response in the peer's receive queue.
void close_gracefully(int fd);

// Closes with a reset, as a server does that drops a connection.
void close_with_reset(int fd);

// A front that serves one accepted connection at a time on a plain socket.
class plain_front : public front_end {
public:
    ~plain_front() override;
    int bind(const std::string &address, int port) override;
    void run() override;
    void stop() override { stop_requested_ = true; }
    bool stop_requested() const override { return stop_requested_; }

protected:
    // Serves the connection and closes it.
    virtual void serve(int fd) = 0;
    // How long an accept waits before it looks whether the server is to stop.
    static constexpr int accept_poll_ms = 100;

    std::atomic<bool> stop_requested_{false};

private:
    int listen_fd_ = -1;
};

}  // namespace uwb_sim
