// zebhost's run loop.
#include "tools/zebhost/run_loop.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace zebhost {
namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reload_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}
extern "C" void on_reload_signal(int) {
    reload_requested = 1;
}

}  // namespace

// No SA_RESTART: a signal cuts the wait between passes short.
void install_signals() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_reload_signal;
    sigaction(SIGHUP, &sa, nullptr);
}

namespace {

// "30 s", "0.5 s": seconds as given on the command line.
std::string seconds_given(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", seconds);
    return buf;
}

double seconds_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void reload(const command_line &o, runner &host, console &out) {
    std::string error;
    std::optional<host_config> fresh = load_config(o, &error);
    if (!fresh) {
        out.log(ZEB_LOG_ERROR, "re-reading the configuration failed, attributes kept: " + error);
        return;
    }
    host.reload(*fresh);
}

// The stop and reload signals stay blocked except while waiting, so that
// one that comes between the check of its flag and the wait still cuts the
// wait short. `waiting` gets the mask to wait under.
void block_signals(sigset_t *waiting) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, s);
    sigprocmask(SIG_BLOCK, &blocked, waiting);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(waiting, s);
}

// What the channel's verdict stands on now.
struct standing {
    channel_end end;
    channel_progress progress;
};

standing standing_of(const instance &in, const channel_judges &judges, const value_watch &values) {
    const diagnosis *diag = judges.of(in.entry->number);
    standing now{values.end_of(in.entry->number, in.answers, in.taken, diag ? diag->current_failure() : "ok"),
                 {}};
    if (diag) {
        now.progress.confirmed_problem = diag->confirmed_failure();
        now.progress.unsettled_problem = diag->unsettled_failure();
        now.progress.answers_coming = diag->last_answer_taken();
    }
    now.progress.answers_needed = diagnosis::missing_after_answers;
    return now;
}

// The site's verdict is settled once one channel fails or every one passes.
settling site_settling(const runner &host, const channel_judges &judges, const value_watch &values) {
    bool open = false;
    for (const auto &in : host.instances()) {
        const standing now = standing_of(*in, judges, values);
        const settling s = settled(now.end, now.progress);
        if (s == settling::fail) return s;
        open = open || s == settling::open;
    }
    return open ? settling::open : settling::pass;
}

bool answer_in_hand(const runner &host, const channel_judges &judges) {
    for (const auto &in : host.instances())
        if (const diagnosis *diag = judges.of(in->entry->number); diag && diag->answer_in_hand()) return true;
    return false;
}

// The seconds the run may take: --seconds, or for --once its own bound.
std::optional<double> seconds_allowed(const command_line &o, const runner &host) {
    if (o.seconds) return o.seconds;
    if (o.once) {
        int32_t period = 0;
        for (const auto &in : host.instances()) period = std::max(period, in->send_period);
        return once_deadline_seconds(period);
    }
    return std::nullopt;
}

}  // namespace

ending run(const command_line &o, runner &host, const channel_judges &judges, const value_watch &values,
           console &out, const std::function<void()> &after_round) {
    sigset_t waiting;
    block_signals(&waiting);
    const steady::time_point started = steady::now();
    const std::optional<double> seconds = seconds_allowed(o, host);
    // Beyond a few decades a bound on the seconds is as good as none.
    const steady::time_point deadline =
        seconds && *seconds < 1e9
            ? started + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(*seconds))
            : steady::time_point::max();
    const uint64_t stop_at = o.exchanges ? *o.exchanges : UINT64_MAX;
    constexpr auto window = std::chrono::milliseconds(diagnosis::response_window_ms);
    std::optional<steady::time_point> failed_at;
    for (;;) {
        if (stop_requested) {
            out.log(ZEB_LOG_INFO, "stopping on a signal");
            return ending::signal;
        }
        if (reload_requested) {
            reload_requested = 0;
            reload(o, host, out);
        }
        host.pass_due(steady::now(), stop_at);
        out.tick();
        after_round();
        const bool reached = host.total_taken() >= stop_at;
        const settling verdict = o.once ? site_settling(host, judges, values) : settling::open;
        // A failing run takes in the answer the plug-in still holds, so that
        // its counts and the problem's agree; a window at the most, since
        // one the plug-in never frames is followed by the next.
        if (verdict == settling::fail && !failed_at) failed_at = steady::now();
        const bool settled = verdict == settling::pass ||
                             (verdict == settling::fail &&
                              (!answer_in_hand(host, judges) || steady::now() - *failed_at >= window));
        if (reached || settled) {
            host.mirror_link_state();
            return reached ? ending::exchanges : ending::settled;
        }
        const steady::time_point now = steady::now();
        if (now >= deadline) {
            if (!o.exchanges) return ending::seconds;
            out.log(ZEB_LOG_ERROR, std::to_string(host.total_taken()) + " of " +
                                       std::to_string(*o.exchanges) + " answers taken within " +
                                       std::to_string(seconds_between(started, now)) + " s");
            return ending::exchanges_missed;
        }
        host.wait(deadline, &waiting);
    }
}

namespace {

// Logs one line per channel that fails; true when every channel's mapped
// points got a value from a JSON number and no problem is active. With
// --once, a channel whose verdict is still open fails too, its line saying
// what was not settled by the end.
bool site_passes(const command_line &o, ending why, const runner &host, const channel_judges &judges,
                 const value_watch &values, console &out) {
    bool pass = true;
    for (const auto &in : host.instances()) {
        const standing now = standing_of(*in, judges, values);
        const channel_end &end = now.end;
        const settling s = o.once                     ? settled(end, now.progress)
                           : once_reason(end).empty() ? settling::pass
                                                      : settling::fail;
        if (s == settling::pass) continue;
        std::string line = once_reason(end);
        if (s == settling::open)
            line = (line.empty() ? "chan " + std::to_string(end.channel) + ": " : line + "; ") +
                   (why == ending::seconds
                        ? "not settled within " + seconds_given(seconds_allowed(o, host).value_or(0)) + ": "
                        : "not settled: ") +
                   unsettled_reason(end, now.progress);
        out.log(ZEB_LOG_ERROR, line);
        pass = false;
    }
    return pass;
}

bool any_value_from_number(const runner &host, const value_watch &values) {
    for (const auto &in : host.instances())
        for (const mapped_value &v : values.end_of(in->entry->number, in->answers, in->taken, "ok").values)
            if (v.got == value_source::number) return true;
    return false;
}

}  // namespace

int judged(const command_line &o, ending why, const runner &host, const channel_judges &judges,
           const value_watch &values, console &out) {
    if (why == ending::exchanges_missed) return 1;
    if (!o.once && why != ending::exchanges) return 0;
    if (why == ending::exchanges && !any_value_from_number(host, values)) {
        const uint64_t n = host.total_taken();
        out.log(ZEB_LOG_ERROR, std::to_string(n) + (n == 1 ? " answer was" : " answers were") +
                                   " taken and no mapped point got a value");
    }
    if (!site_passes(o, why, host, judges, values, out)) return 1;
    out.log(ZEB_LOG_INFO, "every mapped point was written from a JSON number, and no problem is active");
    return 0;
}

}  // namespace zebhost
