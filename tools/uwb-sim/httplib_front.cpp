#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "front_end.hpp"
#include "request_log.hpp"

namespace uwb_sim {
namespace {

// What the routing step leaves for the logger, which cpp-httplib calls on the same thread
// once the response is written.
struct served_note {
    bool valid = false;
    std::size_t body_sent = 0;
    std::string fault;
    bool counts_as_request = false;
};
thread_local served_note last_served;

std::string header_of(const planned_answer &a, std::string_view name) {
    for (const auto &[key, value] : a.headers) {
        if (key == name) return value;
    }
    return {};
}

void put_on_response(const planned_answer &a, httplib::Response &res) {
    res.status = a.status;
    for (const auto &[key, value] : a.headers) {
        if (key != "Content-Type") res.set_header(key, value);
    }
    const std::string type = header_of(a, "Content-Type");
    const std::size_t chunk_size = a.chunk_size;
    if (a.body.empty() && chunk_size == 0) {
        res.set_content("", type);
        return;
    }
    auto body = std::make_shared<const std::string>(a.body);
    const std::size_t sent = a.body_sent;
    const bool cut = a.cut;
    if (chunk_size > 0) {
        res.set_chunked_content_provider(
            type, [body, sent, cut, chunk_size](std::size_t offset, httplib::DataSink &sink) {
                if (offset >= sent) {
                    // Returning false makes cpp-httplib drop the connection without the last chunk.
                    if (cut) return false;
                    sink.done();
                    return true;
                }
                return sink.write(body->data() + offset, std::min(chunk_size, sent - offset));
            });
    } else {
        // A provider with a length goes out with Content-Length and is never compressed by
        // cpp-httplib; returning false drops the connection with the body incomplete.
        res.set_content_provider(
            body->size(), type,
            [body, sent](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                if (offset >= sent) return false;
                return sink.write(body->data() + offset, std::min(length, sent - offset));
            });
    }
}

class httplib_front final : public front_end {
public:
    explicit httplib_front(simulator &sim) : sim_(sim) {
        // A real server keeps a connection for many requests; cpp-httplib's default is 5.
        server_.set_keep_alive_max_count(100);
        // cpp-httplib's default adds SO_REUSEPORT, which lets a second simulator share the
        // port silently instead of failing to bind.
        server_.set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // cpp-httplib writes the head and the body in separate sends; with Nagle the body
        // waits for the peer's delayed ACK of the head, about 40 ms an exchange. Accepted
        // sockets inherit the option from the listening one.
        server_.set_tcp_nodelay(true);
        server_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            const planned_answer a = sim_.answer(req.method, req.path);
            put_on_response(a, res);
            last_served = {true, a.body_sent, a.fault, a.counts_as_request};
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.set_logger([this](const httplib::Request &req, const httplib::Response &res) {
            served_note note = std::exchange(last_served, served_note{});
            // Requests that cpp-httplib rejects before routing (a bad request line) have no note.
            log_request(req.method, req.path, res.status, note.valid ? note.body_sent : res.body.size(),
                        note.fault);
            if (note.counts_as_request && sim_.request_limit_reached()) stop();
        });
    }

    int bind(const std::string &address, int port) override {
        if (port == 0) return server_.bind_to_any_port(address);
        return server_.bind_to_port(address, port) ? port : -1;
    }

    void run() override {
        if (!stop_requested_) server_.listen_after_bind();
        run_returned_ = true;
    }

    void stop() override {
        stop_requested_ = true;
        std::lock_guard lock(stop_mutex_);
        if (stopped_) return;
        // cpp-httplib's stop() does nothing before the accept loop runs, and must not be
        // called twice; run() sees the flag if it has not yet started the loop.
        while (!server_.is_running() && !run_returned_)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (server_.is_running()) server_.stop();
        stopped_ = true;
    }

    bool stop_requested() const override { return stop_requested_; }

private:
    simulator &sim_;
    httplib::Server server_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> run_returned_{false};
    std::mutex stop_mutex_;
    bool stopped_ = false;
};

}  // namespace

std::unique_ptr<front_end> make_httplib_front(simulator &sim) {
    return std::make_unique<httplib_front>(sim);
}

}  // namespace uwb_sim
