// cpp-httplib always writes an HTTP/1.1 status line, so this front answers on plain sockets.
// It handles one connection at a time and closes each after its response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "front_end.hpp"
#include "http_status.hpp"
#include "request_log.hpp"

namespace uwb_sim {
namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t max_request_head = 16 * 1024;
constexpr auto request_deadline = std::chrono::seconds(3);
constexpr auto drain_deadline = std::chrono::milliseconds(200);
constexpr int accept_poll_ms = 100;

int ms_until(steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the blank line that ends the request head; empty when it does not come in time.
std::string read_request_head(int fd) {
    std::string head;
    const auto deadline = steady::now() + request_deadline;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < max_request_head) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms_until(deadline)) <= 0) return {};
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

struct request_line {
    std::string method;
    std::string path;
};

bool parse_request_line(const std::string &head, request_line &out) {
    const auto eol = head.find("\r\n");
    const auto sp1 = head.find(' ');
    if (sp1 == std::string::npos || sp1 >= eol) return false;
    const auto sp2 = head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || sp2 >= eol) return false;
    out.method = head.substr(0, sp1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    out.path = target.substr(0, target.find('?'));
    return !out.method.empty() && !out.path.empty();
}

std::string chunk_frame(std::string_view data) {
    char size_line[24];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    return size_line + std::string(data) + "\r\n";
}

bool write_answer(int fd, const planned_answer &a) {
    const std::size_t chunk_size = a.chunk_size;
    std::string head = "HTTP/1.0 " + std::to_string(a.status) + " " + status_reason(a.status) + "\r\n";
    for (const auto &[key, value] : a.headers) head += key + ": " + value + "\r\n";
    head += chunk_size > 0 ? "Transfer-Encoding: chunked\r\n"
                           : "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    const std::string_view sent = std::string_view(a.body).substr(0, a.body_sent);
    if (chunk_size == 0) return send_all(fd, head.append(sent));

    if (!send_all(fd, head)) return false;
    for (std::size_t at = 0; at < sent.size(); at += chunk_size) {
        if (!send_all(fd, chunk_frame(sent.substr(at, chunk_size)))) return false;
    }
    return a.cut || send_all(fd, "0\r\n\r\n");
}

// Half-closes and reads what the peer still sends, so that close() does not turn into a
// reset that could destroy the response in the peer's receive queue.
void close_gracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = steady::now() + drain_deadline;
    char buf[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms_until(deadline)) <= 0) break;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd);
}

class http10_front final : public front_end {
public:
    explicit http10_front(simulator &sim) : sim_(sim) {}

    ~http10_front() override {
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }

    int bind(const std::string &address, int port) override {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) return -1;
        const int yes = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        socklen_t len = sizeof sa;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            return -1;
        }
        return ntohs(sa.sin_port);
    }

    void run() override {
        while (!stop_requested_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, accept_poll_ms) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
        }
    }

    void stop() override { stop_requested_ = true; }
    bool stop_requested() const override { return stop_requested_; }

private:
    void serve(int fd) {
        // A peer that stops reading must not hold the only serving thread for good.
        timeval send_timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
        // The head and each chunk are separate sends; without this each waits for the
        // peer's delayed ACK of the one before.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        const std::string head = read_request_head(fd);
        if (head.empty()) {
            ::close(fd);
            return;
        }
        request_line req;
        const planned_answer a =
            parse_request_line(head, req) ? sim_.answer(req.method, req.path) : sim_.bad_request();
        write_answer(fd, a);
        log_request(req.method, req.path, a.status, a.body_sent, a.fault);
        close_gracefully(fd);
        if (a.counts_as_request && sim_.request_limit_reached()) stop();
    }

    simulator &sim_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_requested_{false};
};

}  // namespace

std::unique_ptr<front_end> make_http10_front(simulator &sim) {
    return std::make_unique<http10_front>(sim);
}

}  // namespace uwb_sim
