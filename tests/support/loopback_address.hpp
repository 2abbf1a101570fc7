// The loopback address of a family, for the tests' own listeners.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace uwb_test {

// 127.0.0.1 or ::1 with `port` into `out`; the length to bind or connect with.
inline socklen_t loopback_address(int family, uint16_t port, sockaddr_storage *out) {
    *out = sockaddr_storage{};
    if (family == AF_INET6) {
        auto &sa = reinterpret_cast<sockaddr_in6 &>(*out);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        sa.sin6_addr = in6addr_loopback;
        return sizeof sa;
    }
    auto &sa = reinterpret_cast<sockaddr_in &>(*out);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof sa;
}

// The port of a bound socket.
inline uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(ss).sin6_port
                                          : reinterpret_cast<sockaddr_in &>(ss).sin_port);
}

}  // namespace uwb_test
