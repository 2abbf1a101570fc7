// Snapshots of a running zebhost for the views, kept from costing the pass
// loop: after each round it takes only what changed (each channel's own
// facts, and the cards whose points were written), and a snapshot is built
// only when a view has someone to send it to, on the view's thread.
//
// Threads: the runner and the observations are touched on the pass loop's
// thread alone (observe(), round()); the builder is shared with the view's
// thread under `mutex_`, which the loop holds while it applies a round's
// changes and build() while it copies the builder's state into a snapshot.
// sequence() reads an atomic copy of the builder's, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tools/zebhost/judge/channel_judges.hpp"
#include "tools/zebhost/observe/observation.hpp"
#include "tools/zebhost/observe/runner.hpp"
#include "tools/zebhost/views/runner_reading.hpp"
#include "tools/zebhost/views/snapshot.hpp"

namespace zebhost {

class snapshot_feed {
public:
    // `judges` may be null (no problems shown); both outlive the feed.
    snapshot_feed(const runner &host, const channel_judges *judges, floor_view floor);

    // Every observation of the runner: a card whose points are written is
    // read again at the end of the round.
    void observe(const observation &o);
    // After every round of passes (and once the instances are created, for
    // the first state); true when the round changed the state.
    bool round();

    // The sequence of the state as it stands; 0 before the first round.
    uint64_t sequence() const { return sequence_; }
    // A snapshot of the state as it stands, from any thread.
    snapshot build();

private:
    struct channel_cards {
        const instance *in = nullptr;
        std::size_t points = 0;
        std::vector<card_points> cards;
        std::unordered_map<int32_t, std::size_t> place;  // card id -> its place in `cards`
    };
    bool same_instances() const;
    void map_instances();
    std::vector<channel_reading> read_all() const;

    const runner &host_;
    const channel_judges *judges_;

    // The pass loop's own.
    std::vector<channel_cards> channels_;
    std::vector<std::pair<int32_t, int32_t>> written_;  // channel number, card id
    std::vector<channel_reading> heads_;                // this round's, their room kept
    std::vector<card_change> changes_;

    std::mutex mutex_;  // the builder, between the loop and the view's thread
    snapshot_builder builder_;
    std::atomic<uint64_t> sequence_{0};
};

}  // namespace zebhost
