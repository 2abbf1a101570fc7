// The host side of zebhost: one stand-in platform, and on it one plug-in
// instance per configured channel, each on a real TCP channel, driven pass
// by pass the way the gateway host drives its channels.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tcp_channel.hpp"
#include "platform/zeb_platform.hpp"
#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/observe/observation.hpp"
#include "tools/zebhost/observe/plugin_library.hpp"

namespace zebhost {

class watched_channel;

using steady = std::chrono::steady_clock;

struct instance {
    const channel_entry *entry = nullptr;
    zeb::task *task = nullptr;
    zeb::device *device = nullptr;
    zeb::tcp_channel *tcp = nullptr;
    watched_channel *watch = nullptr;  // the channel the plug-in reads, around tcp
    protocol_handle *handle = nullptr;
    std::vector<const zeb::yc_point *> yc;  // in the configuration's order
    std::vector<const zeb::yx_point *> yx;
    std::vector<std::optional<int32_t>> yx_handed_on;  // each status point's value as last handed on
    // Answers: every response the plug-in framed, taken (caption 接收数据)
    // or thrown away (接收错误请求); of them, those it took.
    uint64_t answers = 0;
    uint64_t taken = 0;
    int new_answers = 0;  // answers taken in the pass now running

    // The plug-in's own clock when it last sent a request (0 before the
    // first, as in the plug-in), the requests seen, and the request after
    // which the wait for the next one was last told.
    int32_t send_period = 0;  // as the plug-in takes it from the attributes
    uint32_t tx_msec = 0;
    uint64_t requests = 0;
    uint64_t wait_told_after = UINT64_MAX;

    // Pass driving: the last pass, and whether the next is due before the
    // cadence says so.
    steady::time_point last_pass{};
    bool pass_now = true;
    short ready = 0;       // the socket's poll(2) events, when it had any
    bool stalled = false;  // readable, yet its pass took nothing in
};

// UTF-8 text of one line at a zeb_log_level.
using log_sink = std::function<void(int level, const std::string &text)>;

class runner {
public:
    runner(host_config config, const plugin_api &api, log_sink log);
    ~runner();
    runner(const runner &) = delete;
    runner &operator=(const runner &) = delete;

    // Sets the host up and creates the instances; false with `error` when
    // the plug-in refuses one.
    bool start(std::string *error);
    // One pass of one instance, with the host's duties around it.
    void pass(instance &in);
    void pass_all();
    // One pass of every instance that takes no answer: the status points
    // mirror the link state the last answer brought, and a run asked to
    // stop after N answers ends with N.
    void mirror_link_state();
    // Passes each instance that is due (below), stopping once the answers
    // taken over all channels reach `stop_at`.
    void pass_due(steady::time_point now, uint64_t stop_at = UINT64_MAX);
    // Due: its socket had an event, its last pass delivered an answer (with
    // SendPeriod 0 the next request goes out on the pass after it), or
    // loop_ms passed since its last pass.
    bool due(const instance &in, steady::time_point now) const;
    // Waits until a pass is due or `limit`, whichever comes first: on the
    // channels' sockets with ppoll(2) under `signal_mask`, so that a signal
    // blocked outside the wait cuts it short.
    void wait(steady::time_point limit, const sigset_t *signal_mask);

    // Everything the runner observes, to every observer in the order they
    // were added (before start(), or they miss the first events).
    void add_observer(observation_sink sink) { observers_.push_back(std::move(sink)); }
    // Starts the host's millisecond counter at `ms` (before start()): 0 runs
    // as just after a gateway's boot, where a long SendPeriod holds the first
    // request back.
    void start_clock_at(uint32_t ms) { platform_.use_real_clock(ms); }
    // Log lines of the plug-in below this level are not even formatted.
    void set_min_log_level(int level) { platform_.set_min_log_level(level); }
    // Takes the attributes of a re-read configuration into the running tasks
    // and resets them with reason 2; refuses the whole of it, with one warn
    // line naming what would change, when its plug-in, channels, servers,
    // devices or points differ. True when it was taken.
    bool reload(const host_config &fresh);
    // What a re-read configuration changes beyond attributes, or empty.
    std::string reload_changes(const host_config &fresh) const;
    // Frees every instance; the platform and its points stay for reading.
    void free_all();

    const std::vector<std::unique_ptr<instance>> &instances() const { return instances_; }
    // How long until the plug-in's SendPeriod lets the next request out, by
    // the plug-in's own rule; 0 when it may go now, empty with SendPeriod 0.
    std::optional<int64_t> next_request_in_ms(const instance &in) const;
    // Waits longer than this are told: in a line, and in the table.
    static constexpr int64_t told_wait_ms = 10000;
    // The answers taken over all channels: what --exchanges counts.
    uint64_t total_taken() const { return total_taken_; }

private:
    void take_monitor(const zeb::monitor_view &m);
    void take_write(const zeb::yc_point &p);
    void take_log(const zeb::log_line &line);
    void take_closes(instance &in);
    void tell_wait(instance &in);
    void note_status_writes(instance &in);
    void observe(observation o);
    void stamp(observation &o) const;
    void flush_writes();
    instance *by_channel(int32_t number);
    const instance *by_channel(int32_t number) const;

    host_config config_;
    plugin_api api_;
    log_sink log_;
    zeb::platform platform_;
    std::vector<std::unique_ptr<instance>> instances_;
    std::vector<pollfd> poll_set_;  // one per instance, kept between waits
    instance *passing_ = nullptr;   // whose pass runs now: the writes belong to it
    std::vector<observation_sink> observers_;
    std::vector<observed_point> writes_;  // not yet handed on
    int32_t writes_channel_ = 0;
    uint64_t total_taken_ = 0;
};

}  // namespace zebhost
