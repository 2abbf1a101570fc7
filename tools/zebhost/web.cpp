// The floor view's server on cpp-httplib. Browsers are served from
// httplib's worker threads; the pass loop meets them only in publish(),
// which swaps a pointer under a mutex.
#include "tools/zebhost/web.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/zebhost/web_assets.hpp"

namespace zebhost {
namespace {

using namespace std::chrono_literals;

// A browser hears something at least this often, so that one that went
// away without a word is found out when the write fails.
constexpr auto keep_alive_every = 15s;
// Each open page holds a worker for its event stream.
constexpr std::size_t workers = 16;

// With default-src 'none' each kind of content a page loads has to be listed. connect-src 'self'
// is what lets its scripts reach /api/state and /events, and img-src 'self' lets it show /plan.
constexpr char page_policy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// An SVG plan opened on its own is a document; it may style itself but run nothing.
constexpr char plan_policy[] = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox";

// Never changed once it is published: a worker may still be writing the old one to a browser while
// publish() puts a new one in its place.
struct published {
    uint64_t sequence = 0;
    std::string json;
};

void set_policy(httplib::Response &res, const char *policy) {
    res.set_header("Content-Security-Policy", policy);
}

void set_text(httplib::Response &res, int status, const std::string &text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
    set_policy(res, page_policy);
}

// inet_pton only parses and never looks a name up. The buffer has the size of the larger, IPv6
// form, so it holds either result.
bool numeric_address(const std::string &host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Turns ::1 into [::1], so that the colon before a port that follows can be told from those of the
// address.
std::string bracketed(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::optional<uint16_t> port_number(std::string_view text) {
    // Five digits bound the value at 99999, so the sum below cannot overflow; 65536 gets through
    // here and is turned down by the range check at the end.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

// The mutex guards latest and stopping. The url, the plan, the metrics source and floor_view are
// set before the server's thread starts and only read from then on, so the handlers use them
// without a lock.
struct web_view::state {
    httplib::Server server;
    std::thread thread;
    std::string url;
    std::optional<web_plan> plan;
    metrics_source metrics;
    bool floor_view = true;  // false: the metrics server, /metrics alone
    std::atomic<bool> listen_ended{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const published> latest;
    bool stopping = false;

    std::shared_ptr<const published> current() {
        std::lock_guard<std::mutex> lock(mutex);
        return latest;
    }
    bool serves(const std::string &path) const;
    void add_routes();
    void stream_events(httplib::Response &res);
    static std::unique_ptr<web_view> launch(const web_address &where, std::unique_ptr<state> st,
                                            std::string *error);
};

std::optional<web_address> parse_web_address(std::string_view text, std::string *error,
                                             std::string_view option) {
    const auto fail = [&](const std::string &why) -> std::optional<web_address> {
        *error = std::string(option) + " " + std::string(text) + ": " + why;
        return std::nullopt;
    };
    web_address out;
    std::string_view port_text = text;
    if (!text.empty() && text.front() == '[') {
        // In [::1]:8080 the "]:" is found at 4, so the host is the 3 characters from 1, ::1, and
        // the port text starts at 6.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return fail("expected [IPv6 address]:PORT, as in [::1]:8080");
        out.host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        // Splitting at the last colon makes ::1:8080 the host ::1 and the port 8080. The colon
        // left in the host shows that the brackets are missing, which gets a clearer message than
        // a bad address would.
        out.host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        if (out.host.find(':') != std::string::npos)
            return fail("write an IPv6 address in brackets, as in [::1]:8080");
    }
    // localhost is replaced here because the check that follows accepts numbers alone.
    if (out.host.empty() || out.host == "localhost") out.host = "127.0.0.1";
    if (!numeric_address(out.host))
        return fail("expected a numeric address such as 127.0.0.1 or [::1], got \"" + out.host + "\"");
    const std::optional<uint16_t> port = port_number(port_text);
    if (!port) return fail("expected a port from 0 to 65535 (0 picks a free one)");
    out.port = *port;
    return out;
}

// Has to agree with add_routes(): the pre-routing handler asks this first, so a route added there
// but not here is answered with 404.
bool web_view::state::serves(const std::string &path) const {
    if (path == "/metrics" && metrics) return true;
    if (!floor_view) return false;
    if (path == "/api/state" || path == "/events" || (path == "/plan" && plan)) return true;
    for (std::size_t i = 0; i < embedded_file_count; ++i)
        if (path == embedded_files[i].url) return true;
    return false;
}

// httplib calls the provider again and again on the stream's worker, and each call waits for news
// and writes one frame. `sent` and `first` live in the lambda, so every stream keeps its own.
void web_view::state::stream_events(httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    set_policy(res, page_policy);
    // Every stream starts with the current state, so that a browser that
    // reconnects (with or without Last-Event-ID) is up to date at once.
    res.set_chunked_content_provider("text/event-stream", [this, sent = uint64_t{0}, first = true](
                                                              size_t, httplib::DataSink &sink) mutable {
        // Holds the state past the lock, so that a slow browser's write blocks neither publish()
        // nor the other streams.
        std::shared_ptr<const published> next;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Only the latest state is kept: if 5, 6 and 7 are published while a browser is still
            // being sent 4, it gets 7 next. When the wait runs out with nothing new, `next` stays
            // empty and a keep-alive goes out.
            changed.wait_for(lock, keep_alive_every,
                             [&] { return stopping || (latest && latest->sequence != sent); });
            if (stopping) return false;
            if (latest && latest->sequence != sent) next = latest;
        }
        // Tells the browser to wait 2000 ms before it reconnects; once per stream is enough.
        std::string frame = first ? "retry: 2000\n" : "";
        first = false;
        // A line break ends a field of the event format, so the JSON must stay on one line. A line
        // that starts with a colon is a comment, which browsers ignore.
        if (next)
            frame += "id: " + std::to_string(next->sequence) + "\ndata: " + next->json + "\n\n";
        else
            frame += ": still here\n\n";
        if (!sink.write(frame.data(), frame.size())) return false;
        if (next) sent = next->sequence;
        return true;
    });
}

void web_view::state::add_routes() {
    // Runs before any route, and looks at the path before the method: a POST to an unknown path
    // gets 404, one to a known path 405.
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (!serves(req.path)) {
            set_text(res, 404,
                     floor_view ? "not found: the floor view is at /\n"
                                : "not found: the metrics are at /metrics\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            set_text(res, 405, "method not allowed: only GET and HEAD\n");
            res.set_header("Allow", "GET, HEAD");
            // A body that may follow is not read; the connection ends with the answer.
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    if (metrics) {
        // The source is called on a worker for each request, so it must bear calls from several
        // threads at once, also while the pass loop runs.
        server.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
            res.set_header("Cache-Control", "no-store");
            set_policy(res, page_policy);
        });
    }
    if (!floor_view) return;
    for (std::size_t i = 0; i < embedded_file_count; ++i) {
        const embedded_file &f = embedded_files[i];
        // Capturing `f` by reference binds to the element of embedded_files, not to the loop's
        // variable, so the handler may use it after the loop has ended.
        server.Get(f.url, [&f](const httplib::Request &, httplib::Response &res) {
            res.set_content(f.bytes.data(), f.bytes.size(), f.type);
            set_policy(res, page_policy);
        });
    }
    server.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
        // Empty until the first publish(); a browser that asks before then gets an empty object.
        const std::shared_ptr<const published> now = current();
        res.set_content(now ? now->json : "{}", "application/json");
        res.set_header("Cache-Control", "no-store");
        set_policy(res, page_policy);
    });
    server.Get("/events", [this](const httplib::Request &, httplib::Response &res) { stream_events(res); });
    if (plan) {
        server.Get("/plan", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(plan->bytes, plan->type);
            set_policy(res, plan_policy);
        });
    }
}

// Without a plan /plan is answered with 404, and without a metrics source /metrics is.
std::unique_ptr<web_view> web_view::start(const web_address &where, std::optional<web_plan> plan,
                                          std::string *error, metrics_source metrics) {
    auto st = std::make_unique<state>();
    st->plan = std::move(plan);
    st->metrics = std::move(metrics);
    return state::launch(where, std::move(st), error);
}

std::unique_ptr<web_view> web_view::start_metrics(const web_address &where, metrics_source metrics,
                                                  std::string *error) {
    auto st = std::make_unique<state>();
    st->metrics = std::move(metrics);
    st->floor_view = false;
    return state::launch(where, std::move(st), error);
}

// The view owns the state from the start, so a failed bind just drops both. The state stays at one
// address on the heap, which the handlers and the thread rely on as they keep pointers to it.
std::unique_ptr<web_view> web_view::state::launch(const web_address &where, std::unique_ptr<state> own,
                                                  std::string *error) {
    std::unique_ptr<web_view> view(new web_view);
    view->state_ = std::move(own);
    state &st = *view->state_;
    st.server.new_task_queue = [] { return new httplib::ThreadPool(workers); };
    st.server.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
    // A kept-alive connection occupies its worker while idle; after 2 seconds without a request
    // the worker is free for another browser.
    st.server.set_keep_alive_timeout(2);
    // httplib's own options add SO_REUSEPORT, which would let a second
    // zebhost share the port and take half of the browsers' requests.
    st.server.set_socket_options([](int sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The routes are in place before the server listens, so no request meets a half-filled table.
    st.add_routes();
    int port = where.port;
    if (port == 0) {
        // Returns the port the system picked, which the url then shows, or a negative number on
        // failure.
        port = st.server.bind_to_any_port(where.host);
    } else if (!st.server.bind_to_port(where.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        *error = std::string(st.floor_view ? "web view" : "metrics") + ": cannot listen on " +
                 bracketed(where.host) + ":" + std::to_string(where.port) +
                 " (the port is taken, or the address is not one of this machine's)";
        return nullptr;
    }
    st.url =
        "http://" + bracketed(where.host) + ":" + std::to_string(port) + (st.floor_view ? "/" : "/metrics");
    st.thread = std::thread([&st] {
        st.server.listen_after_bind();
        // Lets the wait below end even when the server stops listening before it was ever seen
        // running.
        st.listen_ended = true;
    });
    // A stop() that came before the server runs would be lost, and the
    // destructor would wait for ever.
    while (!st.server.is_running() && !st.listen_ended) std::this_thread::sleep_for(1ms);
    return view;
}

// The order matters: `stopping` is set and the streams are woken first, so that their providers
// return and free their workers. The join waits for the server's thread, which uses the state
// until it ends. Setting the flag under the mutex keeps a stream from missing it between its check
// and its wait.
web_view::~web_view() {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string web_view::url() const {
    return state_->url;
}

// The JSON is made once, on the caller's thread and before the lock, and all browsers share it.
// The lock covers only the swap of the pointer.
void web_view::publish(snapshot s) {
    auto next = std::make_shared<published>();
    next->sequence = s.sequence;
    next->json = s.to_json();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->latest = std::move(next);
    }
    state_->changed.notify_all();
}

}  // namespace zebhost
