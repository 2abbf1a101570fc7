/*
 * Plans each answer of the simulated positioning server as data: status, headers, body, and how
 * much of the body goes out. A position request waits out its delay, then under the mutex draws
 * its faults, builds a body, perhaps compresses it, and is framed after that, since framing
 * measures the final body. Cards of an answer planned whole and with numeric coordinates are kept
 * for the state answer to repeat. The mutex guards the counters, the fault generator and those
 * cards.
 */
#include "simulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "answer_file.hpp"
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

// Without --chunked, a chunked-half answer goes out in this many chunks, so that half of
// them is a few.
constexpr std::size_t chunked_half_chunks = 8;

// Gives the JSON text itself, so the same string can go into the body and later into the state
// answer: 3.14159 becomes 3.14, or "3.14" with its quotes when `quoted`.
std::string coordinate_text(double v, bool quoted) {
    char text[32];
    std::snprintf(text, sizeof text, quoted ? "\"%.2f\"" : "%.2f", v);
    return text;
}

void add_fault(planned_answer &a, std::string_view name) {
    if (!a.fault.empty()) a.fault += '+';
    a.fault += name;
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

// The steady clock measures elapsed time and the epoch reading only anchors timestamps, so a
// change of the system clock while running does not make cards jump. A fixed body is searched for
// its cards once, here.
simulator::simulator(const sim_options &options)
    : options_(options),
      started_(std::chrono::steady_clock::now()),
      started_epoch_ms_(epoch_ms_now()),
      file_cards_(options.answer_body ? cards_in_answer(*options.answer_body) : std::vector<sent_card>{}),
      fault_rng_(options.seed) {}

planned_answer simulator::answer(std::string_view method, std::string_view path) {
    const bool position = path == position_path;
    planned_answer a;
    if (!position && path != state_path) {
        a = error_answer(404);
    } else if (method != "GET") {
        a = error_answer(405);
        a.headers.emplace_back("Allow", "GET");
    } else if (position) {
        // Returns early because position_answer does its own framing; the frame call below would
        // undo its cut.
        return position_answer();
    } else {
        a = state_answer();
    }
    frame(a, false, false);
    return a;
}

planned_answer simulator::bad_request() const {
    planned_answer a = error_answer(400);
    frame(a, false, false);
    return a;
}

bool simulator::request_limit_reached() const {
    std::lock_guard lock(mutex_);
    return options_.max_requests != 0 && requests_ >= options_.max_requests;
}

// The shift leaves 53 bits, as many as a double holds exactly, so the value is in [0, 1):
// probability 0 never hits and 1 always does. Call it with mutex_ held, as it advances the shared
// generator.
bool simulator::draw(double probability) {
    // Built from the raw 64-bit output, whose sequence the standard fixes, so a seed
    // gives the same faults with every standard library.
    return static_cast<double>(fault_rng_() >> 11) * 0x1.0p-53 < probability;
}

planned_answer simulator::position_answer() {
    // Slept before the lock is taken, so slow answers can overlap and do not hold up the state
    // answer.
    if (options_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));

    std::lock_guard lock(mutex_);
    ++requests_;
    // Every fault is drawn on every request, so the pattern of one fault does not depend on
    // which other faults are switched on.
    const bool fail = draw(options_.fail_probability);
    // The order of the draws is part of what a seed means: moving one, or adding another, changes
    // which requests get which fault.
    const bool garbage = draw(options_.garbage_probability);
    const bool cut = draw(options_.close_mid_body_probability);
    const bool chunked_half = draw(options_.chunked_half_probability);
    const bool quoted = draw(options_.quoted_coords_probability);

    planned_answer a;
    if (fail) {
        // A failure wins over garbage, and both over quoted coordinates; the two cuts further down
        // combine with any of them.
        a = error_answer(options_.fail_status);
        add_fault(a, "fail-status");
    } else if (garbage) {
        a = json_answer(200, std::string(garbage_body));
        add_fault(a, "garbage");
    } else {
        std::vector<sent_card> cards;
        if (options_.answer_body) {
            a = json_answer(200, *options_.answer_body);
            cards = file_cards_;
        } else {
            const double seconds =
                options_.frozen_time
                    ? *options_.frozen_time
                    : std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            a = json_answer(200, position_body(seconds, quoted, cards));
            if (quoted) add_fault(a, "quoted-coords");
        }
        // A client cannot take the cards of an answer it did not get whole, or whose
        // coordinates are not numbers.
        if (!cut && !chunked_half && a.fault.empty()) {
            ++answers_;
            last_cards_ = std::move(cards);
        }
    }
    if (options_.gzip) {
        // Compressed before framing, so a cut shortens the compressed bytes and not the text.
        a.body = gzip_compress(a.body);
        a.headers.emplace_back("Content-Encoding", "gzip");
    }
    frame(a, cut, chunked_half);
    if (cut) add_fault(a, "close-mid-body");
    if (chunked_half) add_fault(a, "chunked-half");
    a.counts_as_request = true;
    return a;
}

void simulator::frame(planned_answer &a, bool cut, bool chunked_half) const {
    const std::size_t size = a.body.size();
    a.chunk_size = options_.chunk_size;
    a.body_sent = size;
    a.cut = cut || chunked_half;
    if (chunked_half) {
        // Rounds up: 1001 bytes give a chunk size of 126 and so 8 chunks; half of them is 4, and
        // 504 bytes go out. The max avoids a division by zero when the body is empty.
        if (a.chunk_size == 0)
            a.chunk_size = std::max<std::size_t>(1, (size + chunked_half_chunks - 1) / chunked_half_chunks);
        const std::size_t chunks = (size + a.chunk_size - 1) / a.chunk_size;
        a.body_sent = std::min(size, a.chunk_size * std::max<std::size_t>(1, chunks / 2));
    }
    // With both faults the shorter length wins: 500 of those 1001 bytes, against 504.
    if (cut) a.body_sent = std::min(a.body_sent, size / 2);
}

std::string simulator::position_body(double seconds, bool quoted, std::vector<sent_card> &cards) const {
    const floor_area floor{options_.width, options_.height};
    // Start plus elapsed time: 2.5 seconds gives started_epoch_ms_ + 2500, and a frozen time gives
    // the same stamp in every answer of a run.
    const long long timestamp = started_epoch_ms_ + std::llround(seconds * 1000);
    const auto &ids = options_.card_ids;
    const int listed = ids.empty() ? options_.cards : static_cast<int>(ids.size());
    std::string body = "{\"result\":[";
    // With oversize the loop goes on past the listed cards until the body reaches 150 KiB.
    for (int i = 0; i < listed || (options_.oversize && body.size() < oversize_body_bytes); ++i) {
        const floor_point p = card_position(options_.seed, i, seconds, floor);
        const card_traits traits = card_traits_of(options_.seed, i);
        // --oversize and --card-ids exclude each other; the cards added past a list would repeat its ids.
        const std::int32_t id = i < static_cast<int>(ids.size()) ? ids[static_cast<std::size_t>(i)] : 101 + i;
        sent_card card{std::to_string(id), coordinate_text(p.x, quoted), coordinate_text(p.y, quoted)};
        char head[96];
        std::snprintf(head, sizeof head, "%s{\"card_id\":%d,\"card_type\":%d,\"floor_id\":1,", i ? "," : "",
                      static_cast<int>(id), traits.card_type);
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
    // Held for the whole build, so the counts and the cards belong to the same moment.
    std::lock_guard lock(mutex_);
    std::string body = "{\"answers\":" + std::to_string(answers_) +
                       ",\"requests\":" + std::to_string(requests_) + ",\"cards\":[";
    for (std::size_t i = 0; i < last_cards_.size(); ++i) {
        const sent_card &c = last_cards_[i];
        body += (i ? "," : "");
        body += '{';
        const char *sep = "";
        const auto member = [&](const char *name, const std::string &text) {
            // Returning here leaves `sep` empty until a member is written, so a card without
            // card_id does not begin with a comma.
            if (text.empty()) return;
            body += sep + std::string("\"") + name + "\":" + text;
            sep = ",";
        };
        member("card_id", c.card_id);
        member("x", c.x);
        member("y", c.y);
        body += '}';
    }
    body += "]}";
    return json_answer(200, std::move(body));
}

}  // namespace uwb_sim
