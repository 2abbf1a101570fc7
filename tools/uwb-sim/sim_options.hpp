// Command-line settings of the positioning-server simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replay.hpp"

namespace uwb_sim {

struct sim_options {
    std::string bind_address = "127.0.0.1";
    int port = 0;
    int cards = 8;
    // When not empty, the ids sent instead of 101, 102, ... 100+cards.
    std::vector<std::int32_t> card_ids;
    // --answer-file: this body for every position answer instead of moving cards.
    std::optional<std::string> answer_body;
    std::uint64_t seed = 1;
    double width = 60.0;
    double height = 40.0;
    // Seconds since start used for every answer instead of the clock.
    std::optional<double> frozen_time;
    // 0: the body goes out with Content-Length.
    std::size_t chunk_size = 0;
    int fail_status = 0;
    double fail_probability = 0.0;
    int delay_ms = 0;
    double close_mid_body_probability = 0.0;
    double garbage_probability = 0.0;
    double chunked_half_probability = 0.0;
    double quoted_coords_probability = 0.0;
    bool oversize = false;
    bool http10 = false;
    bool gzip = false;
    // 0: no limit.
    std::uint64_t max_requests = 0;
    // --replay: the recorded answers to serve instead of the simulator's.
    std::optional<replay_script> replay;
    double replay_speed = 1.0;
    bool replay_loop = false;
};

}  // namespace uwb_sim
