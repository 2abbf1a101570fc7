// Setting up the stand-in host from the configuration and driving the
// instances: communication state before each pass, a reset when a channel
// that was open closes, attributes taken again on request.
#include "tools/zebhost/observe/runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tools/zebhost/observe/watched_channel.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {
namespace {

// The reason code handed to the plug-in's reset: reset_close for each closed event of the channel,
// reset_reread after a reload has replaced the task's attributes.
constexpr int32_t reset_close = 0;
constexpr int32_t reset_reread = 2;

// Used at start and again by reload. Clearing first matters for the second use: an attribute
// dropped from the configuration would otherwise stay in the task. The index is the attribute's
// position in the entry.
void apply_attributes(zeb::task &task, const task_entry &entry) {
    task.clear_attrs();
    for (std::size_t i = 0; i < entry.attributes.size(); ++i) {
        const attr_entry &a = entry.attributes[i];
        if (a.is_text)
            task.set_attr_text(static_cast<int>(i), a.name_gbk, a.text_gbk);
        else
            task.set_attr(static_cast<int>(i), a.name_gbk, a.integer);
    }
}

// The plug-in's lines end in a line break or not; zebhost adds its own.
std::string log_text(const std::string &gbk) {
    // The second byte of a two-byte GBK character is never below 0x40, so cutting line breaks off
    // the end before the conversion cannot split a character.
    std::string_view text = gbk;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return escape_controls(gbk_to_utf8(text));
}

std::string chan_label(const instance &in) {
    return "chan " + std::to_string(in.entry->number);
}

}  // namespace

runner::runner(host_config config, const plugin_api &api, log_sink log)
    : config_(std::move(config)), api_(api), log_(std::move(log)) {
    platform_.use_real_clock();
    // Long runs keep no history; what zebhost shows comes through the
    // callbacks and the points' last values.
    platform_.keep_history(false);
    // The callbacks hold this runner's address, so the runner must not move while they are set;
    // the destructor takes them out.
    platform_.on_log = [this](const zeb::log_line &line) { take_log(line); };
    platform_.on_monitor_view = [this](const zeb::monitor_view &m) { take_monitor(m); };
    platform_.on_yc_write = [this](const zeb::yc_point &p) { take_write(p); };
}

runner::~runner() {
    // The instances are freed with the callbacks still set, so a line the plug-in logs while being
    // freed still reaches the observers.
    free_all();
    platform_.on_log = nullptr;
    platform_.on_monitor_view = nullptr;
    platform_.on_yc_write = nullptr;
}

// Each instance is built in the order its parts need: the task with its attributes, the device
// with its points, the channel, and last the plug-in's handle, which is created from the objects
// of all three.
bool runner::start(std::string *error) {
    for (const channel_entry &c : config_.channels) {
        auto in = std::make_unique<instance>();
        // Points into config_, so config_.channels must stay unchanged while instances live. A
        // reload leaves config_ as it is for that reason to hold.
        in->entry = &c;
        in->task = &platform_.add_task(c.task.id, c.task.name_gbk);
        apply_attributes(*in->task, c.task);
        in->send_period = settings_of(c.task).send_period;
        in->device = &platform_.add_device(c.device, *in->task);
        for (const yc_entry &p : c.telemetry)
            in->yc.push_back(&platform_.add_yc(*in->device, p.no, p.appno, p.card, p.axis));
        for (const yx_entry &p : c.status) in->yx.push_back(&platform_.add_yx(*in->device, p.appno));
        // Runs parallel to in->yx by index. An empty optional equals no value, so the first value
        // written to a point is handed on even when it is 0.
        in->yx_handed_on.assign(in->yx.size(), std::nullopt);
        auto tcp = std::make_unique<zeb::tcp_channel>(c.host, c.port);
        // The raw pointers are taken before ownership moves on: the watch takes over the TCP
        // channel, and the platform takes over the watch.
        in->tcp = tcp.get();
        auto watch =
            std::make_unique<watched_channel>(std::move(tcp), [this, number = c.number](observation o) {
                o.channel = number;
                observe(o);
            });
        in->watch = watch.get();
        zeb::channel &ch = platform_.add_channel(c.number, std::move(watch));
        in->handle = api_.create(in->task->object(), in->device->number_address(), ch.object());
        // Instances made before the failing one are already in instances_, so the destructor frees
        // them; this one has no handle to free.
        if (!in->handle) {
            *error = chan_label(*in) + ": the plug-in created no instance";
            return false;
        }
        log_(ZEB_LOG_INFO,
             chan_label(*in) + ": instance of plug-in version " +
                 std::string(in->handle->version, strnlen(in->handle->version, UWB_VERSION_SIZE)) + " on " +
                 shown_text(c.server));
        instances_.push_back(std::move(in));
    }
    // wait indexes poll_set_ by the position in instances_, so both must have the same size before
    // the first wait. A start that returned false has not got this far.
    poll_set_.resize(instances_.size());
    return true;
}

// Collected point writes go out before `o`, which happened after them: points written and then a
// log line reach the sinks as points_written, then log_line.
void runner::observe(observation o) {
    flush_writes();
    stamp(o);
    for (const observation_sink &sink : observers_) sink(o);
}

// Keeps a monotonic time the observer took itself (a send, timed from
// before its write).
void runner::stamp(observation &o) const {
    o.wall_ms = wall_ms();
    if (o.steady_us == 0)
        o.steady_us =
            std::chrono::duration_cast<std::chrono::microseconds>(steady::now().time_since_epoch()).count();
}

// The writes collected since the last other observation, as one: the order
// of what is observed stays as it was.
void runner::flush_writes() {
    if (writes_.empty()) return;
    observation o;
    o.what = observed::points_written;
    o.channel = writes_channel_;
    // A view of writes_, not a copy, so writes_ may be cleared only after the last sink has
    // returned.
    o.points = writes_;
    // The run gets the time of this flush, not that of its single writes.
    stamp(o);
    // The sinks are called directly here: going through observe would flush again with writes_
    // still filled, and recurse without end.
    for (const observation_sink &sink : observers_) sink(o);
    writes_.clear();  // keeps its room
}

// One turn of the plug-in on one channel. Closes are taken before the loop, so that the plug-in is
// reset before it runs on, and after it, so that a close found during the loop is answered in the
// same pass.
void runner::pass(instance &in) {
    if (!in.handle) return;
    // The socket's number and byte count from before the loop are compared with those after it to
    // tell whether the pass read anything.
    const int fd = in.tcp->fd();
    const uint64_t received = in.tcp->received();
    const bool open = in.tcp->is_open();
    take_closes(in);
    in.task->set_comm_state(open && in.handle->link_up == 1 ? 1 : 0);
    // Marks whose loop is running: take_write drops point writes that come while this is null,
    // such as those made during a reset.
    passing_ = &in;
    api_.loop(in.handle);
    passing_ = nullptr;
    note_status_writes(in);
    take_closes(in);
    observation done;
    done.what = observed::pass_done;
    done.channel = in.entry->number;
    observe(done);
    tell_wait(in);

    // A socket that stays readable while its passes take nothing from it
    // would wake every wait at once: it waits for the cadence instead.
    const bool woke_to_read = (in.ready & (POLLIN | POLLHUP | POLLERR)) != 0;
    // With POLLIN reported, the same socket before and after and not one byte more received, the
    // instance is stalled and wait leaves its socket out. The next pass then finds ready at 0 and
    // clears the flag, so the socket is polled again.
    in.stalled = woke_to_read && fd >= 0 && in.tcp->fd() == fd && in.tcp->received() == received;
    in.ready = 0;
    in.last_pass = steady::now();
    // A pass that took an answer asks for another at once; the chain ends with the first pass that
    // takes none.
    in.pass_now = in.new_answers > 0;
    in.new_answers = 0;
}

void runner::pass_all() {
    for (auto &in : instances_) pass(*in);
}

void runner::mirror_link_state() {
    for (auto &in : instances_) {
        in->watch->hold_reads(true);
        pass(*in);
        in->watch->hold_reads(false);
    }
}

bool runner::due(const instance &in, steady::time_point now) const {
    return in.pass_now || now - in.last_pass >= std::chrono::milliseconds(config_.loop_ms);
}

// `stop_at` is compared with the answers taken on all channels together, after each pass. One pass
// may therefore go beyond it, and the due instances behind it wait for the next call.
void runner::pass_due(steady::time_point now, uint64_t stop_at) {
    for (auto &in : instances_) {
        if (!due(*in, now)) continue;
        pass(*in);
        if (total_taken_ >= stop_at) return;
    }
}

// Sleeps until `limit`, the earliest due pass or a socket event, whichever comes first. It runs no
// pass itself, but marks the instances that pass_due should take.
void runner::wait(steady::time_point limit, const sigset_t *signal_mask) {
    const steady::time_point now = steady::now();
    steady::time_point until = limit;
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        instance &in = *instances_[i];
        until =
            std::min(until, in.pass_now ? now : in.last_pass + std::chrono::milliseconds(config_.loop_ms));
        // ppoll skips a negative descriptor and reports no events for it, so a stalled or closed
        // channel keeps its place in the array.
        const int fd = in.stalled ? -1 : in.tcp->fd();
        poll_set_[i] = pollfd{fd, fd >= 0 ? in.tcp->wanted_events() : short{0}, 0};
    }
    // A pass already overdue would give a negative time, which ppoll refuses; zero makes it look
    // at the sockets and return at once.
    const auto left = std::max(until - now, steady::duration::zero());
    // Split for timespec, whose nanoseconds must stay below one second: 1.25 s becomes 1 s and
    // 250000000 ns.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(secs.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    // Even with nothing to wait for, the call lets pending signals in.
    if (::ppoll(poll_set_.data(), poll_set_.size(), &timeout, signal_mask) <= 0) return;
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        if (poll_set_[i].revents == 0) continue;
        // Kept for the pass, which must tell a wake to read from a wake to write when it judges a
        // stall.
        instances_[i]->ready = poll_set_[i].revents;
        instances_[i]->pass_now = true;
    }
}

// The host resets an instance whose channel closed, as the gateway does.
void runner::take_closes(instance &in) {
    while (in.tcp->take_closed_event()) api_.reset(in.handle, reset_close);
}

namespace {

// Points are compared by position, so the same points in another order count as a change.
bool same_points(const channel_entry &a, const channel_entry &b) {
    if (a.telemetry.size() != b.telemetry.size() || a.status.size() != b.status.size()) return false;
    for (std::size_t i = 0; i < a.telemetry.size(); ++i) {
        const yc_entry &p = a.telemetry[i], &q = b.telemetry[i];
        if (p.no != q.no || p.appno != q.appno || p.card != q.card || p.axis != q.axis) return false;
    }
    for (std::size_t i = 0; i < a.status.size(); ++i)
        if (a.status[i].appno != b.status[i].appno) return false;
    return true;
}

}  // namespace

// Lists what a reload cannot apply to running instances; an empty string means it can go ahead.
// Attributes are not compared, since reload replaces them in place.
std::string runner::reload_changes(const host_config &fresh) const {
    std::vector<std::string> changes;
    if (fresh.plugin != config_.plugin)
        changes.push_back("the plug-in (" + shown_text(config_.plugin.empty() ? "default" : config_.plugin) +
                          " to " + shown_text(fresh.plugin.empty() ? "default" : fresh.plugin) + ")");
    for (const channel_entry &now : config_.channels) {
        // With a number listed twice in `fresh` the last entry wins, as it does when reload
        // applies the attributes.
        const channel_entry *then = nullptr;
        for (const channel_entry &c : fresh.channels)
            if (c.number == now.number) then = &c;
        const std::string chan = "chan " + std::to_string(now.number);
        if (!then) {
            changes.push_back(chan + " is gone");
            continue;
        }
        if (then->server != now.server)
            changes.push_back(chan + " server " + shown_text(now.server) + " to " + shown_text(then->server));
        if (then->device != now.device)
            changes.push_back(chan + " device " + std::to_string(now.device) + " to " +
                              std::to_string(then->device));
        if (!same_points(now, *then)) changes.push_back(chan + " points");
    }
    // The loop above walks the running channels only, so numbers found just in `fresh` need this
    // second one.
    for (const channel_entry &c : fresh.channels)
        if (!by_channel(c.number)) changes.push_back("chan " + std::to_string(c.number) + " is new");
    std::string out;
    for (const std::string &c : changes) out += (out.empty() ? "" : ", ") + c;
    return out;
}

bool runner::reload(const host_config &fresh) {
    // Attributes go into the running tasks; what would need an instance made
    // again is refused whole, so that a reload never applies half.
    if (const std::string changes = reload_changes(fresh); !changes.empty()) {
        log_(ZEB_LOG_WARN, "configuration not applied, zebhost runs on as before: it would change " +
                               changes + "; restart zebhost to run them");
        return false;
    }
    for (auto &in : instances_) {
        for (const channel_entry &c : fresh.channels) {
            if (c.number != in->entry->number) continue;
            apply_attributes(*in->task, c.task);
            in->send_period = settings_of(c.task).send_period;
        }
        // Comes after the new attributes are in the task, since the reset is what makes the
        // plug-in read them again.
        api_.reset(in->handle, reset_reread);
    }
    log_(ZEB_LOG_INFO, "attributes re-read from the configuration");
    return true;
}

void runner::free_all() {
    for (auto &in : instances_) {
        api_.free(in->handle);
        // A null handle makes pass return before it touches the plug-in.
        in->handle = nullptr;
    }
}

std::optional<int64_t> runner::next_request_in_ms(const instance &in) const {
    const int32_t period = in.send_period;
    // A period of 0 gives no time to count down to, so there is no answer.
    if (period == 0) return std::nullopt;
    const uint32_t period_ms = request_period_ms(period);
    // Unsigned subtraction stays right when the millisecond counter wraps: sent at 4294967290 and
    // now at 10 gives 16 ms waited.
    const uint32_t waited = zeb_get_msec() - in.tx_msec;
    // With a period of 60000 ms and 45000 ms waited, 15000 ms are left. An overdue request gives
    // 0, as the unsigned difference would wrap to a huge wait.
    return waited >= period_ms ? 0 : static_cast<int64_t>(period_ms - waited);
}

// Once per request: a wait that long looks like a dead channel otherwise.
void runner::tell_wait(instance &in) {
    if (in.wait_told_after == in.requests) return;
    const std::optional<int64_t> left = next_request_in_ms(in);
    if (!left || *left <= told_wait_ms) return;
    // Set only when the line is really logged, so a wait that a reload makes longer can still be
    // told for the same request.
    in.wait_told_after = in.requests;
    log_(ZEB_LOG_INFO, chan_label(in) + ": next request in " + wait_text(*left) + ", at " +
                           iso_time(wall_ms() + *left) + " (SendPeriod " + std::to_string(in.send_period) +
                           ")");
}

// The plug-in writes the status point in every pass; a value is handed on
// when it is the first or differs from the last one handed on.
void runner::note_status_writes(instance &in) {
    for (std::size_t i = 0; i < in.yx.size(); ++i) {
        const zeb::yx_point &p = *in.yx[i];
        if (!p.has_value || in.yx_handed_on[i] == p.value) continue;
        in.yx_handed_on[i] = p.value;
        observation o;
        o.what = observed::status_written;
        o.channel = in.entry->number;
        o.appno = p.appno;
        o.code = p.value;
        observe(o);
    }
}

void runner::take_log(const zeb::log_line &line) {
    // Must live until observe returns, as o.bytes only views it.
    const std::string text = log_text(line.text);
    observation o;
    o.what = observed::log_line;
    o.code = line.level;
    o.bytes = text;
    observe(o);
}

// Keeps the instance's counts from the plug-in's monitor messages, then hands the message on, also
// for a channel number that no instance has.
void runner::take_monitor(const zeb::monitor_view &m) {
    const bool answer = m.dir == zeb::direction::rx && m.caption == answer_caption;
    if (instance *in = by_channel(m.channel_no)) {
        if (m.dir == zeb::direction::tx) {
            // The start of the countdown in next_request_in_ms.
            in->tx_msec = zeb_get_msec();
            ++in->requests;
        } else if (answer) {
            in->watch->note_answer();
            ++in->answers;
            ++in->taken;
            ++in->new_answers;
            ++total_taken_;
        } else if (m.caption == discarded_caption) {
            // A discarded answer counts as an answer but not as taken: it neither brings an extra
            // pass nor counts towards pass_due's `stop_at`.
            ++in->answers;
        }
    }
    observation o;
    o.what = observed::monitor;
    o.channel = m.channel_no;
    o.rx = m.dir == zeb::direction::rx;
    o.caption = m.caption;
    o.bytes = m.payload;
    observe(o);
}

// The plug-in writes the points of an answer right after framing it.
void runner::take_write(const zeb::yc_point &p) {
    if (!passing_ || p.task_id != passing_->task->id()) return;
    // One observation names one channel, so a run of another channel's writes goes out before this
    // one starts.
    if (!writes_.empty() && writes_channel_ != passing_->entry->number) flush_writes();
    writes_channel_ = passing_->entry->number;
    writes_.push_back(observed_point{p.number, p.appno, p.ext1, p.ext2, p.last.value});
}

const instance *runner::by_channel(int32_t number) const {
    for (const auto &in : instances_)
        if (in->entry->number == number) return in.get();
    return nullptr;
}

instance *runner::by_channel(int32_t number) {
    for (auto &in : instances_)
        if (in->entry->number == number) return in.get();
    return nullptr;
}

}  // namespace zebhost
