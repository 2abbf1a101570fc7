/*
 * Provides the socket work and the accept loop for fronts that answer without an HTTP library.
 * bind() has to succeed before run(), which then accepts connections one after another on the
 * calling thread until the stop flag is set. Each accepted descriptor is handed to the derived
 * class's serve(), which has to close it.
 */
#include "plain_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace uwb_sim {
namespace {

using steady = std::chrono::steady_clock;

// Limits the whole drain, so a peer that keeps sending cannot hold up the next connection for
// longer.
constexpr auto drain_deadline = std::chrono::milliseconds(200);

}  // namespace

int listen_on(const std::string &address, int port, int &bound) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // Takes dotted IPv4 only; a host name or IPv6 address fails here, before a socket exists.
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    socklen_t len = sizeof sa;
    // getsockname overwrites sa with the actual address, which turns a requested port 0 into the
    // one the system picked.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(sa.sin_port);
    return fd;
}

int accept_within(int listen_fd, int wait_ms) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return -1;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // A peer that stops reading must not hold the only serving thread for good.
    timeval send_timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // The pieces of an answer are separate sends; without this each waits for the
    // peer's delayed ACK of the one before.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

int ms_until(steady::time_point deadline) {
    // The cast rounds down, so 0.9 ms left gives 0 and poll returns at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, so the loop goes on with the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool parse_request_line(std::string_view head, request_line &out) {
    const auto eol = head.find("\r\n");
    const auto sp1 = head.find(' ');
    // npos is the largest value, so a head without any CRLF passes the eol comparisons and is
    // still parsed.
    if (sp1 == std::string_view::npos || sp1 >= eol) return false;
    const auto sp2 = head.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 >= eol) return false;
    out.method = std::string(head.substr(0, sp1));
    const std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // "GET /a?b=1 HTTP/1.1" gives "GET" and "/a". Without a '?' find returns npos and substr keeps
    // the whole target.
    out.path = std::string(target.substr(0, target.find('?')));
    return !out.method.empty() && !out.path.empty();
}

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

void close_with_reset(int fd) {
    // Lingering switched on with a time of 0 makes close() discard unsent data and send a reset.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

plain_front::~plain_front() {
    // Still -1 when bind() was not called or failed.
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

int plain_front::bind(const std::string &address, int port) {
    int bound = -1;
    listen_fd_ = listen_on(address, port, bound);
    return listen_fd_ < 0 ? -1 : bound;
}

void plain_front::run() {
    while (!stop_requested_) {
        const int fd = accept_within(listen_fd_, accept_poll_ms);
        if (fd >= 0) serve(fd);
    }
}

}  // namespace uwb_sim
