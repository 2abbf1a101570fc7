// Setting up the stand-in host from the configuration and driving the
// instances: communication state before each pass, a reset when a channel
// that was open closes, attributes taken again on request.
#include "tools/zebhost/runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tools/zebhost/text.hpp"
#include "tools/zebhost/watched_channel.hpp"

namespace zebhost {
namespace {

constexpr int32_t reset_close = 0;
constexpr int32_t reset_reread = 2;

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
    std::string_view text = gbk;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return escape_controls(gbk_to_utf8(text));
}

// A server that closes while a request is on its way ends in a reset rather
// than a plain close, as chance has it: both are the server's close, and one
// line (and one count of repeats) for them. The diagnosis tells them apart
// where it matters, in the middle of an answer.
std::string close_text(int reason) {
    if (reason == 0 || reason == ECONNRESET || reason == EPIPE) return "closed by the server";
    if (reason == ECANCELED) return "connection closed";
    return std::string("connection lost: ") + std::strerror(reason);
}

// What the gateway's operators see: every status point that has a value
// shows 0, comm normal.
bool status_says_normal(const instance &in) {
    bool shown = false;
    for (const zeb::yx_point *p : in.yx) {
        if (!p->has_value) continue;
        if (p->value != 0) return false;
        shown = true;
    }
    return shown;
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
    platform_.on_log = [this](const zeb::log_line &line) { take_log(line); };
    platform_.on_monitor_view = [this](const zeb::monitor_view &m) { take_monitor(m); };
    platform_.on_yc_write = [this](const zeb::yc_point &p) { take_write(p); };
}

runner::~runner() {
    free_all();
    platform_.on_log = nullptr;
    platform_.on_monitor_view = nullptr;
    platform_.on_yc_write = nullptr;
}

bool runner::start(std::string *error) {
    for (const channel_entry &c : config_.channels) {
        auto in = std::make_unique<instance>();
        in->entry = &c;
        in->task = &platform_.add_task(c.task.id, c.task.name_gbk);
        apply_attributes(*in->task, c.task);
        in->send_period = settings_of(c.task).send_period;
        in->device = &platform_.add_device(c.device, *in->task);
        for (const yc_entry &p : c.telemetry)
            in->yc.push_back(&platform_.add_yc(*in->device, p.no, p.appno, p.card, p.axis));
        for (const yx_entry &p : c.status) in->yx.push_back(&platform_.add_yx(*in->device, p.appno));
        in->yx_handed_on.assign(in->yx.size(), std::nullopt);
        const std::vector<map_point> map = plugin_map(c);  // sorted by card
        for (std::size_t i = 0; i < map.size(); ++i)
            in->mapped_cards += i == 0 || map[i].card != map[i - 1].card;
        in->diag = std::make_unique<diagnosis>(c);
        auto tcp = std::make_unique<zeb::tcp_channel>(c.host, c.port);
        in->tcp = tcp.get();
        watched_channel::traffic_sink traffic;
        if (!traffic_sinks_.empty())
            traffic = [this, number = c.number](uint64_t sent, uint64_t received) {
                for (const traffic_sink &sink : traffic_sinks_) sink(number, sent, received);
            };
        auto watch =
            std::make_unique<watched_channel>(std::move(tcp), in->framing, *in->diag, recording_, c.number,
                                              reconnect_backoff::options{}, std::move(traffic));
        in->watch = watch.get();
        zeb::channel &ch = platform_.add_channel(c.number, std::move(watch));
        in->handle = api_.create(in->task->object(), in->device->number_address(), ch.object());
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
    poll_set_.resize(instances_.size());
    return true;
}

void runner::pass(instance &in) {
    if (!in.handle) return;
    const int fd = in.tcp->fd();
    const uint64_t received = in.tcp->received();
    const bool open = in.tcp->is_open();
    note_connection(in);
    in.task->set_comm_state(open && in.handle->link_up == 1 ? 1 : 0);
    answering_ = nullptr;
    api_.loop(in.handle);
    answering_ = nullptr;
    if (in.making) finish_answer(in);
    note_status_writes(in);
    note_connection(in);
    const int64_t now = wall_ms();
    in.diag->status_shown(status_says_normal(in), now);
    in.diag->tick(now);
    log_diagnosis(in);
    tell_wait(in);

    // A socket that stays readable while its passes take nothing from it
    // would wake every wait at once: it waits for the cadence instead.
    const bool woke_to_read = (in.ready & (POLLIN | POLLHUP | POLLERR)) != 0;
    in.stalled = woke_to_read && fd >= 0 && in.tcp->fd() == fd && in.tcp->received() == received;
    in.ready = 0;
    in.last_pass = steady::now();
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

void runner::pass_due(steady::time_point now, uint64_t stop_at) {
    for (auto &in : instances_) {
        if (!due(*in, now)) continue;
        pass(*in);
        if (total_answers_ >= stop_at) return;
    }
}

void runner::wait(steady::time_point limit, const sigset_t *signal_mask) {
    const steady::time_point now = steady::now();
    steady::time_point until = limit;
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        instance &in = *instances_[i];
        until =
            std::min(until, in.pass_now ? now : in.last_pass + std::chrono::milliseconds(config_.loop_ms));
        const int fd = in.stalled ? -1 : in.tcp->fd();
        poll_set_[i] = pollfd{fd, fd >= 0 ? in.tcp->wanted_events() : short{0}, 0};
    }
    const auto left = std::max(until - now, steady::duration::zero());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(secs.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    // Even with nothing to wait for, the call lets pending signals in.
    if (::ppoll(poll_set_.data(), poll_set_.size(), &timeout, signal_mask) <= 0) return;
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        if (poll_set_[i].revents == 0) continue;
        instances_[i]->ready = poll_set_[i].revents;
        instances_[i]->pass_now = true;
    }
}

void runner::note_connection(instance &in) {
    for (const summary_line &line : repeats_.due(repeat_summary::clock::now())) log_(line.level, line.text);
    // Made only for a line: this runs twice a pass.
    const auto where = [&in] { return chan_label(in) + ": " + shown_text(in.entry->server); };
    if (in.tcp->connects() != in.seen_connects) {
        in.seen_connects = in.tcp->connects();
        in.reported_error = 0;
        log_repeatable(ZEB_LOG_INFO, where() + ": connected");
        hand_on(in, channel_event_type::connect, {}, "connected");
    }
    while (in.tcp->take_closed_event()) {
        const std::string how = close_text(in.tcp->close_reason());
        log_repeatable(ZEB_LOG_INFO, where() + ": " + how);
        hand_on(in, channel_event_type::close, {}, how);
        in.asked.clear();  // their answers cannot come any more
        api_.reset(in.handle, reset_close);
    }
    if (in.tcp->connect_failures() != in.seen_failures) {
        in.seen_failures = in.tcp->connect_failures();
        const int e = in.tcp->last_error();
        // A server that stays away is reported once, not on every retry.
        const int level = e == in.reported_error ? ZEB_LOG_DEBUG : ZEB_LOG_WARN;
        in.reported_error = e;
        const std::string &unresolved = in.tcp->resolve_error();
        const std::string why = unresolved.empty() ? "cannot connect: " + std::string(std::strerror(e))
                                                   : "cannot resolve " + shown_text(in.tcp->host()) + ": " +
                                                         shown_text(unresolved);
        log_repeatable(level, where() + ": " + why);
        hand_on(in, channel_event_type::connect_failed, {}, why);
    }
}

void runner::log_repeatable(int level, const std::string &text) {
    for (const summary_line &line : repeats_.event(level, text, repeat_summary::clock::now()))
        log_(line.level, line.text);
}

namespace {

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

std::string runner::reload_changes(const host_config &fresh) const {
    std::vector<std::string> changes;
    if (fresh.plugin != config_.plugin)
        changes.push_back("the plug-in (" + shown_text(config_.plugin.empty() ? "default" : config_.plugin) +
                          " to " + shown_text(fresh.plugin.empty() ? "default" : fresh.plugin) + ")");
    for (const channel_entry &now : config_.channels) {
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
        api_.reset(in->handle, reset_reread);
    }
    log_(ZEB_LOG_INFO, "attributes re-read from the configuration");
    return true;
}

void runner::free_all() {
    for (auto &in : instances_) {
        api_.free(in->handle);
        in->handle = nullptr;
    }
}

void runner::log_diagnosis(instance &in) {
    for (const diagnosis_line &line : in.diag->take_lines()) {
        log_(line.level, chan_label(in) + ": " + line.text);
        hand_on(in, line.start ? channel_event_type::problem_start : channel_event_type::problem_clear,
                line.kind, line.text);
    }
}

std::optional<int64_t> runner::next_request_in_ms(const instance &in) const {
    const int32_t period = in.send_period;
    if (period == 0) return std::nullopt;
    const uint32_t period_ms = request_period_ms(period);
    const uint32_t waited = zeb_get_msec() - in.tx_msec;
    return waited >= period_ms ? 0 : static_cast<int64_t>(period_ms - waited);
}

// Once per request: a wait that long looks like a dead channel otherwise.
void runner::tell_wait(instance &in) {
    if (in.wait_told_after == in.requests) return;
    const std::optional<int64_t> left = next_request_in_ms(in);
    if (!left || *left <= told_wait_ms) return;
    in.wait_told_after = in.requests;
    log_(ZEB_LOG_INFO, chan_label(in) + ": next request in " + wait_text(*left) + ", at " +
                           iso_time(wall_ms() + *left) + " (SendPeriod " + std::to_string(in.send_period) +
                           ")");
}

// The plug-in writes the status point in every pass; a value is handed on
// when it is the first or differs from the last one handed on.
void runner::note_status_writes(instance &in) {
    if (status_sinks_.empty()) return;
    for (std::size_t i = 0; i < in.yx.size(); ++i) {
        const zeb::yx_point &p = *in.yx[i];
        if (!p.has_value || in.yx_handed_on[i] == p.value) continue;
        in.yx_handed_on[i] = p.value;
        for (const status_sink &sink : status_sinks_) sink(in.entry->number, p.appno, p.value);
    }
}

void runner::hand_on(const instance &in, channel_event_type type, std::string kind, std::string text) {
    if (event_sinks_.empty()) return;
    const channel_event e{type, in.entry->number, wall_ms(), std::move(kind), std::move(text)};
    for (const event_sink &sink : event_sinks_) sink(e);
}

void runner::take_log(const zeb::log_line &line) {
    const std::string text = log_text(line.text);
    // A server that closes after every answer has the plug-in log its reset
    // as often: shown like zebhost's own repeated lines, once and then summed.
    if (text.find(close_reset_log_text) != std::string::npos)
        log_repeatable(line.level, text);
    else
        log_(line.level, text);
    const std::optional<int32_t> channel = channel_of_log_line(text);
    if (!channel) return;
    if (instance *in = by_channel(*channel)) in->diag->plugin_line(line.level, text, wall_ms());
}

void runner::take_monitor(const zeb::monitor_view &m) {
    const bool answer = m.dir == zeb::direction::rx && m.caption == answer_caption;
    if (instance *in = by_channel(m.channel_no)) {
        if (m.dir == zeb::direction::tx) {
            in->diag->request_sent(wall_ms());
            // Bounded, for a server that never answers.
            constexpr std::size_t max_asked = 64;
            if (in->asked.size() >= max_asked) in->asked.erase(in->asked.begin());
            in->asked.push_back(steady::now());
            in->tx_msec = zeb_get_msec();
            ++in->requests;
        } else if (answer) {
            in->watch->note_answer();
            ++in->answers;
            ++in->new_answers;
            begin_answer(*in, m, true);
            answering_ = in;
        } else if (m.caption == discarded_caption) {
            answering_ = nullptr;
            begin_answer(*in, m, false);
            finish_answer(*in);
        }
    }
    if (answer) ++total_answers_;
    if (on_monitor) on_monitor(m);
}

void runner::begin_answer(instance &in, const zeb::monitor_view &m, bool taken) {
    if (in.making) finish_answer(in);
    const steady::time_point now = steady::now();
    answer_record &r = in.record;
    r.channel = in.entry->number;
    r.answer = in.answers;
    r.time_ms = wall_ms();
    r.taken = taken;
    r.head = in.framing.head_of(m.payload);
    r.bytes = m.payload.size();
    r.body_bytes = m.payload.size() - std::min(r.head.header_bytes, m.payload.size());
    r.cards = count_cards(m.payload.substr(r.bytes - r.body_bytes));
    r.points.clear();  // keeps its room: an answer of 2500 cards allocates nothing here
    r.round_trip.reset();
    if (!in.asked.empty()) {
        // To the answer's last bytes, not to when the plug-in hands it on: a
        // refused answer is held until MsgWaitTimeout first.
        const steady::time_point complete =
            std::max(in.asked.front(), std::min(now, in.watch->last_read_at()));
        r.round_trip = std::chrono::duration_cast<std::chrono::microseconds>(complete - in.asked.front());
        in.asked.erase(in.asked.begin());
    }
    in.response.assign(m.payload);
    in.making = true;
    // Judged now, before the plug-in's own lines about the same answer.
    if (taken) {
        std::string joined;
        in.diag->answer_delivered(r, body_of(m.payload, r.head, &joined), r.time_ms);
    } else {
        in.diag->answer_discarded(r, r.time_ms);
    }
}

void runner::finish_answer(instance &in) {
    in.making = false;
    answer_record &r = in.record;
    r.skipped.clear();
    if (r.taken && members_in_question(r, in.mapped_cards)) {
        std::string joined;
        mark_members(r, body_of(in.response, r.head, &joined), in.card_kinds_seen);
    }
    in.diag->answer_finished(r, r.time_ms);
    for (const answer_sink &sink : answer_sinks_) sink(r);
}

// The plug-in writes the points of an answer right after framing it.
void runner::take_write(const zeb::yc_point &p) {
    if (!answering_ || p.task_id != answering_->task->id()) return;
    answering_->record.points.push_back(point_write{p.number, p.appno, p.ext1, p.ext2, p.last.value, true});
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
