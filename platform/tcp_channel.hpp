// A channel backend on a real TCP connection, for running a plug-in against a
// real server. Every call returns at once: the connect runs in the
// background, reads take what has arrived, and what the socket does not take
// yet waits in an outbound queue that later calls flush.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zeb_platform.hpp"

namespace zeb {

// The address of a numeric IPv4 host text or "localhost"; false for anything
// else. Nothing is looked up.
bool parse_ipv4_host(std::string_view host, in_addr *out);
// The address of a numeric IPv6 host text (no brackets, no zone); false else.
bool parse_ipv6_host(std::string_view host, in6_addr *out);

// One address to connect to.
struct socket_address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// What a name resolved to: its addresses in the order to try them, or an
// error text when there are none.
struct resolved_name {
    std::vector<socket_address> addresses;
    std::string error;
};
using name_resolver = std::function<resolved_name(const std::string &host, uint16_t port)>;

// getaddrinfo for TCP, IPv4 and IPv6; it may block, so it runs off the passes.
resolved_name resolve_with_getaddrinfo(const std::string &host, uint16_t port);

class tcp_channel final : public channel_backend {
public:
    struct options {
        // A connect still in progress after this long is given up.
        int connect_timeout_ms = 3000;
        // Bytes the outbound queue holds at most; a write takes what fits.
        std::size_t max_queued = 4u << 20;
        // The clock behind the connect timeout; the steady clock when empty.
        std::function<std::chrono::steady_clock::time_point()> now;
        // Looks up a host that is no numeric address, on a thread of its
        // own; getaddrinfo when empty.
        name_resolver resolve;
    };

    tcp_channel(std::string host, uint16_t port);
    tcp_channel(std::string host, uint16_t port, options opts);
    ~tcp_channel() override;
    tcp_channel(const tcp_channel &) = delete;
    tcp_channel &operator=(const tcp_channel &) = delete;

    bool is_open() override;
    // Starts a connect unless one is running or the channel is open. When to
    // try again after a failure is the host's to decide.
    void open() override;
    // Received bytes, at most `room`; 0 when none. A peer close or an error
    // closes the channel, after the bytes that came before it were read.
    int read(char *dst, int room) override;
    // Bytes taken (queued when the socket is full), or -1 when not open.
    int write(const char *bytes, int len) override;

    // Closes the connection (or the connect in progress); drops the queue.
    void close();

    // A host name being looked up; no connect has started yet.
    bool resolving() const { return phase_ == phase::resolving; }
    bool connecting() const { return phase_ == phase::connecting; }
    // Open as of the last call, without looking at the socket again.
    bool connected() const { return phase_ == phase::open; }
    // True once for every change from open to closed.
    bool take_closed_event();
    // Why the channel last closed: 0 when the server ended the connection,
    // else the errno of the loss (ECANCELED after close()).
    int close_reason() const { return close_reason_; }

    // What a host waits on with poll(2) before the next pass: the socket
    // while a connect runs or the channel is open (else -1), readable for
    // bytes or a close, writable for the end of a connect or room for the
    // queue. The socket is closed once a read met the peer's close.
    int fd() const { return fd_; }
    short wanted_events() const;
    // Bytes received over the channel's life.
    uint64_t received() const { return received_; }

    const std::string &host() const { return host_; }
    uint16_t port() const { return port_; }
    std::size_t queued() const { return queue_.size() - queue_head_; }
    int connect_attempts() const { return connect_attempts_; }
    int connects() const { return connects_; }
    int connect_failures() const { return connect_failures_; }
    // errno of the last failure (connect, read or write), 0 when none yet;
    // EHOSTUNREACH when the name could not be resolved.
    int last_error() const { return last_error_; }
    // Why the last connect failed in resolving the name; empty when it did not.
    const std::string &resolve_error() const { return resolve_error_; }
    // The host is a name that open() looks up, first and after each failed connect.
    bool host_is_name() const { return is_name_; }
    // Lookups started so far.
    int resolutions() const { return resolutions_; }

private:
    enum class phase { closed, resolving, connecting, open };
    using clock = std::chrono::steady_clock;
    struct lookup;

    clock::time_point now() const;
    void start_resolve();
    // Takes a finished lookup's addresses and connects; false while it runs.
    bool check_resolve();
    void start_connect();
    void check_connect();
    void now_open();
    void fail_connect(int error);
    // Sends queued bytes until the socket is full; false when that closed the channel.
    bool flush();
    void lose(int error);
    void close_socket();

    std::string host_;
    uint16_t port_;
    options opts_;
    bool is_name_ = false;
    // Where to connect; for a name, what the last lookup found, emptied
    // after a failed connect so that the next open() looks it up again.
    std::vector<socket_address> addresses_;
    std::size_t address_turn_ = 0;  // for a name: which address the next connect tries
    std::shared_ptr<lookup> lookup_;
    std::string resolve_error_;
    int resolutions_ = 0;
    int fd_ = -1;
    phase phase_ = phase::closed;
    clock::time_point connect_started_{};
    int close_reason_ = 0;
    std::string queue_;
    std::size_t queue_head_ = 0;  // bytes of queue_ already sent
    int pending_closed_events_ = 0;
    int connect_attempts_ = 0;
    int connects_ = 0;
    int connect_failures_ = 0;
    int last_error_ = 0;
    uint64_t received_ = 0;
};

}  // namespace zeb
