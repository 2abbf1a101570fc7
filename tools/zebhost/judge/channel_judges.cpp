/*
 * Routes the record maker's events to one diagnosis per channel and sends the findings back
 * through the same maker as channel events. Each event finds its diagnosis by channel number, and
 * one for an unknown channel is dropped. The lines a diagnosis gathers wait there until pass_done,
 * which is the one place that publishes them.
 */
#include "tools/zebhost/judge/channel_judges.hpp"

#include <cerrno>

namespace zebhost {

channel_judges::channel_judges(const host_config &config, record_maker &maker)
    : maker_(maker), site_(config.channels) {
    for (const channel_entry &c : config.channels) add_channel(c);
    maker.add_listener(*this);
}

void channel_judges::add_channel(const channel_entry &c) {
    // The first entry for a number wins; a repeat would otherwise split the channel's history.
    // Growing the vector moves its elements, so a pointer from find() must not be kept across this
    // call, while the diagnosis itself stays put on the heap.
    if (!find(c.number)) channels_.push_back({c.number, std::make_unique<diagnosis>(c, site_), {}});
}

channel_judges::judged_channel *channel_judges::find(int32_t channel) {
    for (judged_channel &j : channels_)
        if (j.channel == channel) return &j;
    return nullptr;
}

const diagnosis *channel_judges::of(int32_t channel) const {
    for (const judged_channel &j : channels_)
        if (j.channel == channel) return j.diag.get();
    return nullptr;
}

void channel_judges::request(int32_t channel, int64_t ms) {
    if (judged_channel *j = find(channel)) j->diag->request_sent(ms);
}

void channel_judges::framed(int32_t channel, const stream_facts &facts, int64_t ms) {
    if (judged_channel *j = find(channel)) j->diag->bytes_framed(facts, ms);
}

// Judged as it is framed, before the plug-in's own lines about the same answer.
void channel_judges::answer_framed(const answer_record &answer, std::string_view body) {
    judged_channel *j = find(answer.channel);
    if (!j) return;
    if (answer.taken)
        j->diag->answer_delivered(answer, body, answer.time_ms);
    else
        j->diag->answer_discarded(answer, answer.time_ms);
}

// Second step for an answer that answer_framed has already judged: by now its writes are known.
void channel_judges::answer(const answer_record &answer) {
    if (judged_channel *j = find(answer.channel)) j->diag->answer_finished(answer, answer.time_ms);
}

void channel_judges::connected(int32_t channel, int64_t ms) {
    if (judged_channel *j = find(channel)) j->diag->connected(ms);
}

void channel_judges::connect_failed(int32_t channel, int error, std::string_view resolve_error, int64_t ms) {
    judged_channel *j = find(channel);
    if (!j) return;
    // A resolver message takes precedence, and the error number is then not passed on.
    if (!resolve_error.empty())
        j->diag->resolve_failed(std::string(resolve_error), ms);
    else
        j->diag->connect_failed(error, ms);
}

void channel_judges::closed(int32_t channel, int reason, const stream_facts &facts, int64_t ms) {
    // zebhost's own close is no fault of the server.
    if (judged_channel *j = find(channel)) j->diag->closed(reason == ECANCELED ? 0 : reason, facts, ms);
}

void channel_judges::plugin_line(int32_t channel, int level, std::string_view text, int64_t ms) {
    if (judged_channel *j = find(channel)) j->diag->plugin_line(level, text, ms);
}

// Values stay from pass to pass, so a point not reported again counts with its last one.
void channel_judges::status(int32_t channel, int32_t appno, int32_t value, int64_t) {
    if (judged_channel *j = find(channel)) j->status[appno] = value;
}

// What the gateway's operators see: every status point that has a value
// shows 0, comm normal.
void channel_judges::pass_done(int32_t channel, int64_t ms) {
    judged_channel *j = find(channel);
    if (!j) return;
    // With no status value yet, the channel does not count as normal.
    bool normal = !j->status.empty();
    for (const auto &[appno, value] : j->status) normal = normal && value == 0;
    j->diag->status_shown(normal, ms);
    // Must come before take_lines, since it adds the late-answer and clear lines: a problem away
    // since 5000 ms clears in the first pass at 15000 ms or later.
    j->diag->tick(ms);
    // Taking the lines empties the diagnosis's list, so each is published once.
    for (const diagnosis_line &line : j->diag->take_lines()) {
        channel_event e;
        e.type = line.start ? channel_event_type::problem_start : channel_event_type::problem_clear;
        e.channel = channel;
        e.time_ms = ms;
        e.kind = line.kind;
        e.text = line.text;
        e.level = line.level;
        maker_.publish(e);
    }
}

}  // namespace zebhost
