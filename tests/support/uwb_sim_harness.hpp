// Runs the real uwb-sim binary as a child process and talks to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace uwb_sim_test {

using namespace std::chrono_literals;

inline constexpr std::string_view position_path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";

// One uwb-sim child. The destructor kills and reaps it whatever state a test left it in.
class sim_process {
public:
    explicit sim_process(const std::vector<std::string> &args);
    sim_process(const sim_process &) = delete;
    sim_process &operator=(const sim_process &) = delete;

    // True once the child printed its "listening on" line; failure() says why not.
    bool ready() const { return port_ > 0; }
    const std::string &failure() const { return failure_; }
    int port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    const std::string &listening_line() const { return listening_line_; }

    bool running() { return child_.running(); }
    // The exit status once the child has exited by itself within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return child_.wait_exit(timeout); }
    std::optional<int> signal_and_wait(int sig, std::chrono::milliseconds timeout) {
        return child_.signal_and_wait(sig, timeout);
    }
    // What the child wrote on stderr so far.
    std::string log_text() const { return child_.stderr_text(); }

private:
    uwb_test::child_process child_;
    std::string listening_line_;
    std::string failure_;
    int port_ = 0;
};

// For command lines that must not start a server: runs to the end (killed after `timeout`).
struct finished_run {
    std::optional<int> exit_status;
    std::string out;
    std::string err;
};
finished_run run_to_exit(const std::vector<std::string> &args, std::chrono::milliseconds timeout);

// One HTTP response as it came over the socket.
struct wire_response {
    std::string raw;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body as received; chunk framing removed when it was chunked.
    std::string body;
    std::vector<std::size_t> chunk_sizes;
    bool chunked = false;
    // All body bytes that the framing announced have arrived.
    bool complete = false;
    // The server closed the connection.
    bool closed = false;

    std::optional<std::string> header(std::string_view name) const;
    int status() const;
};

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// Sends `request` on a new connection and reads one response, within `timeout`. Once the
// response is complete it waits up to `close_wait` more for the server to close.
wire_response round_trip(int port, std::string_view request, std::chrono::milliseconds timeout = 5s,
                         std::chrono::milliseconds close_wait = 100ms);
// The same on the connected socket `fd`, which stays open for the next request.
wire_response exchange_on(int fd, std::string_view request, std::chrono::milliseconds timeout = 5s,
                          std::chrono::milliseconds close_wait = 100ms);

// A socket option of the server's end of the connection `client_fd`, read from inside the
// server process through pidfd_getfd, since no peer can see it from its own end.
struct server_end_option {
    // False when this kernel or its policy does not let one process borrow another's socket.
    bool supported = false;
    // The server's end was among its descriptors within the wait.
    bool found = false;
    int value = 0;
    std::string why;
};
server_end_option server_end_tcp_option(pid_t server, int client_fd, int option,
                                        std::chrono::milliseconds wait);

// The request the channel plug-in sends, byte for byte, with a settable Accept-Encoding.
std::string plugin_request(int port, std::string_view path = position_path,
                           std::string_view accept_encoding = "gzip,deflate");
std::string simple_request(std::string_view method, std::string_view path);

// Cards as the JSON text holds them, coordinates as written: (card_id, x, y).
struct card_text {
    int card_id;
    std::string x, y;
    bool operator==(const card_text &) const = default;
};
std::vector<card_text> cards_in(std::string_view json);

std::string gunzip(std::string_view data);

}  // namespace uwb_sim_test
