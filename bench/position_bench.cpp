// One answer through the position update on a large installation: thousands
// of telemetry points behind the map and the host's lookup by application
// number.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "platform/zeb_platform.hpp"
#include "plugin/protocol.h"
#include "position/position_update.h"

namespace {

// Card ids run from 1000 without gaps, matching the ids the benchmark maps, so no lookup misses.
// Card 61 gives id 1061, x 1.25 and y 21.5; the fractions .25 and .5 are exact in binary.
std::string answer(int cards) {
    std::string json = "{\"result\":[";
    for (int i = 0; i < cards; ++i) {
        if (i) json += ',';
        json += "{\"card_id\":" + std::to_string(1000 + i) + ",\"x\":" + std::to_string(i % 60) +
                ".25,\"y\":" + std::to_string(i % 40) + ".5,\"battery\":90}";
    }
    return json + "]}";
}

void position_update(benchmark::State &run) {
    const int cards = static_cast<int>(run.range(0));
    zeb::platform host;
    host.keep_history(false);
    zeb::task &task = host.add_task(1, "uwb1");
    zeb::device &device = host.add_device(1, task);
    zeb::channel &channel = host.add_scripted_channel(1);
    // Two points per card, axis 1 then 2: card 3 (id 1003) takes application numbers 6 and 7.
    // These must fit int16_t, which limits cards to 16384.
    for (int i = 0; i < cards; ++i) {
        host.add_yc(device, 2 * i + 1, static_cast<int16_t>(2 * i), 1000 + i, 1);
        host.add_yc(device, 2 * i + 2, static_cast<int16_t>(2 * i + 1), 1000 + i, 2);
    }
    protocol_handle *handle = zeb_protocol_create(task.object(), device.number_address(), channel.object());
    channel_state *state = handle->state;
    const std::string body = answer(cards);
    if (body.size() > UWB_RX_BUF_SIZE) {
        run.SkipWithError("answer does not fit the receive buffer");
        return;
    }
    for (auto _ : run) {
        // Body and length are set afresh on each pass, so rx_data gets the same input whatever the
        // last call left behind; the copy counts in the timing.
        std::memcpy(state->rx_buf, body.data(), body.size());
        state->rx_len = static_cast<int32_t>(body.size());
        rx_data(state, 0);
    }
    // Items are cards, which makes the rates of the three sizes comparable.
    run.SetItemsProcessed(run.iterations() * cards);
    zeb_protocol_free(handle);
}

BENCHMARK(position_update)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
