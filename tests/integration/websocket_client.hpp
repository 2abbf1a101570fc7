// A websocket client for the tests' own use: text messages to and from a
// browser's remote protocol on loopback. Enough of RFC 6455 for that peer:
// masked text frames out; text, continuation, ping and close in.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace e2e {

class websocket_client {
public:
    websocket_client() = default;
    ~websocket_client();
    websocket_client(const websocket_client &) = delete;
    websocket_client &operator=(const websocket_client &) = delete;

    // Connects to 127.0.0.1:`port` and asks for `path` to become a websocket.
    bool connect(int port, const std::string &path, std::chrono::milliseconds patience, std::string *why);
    bool send_text(const std::string &text, std::string *why);
    // The next whole text message, or nothing when none came by `deadline`
    // or the peer closed.
    std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline, std::string *why);

private:
    bool send_frame(int opcode, const std::string &payload, std::string *why);
    // Reads until `pending_` holds `n` bytes.
    bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline, std::string *why);

    int fd_ = -1;
    std::string pending_;
};

}  // namespace e2e
