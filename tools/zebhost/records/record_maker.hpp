// The one place where what the runner observes becomes answer records and
// channel events. It takes the observation stream of every channel, frames
// each channel's received bytes once (answer_framing), makes each answer's
// record once, and hands what it makes to its listeners, in the order it
// makes it. A live run and `zebhost report` feed it alike, so that both
// make the same records of the same stream.
//
// Listeners are called in the order they were added; the diagnosis
// publishes its problems' starts and clears through publish(), so that
// every listener sees them on the same stream as the connection's events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/observe/observation.hpp"
#include "tools/zebhost/records/answer_framing.hpp"
#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/records/channel_event.hpp"

namespace zebhost {

// What the record maker hands on. Every member does nothing unless a
// listener wants it; times are wall-clock milliseconds.
class record_listener {
public:
    virtual ~record_listener() = default;
    // The plug-in sent a request.
    virtual void request(int32_t /*channel*/, int64_t /*ms*/) {}
    // What HTTP's framing found in bytes that came off the socket.
    virtual void framed(int32_t /*channel*/, const stream_facts & /*facts*/, int64_t /*ms*/) {}
    // An answer as the plug-in framed it, before its writes: head, sizes,
    // taken or thrown away; `body` as HTTP reads it (all the bytes, without a head).
    virtual void answer_framed(const answer_record & /*answer*/, std::string_view /*body*/) {}
    // The same answer once its pass has made its writes: the record is whole.
    virtual void answer(const answer_record & /*answer*/) {}
    // A connection event, or a problem's start or clear.
    virtual void event(const channel_event & /*event*/) {}
    virtual void connected(int32_t /*channel*/, int64_t /*ms*/) {}
    // `error` the errno of the connect; `resolve_error` what the resolver
    // said when the name did not resolve, else empty.
    virtual void connect_failed(int32_t /*channel*/, int /*error*/, std::string_view /*resolve_error*/,
                                int64_t /*ms*/) {}
    // `reason`: 0 the server closed, ECANCELED zebhost did, else the errno;
    // `facts` what the end did to the response in progress.
    virtual void closed(int32_t /*channel*/, int /*reason*/, const stream_facts & /*facts*/, int64_t /*ms*/) {
    }
    // One of the plug-in's lines, in UTF-8, of the channel it names.
    virtual void plugin_line(int32_t /*channel*/, int /*level*/, std::string_view /*text*/, int64_t /*ms*/) {}
    // A status point's value, when first written and whenever it changes.
    virtual void status(int32_t /*channel*/, int32_t /*appno*/, int32_t /*value*/, int64_t /*ms*/) {}
    // The channel's pass ended: its answer records are handed on by now.
    virtual void pass_done(int32_t /*channel*/, int64_t /*ms*/) {}
    // Bytes sent and received as they pass, one of the two 0.
    virtual void traffic(int32_t /*channel*/, uint64_t /*sent*/, uint64_t /*received*/) {}
};

class record_maker {
public:
    explicit record_maker(const host_config &config);
    // A channel besides the configuration's (a recording's, with no configuration).
    void add_channel(const channel_entry &c);
    ~record_maker();
    record_maker(const record_maker &) = delete;
    record_maker &operator=(const record_maker &) = delete;

    // `to` must outlive the maker.
    void add_listener(record_listener &to) { listeners_.push_back(&to); }
    // Lambdas for the common cases, each kept by the maker.
    void add_answer_sink(std::function<void(const answer_record &)> sink);
    void add_event_sink(std::function<void(const channel_event &)> sink);
    void add_traffic_sink(std::function<void(int32_t channel, uint64_t sent, uint64_t received)> sink);
    void add_status_sink(std::function<void(int32_t channel, int32_t appno, int32_t value)> sink);

    void take(const observation &o);
    // An event made beside the stream (a problem's start or clear), to every listener.
    void publish(const channel_event &e);

private:
    struct channel_state;
    struct function_listener;
    channel_state *channel(int32_t number);
    function_listener &owned_listener();
    void begin_answer(channel_state &c, const observation &o, bool taken);
    void finish_answer(channel_state &c);
    void connection(channel_state &c, const observation &o);

    std::vector<std::unique_ptr<channel_state>> channels_;
    std::vector<record_listener *> listeners_;
    std::vector<std::unique_ptr<function_listener>> owned_;
};

// "closed by the server", "connection closed", "connection lost: ..." for a
// close `reason` as observed::closed carries it.
std::string close_text(int reason);

}  // namespace zebhost
