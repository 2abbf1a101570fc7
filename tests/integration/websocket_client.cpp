/*
 * Opens a TCP connection to loopback, turns it into a websocket with an HTTP upgrade, then writes
 * and parses frames by hand. connect has to succeed before send_text or receive is of use, since
 * both work on the socket it opens. Bytes read go through fill into pending_, which the upgrade
 * and the frame parser share, so bytes read too far ahead wait there for the next step. receive
 * also writes, because it answers pings through send_frame. Failures are told by the return value,
 * with the reason in *why.
 */
#include "websocket_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace e2e {
namespace {

using steady = std::chrono::steady_clock;

constexpr int op_continuation = 0x0, op_text = 0x1, op_close = 0x8, op_ping = 0x9;

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for digits that have no
// input byte behind them. The single byte 0x4D gives v = 0x4D0000, digits 19 and 16, hence "TQ==".
// The 16-byte nonce comes out as 24 characters ending in "==".
std::string base64(const unsigned char *data, std::size_t n) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned v =
            (data[i] << 16) | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < n ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < n ? digits[v & 63] : '=';
    }
    return out;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". With 0 it still reports
// bytes that have already arrived.
int millis_until(steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

websocket_client::~websocket_client() {
    if (fd_ >= 0) ::close(fd_);
}

bool websocket_client::connect(int port, const std::string &path, std::chrono::milliseconds patience,
                               std::string *why) {
    const auto deadline = steady::now() + patience;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure fd_ keeps the socket, and the destructor closes it.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *why = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    unsigned char nonce[16];
    std::random_device random;
    for (unsigned char &b : nonce) b = static_cast<unsigned char>(random());
    // No Origin header: a browser's remote end turns away requests that carry one it does not know.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + base64(nonce, sizeof nonce) +
        "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        *why = std::string("cannot send the upgrade request: ") + std::strerror(errno);
        return false;
    }
    std::size_t end;
    // Asking for one byte more than is held makes each round read at least once, however the head
    // is split up.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(pending_.size() + 1, deadline, why)) return false;
    }
    const std::string head = pending_.substr(0, end);
    // Only the head and its blank line go; frames that arrived right behind it stay for receive.
    pending_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        *why = "the upgrade to a websocket was refused: " + head.substr(0, head.find("\r\n"));
        return false;
    }
    return true;
}

bool websocket_client::send_frame(int opcode, const std::string &payload, std::string *why) {
    std::string frame;
    // The top bit marks a final frame, so each message leaves as a single frame; text starts with
    // 0x81.
    frame += static_cast<char>(0x80 | opcode);
    const std::size_t n = payload.size();
    // The second byte's top bit announces the mask, its low seven the length, or 126 or 127 when 2
    // or 8 big-endian length bytes follow. A text of 300 bytes starts 0x81 0xFE 0x01 0x2C.
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff);
    }
    // A client must mask; the key need not be secret for a peer on loopback.
    const unsigned char mask[4] = {0x5a, 0x3c, 0x96, 0xe1};
    frame.append(reinterpret_cast<const char *>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    // send may take only part of the frame, so the rest is offered again. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the process.
    for (std::size_t sent = 0; sent < frame.size();) {
        const ssize_t w = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *why = std::string("cannot write to the websocket: ") + std::strerror(errno);
            return false;
        }
        sent += static_cast<std::size_t>(w);
    }
    return true;
}

bool websocket_client::send_text(const std::string &text, std::string *why) {
    return send_frame(op_text, text, why);
}

// Returns at once when enough is buffered. One recv may bring more than n bytes, and the surplus
// stays in pending_.
bool websocket_client::fill(std::size_t n, steady::time_point deadline, std::string *why) {
    while (pending_.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, millis_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            *why = "nothing came over the websocket in time";
            return false;
        }
        char buf[65536];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = "the websocket's peer closed the connection";
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<std::string> websocket_client::receive(steady::time_point deadline, std::string *why) {
    std::string message;
    for (;;) {
        if (!fill(2, deadline, why)) return std::nullopt;
        // Indexes pending_ afresh on each call, so it stays valid when a later fill reallocates
        // the string.
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
        const bool fin = byte(0) & 0x80;
        const int opcode = byte(0) & 0x0f;
        const bool masked = byte(1) & 0x80;
        uint64_t length = byte(1) & 0x7f;
        std::size_t header = 2;
        if (length == 126 || length == 127) {
            const std::size_t extra = length == 126 ? 2 : 8;
            if (!fill(2 + extra, deadline, why)) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(2 + i);
            header += extra;
        }
        const std::size_t key_at = header;
        if (masked) header += 4;
        // Nothing is erased before the whole frame is here, so a timeout midway leaves it to be
        // parsed from its start by the next call.
        if (!fill(header + length, deadline, why)) return std::nullopt;
        std::string payload = pending_.substr(header, length);
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= pending_[key_at + i % 4];
        pending_.erase(0, header + length);
        // A ping may come between the fragments of a message; it is answered with its own payload,
        // and message keeps what it has gathered.
        if (opcode == op_ping) {
            if (!send_frame(0xA, payload, why)) return std::nullopt;
            continue;
        }
        if (opcode == op_close) {
            *why = "the websocket's peer closed it";
            return std::nullopt;
        }
        if (opcode != op_text && opcode != op_continuation) continue;
        message += payload;
        if (fin) return message;
    }
}

}  // namespace e2e
