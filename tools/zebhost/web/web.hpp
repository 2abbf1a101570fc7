// The floor view: a small HTTP server on a thread of its own that shows the
// latest snapshot to browsers. The pass loop only hands snapshots over; a
// slow, vanished or hostile browser costs it nothing.
//
//   GET /            the page (its CSS and script at /floor.css, /floor.js)
//   GET /api/state   the latest snapshot as JSON
//   GET /events      Server-Sent Events, one per new snapshot, id = its sequence
//   GET /plan        the configured floor image, when there is one
//   GET /metrics     the metrics in the Prometheus text format, when given a source
// The metrics server (--metrics) is the same server with /metrics alone.
// Other paths are 404, other methods on these paths 405 (the body is never
// read; the connection closes). A Host that is not one of the view's own
// names is 421, so that a page elsewhere cannot read the site through a name
// of its own that resolves here. At most web_stream_limit event streams are
// open at once, web_address_stream_limit of them from one address; one more
// gets 503. A request whose header is not whole within web_header_seconds
// loses its connection; a head past the bounds of request_head.hpp, or one
// that could mean two things, is refused with its status. Every answer
// closes its connection, so that each request is checked whole. A closed
// stream frees its place at once. A stream's events are paced to
// web_event_ms, so that a page is never behind by more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/views/snapshot.hpp"
#include "tools/zebhost/web/request_head.hpp"

namespace zebhost {

// Where to listen: "PORT", ":PORT", "ADDR:PORT" or "[ADDR6]:PORT". Without an
// address it is 127.0.0.1; ADDR is a numeric address or "localhost".
// `option` names the option in the error.
struct web_address {
    std::string host;  // numeric, without brackets
    uint16_t port = 0;
    // Further names the view answers to (--web-host), besides the address
    // it listens on, localhost, 127.0.0.1 and [::1].
    std::vector<std::string> names{};
};
std::optional<web_address> parse_web_address(std::string_view text, std::string *error,
                                             std::string_view option = "--web");
// Why `name` cannot be a --web-host name (a DNS name or a numeric address);
// empty when it can.
std::string web_host_error(std::string_view name);

constexpr std::size_t web_stream_limit = 128;
// Connections of every kind, streams among them; beyond this the next waits
// in the listen queue until one closes.
constexpr std::size_t web_connection_limit = 4 * web_stream_limit;
// What one address may hold of those, so that a client looping on the view
// leaves the rest to everyone else: one more connection is closed at once,
// one more stream gets 503.
constexpr std::size_t web_address_connection_limit = 64;
constexpr std::size_t web_address_stream_limit = 32;
constexpr int web_header_seconds = 5;
// An event stream brings at most one event in this time, the latest state.
constexpr int web_event_ms = 200;

// The text of GET /metrics, made when it is asked for.
using metrics_source = std::function<std::string()>;

// Where the view takes its snapshots from, instead of being handed each:
// one is built only when a browser is to get it and the state moved on
// since the last one built, so that a state nobody looks at costs nothing.
struct snapshot_source {
    // The sequence of the state as it stands, cheap and from any thread; 0: none yet.
    std::function<uint64_t()> sequence;
    // Its snapshot, called on the view's thread.
    std::function<snapshot()> build;
};

struct web_plan {
    std::string bytes;
    std::string type;
};

class web_view {
public:
    // Binds and starts serving; empty with `error` when the address cannot be taken.
    // With a `source`, which outlives the view, publish() is not called.
    static std::unique_ptr<web_view> start(const web_address &where, std::optional<web_plan> plan,
                                           std::string *error, metrics_source metrics = {},
                                           snapshot_source source = {});
    // A server of GET /metrics alone.
    static std::unique_ptr<web_view> start_metrics(const web_address &where, metrics_source metrics,
                                                   std::string *error);
    ~web_view();
    web_view(const web_view &) = delete;
    web_view &operator=(const web_view &) = delete;

    // "http://127.0.0.1:PORT/", with the port bound when 0 was asked for
    // (for the metrics server, with "metrics" behind).
    std::string url() const;
    // Takes a new snapshot for every browser; only a short lock.
    void publish(snapshot s);
    // The source's state moved on: streams waiting for news are woken.
    // Costs a load and a store unless one waits.
    void news();

    struct state;

private:
    web_view() = default;
    std::unique_ptr<state> state_;
};

}  // namespace zebhost
