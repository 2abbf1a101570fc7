// The floor view's server on libmicrohttpd, run by one event loop on a
// thread of its own. Every browser, event streams included, is a connection
// in that loop rather than a thread, so no number of open tabs or slow
// clients starves the others. The loop takes each connection itself,
// counts it against its address, holds its head to a deadline and checks
// it (request_head.hpp) before libmicrohttpd reads it; and it watches each
// event stream's socket for its peer's close. The pass loop meets it only
// in publish(), which swaps a pointer under a mutex and wakes the loop, or,
// with a snapshot source, in news(), which wakes the loop only when a
// stream waits for news; the loop then builds a snapshot from the source
// when one is to be sent.
#include "tools/zebhost/web/web.hpp"
#include "tools/zebhost/web/web_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "tools/zebhost/text/text.hpp"
#include "tools/zebhost/web/web_assets.hpp"

namespace zebhost {

using namespace web_names;

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A browser hears something at least this often, so that one that went
// away without a word is found out when the write fails.
constexpr auto keep_alive_every = 15s;
constexpr auto header_deadline = std::chrono::seconds(web_header_seconds);
// How often the loop looks for headers past their deadline.
constexpr auto sweep_every = 250ms;
// A stream gets at most one event in this time, the latest state when it
// ends. With SendPeriod 0 answers come by the thousand a second; a page
// drawing each would fall ever further behind, and a person sees no more.
constexpr auto event_every = std::chrono::milliseconds(web_event_ms);
// Each connection's whole memory in libmicrohttpd: the largest head the
// screen passes, with its fields and query parameters at their limits, fits
// in it beside the answer's header.
constexpr std::size_t connection_memory = 32 * 1024;
// A refused request's connection is read (and what comes thrown away) for
// this long or this much after its answer, so that the answer is not lost
// to a reset while the client is still sending.
constexpr auto refusal_linger = 1s;
constexpr std::size_t refusal_drain_bytes = 64 * 1024;
// A connection on which nothing moves for this long is closed, whatever it
// is doing (a client that stopped reading its answer, for one).
constexpr unsigned idle_seconds = 30;

constexpr char page_policy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// An SVG plan opened on its own is a document; it may style itself but run nothing.
constexpr char plan_policy[] = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox";

struct published {
    uint64_t sequence = 0;
    std::string json;
};

std::shared_ptr<const published> published_of(const snapshot &s) {
    auto p = std::make_shared<published>();
    p->sequence = s.sequence;
    p->json = s.to_json();
    return p;
}

// The address a connection comes from, as the per-address limits count it.
std::string address_key(const sockaddr *a) {
    if (!a) return {};
    if (a->sa_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        return std::string(reinterpret_cast<const char *>(&in6), sizeof in6);
    }
    if (a->sa_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in *>(a)->sin_addr;
        return std::string(reinterpret_cast<const char *>(&in), sizeof in);
    }
    return {};
}

struct stream_link;

// What the loop knows of a connection libmicrohttpd holds: when its next
// request's header is due, the socket to shut when it is late, where it
// comes from, and its event stream if it is one.
struct connection_record {
    int fd = -1;
    clock::time_point since;
    bool in_request = false;
    bool cut = false;
    std::string from;
    stream_link *stream = nullptr;
};

// A stream's side of its connection's record: each clears the other's
// pointer when it goes, whichever goes first.
struct stream_link {
    connection_record *record = nullptr;
    bool peer_gone = false;
};

// A new connection whose head is awaited, before libmicrohttpd sees it; or,
// once refused, one whose answer is on its way while what the client still
// sends is read and thrown away.
struct waiting_head {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t address_length = 0;
    std::string from;
    clock::time_point due;
    bool refused = false;
    std::size_t drained = 0;
};

connection_record *record_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<connection_record *>(info->socket_context) : nullptr;
}

struct response_deleter {
    void operator()(MHD_Response *r) const { MHD_destroy_response(r); }
};
using response_ptr = std::unique_ptr<MHD_Response, response_deleter>;

// Every answer closes its connection: each request comes on a new one, and
// so passes the head's screen whole before it is served.
void add_common_headers(MHD_Response *r, const char *type, const char *policy) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Content-Security-Policy", policy);
}

// A refused request's connection closes with the answer: what may follow
// the header is never read.
MHD_Result queue_text(MHD_Connection *c, unsigned status, const std::string &text) {
    const response_ptr r(
        MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()), MHD_RESPMEM_MUST_COPY));
    if (!r) return MHD_NO;
    add_common_headers(r.get(), "text/plain; charset=utf-8", page_policy);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return MHD_queue_response(c, status, r.get());
}

MHD_Result queue_bytes(MHD_Connection *c, std::string_view bytes, const char *type, const char *policy,
                       bool no_store = false) {
    // The bytes outlive the answer: the page's are built in, the rest
    // belong to the server state or to a snapshot the answer holds.
    const response_ptr r(MHD_create_response_from_buffer(bytes.size(), const_cast<char *>(bytes.data()),
                                                         MHD_RESPMEM_PERSISTENT));
    if (!r) return MHD_NO;
    add_common_headers(r.get(), type, policy);
    if (no_store) MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return MHD_queue_response(c, MHD_HTTP_OK, r.get());
}

}  // namespace

struct web_view::state {
    MHD_Daemon *daemon = nullptr;
    int listener = -1;
    int wake = -1;     // eventfd: a snapshot came, or the view stops
    int heads = -1;    // epoll of the waiting heads' sockets
    int hangups = -1;  // epoll of the event streams' sockets, for their peers' close
    std::thread thread;
    std::string url;
    std::optional<web_plan> plan;
    metrics_source metrics;
    bool floor_view = true;          // false: the metrics server, /metrics alone
    std::vector<std::string> names;  // lower case, as Host headers are compared
    bool any_address = false;        // listening on every address of the machine

    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::shared_ptr<const published> latest;
    snapshot_source source;  // set before the loop starts, or never
    // A stream waits for news: the next news() wakes the loop.
    std::atomic<bool> news_wanted{false};

    // Touched by the loop's thread only.
    struct stream;
    std::unordered_set<connection_record *> connections;
    std::unordered_set<waiting_head *> waiting;
    // Connections from each address: waiting heads and libmicrohttpd's.
    std::unordered_map<std::string, std::size_t> from_address;
    std::unordered_set<stream *> streams;
    clock::time_point next_keep_alive;
    clock::time_point listen_again{};  // out of descriptors: the listener rests until then
    std::string peeked = std::string(web_head_limit + 1, '\0');
    std::shared_ptr<const published> built;  // the source's latest snapshot built
    clock::time_point built_at{};
    // The earliest event due of a stream that stopped with news not yet due.
    clock::time_point stream_due = clock::time_point::max();

    // The latest state. From a source it is built when the state moved on,
    // for an event stream at most once per event_every, as no stream takes
    // more; `fresh` (a state asked for, a stream's first event) builds it
    // whenever it moved on.
    std::shared_ptr<const published> current(bool fresh) {
        if (!source.sequence) {
            std::lock_guard<std::mutex> lock(mutex);
            return latest;
        }
        const uint64_t now_sequence = source.sequence();
        const clock::time_point now = clock::now();
        if (now_sequence != 0 && (!built || built->sequence != now_sequence) &&
            (fresh || !built || now - built_at >= event_every)) {
            built = published_of(source.build());
            built_at = now;
        }
        return built;
    }
    // The latest state's sequence, 0 for none, without building it.
    uint64_t latest_sequence() {
        if (source.sequence) return source.sequence();
        std::lock_guard<std::mutex> lock(mutex);
        return latest ? latest->sequence : 0;
    }
    // A stream stops until there is something to send.
    void stream_waits(const stream &s);
    bool serves(const std::string &path) const;
    bool host_allowed(const char *host) const;
    std::string misdirected(const char *host) const;
    MHD_Result answer(MHD_Connection *c, const std::string &url, const std::string &method);
    MHD_Result open_stream(MHD_Connection *c);
    void run();
    // Resumes the streams with news whose pace allows it, or all on a
    // keep-alive; when the next one will be due.
    clock::time_point wake_streams(clock::time_point now, bool keep_alive);
    void cut_late_headers(clock::time_point now);
    bool room_to_accept(clock::time_point now) const {
        return connections.size() + waiting.size() < web_connection_limit && now >= listen_again;
    }
    void accept_new(clock::time_point now);
    void read_heads(clock::time_point now);
    void screen(waiting_head *w, uint32_t events, clock::time_point now);
    void drain(waiting_head *w);
    void drop(waiting_head *w);
    void hand_over(waiting_head *w);
    void cut_late_waiting(clock::time_point now);
    void mark_hangups();
    void counted_in(const std::string &from) { ++from_address[from]; }
    void counted_out(const std::string &from) {
        if (auto it = from_address.find(from); it != from_address.end() && --it->second == 0)
            from_address.erase(it);
    }
    void unwatch(stream_link *link) {
        if (!link->record) return;
        epoll_ctl(hangups, EPOLL_CTL_DEL, link->record->fd, nullptr);
        link->record->stream = nullptr;
        link->record = nullptr;
    }
    static std::unique_ptr<web_view> launch(const web_address &where, std::unique_ptr<state> own,
                                            std::string *error);
};

// One open event stream. Between events its connection is suspended: it
// costs the loop nothing until a snapshot or a keep-alive resumes it.
struct web_view::state::stream : stream_link {
    state *owner = nullptr;
    MHD_Connection *connection = nullptr;
    uint64_t sent = 0;
    bool first = true;
    bool suspended = false;
    bool keep_alive_due = false;
    clock::time_point next_event{};
    std::string out;
    std::size_t out_at = 0;

    // The next frame into `out`; false when there is nothing to say.
    bool fill() {
        out.clear();
        out_at = 0;
        const std::shared_ptr<const published> next = owner->current(first);
        // Every stream starts with the current state, so that a browser
        // that reconnects (with or without Last-Event-ID) is up to date at once.
        if (first) out = "retry: 2000\n";
        const clock::time_point now = clock::now();
        if (next && next->sequence != sent && (first || now >= next_event)) {
            // Piece by piece: a site's state runs to a megabyte, copied once here.
            out.reserve(out.size() + next->json.size() + 40);
            out += "id: ";
            out += std::to_string(next->sequence);
            out += "\ndata: ";
            out += next->json;
            out += "\n\n";
            sent = next->sequence;
            next_event = now + event_every;
        } else if (keep_alive_due) {
            out += ": still here\n\n";
        } else if (first) {
            out += "\n";
        }
        first = false;
        keep_alive_due = false;
        return !out.empty();
    }

    static ssize_t read(void *cls, uint64_t, char *buf, std::size_t max) {
        stream &s = *static_cast<stream *>(cls);
        if (s.owner->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
        if (s.peer_gone) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (s.out_at == s.out.size() && !s.fill()) {
            s.suspended = true;
            MHD_suspend_connection(s.connection);
            s.owner->stream_waits(s);
            return 0;
        }
        const std::size_t n = std::min(max, s.out.size() - s.out_at);
        std::memcpy(buf, s.out.data() + s.out_at, n);
        s.out_at += n;
        return static_cast<ssize_t>(n);
    }

    static void done(void *cls) {
        stream *s = static_cast<stream *>(cls);
        s->owner->unwatch(s);
        s->owner->streams.erase(s);
        delete s;
    }
};

bool web_view::state::serves(const std::string &path) const {
    if (path == "/metrics" && metrics) return true;
    if (!floor_view) return false;
    if (path == "/api/state" || path == "/events" || (path == "/plan" && plan)) return true;
    for (std::size_t i = 0; i < embedded_file_count; ++i)
        if (path == embedded_files[i].url) return true;
    return false;
}

bool web_view::state::host_allowed(const char *host) const {
    if (!host) return false;
    const std::string name = host_name_of(host);
    if (name.empty()) return false;
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    // No name of another site is a numeric address, so on every address of
    // the machine any address is as good as the one a browser was given.
    return any_address && numeric_address(name);
}

std::string web_view::state::misdirected(const char *host) const {
    std::string known;
    for (const std::string &n : names) known += (known.empty() ? "" : ", ") + bracketed(n);
    const std::string asked = host ? "\"" + shown_text(host) + "\"" : "no Host header";
    return std::string("misdirected request: ") + (floor_view ? "this floor view" : "this metrics server") +
           " answers to " + known + ", not to " + asked +
           " (a name of the machine's own can be added with zebhost --web-host NAME)\n";
}

MHD_Result web_view::state::open_stream(MHD_Connection *c) {
    if (streams.size() >= web_stream_limit)
        return queue_text(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                          "too many event streams: at most " + std::to_string(web_stream_limit) +
                              " floor views may be open at once; close one in another tab or browser\n");
    connection_record *record = record_of(c);
    const std::string from = record ? record->from : std::string();
    const auto from_here = std::count_if(streams.begin(), streams.end(), [&](const stream *s) {
        return s->record && s->record->from == from;
    });
    if (static_cast<std::size_t>(from_here) >= web_address_stream_limit)
        return queue_text(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                          "too many event streams from one address: at most " +
                              std::to_string(web_address_stream_limit) +
                              " floor views may be open from one machine at once; close one in another tab "
                              "or browser\n");
    auto s = std::make_unique<stream>();
    s->owner = this;
    s->connection = c;
    const response_ptr r(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &stream::read,
                                                           s.get(), &stream::done));
    if (!r) return MHD_NO;
    add_common_headers(r.get(), "text/event-stream", page_policy);
    MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    // From here the response owns the stream and frees it through done().
    stream *kept = s.release();
    streams.insert(kept);
    // Its peer's close is seen on its socket at once, suspended or not,
    // and frees its place: a page that reconnects in a loop holds one.
    if (record) {
        epoll_event ev{};
        ev.events = EPOLLRDHUP;
        ev.data.ptr = kept;
        if (epoll_ctl(hangups, EPOLL_CTL_ADD, record->fd, &ev) == 0) {
            kept->record = record;
            record->stream = kept;
        }
    }
    return MHD_queue_response(c, MHD_HTTP_OK, r.get());
}

MHD_Result web_view::state::answer(MHD_Connection *c, const std::string &url, const std::string &method) {
    const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    // The metrics name the site's servers and what goes wrong with them: a
    // page elsewhere must not read them through a rebound name either.
    if (!host_allowed(host)) return queue_text(c, MHD_HTTP_MISDIRECTED_REQUEST, misdirected(host));
    if (!serves(url))
        return queue_text(
            c, MHD_HTTP_NOT_FOUND,
            floor_view ? "not found: the floor view is at /\n" : "not found: the metrics are at /metrics\n");
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
        return queue_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed: only GET and HEAD\n");
    for (std::size_t i = 0; i < embedded_file_count; ++i) {
        const embedded_file &f = embedded_files[i];
        if (url == f.url) return queue_bytes(c, f.bytes, f.type, page_policy);
    }
    if (url == "/metrics") {
        const std::string text = metrics();
        const response_ptr r(MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()),
                                                             MHD_RESPMEM_MUST_COPY));
        if (!r) return MHD_NO;
        add_common_headers(r.get(), "text/plain; version=0.0.4; charset=utf-8", page_policy);
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        return MHD_queue_response(c, MHD_HTTP_OK, r.get());
    }
    if (url == "/api/state") {
        // The answer keeps its snapshot alive until it is sent.
        static const std::string empty = "{}";
        const std::shared_ptr<const published> now = current(true);
        if (!now) return queue_bytes(c, empty, "application/json", page_policy, true);
        auto *kept = new std::shared_ptr<const published>(now);
        const response_ptr r(MHD_create_response_from_buffer_with_free_callback_cls(
            now->json.size(), const_cast<char *>(now->json.data()),
            [](void *p) { delete static_cast<std::shared_ptr<const published> *>(p); }, kept));
        if (!r) {
            delete kept;
            return MHD_NO;
        }
        add_common_headers(r.get(), "application/json", page_policy);
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        return MHD_queue_response(c, MHD_HTTP_OK, r.get());
    }
    if (url == "/events") {
        if (method == MHD_HTTP_METHOD_GET) return open_stream(c);
        // A HEAD learns what a stream would be, and opens none.
        const response_ptr r(MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
        if (!r) return MHD_NO;
        add_common_headers(r.get(), "text/event-stream", page_policy);
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        return MHD_queue_response(c, MHD_HTTP_OK, r.get());
    }
    return queue_bytes(c, plan->bytes, plan->type.c_str(), plan_policy);
}

void web_view::state::stream_waits(const stream &s) {
    if (!source.sequence) return;  // publish() wakes the loop
    // Wanted first: news after the sequence is read here still wakes the loop.
    news_wanted = true;
    const uint64_t now_sequence = latest_sequence();
    if (now_sequence != 0 && now_sequence != s.sent) stream_due = std::min(stream_due, s.next_event);
}

clock::time_point web_view::state::wake_streams(clock::time_point now, bool keep_alive) {
    if (source.sequence) news_wanted = true;
    const uint64_t latest_now = latest_sequence();
    clock::time_point due = clock::time_point::max();
    bool waiting = false;
    for (stream *s : streams) {
        if (!s->suspended) continue;
        const bool news = latest_now != 0 && latest_now != s->sent;
        if (news && now < s->next_event && !keep_alive) {
            due = std::min(due, s->next_event);
            continue;
        }
        if (!news && !keep_alive) {
            waiting = true;
            continue;
        }
        s->keep_alive_due = keep_alive;
        s->suspended = false;
        MHD_resume_connection(s->connection);
    }
    // A stream resumed here that stops again says so in stream_waits().
    if (!waiting) news_wanted = false;
    return due;
}

// A stream whose peer closed is resumed to end at once.
void web_view::state::mark_hangups() {
    epoll_event events[64];
    int n = 0;
    while ((n = epoll_wait(hangups, events, 64, 0)) > 0) {
        for (int i = 0; i < n; ++i) {
            auto *s = static_cast<stream *>(events[i].data.ptr);
            s->peer_gone = true;
            unwatch(s);
            if (s->suspended) {
                s->suspended = false;
                MHD_resume_connection(s->connection);
            }
        }
    }
}

void web_view::state::accept_new(clock::time_point now) {
    while (room_to_accept(now)) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // With no descriptor left the listener would wake the loop
            // without end; it rests a sweep, and the connection waits.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                listen_again = now + sweep_every;
            return;
        }
        const std::string from = address_key(reinterpret_cast<sockaddr *>(&address));
        if (const auto it = from_address.find(from);
            it != from_address.end() && it->second >= web_address_connection_limit) {
            ::close(fd);
            continue;
        }
        auto w = std::make_unique<waiting_head>();
        w->fd = fd;
        w->address = address;
        w->address_length = length;
        w->from = from;
        w->due = now + header_deadline;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = w.get();
        if (epoll_ctl(heads, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        counted_in(from);
        waiting.insert(w.release());
    }
}

void web_view::state::read_heads(clock::time_point now) {
    epoll_event events[64];
    int n = 0;
    while ((n = epoll_wait(heads, events, 64, 0)) > 0) {
        for (int i = 0; i < n; ++i) {
            auto *w = static_cast<waiting_head *>(events[i].data.ptr);
            if (w->refused)
                drain(w);
            else
                screen(w, events[i].events, now);
        }
    }
}

// The head is peeked at, not read: once it passes, libmicrohttpd reads the
// same bytes from the socket.
void web_view::state::screen(waiting_head *w, uint32_t events, clock::time_point now) {
    const ssize_t got = ::recv(w->fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) return drop(w);
    head_verdict verdict =
        screen_request_head(std::string_view(peeked.data(), static_cast<std::size_t>(got)));
    if (verdict.what == head_verdict::kind::incomplete) {
        if (!(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
        // The client stopped sending with its head unfinished.
        verdict.what = head_verdict::kind::refuse;
        verdict.status = 400;
        verdict.reason = "bad request: the request ended before its header's blank line";
    }
    if (verdict.what == head_verdict::kind::pass) return hand_over(w);
    const std::string answer = refusal_answer(verdict);
    (void)!::send(w->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(w->fd, SHUT_WR);
    w->refused = true;
    w->due = now + refusal_linger;
    drain(w);
}

void web_view::state::drain(waiting_head *w) {
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::recv(w->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(w);
        w->drained += static_cast<std::size_t>(n);
        if (w->drained > refusal_drain_bytes) return drop(w);
    }
}

void web_view::state::drop(waiting_head *w) {
    ::close(w->fd);
    counted_out(w->from);
    waiting.erase(w);
    delete w;
}

void web_view::state::hand_over(waiting_head *w) {
    epoll_ctl(heads, EPOLL_CTL_DEL, w->fd, nullptr);
    const std::unique_ptr<waiting_head> gone(w);
    waiting.erase(w);
    counted_out(w->from);
    // libmicrohttpd closes the socket itself when it cannot take it.
    MHD_add_connection(daemon, w->fd, reinterpret_cast<const sockaddr *>(&w->address), w->address_length);
}

void web_view::state::cut_late_waiting(clock::time_point now) {
    std::vector<waiting_head *> late;
    for (waiting_head *w : waiting)
        if (now >= w->due) late.push_back(w);
    for (waiting_head *w : late) drop(w);
}

void web_view::state::cut_late_headers(clock::time_point now) {
    for (connection_record *r : connections) {
        if (r->in_request || r->cut || now - r->since < header_deadline) continue;
        // The loop sees the end of the stream and closes the connection itself.
        ::shutdown(r->fd, SHUT_RDWR);
        r->cut = true;
    }
}

void web_view::state::run() {
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const int loop_fd = info ? info->epoll_fd : -1;
    next_keep_alive = clock::now() + keep_alive_every;
    while (!stopping) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(sweep_every);
        if (stream_due != clock::time_point::max())
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                      std::max(stream_due - clock::now(), clock::duration::zero())));
        MHD_UNSIGNED_LONG_LONG mhd_ms = 0;
        if (MHD_get_timeout(daemon, &mhd_ms) == MHD_YES)
            wait = std::min(wait, std::chrono::milliseconds(static_cast<int64_t>(mhd_ms)));
        const bool accepting = room_to_accept(clock::now());
        pollfd fds[5] = {{loop_fd, POLLIN, 0},
                         {wake, POLLIN, 0},
                         {heads, POLLIN, 0},
                         {hangups, POLLIN, 0},
                         {accepting ? listener : -1, POLLIN, 0}};
        ::poll(fds, 5, static_cast<int>(wait.count()));
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            (void)!::read(wake, &n, sizeof n);
        }
        if (stopping) break;
        const clock::time_point now = clock::now();
        if (fds[3].revents & POLLIN) mark_hangups();
        if (fds[4].revents & POLLIN) accept_new(now);
        read_heads(now);
        const bool keep_alive = now >= next_keep_alive;
        if (keep_alive) next_keep_alive = now + keep_alive_every;
        stream_due = wake_streams(now, keep_alive);
        cut_late_headers(now);
        cut_late_waiting(now);
        MHD_run(daemon);
    }
    // Suspended streams are resumed to be closed with the rest.
    for (stream *s : streams)
        if (s->suspended) {
            s->suspended = false;
            MHD_resume_connection(s->connection);
        }
    MHD_run(daemon);
}

namespace {

web_view::state &state_of(void *cls) {
    return *static_cast<web_view::state *>(cls);
}

void on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code) {
    web_view::state &st = state_of(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *r = new connection_record;
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        r->fd = info ? info->connect_fd : -1;
        r->since = clock::now();
        const MHD_ConnectionInfo *from = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        r->from = address_key(from ? from->client_addr : nullptr);
        st.counted_in(r->from);
        *socket_context = r;
        st.connections.insert(r);
    } else {
        auto *r = static_cast<connection_record *>(*socket_context);
        if (r->stream) st.unwatch(r->stream);
        st.counted_out(r->from);
        st.connections.erase(r);
        delete r;
    }
}

// The next request on a kept-alive connection has its own deadline.
void on_completed(void *, MHD_Connection *c, void **, MHD_RequestTerminationCode) {
    if (connection_record *r = record_of(c)) {
        r->in_request = false;
        r->since = clock::now();
    }
}

// Every request is answered on the first call, with its header whole: a
// body that follows is never read, and the connection closes after the
// answer.
MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *, std::size_t *upload_size, void **request) {
    static int answered;
    if (*request) {
        *upload_size = 0;
        return MHD_YES;
    }
    *request = &answered;
    if (connection_record *r = record_of(c)) r->in_request = true;
    return state_of(cls).answer(c, url, method);
}

// %XX decoded in place, but for %00: a NUL would end the path early
// ("/api/state%00.png" would be the state), so it stays as written and the
// path is one the view does not serve.
std::size_t unescape_keeping_nul(void *, MHD_Connection *, char *text) {
    const auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') return (ch | 0x20) - 'a' + 10;
        return -1;
    };
    char *out = text;
    for (const char *in = text; *in; ++in) {
        const int high = *in == '%' ? hex(in[1]) : -1;
        const int low = high >= 0 ? hex(in[2]) : -1;
        if (low < 0 || (high == 0 && low == 0)) {
            *out++ = *in;
            continue;
        }
        *out++ = static_cast<char>(high * 16 + low);
        in += 2;
    }
    *out = '\0';
    return static_cast<std::size_t>(out - text);
}

// A socket of our own: SO_REUSEADDR so that a restart finds the port free,
// and no SO_REUSEPORT, which would let a second zebhost share the port and
// take half of the browsers' requests.
// Its queue holds a burst of one client's connections, taken and closed
// at once, without dropping the others' meanwhile.
int listen_on(const web_address &where, uint16_t *port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const bool v6 = where.host.find(':') != std::string::npos;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(where.port);
        if (inet_pton(AF_INET6, where.host.c_str(), &a->sin6_addr) != 1) return -1;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(where.port);
        if (inet_pton(AF_INET, where.host.c_str(), &a->sin_addr) != 1) return -1;
        len = sizeof *a;
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        ::listen(fd, static_cast<int>(web_connection_limit)) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_len);
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd;
}

}  // namespace

std::unique_ptr<web_view> web_view::start(const web_address &where, std::optional<web_plan> plan,
                                          std::string *error, metrics_source metrics,
                                          snapshot_source source) {
    auto st = std::make_unique<state>();
    st->plan = std::move(plan);
    st->metrics = std::move(metrics);
    if (source.sequence && source.build) st->source = std::move(source);
    return state::launch(where, std::move(st), error);
}

std::unique_ptr<web_view> web_view::start_metrics(const web_address &where, metrics_source metrics,
                                                  std::string *error) {
    auto st = std::make_unique<state>();
    st->metrics = std::move(metrics);
    st->floor_view = false;
    return state::launch(where, std::move(st), error);
}

std::unique_ptr<web_view> web_view::state::launch(const web_address &where, std::unique_ptr<state> own,
                                                  std::string *error) {
    std::unique_ptr<web_view> view(new web_view);
    view->state_ = std::move(own);
    state &st = *view->state_;
    st.any_address = wildcard_address(where.host);
    st.names = {lower(where.host), "localhost", "127.0.0.1", "::1"};
    for (const std::string &n : where.names) st.names.push_back(lower(n));
    std::sort(st.names.begin() + 1, st.names.end());
    st.names.erase(std::unique(st.names.begin() + 1, st.names.end()), st.names.end());
    if (std::count(st.names.begin() + 1, st.names.end(), st.names.front())) st.names.erase(st.names.begin());
    uint16_t port = 0;
    st.listener = listen_on(where, &port);
    if (st.listener < 0) {
        *error = std::string(st.floor_view ? "web view" : "metrics") + ": cannot listen on " +
                 bracketed(where.host) + ":" + std::to_string(where.port) +
                 " (the port is taken, or the address is not one of this machine's)";
        return nullptr;
    }
    st.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const bool v6 = where.host.find(':') != std::string::npos;
    st.heads = epoll_create1(EPOLL_CLOEXEC);
    st.hangups = epoll_create1(EPOLL_CLOEXEC);
    // The loop takes the connections itself and hands libmicrohttpd those
    // whose head passed.
    st.daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET | (v6 ? MHD_USE_IPv6 : 0), 0,
        nullptr, nullptr, &on_request, &st, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(web_connection_limit), MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory,
        MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, &st,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &st, MHD_OPTION_UNESCAPE_CALLBACK, &unescape_keeping_nul,
        nullptr, MHD_OPTION_END);
    if (!st.daemon || st.wake < 0 || st.heads < 0 || st.hangups < 0) {
        *error = "web view: the HTTP server did not start";
        return nullptr;
    }
    st.url =
        "http://" + bracketed(where.host) + ":" + std::to_string(port) + (st.floor_view ? "/" : "/metrics");
    st.thread = std::thread([&st] { st.run(); });
    return view;
}

web_view::~web_view() {
    if (!state_) return;
    state &st = *state_;
    st.stopping = true;
    if (st.wake >= 0) {
        const uint64_t one = 1;
        (void)!::write(st.wake, &one, sizeof one);
    }
    if (st.thread.joinable()) st.thread.join();
    if (st.daemon) MHD_stop_daemon(st.daemon);
    while (!st.waiting.empty()) st.drop(*st.waiting.begin());
    for (int fd : {st.listener, st.wake, st.heads, st.hangups})
        if (fd >= 0) ::close(fd);
}

std::string web_view::url() const {
    return state_->url;
}

void web_view::publish(snapshot s) {
    std::shared_ptr<const published> next = published_of(s);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->latest = std::move(next);
    }
    const uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
}

void web_view::news() {
    if (!state_->news_wanted || !state_->news_wanted.exchange(false)) return;
    const uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
}

}  // namespace zebhost
