// What the simulated positioning server answers, independent of how it goes on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sent_card.hpp"
#include "sim_options.hpp"

namespace uwb_sim {

inline constexpr std::string_view position_path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";
inline constexpr std::string_view state_path = "/state";

// With a charset parameter cpp-httplib does not take the type for compressible, so it never
// gzips or brotli-encodes a body on its own, whatever Accept-Encoding the client sends.
inline constexpr std::string_view json_content_type = "application/json;charset=UTF-8";

struct planned_answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body as it goes on the wire (already compressed with --gzip).
    std::string body;
    // 0: Content-Length framing; otherwise chunked, this many body bytes a chunk.
    std::size_t chunk_size = 0;
    // Body bytes sent before the connection is dropped; the full size when nothing is cut.
    std::size_t body_sent = 0;
    // The connection closes after body_sent bytes, before a chunked body's last chunk even
    // when all its bytes went out.
    bool cut = false;
    std::string fault;
    bool counts_as_request = false;
};

// A small JSON error answer: {"code":STATUS,"msg":REASON}.
planned_answer error_answer(int status);

class simulator {
public:
    explicit simulator(const sim_options &options);

    // Safe to call from several threads; sleeps for --delay-ms before a position answer.
    planned_answer answer(std::string_view method, std::string_view path);

    // The answer to a request line that cannot be read.
    planned_answer bad_request() const;

    bool request_limit_reached() const;

private:
    planned_answer position_answer();
    planned_answer state_answer();
    std::string position_body(double seconds, bool quoted, std::vector<sent_card> &cards) const;
    void frame(planned_answer &a, bool cut, bool chunked_half) const;
    bool draw(double probability);

    const sim_options options_;
    const std::chrono::steady_clock::time_point started_;
    const std::int64_t started_epoch_ms_;
    // The cards of --answer-file, the same for every answer.
    const std::vector<sent_card> file_cards_;

    mutable std::mutex mutex_;
    std::mt19937_64 fault_rng_;
    std::uint64_t requests_ = 0;
    std::uint64_t answers_ = 0;
    std::vector<sent_card> last_cards_;
};

}  // namespace uwb_sim
