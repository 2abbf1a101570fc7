// A tiny HTTP responder on loopback for tests of zebhost: every request it
// reads gets one canned response, on one connection at a time, from a
// thread of its own, until it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/loopback_address.hpp"

namespace uwb_test {

// The constructor binds and listens before it starts the thread, so a client can connect as soon
// as the object exists and ok() is true. From then on serve() alone uses conn_, polling either it
// or the listener, and the test reads progress through atomic counters. The destructor sets stop_
// and joins the thread before it closes the sockets, so none is closed under a running poll or
// send.
class canned_server {
public:
    struct options {
        std::string body = R"({"result":[{"card_id":101,"x":12.5,"y":0.1}]})";
        std::string status_line = "HTTP/1.1 200 OK";
        bool answer = true;
        bool close_after_answer = false;
        bool close_on_accept = false;
        bool ipv6 = false;                   // listens on ::1 instead of 127.0.0.1
        std::chrono::milliseconds delay{0};  // before each answer
    };

    explicit canned_server(options opts) : opts_(std::move(opts)) {
        listener_ = ::socket(opts_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        const socklen_t len = loopback_address(opts_.ipv6 ? AF_INET6 : AF_INET, 0, &ss);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr *>(&ss), len) == 0 && ::listen(listener_, 4) == 0;
        port_ = bound_port(listener_);
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~canned_server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (conn_ >= 0) ::close(conn_);
        ::close(listener_);
    }

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string address() const { return (opts_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
    int connections() const { return connections_; }
    int requests() const { return requests_; }
    // The bytes read off its connections, counted once the requests in them
    // are answered, and the bytes it sent.
    uint64_t received_bytes() const { return received_bytes_; }
    uint64_t sent_bytes() const { return sent_bytes_; }

private:
    std::string response() const {
        return opts_.status_line +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(opts_.body.size()) +
               "\r\n\r\n" + opts_.body;
    }

    void serve() {
        std::string pending;
        while (!stop_) {
            // While a connection is open the listener is not polled, so further clients wait in
            // the backlog.
            pollfd p{conn_ >= 0 ? conn_ : listener_, POLLIN, 0};
            // The 20 ms limit bounds how long an idle thread takes to notice stop_.
            if (::poll(&p, 1, 20) != 1) continue;
            if (conn_ < 0) {
                conn_ = ::accept(listener_, nullptr, nullptr);
                if (conn_ >= 0) ++connections_;
                if (conn_ >= 0 && opts_.close_on_accept) drop();
                // Half a request left from the previous connection must not join the first one of
                // this connection.
                pending.clear();
                continue;
            }
            char buf[4096];
            const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
            if (n <= 0) {
                drop();
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            // Only the blank line ending a head is looked for: two heads in one read get two
            // answers, and a head split over two reads waits in pending. A body stays in front of
            // the next head and is erased with it.
            for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                pending.erase(0, end + 4);
                // Counted before the delay and the send, so a test can see a request whose answer
                // is still to come.
                ++requests_;
                if (!opts_.answer) continue;
                if (opts_.delay.count() > 0) std::this_thread::sleep_for(opts_.delay);
                const std::string r = response();
                // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a
                // SIGPIPE that would end the test process.
                const ssize_t sent = ::send(conn_, r.data(), r.size(), MSG_NOSIGNAL);
                if (sent > 0) sent_bytes_ += static_cast<uint64_t>(sent);
                if (opts_.close_after_answer) {
                    drop();
                    break;
                }
            }
            // Also reached after the break above, so the bytes of a connection closed after its
            // answer count too.
            received_bytes_ += static_cast<uint64_t>(n);
        }
    }
    void drop() {
        ::close(conn_);
        // Sends serve() back to the listener and keeps the destructor from closing the descriptor
        // again.
        conn_ = -1;
    }

    options opts_;
    int listener_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::atomic<uint64_t> received_bytes_{0};
    std::atomic<uint64_t> sent_bytes_{0};
    std::thread thread_;
};

}  // namespace uwb_test
