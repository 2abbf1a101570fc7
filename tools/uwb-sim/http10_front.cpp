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
#include "plain_socket.hpp"
#include "request_log.hpp"

namespace uwb_sim {
namespace {

using steady = std::chrono::steady_clock;

// Tested before each read, so a head can exceed this by up to 4095 bytes.
constexpr std::size_t max_request_head = 16 * 1024;
// Covers the whole head, not each read, so a peer that trickles bytes cannot extend it.
constexpr auto request_deadline = std::chrono::seconds(3);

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
    // The size cap also ends the loop, so the blank line may be absent here; parse_request_line
    // needs only the first line.
    return head;
}

// Frames data as hex length, CRLF, data, CRLF: 26 bytes start with "1a". Empty data would come out
// as the final chunk, but write_answer's loop never passes any.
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
    // The length header above states the full body, so when body_sent is smaller the peer can tell
    // that the answer is incomplete.
    const std::string_view sent = std::string_view(a.body).substr(0, a.body_sent);
    if (chunk_size == 0) return send_all(fd, head.append(sent));

    if (!send_all(fd, head)) return false;
    for (std::size_t at = 0; at < sent.size(); at += chunk_size) {
        if (!send_all(fd, chunk_frame(sent.substr(at, chunk_size)))) return false;
    }
    // A cut answer leaves out the final chunk, which is how the peer sees that the chunked body
    // broke off.
    return a.cut || send_all(fd, "0\r\n\r\n");
}

class http10_front final : public plain_front {
public:
    explicit http10_front(simulator &sim) : sim_(sim) {}

private:
    void serve(int fd) override {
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
        // stop() only sets a flag, so the accept loop ends after this connection, whose answer has
        // already been sent and closed.
        if (a.counts_as_request && sim_.request_limit_reached()) stop();
    }

    // Held by reference, so the simulator must outlive this front.
    simulator &sim_;
};

}  // namespace

std::unique_ptr<front_end> make_http10_front(simulator &sim) {
    return std::make_unique<http10_front>(sim);
}

}  // namespace uwb_sim
