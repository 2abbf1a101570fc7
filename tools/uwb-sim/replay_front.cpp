// Serves a recording on plain sockets, byte for byte: cpp-httplib would
// frame the answers anew. One connection at a time, as zebhost's channel
// keeps one; a connection stays open as long as the recorded server kept it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "front_end.hpp"
#include "plain_socket.hpp"
#include "replay.hpp"
#include "request_log.hpp"

namespace uwb_sim {
namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t max_request_head = 16 * 1024;
// How often a wait looks whether the server is to stop.
constexpr int stop_poll_ms = 50;

class replay_front final : public plain_front {
public:
    replay_front(replay_script script, replay_options options)
        : script_(std::move(script)), options_(options) {}

private:
    void serve(int fd) override {
        const steady::time_point accepted = steady::now();
        std::string received;
        if (const replay_answer *a = upcoming(); a && a->on_accept) {
            ++next_;
            log_request("-", "-", a->status, a->bytes(), "replay-on-accept");
            if (!play(fd, *a, accepted)) return;
        }
        for (;;) {
            request_line req;
            if (!next_request(fd, received, req)) {
                ::close(fd);
                return;
            }
            const steady::time_point asked = steady::now();
            const replay_answer *a = take();
            bool open = true;
            if (a) {
                open = play(fd, *a, asked);
                log_request(req.method, req.path, a->status, a->bytes(), end_fault(*a));
            } else {
                open = send_all(fd, ended_answer());
                log_request(req.method, req.path, 503, ended_answer().size(), "replay-ended");
            }
            if (options_.max_requests > 0 && ++requests_ >= options_.max_requests) stop();
            if (!open) return;
            if (stop_requested_) {
                ::close(fd);
                return;
            }
        }
    }

    // The answer the next request gets, null once they are all served.
    const replay_answer *upcoming() {
        if (next_ >= script_.answers.size() && options_.loop) {
            std::fprintf(stderr, "replay: starting over after %zu answers\n", next_);
            next_ = 0;
        }
        return next_ < script_.answers.size() ? &script_.answers[next_] : nullptr;
    }

    const replay_answer *take() {
        const replay_answer *a = upcoming();
        if (a) {
            ++next_;
        } else if (!said_ended_) {
            said_ended_ = true;
            std::fprintf(stderr, "replay: all %zu recorded answers served; answering 503 from now on\n",
                         script_.answers.size());
        }
        return a;
    }

    static const char *end_fault(const replay_answer &a) {
        if (a.end == replay_end::close) return "replay-close";
        if (a.end == replay_end::reset) return "replay-reset";
        return "";
    }

    std::string ended_answer() const {
        const std::string body = "uwb-sim: all " + std::to_string(script_.answers.size()) +
                                 " answers of the recording were served (--replay-loop starts over)\n";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Reads up to the end of the next request head, keeping what comes after it. False when
    // the peer closed, sent a head too long for a request, or the server is to stop.
    bool next_request(int fd, std::string &received, request_line &req) {
        char buf[4096];
        for (;;) {
            const std::size_t end = received.find("\r\n\r\n");
            if (end != std::string::npos) {
                if (!parse_request_line(received, req)) req = {"?", "?"};
                received.erase(0, end + 4);
                return true;
            }
            if (received.size() > max_request_head || stop_requested_) return false;
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, stop_poll_ms);
            if (r == 0) continue;
            if (r < 0) return false;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            received.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Waits until `after_ms` (scaled by the speed) past `from`; false when the server is to stop.
    bool wait(steady::time_point from, std::int64_t after_ms) {
        if (options_.speed <= 0 || after_ms <= 0) return !stop_requested_;
        const auto until =
            from + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double, std::milli>(
                       static_cast<double>(after_ms) / options_.speed));
        while (!stop_requested_) {
            const auto left = until - steady::now();
            if (left <= steady::duration::zero()) return true;
            std::this_thread::sleep_for(
                std::min<steady::duration>(left, std::chrono::milliseconds(stop_poll_ms)));
        }
        return false;
    }

    // Sends the answer's pieces at their pace and ends the connection where the recorded
    // server did; false when the connection is gone after it.
    bool play(int fd, const replay_answer &a, steady::time_point from) {
        for (const replay_piece &piece : a.pieces) {
            if (!wait(from, piece.after_ms) || !send_all(fd, piece.bytes)) {
                ::close(fd);
                return false;
            }
        }
        if (a.end == replay_end::keep) return true;
        wait(from, a.end_after_ms);
        if (a.end == replay_end::close)
            close_gracefully(fd);
        else
            close_with_reset(fd);
        return false;
    }

    replay_script script_;
    replay_options options_;
    std::size_t next_ = 0;
    std::uint64_t requests_ = 0;
    bool said_ended_ = false;
};

}  // namespace

std::unique_ptr<front_end> make_replay_front(replay_script script, replay_options options) {
    return std::make_unique<replay_front>(std::move(script), options);
}

}  // namespace uwb_sim
