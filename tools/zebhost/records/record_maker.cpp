#include "tools/zebhost/records/record_maker.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/zebsys.h"
#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

namespace {

// Bounded, for a server that never answers.
constexpr std::size_t max_asked = 64;

}  // namespace

// A server that closes while a request is on its way ends in a reset rather
// than a plain close, as chance has it: both are the server's close, and one
// line (and one count of repeats) for them. The diagnosis tells them apart
// where it matters, in the middle of an answer.
std::string close_text(int reason) {
    if (reason == 0 || reason == ECONNRESET || reason == EPIPE) return "closed by the server";
    if (reason == ECANCELED) return "connection closed";
    return std::string("connection lost: ") + std::strerror(reason);
}

struct record_maker::channel_state {
    int32_t number = 0;
    std::string host;
    uint32_t mapped_cards = 0;  // cards whose points the plug-in writes
    answer_framing framing;
    std::vector<int64_t> asked_us;  // requests of this connection still waiting, oldest first
    int64_t last_read_us = 0;
    // When the request being sent began to leave (0: none yet): the plug-in
    // tells the monitor after its write, and the server's wait has begun.
    int64_t sending_since_us = 0;
    uint64_t answers = 0;
    // The answer being made, and its response's bytes, kept for its body
    // once the plug-in has moved on.
    answer_record record;
    bool making = false;
    std::string response;
    member_scratch kinds_seen;
};

record_maker::record_maker(const host_config &config) {
    for (const channel_entry &c : config.channels) add_channel(c);
}

void record_maker::add_channel(const channel_entry &c) {
    if (channel(c.number)) return;
    auto s = std::make_unique<channel_state>();
    s->number = c.number;
    s->host = c.host;
    const std::vector<map_point> map = plugin_map(c);  // sorted by card
    for (std::size_t i = 0; i < map.size(); ++i) s->mapped_cards += i == 0 || map[i].card != map[i - 1].card;
    channels_.push_back(std::move(s));
}

record_maker::~record_maker() = default;

// The lambdas of the add_*_sink calls, each in a listener of its own.
struct record_maker::function_listener final : record_listener {
    std::function<void(const answer_record &)> on_answer;
    std::function<void(const channel_event &)> on_event;
    std::function<void(int32_t, uint64_t, uint64_t)> on_traffic;
    std::function<void(int32_t, int32_t, int32_t)> on_status;

    void answer(const answer_record &a) override {
        if (on_answer) on_answer(a);
    }
    void event(const channel_event &e) override {
        if (on_event) on_event(e);
    }
    void traffic(int32_t channel, uint64_t sent, uint64_t received) override {
        if (on_traffic) on_traffic(channel, sent, received);
    }
    void status(int32_t channel, int32_t appno, int32_t value, int64_t) override {
        if (on_status) on_status(channel, appno, value);
    }
};

record_maker::function_listener &record_maker::owned_listener() {
    owned_.push_back(std::make_unique<function_listener>());
    add_listener(*owned_.back());
    return *owned_.back();
}

void record_maker::add_answer_sink(std::function<void(const answer_record &)> sink) {
    owned_listener().on_answer = std::move(sink);
}

void record_maker::add_event_sink(std::function<void(const channel_event &)> sink) {
    owned_listener().on_event = std::move(sink);
}

void record_maker::add_traffic_sink(std::function<void(int32_t, uint64_t, uint64_t)> sink) {
    owned_listener().on_traffic = std::move(sink);
}

void record_maker::add_status_sink(std::function<void(int32_t, int32_t, int32_t)> sink) {
    owned_listener().on_status = std::move(sink);
}

record_maker::channel_state *record_maker::channel(int32_t number) {
    for (auto &c : channels_)
        if (c->number == number) return c.get();
    return nullptr;
}

void record_maker::publish(const channel_event &e) {
    for (record_listener *l : listeners_) l->event(e);
}

void record_maker::take(const observation &o) {
    if (o.what == observed::log_line) {
        const std::optional<int32_t> named = channel_of_log_line(o.bytes);
        if (named && channel(*named))
            for (record_listener *l : listeners_) l->plugin_line(*named, o.code, o.bytes, o.wall_ms);
        return;
    }
    channel_state *c = channel(o.channel);
    if (!c) return;
    switch (o.what) {
        case observed::sent:
            if (c->sending_since_us == 0) c->sending_since_us = o.steady_us;
            for (record_listener *l : listeners_) l->traffic(c->number, o.bytes.size(), 0);
            break;
        case observed::received: {
            c->last_read_us = o.steady_us;
            const stream_facts &facts = c->framing.received(o.bytes);
            for (record_listener *l : listeners_) l->framed(c->number, facts, o.wall_ms);
            for (record_listener *l : listeners_) l->traffic(c->number, 0, o.bytes.size());
            break;
        }
        case observed::connected:
        case observed::connect_failed:
        case observed::closed:
            connection(*c, o);
            break;
        case observed::monitor:
            if (!o.rx) {
                if (c->asked_us.size() >= max_asked) c->asked_us.erase(c->asked_us.begin());
                c->asked_us.push_back(c->sending_since_us != 0 ? c->sending_since_us : o.steady_us);
                c->sending_since_us = 0;
                for (record_listener *l : listeners_) l->request(c->number, o.wall_ms);
            } else if (o.caption == answer_caption) {
                ++c->answers;
                begin_answer(*c, o, true);
            } else if (o.caption == discarded_caption) {
                begin_answer(*c, o, false);
                finish_answer(*c);
            }
            break;
        case observed::points_written:
            if (c->making && c->record.taken)
                for (const observed_point &p : o.points)
                    c->record.points.push_back(point_write{p.no, p.appno, p.card, p.axis, p.value, true});
            break;
        case observed::status_written:
            for (record_listener *l : listeners_) l->status(c->number, o.appno, o.code, o.wall_ms);
            break;
        case observed::pass_done:
            if (c->making) finish_answer(*c);
            for (record_listener *l : listeners_) l->pass_done(c->number, o.wall_ms);
            break;
        case observed::log_line:
            break;
    }
}

void record_maker::connection(channel_state &c, const observation &o) {
    channel_event e;
    e.channel = c.number;
    e.time_ms = o.wall_ms;
    if (o.what == observed::connected) {
        for (record_listener *l : listeners_) l->connected(c.number, o.wall_ms);
        e.type = channel_event_type::connect;
        e.text = "connected";
    } else if (o.what == observed::connect_failed) {
        for (record_listener *l : listeners_) l->connect_failed(c.number, o.code, o.bytes, o.wall_ms);
        e.type = channel_event_type::connect_failed;
        e.level = ZEB_LOG_WARN;
        e.text = o.bytes.empty() ? "cannot connect: " + std::string(std::strerror(o.code))
                                 : "cannot resolve " + shown_text(c.host) + ": " + shown_text(o.bytes);
    } else {
        const stream_facts &facts = c.framing.closed();
        for (record_listener *l : listeners_) l->closed(c.number, o.code, facts, o.wall_ms);
        c.asked_us.clear();  // their answers cannot come any more
        c.sending_since_us = 0;
        e.type = channel_event_type::close;
        e.text = close_text(o.code);
    }
    publish(e);
}

void record_maker::begin_answer(channel_state &c, const observation &o, bool taken) {
    if (c.making) finish_answer(c);
    answer_record &r = c.record;
    r.channel = c.number;
    r.answer = c.answers;
    r.time_ms = o.wall_ms;
    r.taken = taken;
    r.head = c.framing.head_of(o.bytes);
    r.bytes = o.bytes.size();
    r.body_bytes = o.bytes.size() - std::min(r.head.header_bytes, o.bytes.size());
    r.cards = count_cards(o.bytes.substr(r.bytes - r.body_bytes));
    r.points.clear();  // keeps its room: an answer of 2500 cards allocates nothing here
    r.skipped.clear();
    r.round_trip.reset();
    // To the answer's last bytes, not to when the plug-in hands it on: a
    // refused answer is held until MsgWaitTimeout first. Answers come in
    // the order of their requests; one whose bytes all came before the
    // oldest request waiting answers none of them.
    if (!c.asked_us.empty() && c.last_read_us >= c.asked_us.front()) {
        const int64_t complete = std::min(o.steady_us, c.last_read_us);
        r.round_trip = std::chrono::microseconds(complete - c.asked_us.front());
        c.asked_us.erase(c.asked_us.begin());
    }
    c.response.assign(o.bytes);
    c.making = true;
    std::string joined;
    const std::string_view body = body_of(c.response, r.head, &joined);
    for (record_listener *l : listeners_) l->answer_framed(r, body);
}

void record_maker::finish_answer(channel_state &c) {
    c.making = false;
    answer_record &r = c.record;
    if (r.taken && members_in_question(r, c.mapped_cards)) {
        std::string joined;
        mark_members(r, body_of(c.response, r.head, &joined), c.kinds_seen,
                     skipped_in_question(r, c.mapped_cards));
    }
    for (record_listener *l : listeners_) l->answer(r);
}

}  // namespace zebhost
