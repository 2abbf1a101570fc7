// The host side of zebhost: one stand-in platform, and on it one plug-in
// instance per configured channel, each on a real TCP channel, driven pass
// by pass the way the gateway host drives its channels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp_channel.hpp"
#include "platform/zeb_platform.hpp"
#include "tools/zebhost/config.hpp"
#include "tools/zebhost/diagnosis.hpp"
#include "tools/zebhost/plugin_library.hpp"
#include "tools/zebhost/repeat_summary.hpp"

namespace zebhost {

class recorder;

struct instance {
    const channel_entry *entry = nullptr;
    zeb::task *task = nullptr;
    zeb::device *device = nullptr;
    zeb::tcp_channel *tcp = nullptr;
    protocol_handle *handle = nullptr;
    std::unique_ptr<diagnosis> diag;
    std::vector<const zeb::yc_point *> yc;  // in the configuration's order
    std::vector<const zeb::yx_point *> yx;
    uint64_t answers = 0;
    int new_answers = 0;  // answers delivered in the pass now running
    int seen_connects = 0;
    int seen_failures = 0;
    int reported_error = 0;  // last connect error logged as a warning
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
    // Before start(): the channels' traffic also goes to `to`.
    void record_to(recorder *to) { recording_ = to; }
    // One pass of one instance, with the host's duties around it.
    void pass(instance &in);
    void pass_all();
    // Takes the attributes of a re-read configuration into the running tasks
    // (points, map and servers stay as they are) and resets with reason 2.
    void reload(const host_config &fresh);
    // Frees every instance; the platform and its points stay for reading.
    void free_all();

    const std::vector<std::unique_ptr<instance>> &instances() const { return instances_; }
    uint64_t total_answers() const { return total_answers_; }

    std::function<void(const instance &)> on_answer;
    std::function<void(const zeb::monitor_message &)> on_monitor;

private:
    void take_monitor(const zeb::monitor_message &m);
    void note_connection(instance &in);
    void take_log(const zeb::log_line &line);
    void log_diagnosis(instance &in);
    void log_repeatable(int level, const std::string &text);
    instance *by_channel(int32_t number);

    host_config config_;
    plugin_api api_;
    log_sink log_;
    zeb::platform platform_;
    std::vector<std::unique_ptr<instance>> instances_;
    uint64_t total_answers_ = 0;
    repeat_summary repeats_;  // connect and close lines
    recorder *recording_ = nullptr;
};

// The caption under which the plug-in shows a complete answer, and the one
// of an answer it throws away.
extern const char answer_caption[];
extern const char discarded_caption[];

}  // namespace zebhost
