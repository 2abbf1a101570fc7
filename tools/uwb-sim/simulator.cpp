#include "simulator.hpp"

#include <cmath>
#include <cstdio>
#include <thread>

#include "floor_motion.hpp"
#include "gzip_body.hpp"
#include "http_status.hpp"

namespace uwb_sim {
namespace {

// Large enough to overflow a 100 KiB receive buffer by half.
constexpr std::size_t oversize_body_bytes = 150 * 1024;

// What a reverse proxy in front of a dead backend tends to hand out.
constexpr std::string_view garbage_body =
    "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1>"
    "</center><hr><center>nginx</center></body></html>";

std::string coordinate_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

planned_answer json_answer(int status, std::string body) {
    planned_answer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", json_content_type);
    a.body = std::move(body);
    a.body_sent = a.body.size();
    return a;
}

std::int64_t epoch_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

planned_answer error_answer(int status) {
    return json_answer(status,
                       "{\"code\":" + std::to_string(status) + ",\"msg\":\"" + status_reason(status) + "\"}");
}

simulator::simulator(const sim_options &options)
    : options_(options),
      started_(std::chrono::steady_clock::now()),
      started_epoch_ms_(epoch_ms_now()),
      fault_rng_(options.seed) {}

planned_answer simulator::answer(std::string_view method, std::string_view path) {
    const bool position = path == position_path;
    if (!position && path != state_path) return error_answer(404);
    if (method != "GET") {
        planned_answer a = error_answer(405);
        a.headers.emplace_back("Allow", "GET");
        return a;
    }
    return position ? position_answer() : state_answer();
}

bool simulator::request_limit_reached() const {
    std::lock_guard lock(mutex_);
    return options_.max_requests != 0 && requests_ >= options_.max_requests;
}

bool simulator::draw(double probability) {
    // Built from the raw 64-bit output, whose sequence the standard fixes, so a seed
    // gives the same faults with every standard library.
    return static_cast<double>(fault_rng_() >> 11) * 0x1.0p-53 < probability;
}

planned_answer simulator::position_answer() {
    if (options_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));

    std::lock_guard lock(mutex_);
    ++requests_;
    // Every fault is drawn on every request, so the pattern of one fault does not depend on
    // which other faults are switched on.
    const bool fail = draw(options_.fail_probability);
    const bool garbage = draw(options_.garbage_probability);
    const bool cut = draw(options_.close_mid_body_probability);

    planned_answer a;
    if (fail) {
        a = error_answer(options_.fail_status);
        a.fault = "fail-status";
    } else if (garbage) {
        a = json_answer(200, std::string(garbage_body));
        a.fault = "garbage";
    } else {
        const double seconds =
            options_.frozen_time
                ? *options_.frozen_time
                : std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        std::vector<sent_card> cards;
        a = json_answer(200, position_body(seconds, cards));
        if (!cut) {
            ++answers_;
            last_cards_ = std::move(cards);
        }
    }
    if (options_.gzip) {
        a.body = gzip_compress(a.body);
        a.headers.emplace_back("Content-Encoding", "gzip");
    }
    a.body_sent = cut ? a.body.size() / 2 : a.body.size();
    if (cut) a.fault += a.fault.empty() ? "close-mid-body" : "+close-mid-body";
    a.counts_as_request = true;
    return a;
}

std::string simulator::position_body(double seconds, std::vector<sent_card> &cards) const {
    const floor_area floor{options_.width, options_.height};
    const long long timestamp = started_epoch_ms_ + std::llround(seconds * 1000);
    std::string body = "{\"result\":[";
    for (int i = 0; i < options_.cards || (options_.oversize && body.size() < oversize_body_bytes); ++i) {
        const floor_point p = card_position(options_.seed, i, seconds, floor);
        const card_traits traits = card_traits_of(options_.seed, i);
        sent_card card{101 + i, coordinate_text(p.x), coordinate_text(p.y)};
        char head[96];
        std::snprintf(head, sizeof head, "%s{\"card_id\":%d,\"card_type\":%d,\"floor_id\":1,", i ? "," : "",
                      card.card_id, traits.card_type);
        char tail[96];
        std::snprintf(tail, sizeof tail, ",\"battery\":%d,\"status\":1,\"timestamp\":%lld}", traits.battery,
                      timestamp);
        body += head;
        body += "\"x\":" + card.x + ",\"y\":" + card.y;
        body += tail;
        cards.push_back(std::move(card));
    }
    body += "]}";
    return body;
}

planned_answer simulator::state_answer() {
    std::lock_guard lock(mutex_);
    std::string body = "{\"answers\":" + std::to_string(answers_) +
                       ",\"requests\":" + std::to_string(requests_) + ",\"cards\":[";
    for (std::size_t i = 0; i < last_cards_.size(); ++i) {
        const sent_card &c = last_cards_[i];
        body += (i ? "," : "");
        body += "{\"card_id\":" + std::to_string(c.card_id) + ",\"x\":" + c.x + ",\"y\":" + c.y + "}";
    }
    body += "]}";
    return json_answer(200, std::move(body));
}

}  // namespace uwb_sim
